/*
 * Sends signed requests with retries and corrects the signing clock when a refusal points to a
 * clock difference. SendSigned hands SendWithRetry a verdict function that first lets the clock
 * learn from a reply, then falls back to the ordinary retry rules. The shared SigningClock keeps
 * its offset after the call.
 */
#include "config/ssm/signed_send.h"

#include <cstdlib>
#include <set>

#include "config/ssm/http_date.h"
#include "log/log.h"

namespace config::ssm {
namespace {

// A Date header this far from the signing clock makes a refused request
// worth signing again with the service's time.
constexpr int64_t kMaxClockSkew = 4 * 60;

bool ClockSkewCode(std::string_view code) {
  static const std::set<std::string, std::less<>> codes = {"RequestTimeTooSkewed", "RequestExpired",
                                                           "InvalidSignatureException",
                                                           "SignatureDoesNotMatch"};
  return codes.count(code) > 0;
}

}  // namespace

// The result is positive when the service is ahead: its date 1000 against 700 gives 300, while a
// difference of exactly 240 gives none.
std::optional<int64_t> ClockSkew(const HttpResponse& response, std::string_view error_code,
                                 int64_t signing_now) {
  if (response.status < 400 || !ClockSkewCode(error_code)) return std::nullopt;
  auto date = response.headers.find("date");
  if (date == response.headers.end()) return std::nullopt;
  auto server = ParseHttpDate(date->second);
  if (!server) return std::nullopt;
  int64_t skew = *server - signing_now;
  if (std::llabs(skew) <= kMaxClockSkew) return std::nullopt;
  return skew;
}

bool SigningClock::Learn(const HttpResponse& response, std::string_view error_code) {
  auto skew = ClockSkew(response, error_code, Now());
  if (!skew) return false;
  // Added, not assigned, because the skew was measured against Now().
  offset_ += *skew;
  logging::Debugf("ssm: the service's clock is %d s from ours; signing again on its time", offset_);
  return true;
}

RetryOutcome SendSigned(HttpTransport& transport, const RequestBuilder& build,
                        const RetryPolicy& policy, const Runtime& runtime, SigningClock& clock,
                        const ErrorCodeOf& error_code) {
  bool corrected = false;
  std::function<Verdict(const HttpResponse&)> verdict = [&](const HttpResponse& r) {
    std::string code = r.status >= 400 ? error_code(r) : std::string();
    // At most one correction per send; a later refusal goes through the ordinary rules, so bad
    // credentials cannot cause endless signing.
    if (!corrected && clock.Learn(r, code)) {
      corrected = true;
      return Verdict::kRetryAtOnce;
    }
    return RetryableReply(r.status, code, policy.mode) ? Verdict::kRetry : Verdict::kDone;
  };
  return SendWithRetry(transport, build, policy, runtime, verdict);
}

}  // namespace config::ssm
