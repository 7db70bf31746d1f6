// A minimal HTTP client seam: the parameter store client, the container
// credentials source and the instance metadata source all send through an
// `HttpTransport`, so tests can put a scripted one in its place.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/ssm/proxy.h"

namespace config::ssm {

struct HttpRequest {
  std::string method = "GET";  // GET, PUT or POST
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds timeout{20000};  // the whole exchange
  // Whether the proxy variables apply. The SDKs fetch container
  // credentials directly, whatever they say.
  bool through_proxy = true;
};

struct HttpResponse {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// A response, or a transport failure (no response at all).
struct HttpResult {
  std::optional<HttpResponse> response;
  std::string error;       // when there is no response; never holds headers or bodies
  bool retryable = false;  // whether another attempt may succeed
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual HttpResult Send(const HttpRequest& request) = 0;
};

// The transport of the program: HTTP/1.1 over TCP, with TLS for https.
// TLS verifies the peer's chain and its host name (or IP address) always;
// `ca_bundle` replaces the system's trust store when given. Requests go
// through the proxy `proxies` name for their scheme (https through a
// CONNECT tunnel). Redirects are not followed, only http and https are
// spoken, each request has a connection of its own, and a response body
// larger than 8 MiB fails the request.
std::unique_ptr<HttpTransport> NewHttpTransport(std::optional<std::string> ca_bundle,
                                                ProxySettings proxies);

}  // namespace config::ssm
