// Bind strings: an address on which a service listens, a host and a TCP
// port. GetBindStr brings a bind string whose host is a literal IP address
// into one normal form, so that bind lists compare and sort as plain texts:
//
//   IPv4 (also IPv4-mapped IPv6):  127.0.0.1:3306
//   any other IPv6:                [2001:db8::1]:443   (RFC 5952 text)
//
// GetOrResolveBindStr also accepts a host name and resolves it. Failures are
// empty results; nothing here logs.
//
// The parser is this library's own, not the C library's: dotted quads may
// carry leading zeros (read as decimal: 010.001.000.001 is 10.1.0.1), zones
// ("%eth0") are refused, and the host "0" stands for "::" in bind strings.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"

namespace xnet {

// An IP address in network byte order: 4 bytes for IPv4 (also when written
// as IPv4-mapped IPv6), 16 for any other IPv6 address.
using IP = std::vector<uint8_t>;

// The address text: a dotted quad for 4 bytes and for an IPv4-mapped
// 16-byte address (::ffff:a.b.c.d), RFC 5952 otherwise (lower-case groups
// without leading zeros, the first longest run of two or more zero groups
// as "::"). Empty for any other length.
std::string IPString(std::span<const uint8_t> ip);

// host ":" port, with the host in square brackets when it contains a colon.
std::string JoinHostPort(std::string_view host, uint16_t port);

// Parses an IP address text, optionally in square brackets. The first dot
// or colon decides: dotted quad (four decimal parts 0 to 255) or the IPv6
// text form of RFC 4291 section 2.2. Nothing may follow the address.
std::optional<IP> GetIP(std::string_view text);

// IPString(GetIP(text)); empty when GetIP fails.
std::string GetIPStr(std::string_view text);

struct IPAndPort {
  std::optional<IP> ip;  // none on failure
  uint16_t port = 0;     // 0 on failure
};

// Splits a bind string whose host is a literal address: "[addr]:port",
// "a.b.c.d:port", "0:port" (only with zeroHost; gives ::), or a bare IPv6
// address whose last colon-separated part is the port ("fe80::1:8080").
IPAndPort getIPandPort(std::string_view text, bool zeroHost);

// The normal form of a literal bind string, or empty.
std::string GetBindStr(std::string_view text);

struct HostAndPort {
  std::string host;  // empty on failure
  uint16_t port = 0;
};

// Splits a bind string whose host may be a name, at its last colon. Refuses
// texts with any of " ,@!", an empty host or port, and brackets inside the
// host; one leading "[" and one trailing "]" of the host are dropped.
HostAndPort SplitHostAndPort(std::string_view text);

// A host-name lookup: the address texts of `host` in the resolver's order
// (an IPv6 text may carry a "%zone"), or an error.
using LookupFunc = std::function<core::Result<std::vector<std::string>>(const std::string& host)>;

// The system resolver (hosts file and DNS, via getaddrinfo with stream
// sockets, so each address comes once), in its order. Blocks until the
// resolver answers or gives up.
core::Result<std::vector<std::string>> LookupHost(const std::string& host);

// {GetBindStr(text)} when that is not empty; otherwise the host of
// SplitHostAndPort resolved with `lookup` (LookupHost by default), one bind
// string per usable address in lookup order, duplicates kept. Empty when
// the text does not split or the lookup fails.
std::vector<std::string> GetOrResolveBindStr(std::string_view text);
std::vector<std::string> GetOrResolveBindStr(std::string_view text, const LookupFunc& lookup);

}  // namespace xnet
