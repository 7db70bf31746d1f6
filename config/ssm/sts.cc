/*
 * Obtains temporary credentials from the AWS security token service by posting a form and reading
 * the XML reply. The two public calls only gather their fields; Call then picks the endpoint,
 * sends through SendSigned and turns the final reply into credentials or an error text. A null
 * signer marks a request that goes out unsigned. ParseStsError serves twice: its code is handed to
 * SendSigned to judge failed replies, and afterwards it words the error for the caller.
 */
#include "config/ssm/sts.h"

#include <pugixml.hpp>

#include "config/ssm/endpoint.h"
#include "config/ssm/endpoints.h"
#include "config/ssm/iso_time.h"
#include "core/text/ascii.h"
#include "core/text/format.h"
#include "log/log.h"

namespace config::ssm {
namespace {

constexpr char kApiVersion[] = "2011-06-15";
constexpr char kContentType[] = "application/x-www-form-urlencoded; charset=utf-8";
constexpr size_t kMaxMessage = 512;

std::string ChildText(const pugi::xml_node& node, const char* name) {
  return node.child(name).text().as_string();
}

}  // namespace

namespace internal {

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
  // The action names the two outer elements, as in
  // AssumeRoleResponse/AssumeRoleResult/Credentials, so the reply to another action is refused.
  // pugixml returns a null node for a missing child, and children of a null node are null as well,
  // so one check after the chain is enough.
  pugi::xml_node creds = doc.child(response.c_str()).child(result.c_str()).child("Credentials");
  if (!creds) return core::Error(core::text::Format("%s: reply holds no credentials", action));
  TemporaryCredentials out;
  out.credentials.access_key_id = ChildText(creds, "AccessKeyId");
  out.credentials.secret_access_key = ChildText(creds, "SecretAccessKey");
  out.credentials.session_token = ChildText(creds, "SessionToken");
  // ChildText gives "" for a missing element, so this catches absent and empty ones alike. An
  // empty token must not pass: it would make the credentials look long-term, and Call would then
  // sign without the token header.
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
    // Both texts are still empty here, which makes Call report the HTTP status alone.
    return e;
  }
  pugi::xml_node error = doc.child("ErrorResponse").child("Error");
  // Also accepts a document whose root is Error itself. If that is missing too, the null node
  // reads as empty texts.
  if (!error) error = doc.child("Error");
  e.code = ChildText(error, "Code");
  e.message = ChildText(error, "Message");
  // A message of 2000 bytes becomes 512 bytes plus "...", 515 in all.
  if (e.message.size() > kMaxMessage) e.message = e.message.substr(0, kMaxMessage) + "...";
  return e;
}

}  // namespace internal

using internal::FormEncode;
using internal::ParseStsCredentials;
using internal::ParseStsError;
using internal::StsError;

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
  // A region source takes precedence over the configured region, and its failure ends the call
  // before anything is sent.
  if (region_) {
    auto r = region_();
    if (!r.ok()) return core::Error(core::text::Format("%s: %s", action, r.error()));
    region = *r;
  }
  auto sts = ResolveEndpoint(settings_, "sts", region);
  if (!sts.ok()) return core::Error(core::text::Format("%s: %s", action, sts.error()));
  const Endpoint& ep = sts->endpoint;

  // Builds a whole new request at each call, so a retry carries the current signing time and a
  // matching signature. Only the form text is reused.
  auto build = [&]() -> core::Result<HttpRequest> {
    HttpRequest r;
    r.method = "POST";
    r.url = ep.url;
    r.body = form;
    r.headers = {{"Host", ep.host}, {"Content-Type", kContentType}};
    if (signer != nullptr) {
      // Read once for both the header and the scope: two readings could fall in different seconds,
      // and the signed time would not match the one sent.
      std::string date = AmzDate(clock_.Now());
      r.headers.emplace_back("X-Amz-Date", date);
      if (!signer->session_token.empty()) {
        r.headers.emplace_back("X-Amz-Security-Token", signer->session_token);
      }
      // Takes its copy of the headers before Authorization is added, so that header is not signed
      // while the ones above are.
      SigningRequest sr{r.method, ep.path, ep.query, r.headers, r.body};
      r.headers.emplace_back("Authorization",
                             Sign(sr, *signer, {date, sts->signing_region, "sts"}).authorization);
    }
    return r;
  };
  logging::Debugf("ssm: STS %s at %s", action, ep.host);
  auto out = SendSigned(transport_, build, settings_.retry, runtime_, clock_,
                        [](const HttpResponse& r) { return ParseStsError(r.body).code; });
  core::Result<const HttpResponse*> reply = ReplyOf(out, action, ep.host);
  if (!reply.ok()) return reply.error();
  const HttpResponse& resp = **reply;
  std::string attempts = AttemptsNote(out);
  // Any other status is handled as a failure, even another 2xx.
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
