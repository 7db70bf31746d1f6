// The kernel's hexadecimal address notation of the socket tables, and the
// text form of a decoded address.

#include "sys/ps/proc_address.h"

#include <algorithm>

#include "core/text/ascii.h"
#include "xnet/parse_ip.h"

namespace sys::ps {

std::string TCPAddress::String() const {
  std::string host = xnet::IPString(ip);
  if (!zone.empty()) host += "%" + zone;
  return xnet::JoinHostPort(host, port);
}

void reverseBytes(std::span<uint8_t> bytes) { std::reverse(bytes.begin(), bytes.end()); }

std::optional<std::vector<uint8_t>> parseIPFromProc(std::string_view text) {
  // Only the two lengths the kernel prints; checked first so that other
  // texts cost nothing.
  if (text.size() != 8 && text.size() != 32) return std::nullopt;
  std::vector<uint8_t> ip(text.size() / 2);
  for (size_t i = 0; i < ip.size(); ++i) {
    int hi = core::text::HexDigitValue(text[2 * i]);
    int lo = core::text::HexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    ip[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  // The kernel prints 32-bit words in the host's (little-endian) order: one
  // word for IPv4, four for IPv6.
  for (size_t word = 0; word < ip.size(); word += 4) {
    reverseBytes(std::span<uint8_t>(ip).subspan(word, 4));
  }
  return ip;
}

std::optional<TCPAddress> parseAddrFromProc(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto ip = parseIPFromProc(text.substr(0, colon));
  std::string_view portText = text.substr(colon + 1);
  if (portText.empty()) return std::nullopt;
  uint32_t port = 0;
  for (char c : portText) {
    int d = core::text::HexDigitValue(c);
    if (d < 0) return std::nullopt;
    port = port << 4 | static_cast<uint32_t>(d);
    if (port > 0xFFFF) return std::nullopt;
  }
  if (!ip) return std::nullopt;
  TCPAddress addr;
  addr.ip = std::move(*ip);
  addr.port = static_cast<uint16_t>(port);
  return addr;
}

}  // namespace sys::ps
