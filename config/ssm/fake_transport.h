// Test doubles: a scripted HTTP transport and a manual clock.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "config/ssm/http.h"
#include "config/ssm/retry.h"

namespace config::ssm::testing {

inline HttpResult Reply(long status, std::string body,
                        std::map<std::string, std::string> headers = {}) {
  return HttpResult{HttpResponse{status, std::move(headers), std::move(body)}, "", false};
}

inline HttpResult Failure(std::string error, bool retryable) {
  return HttpResult{std::nullopt, std::move(error), retryable};
}

inline std::string Header(const HttpRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "<absent>";
}

// Records every request and answers from `handler`, or, when no handler is
// set, from the queue of replies (failing the request when it is empty).
class FakeTransport final : public HttpTransport {
 public:
  HttpResult Send(const HttpRequest& request) override {
    requests.push_back(request);
    if (handler) return handler(request);
    if (replies.empty()) return Failure("no scripted reply", false);
    HttpResult r = replies.front();
    replies.pop_front();
    return r;
  }

  std::function<HttpResult(const HttpRequest&)> handler;
  std::deque<HttpResult> replies;
  std::vector<HttpRequest> requests;
};

// A clock that only moves when told to, and a sleep that records and
// advances it.
struct ManualTime {
  int64_t now = 1709251199;  // 2024-02-29T23:59:59Z
  std::vector<std::chrono::milliseconds> sleeps;
  double random = 0.5;

  Runtime runtime() {
    return Runtime{[this] { return now; },
                   [this](std::chrono::milliseconds d) {
                     sleeps.push_back(d);
                     now += d.count() / 1000;
                   },
                   [this] { return random; }};
  }
};

}  // namespace config::ssm::testing
