// Feeds arbitrary bytes to the helper's request loop: the stream reader, the
// dispatch on the decoded record, and the writer of the replies. Binding
// discovery is replaced by a function of the request, so that every reply
// shape is written without touching /proc.
#include <cstddef>
#include <cstdint>
#include <string>

#include "du-zave/request_loop.h"
#include "log/log.h"

namespace {

du_zave::types::GetProcessBindingsResponse FakeBindings(int64_t pid, int64_t ppid,
                                                        const std::string& name, bool sort) {
  du_zave::types::GetProcessBindingsResponse r;
  switch (static_cast<uint64_t>(pid) % 4) {
    case 1:
      r.Bind = {"0.0.0.0:5432"};
      break;
    case 2:
      r.Bind = {"127.0.0.1:" + std::to_string(ppid & 0xFFFF), "[::]:80"};
      r.Namespace = sort ? "HN=0123456789ab" : name;
      break;
    case 3:
      r.Namespace = name;
      break;
    default:
      break;
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    // Lines are still formatted; they just go nowhere.
    logging::SetSinkForTest([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  // The last byte also picks how the input arrives: whole, or in short
  // reads (which must not change what is decoded).
  size_t mode = size == 0 ? 0 : data[size - 1] % 8;
  size_t max_read = mode == 0 ? static_cast<size_t>(-1) : mode;
  valuestream::StringSource in(std::string(reinterpret_cast<const char*>(data), size), max_read);
  valuestream::StringSink out;
  du_zave::RequestLoop loop(in, out, {"1.8.283", "# Built fuzz"}, FakeBindings);
  size_t iterations = 0;
  while (loop.ServeOne()) {
    // Every iteration reads at least one new message, so the loop ends with
    // the input.
    if (++iterations > size) __builtin_trap();
  }
  return 0;
}
