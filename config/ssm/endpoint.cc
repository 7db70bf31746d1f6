/*
 * Reduces URL text to an Endpoint that carries no user info, and checks region names by character
 * alone, without asking whether the region exists.
 */
#include "config/ssm/endpoint.h"

#include "config/ssm/url.h"
#include "core/text/format.h"

namespace config::ssm {

bool ValidRegion(std::string_view region) {
  // 63 characters is the longest a DNS label may be, and a label neither starts nor ends with "-".
  if (region.empty() || region.size() > 63 || region.front() == '-' || region.back() == '-') {
    return false;
  }
  for (char c : region) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) {
      return false;
    }
  }
  return true;
}

core::Result<Endpoint> ParseEndpoint(std::string_view url, std::string_view what) {
  auto u = ParseUrl(url);
  if (!u) return core::Error(core::text::Format("%s is not a valid URL", what));
  if ((u->scheme != "https" && u->scheme != "http") || u->host.empty()) {
    return core::Error(core::text::Format("%s must be an http or https URL with a host", what));
  }
  // User info is dropped, as the SDKs drop it: nothing of it is sent.
  Endpoint ep;
  ep.https = u->scheme == "https";
  ep.hostname = u->host;
  ep.host = u->Authority();
  ep.path = u->path;
  ep.query = u->query.value_or("");
  ep.url = core::text::Format("%s://%s%s", u->scheme, ep.host, u->Target());
  return ep;
}

}  // namespace config::ssm
