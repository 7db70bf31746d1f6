/*
 * Decides whether a failed request is worth sending again and runs the loop that does so.
 * SendWithRetry builds, sends and judges one attempt at a time, sleeping for Backoff's delay
 * before an ordinary retry, and returns a RetryOutcome; ReplyOf then turns that into a response or
 * a worded error. RetryableReply is a rule that a caller's verdict can apply. Clock, sleep and
 * randomness come in through Runtime, so the loop itself does not depend on real time.
 */
#include "config/ssm/retry.h"

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "core/text/format.h"

namespace config::ssm {
namespace {

bool RetryableStatus(long s, RetryMode mode) {
  return s == 429 || s == 500 || s == 502 || s == 503 || s == 504 ||
         (mode == RetryMode::kLegacy && s == 509);
}

const std::set<std::string, std::less<>>& ThrottlingCodes() {
  // Built once, on first use. std::less<> lets RetryableReply look up a string_view without making
  // a std::string.
  static const std::set<std::string, std::less<>> codes = {"Throttling",
                                                           "ThrottlingException",
                                                           "ThrottledException",
                                                           "RequestThrottledException",
                                                           "TooManyRequestsException",
                                                           "ProvisionedThroughputExceededException",
                                                           "TransactionInProgressException",
                                                           "RequestLimitExceeded",
                                                           "BandwidthLimitExceeded",
                                                           "LimitExceededException",
                                                           "RequestThrottled",
                                                           "SlowDown",
                                                           "PriorRequestNotComplete",
                                                           "EC2ThrottledException"};
  return codes;
}

// Transient codes retried whatever their status (of 400 or more). Codes such
// as InternalError or ServiceUnavailable are not among them: they are retried
// only through their status (5xx), never with a 400.
const std::set<std::string, std::less<>>& TransientCodes() {
  static const std::set<std::string, std::less<>> codes = {
      "RequestTimeout", "RequestTimeoutException", "PriorRequestNotComplete",
      "IDPCommunicationError"};
  return codes;
}

const std::set<std::string, std::less<>>& LegacyRetryableCodes() {
  static const std::set<std::string, std::less<>> codes = {
      "Throttling", "ThrottlingException", "ThrottledException", "RequestThrottledException",
      "ProvisionedThroughputExceededException"};
  return codes;
}

}  // namespace

bool RetryableReply(long status, std::string_view error_code, RetryMode mode) {
  // The status is tried first, so a 503 is retried whatever its code. The codes matter for the
  // rest: a 400 with SlowDown is retried in standard mode but not in legacy mode, and a 400 with
  // InternalError in neither.
  if (RetryableStatus(status, mode)) return true;
  if (mode == RetryMode::kLegacy) {
    if (error_code == "IDPCommunicationError") return status >= 400;
    // The legacy throttling codes count only with status 400.
    return status == 400 && LegacyRetryableCodes().count(error_code) > 0;
  }
  return status >= 400 &&
         (ThrottlingCodes().count(error_code) > 0 || TransientCodes().count(error_code) > 0);
}

Runtime DefaultRuntime() {
  // std::function copies what it holds, so the generator lives behind a shared_ptr: copies of the
  // Runtime draw from one sequence instead of repeating each other's numbers.
  auto rng = std::make_shared<std::mt19937_64>(std::random_device{}());
  return Runtime{
      [] {
        return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
      },
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
      [rng] { return std::uniform_real_distribution<double>(0.0, 1.0)(*rng); },
  };
}

std::chrono::milliseconds Backoff(const RetryPolicy& policy, int n, double random) {
  double limit = static_cast<double>(policy.base.count());
  // With the default 1000 ms base and 20000 ms cap the limit is 1000, 2000, 4000, 8000 and 16000
  // for n = 1 to 5; for n = 6 it doubles to 32000 and is cut to 20000. Stopping at the cap keeps a
  // large n from growing the number without bound. A random of 0.5 with n = 3 gives 2000 ms.
  for (int i = 1; i < n && limit < static_cast<double>(policy.cap.count()); ++i) limit *= 2;
  limit = std::min(limit, static_cast<double>(policy.cap.count()));
  return std::chrono::milliseconds(static_cast<int64_t>(random * limit));
}

core::Result<const HttpResponse*> ReplyOf(const RetryOutcome& out, std::string_view op,
                                          std::string_view host) {
  // Checked before the response: a build can fail after earlier attempts, and out.result then
  // still holds the reply of the one before.
  if (out.build_error.failed()) {
    return core::Error(core::text::Format("%s: %s", op, out.build_error.error()));
  }
  if (!out.result.response) {
    return core::Error(
        core::text::Format("%s: %s (%s%s)", op, out.result.error, host, AttemptsNote(out)));
  }
  // Points into out, so the outcome must outlive the returned pointer.
  return &*out.result.response;
}

std::string AttemptsNote(const RetryOutcome& out) {
  return out.attempts > 1 ? core::text::Format(", after %d attempts", out.attempts) : std::string();
}

RetryOutcome SendWithRetry(HttpTransport& transport, const RequestBuilder& build,
                           const RetryPolicy& policy, const Runtime& runtime,
                           const std::function<Verdict(const HttpResponse&)>& verdict) {
  RetryOutcome out;
  for (;;) {
    auto request = build();
    if (!request.ok()) {
      out.build_error = request.error();
      return out;
    }
    // With max_attempts at 3 there are at most three sends and two sleeps, and a limit below 1
    // still sends once. A retry without a sleep uses up an attempt too.
    ++out.attempts;
    out.result = transport.Send(*request);
    Verdict v = out.result.response ? verdict(*out.result.response)
                : policy.retry_transport_errors && out.result.retryable ? Verdict::kRetry
                                                                        : Verdict::kDone;
    // When the attempts run out, a reply still worth a retry is returned as it is, so a response
    // in the outcome does not mean success.
    if (v == Verdict::kDone || out.attempts >= policy.max_attempts) return out;
    if (v == Verdict::kRetry) runtime.sleep(Backoff(policy, out.attempts, runtime.random()));
  }
}

RetryOutcome SendWithRetry(HttpTransport& transport, const RequestBuilder& build,
                           const RetryPolicy& policy, const Runtime& runtime,
                           const std::function<bool(const HttpResponse&)>& retry_response) {
  // Capturing by reference is enough, as the call finishes before this function returns.
  return SendWithRetry(transport, build, policy, runtime,
                       std::function<Verdict(const HttpResponse&)>([&](const HttpResponse& r) {
                         return retry_response(r) ? Verdict::kRetry : Verdict::kDone;
                       }));
}

}  // namespace config::ssm
