/*
 * Chooses the proxy for a request and splits its URL into the parts a connection needs.
 * ProxySettingsFrom reduces the environment to three optional values; ProxyFor then picks one by
 * the target's scheme, lets BypassesProxy overrule it, and parses what is left. Having no proxy is
 * a normal empty result, while a proxy setting that cannot be used is an error.
 */
#include "config/ssm/proxy.h"

#include "core/text/ascii.h"
#include "core/text/format.h"

namespace config::ssm {
namespace {

// The pointer leads into s, so writing through it changes the settings; null means a name that is
// not read. The name is compared exactly, so the caller decides whether to lower it first.
std::optional<std::string>* Slot(ProxySettings& s, std::string_view lower_name) {
  if (lower_name == "http_proxy") return &s.http;
  if (lower_name == "https_proxy") return &s.https;
  if (lower_name == "no_proxy") return &s.no_proxy;
  return nullptr;
}

// One pass from left to right, so decoded text is not decoded again: "%2541" gives "%41". A "%"
// without two hex digits after it is kept as it stands.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && core::text::HexDigitValue(s[i + 1]) >= 0 &&
        core::text::HexDigitValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(core::text::HexDigitValue(s[i + 1]) * 16 +
                                      core::text::HexDigitValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

ProxySettings ProxySettingsFrom(const std::map<std::string, std::string>& environment) {
  ProxySettings s;
  // First any spelling with a value, then the lower-case names alone, which
  // win, an empty one clearing what the first pass found.
  for (const auto& [name, value] : environment) {
    auto* slot = Slot(s, core::text::AsciiLower(name));
    if (slot != nullptr && !value.empty()) *slot = value;
  }
  for (const auto& [name, value] : environment) {
    auto* slot = Slot(s, name);
    if (slot == nullptr) continue;
    if (value.empty()) {
      slot->reset();
    } else {
      *slot = value;
    }
  }
  return s;
}

bool BypassesProxy(std::string_view no_proxy, const Url& target) {
  if (no_proxy == "*") return true;
  const std::string& host = target.host;
  std::string with_port = target.Authority();
  auto ends_with = [](std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
  };
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    if (comma == std::string_view::npos) comma = no_proxy.size();
    // Only the entry is lowered; the host is compared as it stands and must already be in lower
    // case.
    std::string entry =
        core::text::AsciiLower(core::text::Trim(no_proxy.substr(start, comma - start), " \t"));
    // Moved on before the continue below, so empty entries cannot stall the loop. After the last
    // entry start is size + 1, which ends it.
    start = comma + 1;
    size_t dots = entry.find_first_not_of('.');
    entry.erase(0, dots == std::string::npos ? entry.size() : dots);
    if (entry.empty()) continue;
    if (host == entry || with_port == entry) return true;
    std::string suffix = "." + entry;
    if (ends_with(host, suffix) || ends_with(with_port, suffix)) return true;
  }
  return false;
}

core::Result<std::optional<Proxy>> ProxyFor(const ProxySettings& settings, const Url& target) {
  const std::optional<std::string>* chosen = nullptr;
  const char* name = nullptr;
  if (target.scheme == "https") {
    chosen = &settings.https;
    name = "https_proxy";
  } else if (target.scheme == "http") {
    chosen = &settings.http;
    name = "http_proxy";
  }
  if (chosen == nullptr || !*chosen) return std::optional<Proxy>();
  if (settings.no_proxy && BypassesProxy(*settings.no_proxy, target)) return std::optional<Proxy>();

  std::string text = **chosen;
  if (text.rfind("//", 0) == 0) {
    text = "http:" + text;
  } else if (text.find("://") == std::string::npos) {
    text = "http://" + text;
  }
  auto u = ParseUrl(text);
  // The proxy's URL can hold a password: it is not repeated.
  if (!u || u->host.empty()) return core::Error(core::text::Format("%s is not a valid URL", name));
  if (u->scheme != "http") {
    return core::Error(
        core::text::Format("%s: only http proxies are supported, not %s", name, u->scheme));
  }
  Proxy p;
  p.host = u->BareHost();
  p.port = u->PortOrDefault();
  p.authority = u->Authority();
  // Decoded only after the URL is split, so an escaped "@" or ":" cannot shift where the host
  // begins.
  if (u->userinfo) p.basic_auth = PercentDecode(*u->userinfo);
  return std::optional<Proxy>(std::move(p));
}

}  // namespace config::ssm
