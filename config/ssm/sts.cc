#include "config/ssm/sts.h"

#include <pugixml.hpp>

#include <set>

#include "config/ssm/credentials.h"
#include "config/ssm/endpoints.h"
#include "core/text/ascii.h"
#include "core/text/format.h"
#include "log/log.h"

namespace config::ssm {
namespace {

constexpr char kApiVersion[] = "2011-06-15";
constexpr char kContentType[] = "application/x-www-form-urlencoded; charset=utf-8";
constexpr char kGlobalUrl[] = "https://sts.amazonaws.com";
constexpr char kGlobalRegion[] = "us-east-1";
constexpr size_t kMaxMessage = 512;

// The regions whose STS requests went to the global host before regional
// hosts existed; "legacy" keeps them there.
const std::set<std::string, std::less<>>& LegacyGlobalRegions() {
  static const std::set<std::string, std::less<>> regions = {
      "ap-northeast-1", "ap-south-1",   "ap-southeast-1", "ap-southeast-2",
      "aws-global",     "ca-central-1", "eu-central-1",   "eu-north-1",
      "eu-west-1",      "eu-west-2",    "eu-west-3",      "sa-east-1",
      "us-east-1",      "us-east-2",    "us-west-1",      "us-west-2"};
  return regions;
}

bool RetryableStsReply(const HttpResponse& r) {
  long s = r.status;
  if (s == 429 || s == 500 || s == 502 || s == 503 || s == 504) return true;
  if (s < 400) return false;
  static const std::set<std::string> codes = {
      "Throttling",       "ThrottlingException",      "RequestLimitExceeded",
      "RequestThrottled", "TooManyRequestsException", "IDPCommunicationError",
      "InternalFailure",  "ServiceUnavailable",       "RequestTimeout"};
  return codes.count(ParseStsError(r.body).code) > 0;
}

std::string ChildText(const pugi::xml_node& node, const char* name) {
  return node.child(name).text().as_string();
}

}  // namespace

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out.push_back('&');
    out += UriEncode(name, false);
    out.push_back('=');
    out += UriEncode(value, false);
  }
  return out;
}

core::Result<TemporaryCredentials> ParseStsCredentials(std::string_view body,
                                                       std::string_view action) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8)) {
    return core::Error(core::text::Format("%s: reply is not XML", action));
  }
  std::string response = std::string(action) + "Response";
  std::string result = std::string(action) + "Result";
  pugi::xml_node creds = doc.child(response.c_str()).child(result.c_str()).child("Credentials");
  if (!creds) return core::Error(core::text::Format("%s: reply holds no credentials", action));
  TemporaryCredentials out;
  out.credentials.access_key_id = ChildText(creds, "AccessKeyId");
  out.credentials.secret_access_key = ChildText(creds, "SecretAccessKey");
  out.credentials.session_token = ChildText(creds, "SessionToken");
  if (out.credentials.access_key_id.empty() || out.credentials.secret_access_key.empty() ||
      out.credentials.session_token.empty()) {
    return core::Error(
        core::text::Format("%s: reply lacks AccessKeyId, SecretAccessKey or SessionToken", action));
  }
  auto expires = ParseIsoTime(ChildText(creds, "Expiration"));
  if (!expires) return core::Error(core::text::Format("%s: reply has a bad Expiration", action));
  out.expires_at = *expires;
  return out;
}

StsError ParseStsError(std::string_view body) {
  StsError e;
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8)) {
    return e;
  }
  pugi::xml_node error = doc.child("ErrorResponse").child("Error");
  if (!error) error = doc.child("Error");
  e.code = ChildText(error, "Code");
  e.message = ChildText(error, "Message");
  if (e.message.size() > kMaxMessage) e.message = e.message.substr(0, kMaxMessage) + "...";
  return e;
}

