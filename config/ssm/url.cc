#include "config/ssm/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <vector>

#include "core/text/ascii.h"

namespace config::ssm {
namespace {

bool SchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool HostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// RFC 3986 section 5.2.4, on a path that begins with "/".
std::string RemoveDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 1;
  bool trailing = false;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    bool last = slash == path.size();
    if (seg == ".") {
      trailing = last;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing = last;
    } else {
      out.push_back(seg);
      trailing = false;
    }
    i = slash + 1;
  }
  std::string s;
  for (std::string_view seg : out) {
    s.push_back('/');
    s.append(seg);
  }
  if (trailing || s.empty()) s.push_back('/');
  return s;
}

}  // namespace

std::string_view DefaultPort(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return {};
}

std::string Url::BareHost() const {
  if (host.size() >= 2 && host.front() == '[') {
    std::string h = host.substr(1, host.size() - 2);
    // A zone is written "%25zone" in a URL and "%zone" to the resolver.
    if (size_t pct = h.find("%25"); pct != std::string::npos) h.erase(pct + 1, 2);
    return h;
  }
  return host;
}

std::string Url::PortOrDefault() const {
  return port.empty() ? std::string(DefaultPort(scheme)) : port;
}

std::string Url::Authority() const { return port.empty() ? host : host + ":" + port; }

std::string Url::Target() const { return query ? path + "?" + *query : path; }

std::optional<Url> ParseUrl(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  for (size_t i = 0; i < sep; ++i) {
    if (!SchemeChar(text[i], i == 0)) return std::nullopt;
  }
  Url u;
  u.scheme = core::text::AsciiLower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);

  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string addr(authority.substr(1, close - 1));
    if (size_t pct = addr.find("%25"); pct != std::string::npos) {
      if (pct + 3 == addr.size()) return std::nullopt;  // an empty zone
      addr.resize(pct);
    }
    in6_addr a{};
    if (inet_pton(AF_INET6, addr.c_str(), &a) != 1) return std::nullopt;
    u.host = core::text::AsciiLower(authority.substr(0, close + 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    size_t colon = authority.find(':');
    std::string_view name = authority.substr(0, colon);
    for (char c : name) {
      if (!HostNameChar(c)) return std::nullopt;
    }
    u.host = core::text::AsciiLower(name);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (!port.empty()) {
    unsigned long n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<unsigned long>(c - '0');
      if (n > 65535) return std::nullopt;
    }
    u.port = std::to_string(n);
    if (u.port == DefaultPort(u.scheme)) u.port.clear();
  }

  size_t q = tail.find('?');
  std::string_view path = tail.substr(0, q);
  if (q != std::string_view::npos && q + 1 < tail.size()) u.query = std::string(tail.substr(q + 1));
  u.path = path.empty() ? std::string("/") : RemoveDotSegments(path);
  return u;
}

}  // namespace config::ssm
