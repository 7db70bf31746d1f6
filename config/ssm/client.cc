#include "config/ssm/client.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <set>

#include "config/ssm/endpoints.h"
#include "config/ssm/sigv4.h"
#include "core/text/format.h"
#include "log/log.h"

namespace config::ssm {
namespace {

constexpr char kOperation[] = "GetParametersByPath";
constexpr char kTarget[] = "AmazonSSM.GetParametersByPath";
constexpr char kContentType[] = "application/x-amz-json-1.1";
constexpr char kService[] = "ssm";
constexpr size_t kMaxMessage = 512;
// A Date header this far from the signing clock makes a refused request
// worth signing again with the service's time.
constexpr int64_t kMaxClockSkew = 4 * 60;

const std::set<std::string>& RetryableCodes() {
  static const std::set<std::string> codes = {
      // throttling
      "Throttling", "ThrottlingException", "ThrottledException", "RequestThrottledException",
      "TooManyRequestsException", "ProvisionedThroughputExceededException",
      "TransactionInProgressException", "RequestLimitExceeded", "BandwidthLimitExceeded",
      "LimitExceededException", "RequestThrottled", "SlowDown", "PriorRequestNotComplete",
      "EC2ThrottledException",
      // transient
      "RequestTimeout", "RequestTimeoutException", "InternalError", "InternalFailure",
      "ServiceUnavailable"};
  return codes;
}

const std::set<std::string>& LegacyRetryableCodes() {
  static const std::set<std::string> codes = {"Throttling", "ThrottlingException",
                                              "ThrottledException", "RequestThrottledException",
                                              "ProvisionedThroughputExceededException"};
  return codes;
}

const std::set<std::string>& ClockSkewCodes() {
  static const std::set<std::string> codes = {"RequestTimeTooSkewed", "RequestExpired",
                                              "InvalidSignatureException", "SignatureDoesNotMatch"};
  return codes;
}

// "com.amazonaws.ssm#ParameterNotFound:http://..." -> "ParameterNotFound"
std::string BareCode(std::string code) {
  if (size_t colon = code.find(':'); colon != std::string::npos) code.resize(colon);
  if (size_t hash = code.rfind('#'); hash != std::string::npos) code.erase(0, hash + 1);
  return code;
}

}  // namespace

core::Result<std::string> RequestBody(const config::GetParametersByPathInput& input) {
  nlohmann::json body = nlohmann::json::object();
  body["Path"] = input.path;
  body["WithDecryption"] = input.with_decryption;
  if (input.next_token) body["NextToken"] = *input.next_token;
  try {
    return body.dump();
  } catch (const nlohmann::json::exception&) {
    return core::Error(core::text::Format("%s: path or token is not valid UTF-8", kOperation));
  }
}

core::Result<std::unique_ptr<config::GetParametersByPathOutput>> ParseReply(
    const std::string& body) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return core::Error(core::text::Format("%s: reply is not a JSON object", kOperation));
  }
  auto out = std::make_unique<config::GetParametersByPathOutput>();
  if (auto it = doc.find("Parameters"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) {
      return core::Error(
          core::text::Format("%s: reply member Parameters is not a list", kOperation));
    }
    for (const auto& item : *it) {
      if (!item.is_object()) {
        out->parameters.emplace_back(std::nullopt);
        continue;
      }
      config::Parameter p;
      if (auto n = item.find("Name"); n != item.end() && n->is_string())
        p.name = n->get<std::string>();
      if (auto v = item.find("Value"); v != item.end() && v->is_string()) {
        p.value = v->get<std::string>();
      }
      out->parameters.emplace_back(std::move(p));
    }
  }
  if (auto t = doc.find("NextToken"); t != doc.end() && t->is_string()) {
    out->next_token = t->get<std::string>();
  }
  return out;
}

