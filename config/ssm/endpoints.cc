#include "config/ssm/endpoints.h"

#include <string>

#include "core/text/ascii.h"

namespace config::ssm {
namespace {

std::optional<std::string> ProfileSetting(const Settings& settings, const char* key) {
  auto it = settings.profile.find(key);
  if (it == settings.profile.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

}  // namespace

core::Result<std::optional<Endpoint>> ConfiguredEndpoint(const Settings& settings,
                                                         std::string_view service) {
  const Environment& e = settings.env;
  auto ignore = e.Get("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS");
  if (!ignore) ignore = ProfileSetting(settings, "ignore_configured_endpoint_urls");
  if (ignore && text::AsciiLower(*ignore) == "true") return std::optional<Endpoint>();

  std::string service_var = "AWS_ENDPOINT_URL_";
  for (char c : service) {
    if (c == '-' || c == ' ') c = '_';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    service_var.push_back(c);
  }
  for (const std::string& name : {service_var, std::string("AWS_ENDPOINT_URL")}) {
    if (auto url = e.Get(name)) {
      auto ep = ParseEndpoint(*url, name);
      if (!ep.ok()) return ep.error();
      return std::optional<Endpoint>(*ep);
    }
  }
  if (auto url = ProfileSetting(settings, "endpoint_url")) {
    auto ep = ParseEndpoint(*url, "endpoint_url");
    if (!ep.ok()) return ep.error();
    return std::optional<Endpoint>(*ep);
  }
  return std::optional<Endpoint>();
}

}  // namespace config::ssm
