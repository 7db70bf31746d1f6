// Which proxy a request goes through, from the variables the AWS SDKs
// read: `https_proxy` for https URLs, `http_proxy` for http ones, and
// `no_proxy` for the hosts reached directly. Each name in either case; when
// both are set the lower-case one wins, and a lower-case one that is set but
// empty cancels the upper-case one. `all_proxy` is not read.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/ssm/url.h"
#include "core/error/error.h"

namespace config::ssm {

struct ProxySettings {
  std::optional<std::string> http;  // the proxy for http URLs
  std::optional<std::string> https;
  std::optional<std::string> no_proxy;
};

// Reads the three variables from the whole environment, empty values
// included (they matter: see above).
ProxySettings ProxySettingsFrom(const std::map<std::string, std::string>& environment);

// Whether `no_proxy` lets `target` be reached directly. It is a list of
// entries separated by ",", each trimmed of blanks and leading dots and
// compared without case: an entry matches the URL's host, or its host and
// port as written in the URL ("host:8443", only when the URL names a port),
// and every name that ends with "." and the entry. "*" alone matches every
// host. There are no address ranges; an IPv6 host is written in brackets.
bool BypassesProxy(std::string_view no_proxy, const Url& target);

// An http proxy: where to connect and what to authenticate with.
struct Proxy {
  std::string host;  // bare, as the resolver takes it
  std::string port;
  std::string authority;                  // host[:port] as written, for messages
  std::optional<std::string> basic_auth;  // "user:password", decoded
};

// The proxy for `target`, or none. A proxy URL without a scheme is an
// http one; its port defaults to 80. Only http proxies are supported.
core::Result<std::optional<Proxy>> ProxyFor(const ProxySettings& settings, const Url& target);

}  // namespace config::ssm