ServiceError ParseServiceError(const HttpResponse& response) {
  ServiceError e;
  if (auto h = response.headers.find("x-amzn-errortype"); h != response.headers.end()) {
    e.code = BareCode(h->second);
  }
  nlohmann::json doc = nlohmann::json::parse(response.body, nullptr, false);
  if (!doc.is_discarded() && doc.is_object()) {
    for (const char* key : {"__type", "code", "Code"}) {
      auto it = doc.find(key);
      if (e.code.empty() && it != doc.end() && it->is_string()) e.code = BareCode(*it);
    }
    for (const char* key : {"message", "Message", "errorMessage"}) {
      auto it = doc.find(key);
      if (e.message.empty() && it != doc.end() && it->is_string()) e.message = *it;
    }
  }
  if (e.message.size() > kMaxMessage) e.message = e.message.substr(0, kMaxMessage) + "...";
  return e;
}

bool RetryableReply(const HttpResponse& response, RetryMode mode) {
  long s = response.status;
  if (s == 429 || s == 500 || s == 502 || s == 503 || s == 504) return true;
  if (mode == RetryMode::kLegacy) {
    if (s == 509) return true;
    // The legacy throttling codes count only with status 400.
    return s == 400 && LegacyRetryableCodes().count(ParseServiceError(response).code) > 0;
  }
  if (s < 400) return false;
  return RetryableCodes().count(ParseServiceError(response).code) > 0;
}

std::optional<int64_t> ClockSkew(const HttpResponse& response, int64_t signing_now) {
  if (response.status < 400) return std::nullopt;
  auto date = response.headers.find("date");
  if (date == response.headers.end()) return std::nullopt;
  if (ClockSkewCodes().count(ParseServiceError(response).code) == 0) return std::nullopt;
  time_t server = curl_getdate(date->second.c_str(), nullptr);
  if (server == -1) return std::nullopt;
  int64_t skew = static_cast<int64_t>(server) - signing_now;
  if (std::llabs(skew) <= kMaxClockSkew) return std::nullopt;
  return skew;
}

core::Result<std::optional<Endpoint>> SsmConfiguredEndpoint(const Settings& settings) {
  auto configured = ConfiguredEndpoint(settings, kService);
  if (!configured.ok()) return configured.error();
  RETURN_IF_ERROR(CheckEndpointVariants(settings, *configured));
  return configured;
}

Client::Client(Settings settings, std::unique_ptr<HttpTransport> transport, Runtime runtime,
               ClientOptions options)
    : settings_(std::move(settings)),
      transport_(std::move(transport)),
      runtime_(std::move(runtime)),
      options_(options),
      imds_(settings_, *transport_, runtime_),
      credentials_(settings_, *transport_, imds_, runtime_, [this] { return Region(); }) {}

Client::~Client() {
  credentials_.Wipe();
  imds_.Wipe();
  settings_.env.Wipe();
  for (auto& [key, value] : settings_.profile) WipeText(value);
}

core::Result<std::string> Client::Region() {
  if (region_) return *region_;
  if (settings_.region) {
    region_ = settings_.region;
    return *region_;
  }
  auto found = imds_.Get("/latest/meta-data/placement/region");
  if (!found.ok()) {
    return core::Error(core::text::Format(
        "no region configured: set AWS_REGION or AWS_DEFAULT_REGION, or a region in profile "
        "%q of %s (%s)",
        settings_.profile_name, settings_.config_file, found.error()));
  }
  std::string region = *found;
  while (!region.empty() && (region.back() == '\n' || region.back() == ' ')) region.pop_back();
  if (!ValidRegion(region)) {
    return core::Error("instance metadata: the region it gave is not a valid region name");
  }
  region_ = region;
  return *region_;
}

core::Result<Endpoint> Client::ServiceEndpoint(const std::string& region) const {
  auto configured = SsmConfiguredEndpoint(settings_);
  if (!configured.ok()) return configured.error();
  if (*configured) return **configured;
  return ParseEndpoint(
      SsmEndpointUrl(region, settings_.use_fips_endpoint, settings_.use_dualstack_endpoint),
      "endpoint");
}

