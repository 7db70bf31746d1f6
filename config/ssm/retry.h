// Time, sleeping and randomness as injectable functions, and the one retry
// policy of every request the client sends: which replies are retried in
// which mode, how many attempts, and the backoff between them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

// Which replies are worth another attempt (see RetryableReply).
enum class RetryMode { kStandard, kLegacy };

// Whether a reply with this status and error code (without namespace, as
// the service's protocol gives it; empty when there is none) is worth
// another attempt. Standard mode: the statuses 429, 500, 502, 503 and 504,
// throttling codes and the transient codes RequestTimeout,
// RequestTimeoutException and PriorRequestNotComplete with any status of 400
// or more (InternalError, InternalFailure and ServiceUnavailable count only
// with a status that is itself retried: a 400 carrying them is final).
// Legacy mode: the statuses 429, 500, 502, 503, 504 and 509, and with
// status 400 the throttling codes Throttling, ThrottlingException,
// ThrottledException, RequestThrottledException and
// ProvisionedThroughputExceededException. IDPCommunicationError (the token
// service could not reach an identity provider) counts in both modes.
bool RetryableReply(long status, std::string_view error_code, RetryMode mode);

struct RetryPolicy {
  RetryMode mode = RetryMode::kStandard;
  int max_attempts = 3;
  // Full-jitter exponential backoff: before retry n (1-based) the loop
  // sleeps random * min(cap, base * 2^(n-1)), in both modes and after any
  // retryable reply, throttling or not.
  std::chrono::milliseconds base{1000};
  std::chrono::milliseconds cap{20000};
  bool retry_transport_errors = true;
};

struct RetryOutcome {
  HttpResult result;  // of the last attempt
  int attempts = 0;
  core::MaybeError build_error = core::Ok();  // failed when `build` did; nothing was sent then
};

// The reply of a finished call, or the call's error when there is none:
// "<op>: <why the request could not be built>", or "<op>: <transport error>
// (<host><AttemptsNote>)".
core::Result<const HttpResponse*> ReplyOf(const RetryOutcome& out, std::string_view op,
                                          std::string_view host);

// ", after N attempts" when the call took more than one, otherwise empty.
std::string AttemptsNote(const RetryOutcome& out);

using RequestBuilder = std::function<core::Result<HttpRequest>()>;

// What to do after a response.
enum class Verdict {
  kDone,
  kRetry,        // after the backoff sleep
  kRetryAtOnce,  // the reply showed how to mend the request: no sleep
};

// Sends `build()` until it gets a response that `verdict` does not ask to
// retry, a transport failure that cannot be retried, or the attempts run
// out. `build` is called once per attempt, so each attempt can be signed
// afresh; its failure ends the loop.
RetryOutcome SendWithRetry(HttpTransport& transport, const RequestBuilder& build,
                           const RetryPolicy& policy, const Runtime& runtime,
                           const std::function<Verdict(const HttpResponse&)>& verdict);
// The same with a yes-or-no rule: true retries after the backoff sleep.
RetryOutcome SendWithRetry(HttpTransport& transport, const RequestBuilder& build,
                           const RetryPolicy& policy, const Runtime& runtime,
                           const std::function<bool(const HttpResponse&)>& retry_response);

// The delay before retry `n` (1-based).
std::chrono::milliseconds Backoff(const RetryPolicy& policy, int n, double random);

}  // namespace config::ssm
