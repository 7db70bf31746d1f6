// Splitting an http or https URL into what a request needs: the scheme,
// user info, host (IPv6 literals in brackets), port, path and query.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace config::ssm {

struct Url {
  std::string scheme;                   // in lower case
  std::optional<std::string> userinfo;  // before the "@", as written
  std::string host;                     // in lower case; IPv6 literals in brackets
  std::string port;                     // decimal, empty when none or the scheme's default
  std::string path;                     // "/" at least, dot segments removed
  std::optional<std::string> query;     // after the "?", when not empty

  // The host without brackets, as the resolver and TLS take it.
  std::string BareHost() const;
  // The port to connect to: the given one or the scheme's default.
  std::string PortOrDefault() const;
  // host, plus ":port" when one was given.
  std::string Authority() const;
  // path, plus "?query" when there is one.
  std::string Target() const;
};

// Parses `text` as scheme://[userinfo@]host[:port][/path][?query][#fragment].
// Refuses blanks and control characters anywhere, a port that is no number
// up to 65535, an IPv6 literal that does not parse and host names with
// characters no host name holds. Any scheme is accepted here; the fragment
// is dropped.
std::optional<Url> ParseUrl(std::string_view text);

// The scheme's default port: 80 for http, 443 for https, empty otherwise.
std::string_view DefaultPort(std::string_view scheme);

}  // namespace config::ssm
