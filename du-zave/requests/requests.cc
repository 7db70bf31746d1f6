/*
 * Turns short text specs into encoded requests, and encoded replies into JSON. A spec is split at
 * its colons, its first part picks the shape, and the record built from the other parts is written
 * through the caller's encoder, for most shapes wrapped in an envelope. The caller is told which
 * kind of reply to expect and hands that kind to ReadReply with a decoder on the reply stream.
 * Some shapes get no reply, and for them the kind stays empty.
 */
#include "du-zave/requests/requests.h"

#include <cstdlib>

#include "core/text/ascii.h"
#include "du-zave/types/types.h"

namespace du_zave::requests {
namespace {

using valuestream::Type;
using valuestream::Value;

// Accepts what strtoll accepts in base 10, so a leading sign or blanks pass. errno is cleared
// first because strtoll sets it on overflow but never resets it.
core::Result<int64_t> ParseInt(const std::string& s) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  // An empty text stops at its own terminator and would pass as 0, hence the separate test. "12x"
  // stops at the x, and a number out of range sets errno.
  if (s.empty() || *end != '\0' || errno != 0) return core::Error("not a number: " + s);
  return static_cast<int64_t>(v);
}

Value Envelope(const std::string& record, Value concrete) {
  return Value::Envelope(du_zave::types::RegisteredName(record), std::move(concrete),
                         du_zave::types::ZrProcType());
}

// The extra field of each kind that an agent's newer record might carry.
core::Result<std::pair<const Type*, Value>> Extra(const std::string& kind) {
  if (kind == "records") {
    static const Type* item =
        Type::Struct("agent.Item", {{"A", Type::Int64()}, {"B", Type::String()}});
    const Type* t = Type::SliceOf(item);
    // The second item is given no field values, so the list holds a filled record and a blank one.
    return std::pair{t, Value::List(t, {Value::Record(item, {Value::Int(7), Value::String("x")}),
                                        Value::Record(item, {})})};
  }
  if (kind == "map") {
    const Type* t = Type::MapOf(Type::String(), Type::Int64());
    return std::pair{t, Value::Map(t, {{Value::String("a"), Value::Int(1)},
                                       {Value::String("b"), Value::Int(-2)}})};
  }
  if (kind == "envelope") {
    return std::pair{Type::Interface(), Value::Envelope("agent.Note", Value::String("hi"))};
  }
  // The explicit length 2 keeps the leading zero byte; built from the literal alone, the string
  // would end there and be empty.
  if (kind == "bytes") return std::pair{Type::Bytes(), Value::Bytes(std::string("\x00\xff", 2))};
  if (kind == "float") return std::pair{Type::Float64(), Value::Float(17.0)};
  if (kind == "complex") return std::pair{Type::Complex128(), Value::Complex({1.5, -2})};
  if (kind == "uint") return std::pair{Type::Uint64(), Value::Uint(1u << 20)};
  if (kind == "array") {
    const Type* t = Type::ArrayOf(3, Type::Int64());
    return std::pair{t, Value::List(t, {Value::Int(1), Value::Int(2), Value::Int(3)})};
  }
  if (kind == "marshaled") {
    static const Type* t = Type::Marshaled("agent.Stamp", valuestream::Marshaling::kBinary);
    return std::pair{t, Value::Marshaled(t, "\x01\x02\x03")};
  }
  return core::Error("unknown extra field kind: " + kind);
}

}  // namespace

