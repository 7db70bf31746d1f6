#include "config/ssm/retry.h"

#include <algorithm>
#include <memory>
#include <random>
#include <thread>

namespace config::ssm {

Runtime DefaultRuntime() {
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
  for (int i = 1; i < n && limit < static_cast<double>(policy.cap.count()); ++i) limit *= 2;
  limit = std::min(limit, static_cast<double>(policy.cap.count()));
  return std::chrono::milliseconds(static_cast<int64_t>(random * limit));
}

RetryOutcome SendWithRetry(HttpTransport& transport, const RequestBuilder& build,
                           const RetryPolicy& policy, const Runtime& runtime,
                           const std::function<bool(const HttpResponse&)>& retry_response) {
  RetryOutcome out;
  for (;;) {
    auto request = build();
    if (!request.ok()) {
      out.build_error = request.error();
      return out;
    }
    ++out.attempts;
    out.result = transport.Send(*request);
    bool again = out.result.response ? retry_response(*out.result.response)
                                     : policy.retry_transport_errors && out.result.retryable;
    if (!again || out.attempts >= policy.max_attempts) return out;
    runtime.sleep(Backoff(policy, out.attempts, runtime.random()));
  }
}

}  // namespace config::ssm
