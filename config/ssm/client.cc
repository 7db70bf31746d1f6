/*
 * Carries out one GetParametersByPath call and turns the reply into parameters or an error. The
 * call first settles region, endpoint, body and credentials, returning on the first failure, and
 * then gives SendSigned a callback that builds and signs a request for each attempt. A 200 reply
 * goes to ParseReply; another status goes to ParseServiceError, which also supplies the error code
 * SendSigned is given for a reply. The region, once found, and the signing clock are kept in the
 * client across calls, and the credential chain uses both.
 */
#include "config/ssm/client.h"

#include <nlohmann/json.hpp>

#include "config/ssm/endpoint.h"
#include "config/ssm/endpoints.h"
#include "config/ssm/sigv4.h"
#include "config/ssm/wipe.h"
#include "core/text/ascii.h"
#include "core/text/format.h"
#include "log/log.h"

namespace config::ssm {
namespace {

constexpr char kOperation[] = "GetParametersByPath";
constexpr char kTarget[] = "AmazonSSM.GetParametersByPath";
constexpr char kContentType[] = "application/x-amz-json-1.1";
constexpr char kService[] = "ssm";
// In bytes. The "..." is added after the cut, so a shortened message is 515 bytes long.
constexpr size_t kMaxMessage = 512;

// "com.amazonaws.ssm#ParameterNotFound:http://..." -> "ParameterNotFound"
std::string BareCode(std::string code) {
  // The suffix goes first: it may hold a '#' of its own, which rfind would then take for the end
  // of the namespace.
  if (size_t colon = code.find(':'); colon != std::string::npos) code.resize(colon);
  if (size_t hash = code.rfind('#'); hash != std::string::npos) code.erase(0, hash + 1);
  return code;
}

// The body of one request.
core::Result<std::string> RequestBody(const config::GetParametersByPathInput& input) {
  nlohmann::json body = nlohmann::json::object();
  body["Path"] = input.path;
  body["WithDecryption"] = input.with_decryption;
  // The first request leaves the member out altogether instead of sending null.
  if (input.next_token) body["NextToken"] = *input.next_token;
  try {
    // By default dump throws on a string that is not valid UTF-8. Catching it here keeps the
    // call's promise to report failures as an Error.
    return body.dump();
  } catch (const nlohmann::json::exception&) {
    return core::Error(core::text::Format("%s: path or token is not valid UTF-8", kOperation));
  }
}

}  // namespace

namespace internal {

core::Result<std::unique_ptr<config::GetParametersByPathOutput>> ParseReply(
    const std::string& body) {
  // With exceptions turned off, malformed text gives a discarded value, which the next check
  // catches.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return core::Error(core::text::Format("%s: reply is not a JSON object", kOperation));
  }
  auto out = std::make_unique<config::GetParametersByPathOutput>();
  // A missing or null list means no parameters; a member of another type is an error, so that a
  // malformed reply does not pass for an empty page.
  if (auto it = doc.find("Parameters"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) {
      return core::Error(
          core::text::Format("%s: reply member Parameters is not a list", kOperation));
    }
    for (const auto& item : *it) {
      if (!item.is_object()) {
        // Keeps the entry's place, so the output has as many entries as the reply's list.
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
  // A token of another type counts as absent, which the reader takes as the last page.
  if (auto t = doc.find("NextToken"); t != doc.end() && t->is_string()) {
    out->next_token = t->get<std::string>();
  }
  return out;
}

}  // namespace internal

using internal::ParseReply;

// Fails on no input: what cannot be found stays empty, and the caller then falls back on the HTTP
// status. The header's code comes first, and the body is asked only while a field is still empty.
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

core::Result<std::optional<Endpoint>> SsmConfiguredEndpoint(const Settings& settings) {
  return ConfiguredEndpoint(settings, kService);
}

// The chain's callback captures `this` and reads region_, which is declared last and so
// constructed after the chain. It must not be called before construction is complete, and the
// client must stay at one address.
Client::Client(Settings settings, std::unique_ptr<HttpTransport> transport, Runtime runtime,
               ClientOptions options)
    : settings_(std::move(settings)),
      transport_(std::move(transport)),
      runtime_(std::move(runtime)),
      options_(options),
      clock_(runtime_),
      imds_(settings_, *transport_, runtime_),
      credentials_(
          settings_, *transport_, imds_, runtime_, [this] { return Region(); }, {}, &clock_) {}

Client::~Client() {
  credentials_.Wipe();
  imds_.Wipe();
  settings_.env.Wipe();
  for (auto& [key, value] : settings_.profile) WipeText(value);
}

// Only a success is kept, so a failed metadata look-up is tried again on the next call.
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
  // The metadata reply may end in a newline: "ap-northeast-2\n" becomes "ap-northeast-2". It is
  // checked before it is kept because it goes into the endpoint and the signature's scope.
  std::string region(core::text::Trim(*found, " \t\r\n"));
  if (!ValidRegion(region)) {
    return core::Error("instance metadata: the region it gave is not a valid region name");
  }
  region_ = region;
  return *region_;
}

core::Result<std::unique_ptr<config::GetParametersByPathOutput>> Client::GetParametersByPath(
    const config::GetParametersByPathInput& input) {
  auto region = Region();
  if (!region.ok()) return core::Error(core::text::Format("%s: %s", kOperation, region.error()));
  auto ep = ResolveEndpoint(settings_, kService, *region);
  if (!ep.ok()) return core::Error(core::text::Format("%s: %s", kOperation, ep.error()));
  const Endpoint endpoint = std::move(ep->endpoint);
  auto body = RequestBody(input);
  if (!body.ok()) return body.error();

  // Credentials are fetched once, before the first attempt, so a missing or
  // broken source fails at once and a source whose credentials are about to
  // expire is not asked again for every attempt; each attempt is signed
  // afresh with them.
  auto creds = credentials_.Get();
  if (!creds.ok()) return core::Error(core::text::Format("%s: %s", kOperation, creds.error()));
  // This call's copy goes with it.
  struct Wiper {
    // A reference, so the strings inside `creds` themselves are wiped, on each way out of the
    // function from here on.
    Credentials& c;
    ~Wiper() {
      WipeText(c.access_key_id);
      WipeText(c.secret_access_key);
      WipeText(c.session_token);
    }
  } wipe_copy{*creds};
  // Captures locals by reference, so it must not be kept beyond this call.
  auto build = [&]() -> core::Result<HttpRequest> {
    HttpRequest r;
    r.method = "POST";
    r.url = endpoint.url;
    r.body = *body;
    r.connect_timeout = options_.connect_timeout;
    r.timeout = options_.timeout;
    // The clock is read once per attempt and the same text goes into the header and the scope; two
    // readings could fall on either side of midnight and disagree.
    std::string date = AmzDate(clock_.Now());
    r.headers = {{"Host", endpoint.host},
                 {"Content-Type", kContentType},
                 {"X-Amz-Date", date},
                 {"X-Amz-Target", kTarget}};
    if (!creds->session_token.empty()) {
      r.headers.emplace_back("X-Amz-Security-Token", creds->session_token);
    }
    // Signed once the other headers are in place, the session token among them. Authorization is
    // added afterwards, since it cannot cover itself.
    SigningRequest sr{r.method, endpoint.path, endpoint.query, r.headers, r.body};
    r.headers.emplace_back("Authorization",
                           Sign(sr, *creds, {date, *region, kService}).authorization);
    return r;
  };

  logging::Debugf("ssm: %s %q at %s", kOperation, input.path, endpoint.host);
  // The code matters besides the status: a 400 is retried for ThrottlingException but not for
  // AccessDeniedException.
  auto out = SendSigned(*transport_, build, settings_.retry, runtime_, clock_,
                        [](const HttpResponse& r) { return ParseServiceError(r).code; });
  // Holds a pointer, not a copy of the reply, so `out` has to stay alive while `resp` is read.
  core::Result<const HttpResponse*> reply = ReplyOf(out, kOperation, endpoint.host);
  if (!reply.ok()) return reply.error();
  const HttpResponse& resp = **reply;
  std::string attempts = AttemptsNote(out);
  if (resp.status == 200) return ParseReply(resp.body);

  ServiceError e = ParseServiceError(resp);
  std::string where = core::text::Format("HTTP %d", resp.status);
  if (auto h = resp.headers.find("x-amzn-requestid"); h != resp.headers.end()) {
    where += ", request id " + h->second;
  }
  // Without a code the host is named instead, as in "GetParametersByPath: HTTP 403 from
  // ssm.eu-west-1.amazonaws.com".
  if (e.code.empty()) {
    return core::Error(
        core::text::Format("%s: %s from %s%s", kOperation, where, endpoint.host, attempts));
  }
  std::string message = e.message.empty() ? "" : ": " + e.message;
  return core::Error(
      core::text::Format("%s: %s%s (%s%s)", kOperation, e.code, message, where, attempts));
}

}  // namespace config::ssm
