// Feeds arbitrary bytes to a value stream reader set up like the helper's
// (its two request records registered), decodes envelopes until the input
// ends, writes every decoded value again with a writer, and checks that
// reading that back gives the same values.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "valuestream/io.h"
#include "valuestream/reader.h"
#include "valuestream/type.h"
#include "valuestream/value.h"
#include "valuestream/writer.h"

namespace {

using valuestream::Type;
using valuestream::Value;

struct Records {
  const Type* zr_proc = Type::Interface("types.ZrProc");
  const Type* bindings_args =
      Type::Struct("types.GetProcessBindingsArgs", {{"Pid", Type::Int64()},
                                                    {"Ppid", Type::Int64()},
                                                    {"NameForLog", Type::String()},
                                                    {"SortBinds", Type::Bool()}});
  const Type* version_args = Type::Struct("types.GetVersionArgs", {});
};

const Records& Get() {
  static const Records* r = new Records();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Records& r = Get();
  valuestream::StringSource in(std::string(reinterpret_cast<const char*>(data), size));
  valuestream::Decoder dec(in);
  dec.Register("du-zave/types.GetProcessBindingsArgs", r.bindings_args);
  dec.Register("du-zave/types.GetVersionArgs", r.version_args);

  valuestream::StringSink sink;
  valuestream::Encoder enc(sink);
  std::vector<Value> decoded;
  // Every decode consumes input or ends it, so this loop ends.
  for (;;) {
    auto env = dec.DecodeEnvelope(r.zr_proc);
    if (!env.ok()) {
      if (in.remaining() == 0) break;
      continue;
    }
    if (env->empty()) continue;
    if (enc.Encode(env->value).failed()) __builtin_trap();  // a decoded value must be writable
    decoded.push_back(env->value);
  }

  valuestream::StringSource back(sink.data());
  valuestream::Decoder again(back);
  for (const Value& v : decoded) {
    auto got = again.Decode(v.type());
    if (!got.ok() || *got != v) __builtin_trap();
  }
  return 0;
}
