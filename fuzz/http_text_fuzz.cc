// Feeds arbitrary texts to what the client reads of URLs and replies: the
// URL parser (endpoints, proxies, container URIs come from settings), the
// Date header parser (from any server) and the no_proxy matcher, and checks
// the shape of what comes back.
//
// Input: the URL, a 0xff byte, the text given as a Date header and as a
// no_proxy list. Without a 0xff byte the whole input serves as both.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/ssm/http_date.h"
#include "config/ssm/proxy.h"
#include "config/ssm/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t cut = in.find('\xff');
  std::string_view url_text = cut == std::string_view::npos ? in : in.substr(0, cut);
  std::string_view other = cut == std::string_view::npos ? in : in.substr(cut + 1);

  if (auto u = config::ssm::ParseUrl(url_text)) {
    // Written out again, the parts parse to themselves.
    std::string again = u->scheme + "://" + u->Authority() + u->Target();
    auto v = config::ssm::ParseUrl(again);
    if (!v || v->host != u->host || v->port != u->port || v->Target() != u->Target()) abort();
    if (u->path.empty() || u->path.front() != '/') abort();
    if (!u->port.empty() && std::strtoul(u->port.c_str(), nullptr, 10) > 65535) abort();
    for (char c : u->host) {
      if (c >= 'A' && c <= 'Z') abort();
    }
    (void)config::ssm::BypassesProxy(other, *u);
  }
  if (auto t = config::ssm::ParseHttpDate(other)) {
    // Years from 1970 to 9999, give or take a zone's offset.
    if (*t < -86400 || *t > 253402300800 + 86400) abort();
  }
  return 0;
}