core::Result<std::unique_ptr<config::GetParametersByPathOutput>> Client::GetParametersByPath(
    const config::GetParametersByPathInput& input) {
  auto region = Region();
  if (!region.ok()) return core::Error(core::text::Format("%s: %s", kOperation, region.error()));
  auto ep = ServiceEndpoint(*region);
  if (!ep.ok()) return core::Error(core::text::Format("%s: %s", kOperation, ep.error()));
  const Endpoint endpoint = std::move(*ep);
  auto body = RequestBody(input);
  if (!body.ok()) return body.error();

  // Credentials are fetched before the first attempt, so a missing or
  // broken source fails at once; each attempt is signed afresh.
  if (auto creds = credentials_.Get(); !creds.ok()) {
    return core::Error(core::text::Format("%s: %s", kOperation, creds.error()));
  }
  auto build = [&]() -> core::Result<HttpRequest> {
    auto creds = credentials_.Get();
    if (!creds.ok()) return creds.error();
    HttpRequest r;
    r.method = "POST";
    r.url = endpoint.url;
    r.body = *body;
    r.connect_timeout = options_.connect_timeout;
    r.timeout = options_.timeout;
    std::string date = AmzDate(runtime_.now() + clock_offset_);
    r.headers = {{"Host", endpoint.host},
                 {"Content-Type", kContentType},
                 {"X-Amz-Date", date},
                 {"X-Amz-Target", kTarget}};
    if (!creds->session_token.empty()) {
      r.headers.emplace_back("X-Amz-Security-Token", creds->session_token);
    }
    SigningRequest sr{r.method, endpoint.path, "", r.headers, r.body};
    r.headers.emplace_back("Authorization",
                           Sign(sr, *creds, {date, *region, kService}).authorization);
    return r;
  };

  logging::Debugf("ssm: %s %q at %s", kOperation, input.path, endpoint.host);
  const RetryPolicy& policy = settings_.retry;
  auto retryable = [&policy](const HttpResponse& r) { return RetryableReply(r, policy.mode); };
  auto out = SendWithRetry(*transport_, build, policy, runtime_, retryable);
  // A refusal for the signing time, with the service's clock far from ours:
  // once per call, sign again on the service's time (kept for later calls).
  if (!out.build_error && out.result.response) {
    if (auto skew = ClockSkew(*out.result.response, runtime_.now() + clock_offset_)) {
      clock_offset_ += *skew;
      logging::Debugf("ssm: the service's clock is %d s from ours; signing again on its time",
                      clock_offset_);
      int earlier = out.attempts;
      out = SendWithRetry(*transport_, build, policy, runtime_, retryable);
      out.attempts += earlier;
    }
  }
  if (out.build_error)
    return core::Error(core::text::Format("%s: %s", kOperation, *out.build_error));
  std::string attempts =
      out.attempts > 1 ? core::text::Format(", after %d attempts", out.attempts) : std::string();
  if (!out.result.response) {
    return core::Error(
        core::text::Format("%s: %s (%s%s)", kOperation, out.result.error, endpoint.host, attempts));
  }
  const HttpResponse& resp = *out.result.response;
  if (resp.status == 200) return ParseReply(resp.body);

  ServiceError e = ParseServiceError(resp);
  std::string where = core::text::Format("HTTP %d", resp.status);
  if (auto h = resp.headers.find("x-amzn-requestid"); h != resp.headers.end()) {
    where += ", request id " + h->second;
  }
  if (e.code.empty()) {
    return core::Error(
        core::text::Format("%s: %s from %s%s", kOperation, where, endpoint.host, attempts));
  }
  std::string message = e.message.empty() ? "" : ": " + e.message;
  return core::Error(
      core::text::Format("%s: %s%s (%s%s)", kOperation, e.code, message, where, attempts));
}

}  // namespace config::ssm