// Numbers are parsed before anything is encoded, so a spec with a bad number returns an error with
// nothing written and `expect` empty.
core::MaybeError AppendRequest(valuestream::Encoder& enc, const std::string& spec,
                               std::string* expect) {
  const std::vector<std::string_view> pieces = core::text::Split(spec, ':');
  const std::vector<std::string> parts(pieces.begin(), pieces.end());
  const std::string& what = parts[0];
  expect->clear();
  if (what == "version") {
    *expect = "version";
    return enc.Encode(
        Envelope("GetVersionArgs", du_zave::types::ToValue(du_zave::types::GetVersionArgs{})));
  }
  if (what == "version-fields") {
    // Carries the name of the request record but has two fields filled in, so the receiver must
    // skip fields it does not know.
    static const Type* t =
        Type::Struct("types.GetVersionArgs", {{"Verbose", Type::Bool()}, {"Who", Type::String()}});
    *expect = "version";
    return enc.Encode(
        Envelope("GetVersionArgs", Value::Record(t, {Value::Bool(true), Value::String("agent")})));
  }
  if (what == "bindings") {
    du_zave::types::GetProcessBindingsArgs args;
    // Each part is optional: "bindings:7" sets the pid and leaves the other members at their
    // defaults.
    if (parts.size() > 1) {
      auto pid = ParseInt(parts[1]);
      if (pid.failed()) return pid.error();
      args.Pid = *pid;
    }
    if (parts.size() > 2) {
      auto ppid = ParseInt(parts[2]);
      if (ppid.failed()) return ppid.error();
      args.Ppid = *ppid;
    }
    // With five or more parts the last one is SORT and the name ends before it.
    // "bindings:5:1:a:b:true" has six parts, so parts 3 and 4 are joined again as "a:b". A name
    // holding ':' therefore needs SORT after it: in "bindings:5:1:a:b" the b is taken as SORT.
    size_t name_end = parts.size() > 4 ? parts.size() - 1 : parts.size();
    for (size_t i = 3; i < name_end; ++i) {
      if (i > 3) args.NameForLog += ':';
      args.NameForLog += parts[i];
    }
    // Any text other than "true" means unsorted.
    if (parts.size() > 4) args.SortBinds = parts.back() == "true";
    *expect = "bindings";
    return enc.Encode(Envelope("GetProcessBindingsArgs", du_zave::types::ToValue(args)));
  }
  if (what == "bindings-extra" && parts.size() == 3) {
    auto extra = Extra(parts[1]);
    if (extra.failed()) return extra.error();
    auto pid = ParseInt(parts[2]);
    if (pid.failed()) return pid.error();
    // One record type per extra kind, as a newer agent would declare it.
    const Type* t = Type::Struct("types.GetProcessBindingsArgs", {{"Pid", Type::Int64()},
                                                                  {"Ppid", Type::Int64()},
                                                                  {"NameForLog", Type::String()},
                                                                  {"SortBinds", Type::Bool()},
                                                                  {"Extra", extra->first}});
    *expect = "bindings";
    return enc.Encode(
        Envelope("GetProcessBindingsArgs",
                 Value::Record(t, {Value::Int(*pid), Value::Int(1), Value::String("extra"),
                                   Value::Bool(true), extra->second})));
  }
  // From here on `expect` keeps the empty text set at the top, as none of these shapes is
  // answered.
  if (what == "empty") return enc.Encode(Value::EmptyEnvelope(du_zave::types::ZrProcType()));
  if (what == "string") {
    return enc.Encode(
        Value::Envelope("string", Value::String("hello"), du_zave::types::ZrProcType()));
  }
  if (what == "bare-version")
    return enc.Encode(du_zave::types::ToValue(du_zave::types::GetVersionArgs{}));
  if (what == "unregistered" && parts.size() >= 2) {
    // Cut from the whole spec, not taken from the parts, so a name with colons stays in one piece:
    // "unregistered:a:b" gives "a:b".
    std::string name = spec.substr(spec.find(':') + 1);
    return enc.Encode(Value::Envelope(name,
                                      du_zave::types::ToValue(du_zave::types::GetVersionArgs{}),
                                      du_zave::types::ZrProcType()));
  }
  return core::Error("unknown request: " + spec);
}

// Any kind but "version" is decoded as a bindings reply, so call this only when a reply is due.
// Keep one decoder for the whole stream: a reply's type definition is sent before the first reply
// of its kind and not repeated.
core::Result<nlohmann::json> ReadReply(valuestream::Decoder& dec, const std::string& kind) {
  if (kind == "version") {
    auto v = dec.Decode(du_zave::types::GetVersionResponseType());
    if (v.failed()) return v.error();
    auto r = du_zave::types::VersionResponseFrom(*v);
    return nlohmann::json{{"Version", r.Version}, {"BuildVersion", r.BuildVersion}};
  }
  auto v = dec.Decode(du_zave::types::GetProcessBindingsResponseType());
  if (v.failed()) return v.error();
  auto r = du_zave::types::ProcessBindingsResponseFrom(*v);
  return nlohmann::json{{"Bind", r.Bind}, {"Namespace", r.Namespace}};
}

}  // namespace du_zave::requests
