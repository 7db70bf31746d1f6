// Time, sleeping and randomness as injectable functions, and the retry loop
// shared by every request the client sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "config/ssm/http.h"
#include "core/error/error.h"

namespace config::ssm {

struct Runtime {
  std::function<int64_t()> now;  // seconds since the epoch
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<double()> random;  // uniform in [0, 1)
};

// The wall clock, a real sleep and a seeded generator.
Runtime DefaultRuntime();

// Which replies are worth another attempt (see RetryableReply in client.h).
enum class RetryMode { kStandard, kLegacy };

struct RetryPolicy {
  RetryMode mode = RetryMode::kStandard;
  int max_attempts = 3;
  // Full-jitter exponential backoff: before retry n (1-based) the loop
  // sleeps random * min(cap, base * 2^(n-1)).
  std::chrono::milliseconds base{100};
  std::chrono::milliseconds cap{20000};
  bool retry_transport_errors = true;
};

struct RetryOutcome {
  HttpResult result;  // of the last attempt
  int attempts = 0;
  std::optional<core::Error> build_error;  // when `build` failed; nothing was sent then
};

using RequestBuilder = std::function<core::Result<HttpRequest>()>;

// Sends `build()` until it gets a response that `retry_response` does not
// ask to retry, a transport failure that cannot be retried, or the attempts
// run out. `build` is called once per attempt, so each attempt can be
// signed afresh; its failure ends the loop.
RetryOutcome SendWithRetry(HttpTransport& transport, const RequestBuilder& build,
                           const RetryPolicy& policy, const Runtime& runtime,
                           const std::function<bool(const HttpResponse&)>& retry_response);

// The delay before retry `n` (1-based).
std::chrono::milliseconds Backoff(const RetryPolicy& policy, int n, double random);

}  // namespace config::ssm
