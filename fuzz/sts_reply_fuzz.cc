// The security token service's XML replies: credentials and error documents.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/ssm/sts.h"

// Parses the same arbitrary bytes as a credentials reply, once for each of two actions, then as an
// error document. It traps on accepted credentials without a key id or session token, or on an
// overlong message.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  for (std::string_view action : {"AssumeRole", "AssumeRoleWithWebIdentity"}) {
    auto c = config::ssm::internal::ParseStsCredentials(body, action);
    if (c.ok() && (c->credentials.access_key_id.empty() || c->credentials.session_token.empty())) {
      __builtin_trap();
    }
  }
  config::ssm::internal::StsError e = config::ssm::internal::ParseStsError(body);
  if (e.message.size() > 515) __builtin_trap();
  return 0;
}
