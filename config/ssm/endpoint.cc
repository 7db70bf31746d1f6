/*
 * Splits endpoint text with libcurl's URL API, refuses what a service address may not hold and
 * builds an Endpoint from the remaining parts. ParseEndpoint keeps one CURLU handle for the length
 * of the call and reads it through UrlPart, which turns an absent part into nullopt. ValidRegion
 * stands apart and looks only at the characters of a region name.
 */
#include "config/ssm/endpoint.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "core/text/ascii.h"
#include "core/text/format.h"

namespace config::ssm {
namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> UrlPart(CURLU* u, CURLUPart part, unsigned int flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  // libcurl allocates the string, so it is copied first and then handed back with curl_free.
  curl_free(out);
  return s;
}

}  // namespace

bool ValidRegion(std::string_view region) {
  // ServiceHostUrl puts the region between two dots, and a DNS label has at most 63 characters and
  // no hyphen at either end.
  if (region.empty() || region.size() > 63 || region.front() == '-' || region.back() == '-') {
    return false;
  }
  for (char c : region) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

core::Result<Endpoint> ParseEndpoint(std::string_view url, std::string_view what) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u) return core::Error("out of memory");
  std::string s(url);
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), 0) != CURLUE_OK) {
    return core::Error(core::text::Format("%s is not a valid URL", what));
  }
  auto scheme = UrlPart(u.get(), CURLUPART_SCHEME);
  auto host = UrlPart(u.get(), CURLUPART_HOST);
  std::string lower_scheme = scheme ? core::text::AsciiLower(*scheme) : "";
  if ((lower_scheme != "https" && lower_scheme != "http") || !host || host->empty()) {
    return core::Error(core::text::Format("%s must be an http or https URL with a host", what));
  }
  if (UrlPart(u.get(), CURLUPART_USER) || UrlPart(u.get(), CURLUPART_QUERY)) {
    return core::Error(core::text::Format("%s must not hold user info or a query", what));
  }
  Endpoint ep;
  ep.https = lower_scheme == "https";
  ep.hostname = core::text::AsciiLower(*host);
  ep.host = ep.hostname;
  if (auto port = UrlPart(u.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) {
    ep.host.push_back(':');
    ep.host += *port;
  }
  auto path = UrlPart(u.get(), CURLUPART_PATH);
  ep.path = path && !path->empty() ? *path : std::string(1, '/');
  // scheme has a value here, as a missing one became "" and was refused above.
  ep.url = core::text::Format("%s://%s%s", core::text::AsciiLower(*scheme), ep.host, ep.path);
  return ep;
}

}  // namespace config::ssm