core::Result<StsEndpoint> ResolveStsEndpoint(const Settings& settings,
                                             const std::optional<std::string>& region) {
  auto configured = ConfiguredEndpoint(settings, "sts");
  if (!configured.ok()) return configured.error();
  if (*configured) return StsEndpoint{**configured, region.value_or(kGlobalRegion)};

  auto mode = settings.env.Get("AWS_STS_REGIONAL_ENDPOINTS");
  if (!mode) {
    auto it = settings.profile.find("sts_regional_endpoints");
    if (it != settings.profile.end() && !it->second.empty()) mode = it->second;
  }
  std::string m = mode ? core::text::AsciiLower(*mode) : "regional";
  if (m != "regional" && m != "legacy") {
    return core::Error(core::text::Format(
        "sts_regional_endpoints must be \"regional\" or \"legacy\", not %q", *mode));
  }
  std::string url = kGlobalUrl;
  std::string signing = kGlobalRegion;
  if (region && *region != "aws-global" &&
      !(m == "legacy" && LegacyGlobalRegions().count(*region) > 0)) {
    std::string domain = region->rfind("cn-", 0) == 0 ? "amazonaws.com.cn" : "amazonaws.com";
    url = core::text::Format("https://sts.%s.%s", *region, domain);
    signing = *region;
  }
  auto ep = ParseEndpoint(url, "STS endpoint");
  if (!ep.ok()) return ep.error();
  return StsEndpoint{*ep, signing};
}

core::Result<TemporaryCredentials> StsClient::AssumeRole(const AssumeRoleParams& params,
                                                         const Credentials& source) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {"Action", "AssumeRole"},
      {"Version", kApiVersion},
      {"RoleArn", params.role_arn},
      {"RoleSessionName", params.session_name}};
  if (params.external_id) fields.emplace_back("ExternalId", *params.external_id);
  if (params.duration_seconds) {
    fields.emplace_back("DurationSeconds", std::to_string(*params.duration_seconds));
  }
  return Call("AssumeRole", FormEncode(fields), &source);
}

core::Result<TemporaryCredentials> StsClient::AssumeRoleWithWebIdentity(
    const WebIdentityParams& params) {
  return Call("AssumeRoleWithWebIdentity",
              FormEncode({{"Action", "AssumeRoleWithWebIdentity"},
                          {"Version", kApiVersion},
                          {"RoleArn", params.role_arn},
                          {"RoleSessionName", params.session_name},
                          {"WebIdentityToken", params.token}}),
              nullptr);
}

core::Result<TemporaryCredentials> StsClient::Call(std::string_view action, const std::string& form,
                                                   const Credentials* signer) {
  std::optional<std::string> region = settings_.region;
  if (region_) {
    auto r = region_();
    if (!r.ok()) return core::Error(core::text::Format("%s: %s", action, r.error()));
    region = *r;
  }
  auto sts = ResolveStsEndpoint(settings_, region);
  if (!sts.ok()) return core::Error(core::text::Format("%s: %s", action, sts.error()));
  const Endpoint& ep = sts->endpoint;

  auto build = [&]() -> core::Result<HttpRequest> {
    HttpRequest r;
    r.method = "POST";
    r.url = ep.url;
    r.body = form;
    r.headers = {{"Host", ep.host}, {"Content-Type", kContentType}};
    if (signer != nullptr) {
      std::string date = AmzDate(runtime_.now());
      r.headers.emplace_back("X-Amz-Date", date);
      if (!signer->session_token.empty()) {
        r.headers.emplace_back("X-Amz-Security-Token", signer->session_token);
      }
      SigningRequest sr{r.method, ep.path, "", r.headers, r.body};
      r.headers.emplace_back("Authorization",
                             Sign(sr, *signer, {date, sts->signing_region, "sts"}).authorization);
    }
    return r;
  };
  logging::Debugf("ssm: STS %s at %s", action, ep.host);
  auto out = SendWithRetry(transport_, build, settings_.retry, runtime_, RetryableStsReply);
  if (out.build_error) return core::Error(core::text::Format("%s: %s", action, *out.build_error));
  std::string attempts =
      out.attempts > 1 ? core::text::Format(", after %d attempts", out.attempts) : std::string();
  if (!out.result.response) {
    return core::Error(
        core::text::Format("%s: %s (%s%s)", action, out.result.error, ep.host, attempts));
  }
  const HttpResponse& resp = *out.result.response;
  if (resp.status == 200) return ParseStsCredentials(resp.body, action);
  StsError e = ParseStsError(resp.body);
  if (e.code.empty()) {
    return core::Error(
        core::text::Format("%s: HTTP %d from %s%s", action, resp.status, ep.host, attempts));
  }
  std::string message = e.message.empty() ? "" : ": " + e.message;
  return core::Error(
      core::text::Format("%s: %s%s (HTTP %d%s)", action, e.code, message, resp.status, attempts));
}

}  // namespace config::ssm
