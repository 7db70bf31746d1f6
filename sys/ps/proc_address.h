// The kernel's hexadecimal address notation of the socket tables, and the
// text form of a decoded address.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sys::ps {

// A decoded address column.
struct TCPAddress {
  std::vector<uint8_t> ip;  // 4 or 16 bytes, network order
  uint16_t port = 0;
  std::string zone;  // always empty here
  // The IP's text (xnet::IPString: dotted quad for IPv4 and IPv4-mapped
  // addresses, RFC 5952 otherwise), ":" and the port; brackets around an
  // IP text with colons. 127.0.0.1:3306, [::1]:22.
  std::string String() const;
};

// Decodes an address column "IP:PORT" as the kernel prints it: the IP as 8
// or 32 hexadecimal digits of 32-bit words in the host's (little-endian)
// byte order, the port as hexadecimal up to FFFF. None for anything else;
// nothing is logged.
std::optional<TCPAddress> parseAddrFromProc(std::string_view text);
// The IP half alone: 4 or 16 bytes in network order, or none.
std::optional<std::vector<uint8_t>> parseIPFromProc(std::string_view text);
// Reverses `bytes` in place.
void reverseBytes(std::span<uint8_t> bytes);

}  // namespace sys::ps
