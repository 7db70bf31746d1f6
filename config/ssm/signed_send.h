// Sending a signed request: the retry policy of retry.h, and the one
// correction of the signing clock that every signed call shares.
//
// A service refuses a request signed too far from its own clock. When such
// a refusal (RequestTimeTooSkewed, RequestExpired, InvalidSignatureException
// or SignatureDoesNotMatch) carries a Date header more than 4 minutes from
// the signing clock, the difference becomes the clock's offset and the
// request is tried again at once, signed afresh, once per call. That attempt counts
// against the policy's attempts like any other: a correction never starts a
// new round.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/ssm/http.h"
#include "config/ssm/retry.h"

namespace config::ssm {

// The clock signed requests are dated with: the local clock plus what the
// services have shown it to be off by. One per client, shared by the store
// and the security token service.
class SigningClock {
 public:
  explicit SigningClock(const Runtime& runtime) : runtime_(runtime) {}
  int64_t Now() const { return runtime_.now() + offset_; }
  int64_t offset() const { return offset_; }
  // Takes the skew of a refusal (ClockSkew) into the offset; false when the
  // reply shows none.
  bool Learn(const HttpResponse& response, std::string_view error_code);

 private:
  const Runtime& runtime_;
  int64_t offset_ = 0;
};

// When `response` refuses a request for its signing time (by `error_code`)
// and its Date header is more than 4 minutes from `signing_now`, the offset
// in seconds from that clock to the service's.
std::optional<int64_t> ClockSkew(const HttpResponse& response, std::string_view error_code,
                                 int64_t signing_now);

// The error code of a failed reply in the service's protocol.
using ErrorCodeOf = std::function<std::string(const HttpResponse&)>;

// SendWithRetry with RetryableReply in the policy's mode, plus the clock
// correction described above. `build` must date the request with
// `clock.Now()`.
RetryOutcome SendSigned(HttpTransport& transport, const RequestBuilder& build,
                        const RetryPolicy& policy, const Runtime& runtime, SigningClock& clock,
                        const ErrorCodeOf& error_code);

}  // namespace config::ssm
