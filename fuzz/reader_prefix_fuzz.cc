// The process reader's only parsing, its two prefix comparisons, on
// arbitrary bytes: the first HOSTNAME= value of an environment block and
// whether a link target names a socket. The helper names containers from
// the value alone, so the name (or the reason for none) from the value
// must equal the one from the whole block.
//
// Input: an environment block (entries ended by zero bytes), also taken
// as one link target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "sys/privileged/proc_reads.h"
#include "sys/ps/container_name.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using sys::ps::internal::FirstHostname;

  if (sys::ps::internal::IsSocketLink(in) != in.starts_with("socket:[")) std::abort();

  std::optional<std::string_view> value = FirstHostname(in);
  if (value) {
    // A suffix of the block, right after "HOSTNAME=" at the start of an
    // entry, up to the entry's end.
    const char* begin = value->data();
    if (begin < in.data() + 9 || begin + value->size() > in.data() + in.size()) std::abort();
    size_t at = static_cast<size_t>(begin - in.data()) - 9;
    if (in.substr(at, 9) != "HOSTNAME=") std::abort();
    if (at != 0 && in[at - 1] != '\0') std::abort();
    if (value->find('\0') != std::string_view::npos) std::abort();
    if (at + 9 + value->size() != in.size() && in[at + 9 + value->size()] != '\0') std::abort();
  }

  static const std::set<std::string, std::less<>> kLocal = {"", "localhost"};
  auto noCgroup = [] { return std::optional<std::string>(); };
  std::string alone = value ? "HOSTNAME=" + std::string(*value) : std::string();
  auto whole = sys::ps::internal::containerNameFromTexts(in, noCgroup, kLocal);
  auto fromValue = sys::ps::internal::containerNameFromTexts(alone, noCgroup, kLocal);
  if (whole.ok() != fromValue.ok()) std::abort();
  if (whole.ok() ? *whole != *fromValue : whole.error().message() != fromValue.error().message()) {
    std::abort();
  }
  return 0;
}
