#include "xnet/parse_ip.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/os/path_error.h"
#include "core/text/ascii.h"

namespace xnet {
namespace {

constexpr size_t kIPv4Len = 4;
constexpr size_t kIPv6Len = 16;

bool IsV4Mapped(std::span<const uint8_t> ip) {
  if (ip.size() != kIPv6Len) return false;
  for (size_t i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

// Reads a number of `base` (10 or 16) at the start of s: at least one digit,
// any number of leading zeros, value at most `max`. Returns the number of
// characters read, 0 on failure.
size_t ReadNumber(std::string_view s, int base, uint32_t max, uint32_t& value) {
  value = 0;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    int d = core::text::HexDigitValue(s[i]);
    if (d < 0 || d >= base) break;
    value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
    if (value > max) return 0;
  }
  return i;
}

// Four decimal parts 0 to 255 separated by dots; nothing may follow.
bool ParseIPv4(std::string_view s, uint8_t* out) {
  for (size_t i = 0; i < kIPv4Len; ++i) {
    if (i > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    uint32_t n;
    size_t len = ReadNumber(s, 10, 0xFF, n);
    if (len == 0) return false;
    out[i] = static_cast<uint8_t>(n);
    s.remove_prefix(len);
  }
  return s.empty();
}

// The IPv6 text form of RFC 4291 section 2.2: hexadecimal groups of value
// at most FFFF, at most one "::" standing for one or more zero groups, and
// optionally a dotted IPv4 address in the last 32 bits.
bool ParseIPv6(std::string_view s, uint8_t* ip) {
  std::memset(ip, 0, kIPv6Len);
  int ellipsis = -1;  // byte position of "::"
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return true;
  }
  size_t i = 0;
  while (i < kIPv6Len) {
    uint32_t n;
    size_t len = ReadNumber(s, 16, 0xFFFF, n);
    if (len == 0) return false;
    if (len < s.size() && s[len] == '.') {
      // An IPv4 tail: only in the last 32 bits, or before them when a "::"
      // fills the gap.
      if (ellipsis < 0 && i != kIPv6Len - kIPv4Len) return false;
      if (i + kIPv4Len > kIPv6Len) return false;
      if (!ParseIPv4(s, ip + i)) return false;
      i += kIPv4Len;
      s = {};
      break;
    }
    ip[i] = static_cast<uint8_t>(n >> 8);
    ip[i + 1] = static_cast<uint8_t>(n);
    i += 2;
    s.remove_prefix(len);
    if (s.empty()) break;
    if (s.front() != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s.front() == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = static_cast<int>(i);
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;
  if (i < kIPv6Len) {
    if (ellipsis < 0) return false;
    // Move the groups after "::" to the end and zero the gap.
    size_t e = static_cast<size_t>(ellipsis);
    size_t gap = kIPv6Len - i;
    std::memmove(ip + e + gap, ip + e, i - e);
    std::memset(ip + e, 0, gap);
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group
  }
  return true;
}

// A decimal port: at least one digit, no sign, at most 65535.
std::optional<uint16_t> ParsePort(std::string_view s) {
  std::optional<uint64_t> n = core::text::ParseDecimal(s, 0xFFFF);
  if (!n) return std::nullopt;
  return static_cast<uint16_t>(*n);
}

void AppendHex(std::string& out, unsigned v) {
  static const char kDigits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (v >> shift) & 0xF;
    if (d != 0 || started || shift == 0) {
      out += kDigits[d];
      started = true;
    }
  }
}

}  // namespace

std::string IPString(std::span<const uint8_t> ip) {
  if (ip.size() == kIPv4Len || IsV4Mapped(ip)) {
    std::span<const uint8_t> v4 = ip.last(kIPv4Len);
    std::string out;
    for (size_t i = 0; i < kIPv4Len; ++i) {
      if (i > 0) out += '.';
      out += std::to_string(v4[i]);
    }
    return out;
  }
  if (ip.size() != kIPv6Len) return {};
  unsigned groups[8];
  for (size_t g = 0; g < 8; ++g) groups[g] = (unsigned{ip[2 * g]} << 8) | ip[2 * g + 1];
  // The first longest run of two or more zero groups becomes "::".
  size_t best = 8, bestLen = 0;
  for (size_t g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    size_t end = g;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - g > bestLen) {
      best = g;
      bestLen = end - g;
    }
    g = end;
  }
  if (bestLen < 2) best = 8;
  std::string out;
  for (size_t g = 0; g < 8; ++g) {
    if (g == best) {
      out += "::";
      g += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    AppendHex(out, groups[g]);
  }
  return out;
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  std::string out;
  bool bracket = host.find(':') != std::string_view::npos;
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

std::optional<IP> GetIP(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  if (text.front() == '[') {
    if (text.back() != ']') return std::nullopt;
    text = text.substr(1, text.size() - 2);
  }
  size_t mark = text.find_first_of(".:");
  if (mark == std::string_view::npos) return std::nullopt;
  if (text[mark] == '.') {
    IP ip(kIPv4Len);
    if (!ParseIPv4(text, ip.data())) return std::nullopt;
    return ip;
  }
  IP ip(kIPv6Len);
  if (!ParseIPv6(text, ip.data())) return std::nullopt;
  if (IsV4Mapped(ip)) ip.erase(ip.begin(), ip.begin() + 12);
  return ip;
}

std::string GetIPStr(std::string_view text) {
  auto ip = GetIP(text);
  return ip ? IPString(*ip) : std::string();
}

IPAndPort getIPandPort(std::string_view text, bool zeroHost) {
  if (text.size() < 3 || (text.size() == 3 && !zeroHost)) return {};
  std::optional<uint16_t> port;
  std::optional<IP> ip;
  if (text.front() == '[') {
    auto parts = core::text::Split(text.substr(1), "]:");
    if (parts.size() != 2 || parts[0].size() < 2 || parts[1].empty()) return {};
    port = ParsePort(parts[1]);
    if (!port) return {};
    ip = GetIP(parts[0]);
  } else {
    auto parts = core::text::Split(text, ':');
    if (parts.size() == 2 && parts[0].size() >= 7 && !parts[1].empty()) {
      port = ParsePort(parts[1]);
      if (!port) return {};
      ip = GetIP(parts[0]);
    } else if (parts.size() == 2 && zeroHost && parts[0] == "0" && !parts[1].empty()) {
      port = ParsePort(parts[1]);
      if (!port) return {};
      ip = IP(kIPv6Len, 0);
    } else if (parts.size() >= 3) {
      std::string_view last = parts.back();
      port = ParsePort(last);
      if (!port) return {};
      ip = GetIP(text.substr(0, text.size() - last.size() - 1));
    } else {
      return {};
    }
  }
  if (!ip) return {};
  return {std::move(ip), *port};
}

std::string GetBindStr(std::string_view text) {
  IPAndPort ipp = getIPandPort(text, true);
  if (!ipp.ip) return {};
  std::string host = IPString(*ipp.ip);
  if (ipp.ip->size() == kIPv4Len) return host + ":" + std::to_string(ipp.port);
  return "[" + host + "]:" + std::to_string(ipp.port);
}

HostAndPort SplitHostAndPort(std::string_view text) {
  if (text.find_first_of(" ,@!") != std::string_view::npos) return {};
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon == text.size() - 1) return {};
  std::string_view host = text.substr(0, colon);
  if (text.front() == '[') host.remove_prefix(1);
  if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return {};
  auto port = ParsePort(text.substr(colon + 1));
  if (!port) return {};
  return {std::string(host), *port};
}

core::Result<std::vector<std::string>> LookupHost(const std::string& host) {
  // The C library reads legacy numeric forms itself ("1.2.3" as 1.2.0.3,
  // "127.1", "0x7f.1", octal parts), which the bind-string rules reject as
  // addresses. Such a text is no host name either, so it resolves to
  // nothing rather than to an address nobody wrote. A dotted quad that both
  // readings agree on ("1.2.3.4") is an address as written and answers for
  // itself, as it does through the resolver.
  struct in_addr legacy {};
  if (::inet_aton(host.c_str(), &legacy) != 0) {
    std::optional<IP> literal = GetIP(host);
    if (!literal || literal->size() != kIPv4Len ||
        std::memcmp(literal->data(), &legacy.s_addr, kIPv4Len) != 0) {
      return core::Error("lookup " + host + ": not a host name");
    }
  }
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per protocol
  struct addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string reason = rc == EAI_SYSTEM ? core::os::ErrnoText(errno) : ::gai_strerror(rc);
    return core::Error("lookup " + host + ": " + reason);
  }
  std::vector<std::string> addrs;
  for (const struct addrinfo* ai = res; ai; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
    if (ai->ai_family == AF_INET) {
      sockaddr_in sin;
      std::memcpy(&sin, ai->ai_addr, sizeof sin);
      if (::inet_ntop(AF_INET, &sin.sin_addr, buf, sizeof buf)) addrs.emplace_back(buf);
    } else if (ai->ai_family == AF_INET6) {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, ai->ai_addr, sizeof sin6);
      if (!::inet_ntop(AF_INET6, &sin6.sin6_addr, buf, sizeof buf)) continue;
      std::string text = buf;
      if (sin6.sin6_scope_id != 0) {
        char ifname[IF_NAMESIZE] = {};
        text += '%';
        text += ::if_indextoname(sin6.sin6_scope_id, ifname) ? std::string(ifname)
                                                             : std::to_string(sin6.sin6_scope_id);
      }
      addrs.push_back(std::move(text));
    }
  }
  ::freeaddrinfo(res);
  return addrs;
}

std::vector<std::string> GetOrResolveBindStr(std::string_view text) {
  return GetOrResolveBindStr(text, LookupHost);
}

std::vector<std::string> GetOrResolveBindStr(std::string_view text, const LookupFunc& lookup) {
  if (std::string bind = GetBindStr(text); !bind.empty()) return {std::move(bind)};
  HostAndPort hp = SplitHostAndPort(text);
  if (hp.host.empty()) return {};
  auto addrs = lookup(hp.host);
  if (!addrs.ok()) return {};
  std::vector<std::string> out;
  out.reserve(addrs->size());
  for (const std::string& a : *addrs) {
    std::string ip = GetIPStr(a);  // a text with a zone does not parse
    if (ip.empty()) continue;
    out.push_back(JoinHostPort(ip, hp.port));
  }
  return out;
}

}  // namespace xnet
