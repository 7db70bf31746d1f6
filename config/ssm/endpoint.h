// A service's address: an endpoint URL split into the parts that requests
// and signing need, and the check of a region name, which becomes part of
// a regional host name. Which endpoint a service uses is endpoints.h.
#pragma once

#include <string>
#include <string_view>

#include "core/error/error.h"

namespace config::ssm {

// A service endpoint split into the parts that requests and signing need.
struct Endpoint {
  std::string url;       // scheme://host[:port]/path[?query], without user info
  std::string hostname;  // without the port; IPv6 addresses in brackets
  std::string host;      // the Host header: hostname, plus ":port" when one was given
  std::string path;      // "/" at least
  std::string query;     // after the "?", as written; empty when none
  bool https = true;
};

// Parses an http or https URL; its user info is dropped, its query kept
// for every request. The text is not repeated in the error, as a URL can
// carry user info.
core::Result<Endpoint> ParseEndpoint(std::string_view url, std::string_view what);

// Whether `region` is a plausible region name: letters, digits and "-", as
// it becomes part of a host name. Case is kept: "US-EAST-1" is signed as
// written, and its host name is compared without regard to case.
bool ValidRegion(std::string_view region);

}  // namespace config::ssm
