// Feeds arbitrary bytes to the bind-string and IP-text parsers. The input
// is a bind string, optionally followed by a NUL and the NUL-separated
// address texts a stand-in resolver returns for its host.
//
// Checks: every text the C library's inet_pton reads is read by GetIP as
// the same address; an address text printed here reads back the same and,
// outside the embedded-IPv4 forms, equals inet_ntop's; normal forms are
// fixed points; resolution never returns a bind string that is not one.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "xnet/parse_ip.h"

namespace {

void CheckIP(std::string_view text) {
  auto ip = xnet::GetIP(text);
  std::string bare(text);
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  uint8_t v4[4];
  uint8_t v6[16];
  if (inet_pton(AF_INET, bare.c_str(), v4) == 1) {
    if (!ip || *ip != xnet::IP(v4, v4 + 4)) __builtin_trap();
  }
  if (inet_pton(AF_INET6, bare.c_str(), v6) == 1) {
    bool mapped = std::memcmp(v6, "\0\0\0\0\0\0\0\0\0\0\xff\xff", 12) == 0;
    xnet::IP want = mapped ? xnet::IP(v6 + 12, v6 + 16) : xnet::IP(v6, v6 + 16);
    if (!ip || *ip != want) __builtin_trap();
  }
  if (!ip) {
    if (!xnet::GetIPStr(text).empty()) __builtin_trap();
    return;
  }
  if (ip->size() != 4 && ip->size() != 16) __builtin_trap();
  std::string s = xnet::IPString(*ip);
  if (xnet::GetIPStr(text) != s || xnet::GetIP(s) != ip) __builtin_trap();
  char buf[INET6_ADDRSTRLEN];
  if (ip->size() == 4) {
    if (!inet_ntop(AF_INET, ip->data(), buf, sizeof buf) || s != buf) __builtin_trap();
    return;
  }
  // inet_ntop writes ::a.b.c.d for the deprecated IPv4-compatible form.
  static const uint8_t zeros[12] = {};
  if (std::memcmp(ip->data(), zeros, 12) == 0) return;
  if (!inet_ntop(AF_INET6, ip->data(), buf, sizeof buf) || s != buf) __builtin_trap();
}

void CheckBindString(std::string_view text, const std::vector<std::string>& resolved) {
  std::string norm = xnet::GetBindStr(text);
  xnet::IPAndPort split = xnet::getIPandPort(text, true);
  if (norm.empty() != !split.ip) __builtin_trap();
  if (!split.ip && split.port != 0) __builtin_trap();
  // zeroHost only widens what is read.
  xnet::IPAndPort strict = xnet::getIPandPort(text, false);
  if (strict.ip && (strict.ip != split.ip || strict.port != split.port)) __builtin_trap();
  if (!norm.empty() && xnet::GetBindStr(norm) != norm) __builtin_trap();

  xnet::HostAndPort hp = xnet::SplitHostAndPort(text);
  if (hp.host.empty() && hp.port != 0) __builtin_trap();
  if (hp.host.find_first_of(" ,@![]") != std::string::npos) __builtin_trap();

  int lookups = 0;
  auto lookup = [&](const std::string& host) -> core::Result<std::vector<std::string>> {
    ++lookups;
    if (host != hp.host) __builtin_trap();
    if (resolved.empty()) return core::Error("no such host");
    return resolved;
  };
  std::vector<std::string> got = xnet::GetOrResolveBindStr(text, lookup);
  if (!norm.empty()) {
    if (lookups != 0 || got.size() != 1 || got[0] != norm) __builtin_trap();
    return;
  }
  if (hp.host.empty() && (lookups != 0 || !got.empty())) __builtin_trap();
  if (got.size() > resolved.size()) __builtin_trap();
  for (const std::string& b : got) {
    if (xnet::GetBindStr(b) != b) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string_view text = in.substr(0, nul);
  std::vector<std::string> resolved;
  if (nul != std::string_view::npos) {
    std::string_view rest = in.substr(nul + 1);
    for (;;) {
      size_t next = rest.find('\0');
      resolved.emplace_back(rest.substr(0, next));
      if (next == std::string_view::npos) break;
      rest.remove_prefix(next + 1);
    }
  }
  CheckIP(text);
  CheckBindString(text, resolved);
  for (const std::string& r : resolved) CheckIP(r);
  return 0;
}
