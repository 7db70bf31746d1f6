// A credential process's output, and the splitting of its command line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/ssm/process_credentials.h"
#include "config/ssm/shell_words.h"

// Hands the same bytes to two independent parsers and traps when an accepted result breaks a rule;
// a parse error is a valid outcome.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto c = config::ssm::ParseProcessOutput(in);
  if (c.ok() &&
      (c->credentials.access_key_id.empty() || c->credentials.secret_access_key.empty())) {
    __builtin_trap();
  }
  auto words = config::ssm::SplitShellWords(in);
  if (words.ok()) {
    // Splitting may drop bytes but never add any: words totalling 6 bytes from a 5-byte input
    // trap.
    size_t total = 0;
    for (const auto& w : *words) total += w.size();
    if (total > size) __builtin_trap();
  }
  return 0;
}
