/*
 * Works out which identity signs requests. Get serves a cached result while it has more than five
 * minutes left and otherwise runs Resolve, which tries the environment, an assumed role, the
 * profile, the container endpoint and the instance metadata service in that order. Each source
 * answers with a Step: credentials or an error end the search, while a "not here" lets the next
 * source run and may leave a note for the final message. FromSourceProfile reuses the same source
 * methods to find what signs the first call of a role chain.
 */
#include "config/ssm/credentials.h"

#include "config/ssm/container_uri.h"
#include "config/ssm/endpoint.h"
#include "config/ssm/json_member.h"

#include <nlohmann/json.hpp>

#include <ctime>

#include "config/ssm/wipe.h"
#include "core/text/ascii.h"
#include "core/text/format.h"
#include "log/log.h"

namespace config::ssm {
namespace {

using std::chrono::milliseconds;

// Has no trailing slash: FromContainer adds one when the relative URI lacks it, so "v2/x" and
// "/v2/x" give the same URL.
constexpr char kContainerHost[] = "http://169.254.170.2";
// Temporary credentials are replaced this long before they expire.
constexpr int64_t kRefreshWindow = 5 * 60;
// Instance metadata credentials that expire within this window and a
// jitter of 2 to 10 minutes are used until the end of that window instead.
constexpr int64_t kImdsExtension = 10 * 60;
int64_t ImdsJitter(const Runtime& runtime) {
  // Expects random() in [0, 1) and truncates to whole seconds: 0 gives 120, 0.5 gives 120 + 240 =
  // 360, and values just below 1 give 600.
  return 120 + static_cast<int64_t>(runtime.random() * 481);
}

// The profile settings that make single sign-on the profile's source, as the
// SDKs decide it: sso_session or sso_start_url alone do not.
constexpr const char* kSsoKeys[] = {"sso_account_id", "sso_role_name"};

// The metadata and container endpoints speak no error codes: their replies
// are retried by status, as the retry policy's standard mode says.
bool RetryableStatus(const HttpResponse& r) {
  return RetryableReply(r.status, "", RetryMode::kStandard);
}

// Blanks and line ends around a token, an authorisation value or a role name.
std::string Trim(std::string_view s) { return std::string(core::text::Trim(s, " \t\r\n")); }

// The credentials document of the container endpoint and of the instance
// metadata service share their member names. Its "Code" is not read, as the
// SDKs do not read it: the keys decide.
core::Result<std::pair<Credentials, std::optional<int64_t>>> ParseCredentialDocument(
    const std::string& body, const char* what) {
  // With exceptions switched off, malformed text comes back as a discarded value and ends in the
  // error below. That error names the source but quotes nothing of the body, which may hold keys.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return core::Error(core::text::Format("%s: credentials reply is not a JSON object", what));
  }
  auto id = JsonString(doc, "AccessKeyId");
  auto secret = JsonString(doc, "SecretAccessKey");
  // Half a pair is refused here, so callers never receive credentials that cannot sign.
  if (!id || id->empty() || !secret || secret->empty()) {
    return core::Error(
        core::text::Format("%s: credentials reply lacks AccessKeyId or SecretAccessKey", what));
  }
  // A missing Token becomes an empty string, the form the other sources also use for "no session
  // token".
  Credentials c{*id, *secret, JsonString(doc, "Token").value_or("")};
  // Stays empty when the reply has no Expiration, and Get then keeps the credentials without ever
  // refreshing them. A date that is present but unreadable is therefore an error: read as "none",
  // it would turn temporary keys into permanent ones.
  std::optional<int64_t> expires;
  if (auto exp = JsonString(doc, "Expiration")) {
    expires = ParseIsoTime(*exp);
    if (!expires) {
      return core::Error(core::text::Format("%s: credentials reply has a bad Expiration", what));
    }
  }
  return std::make_pair(std::move(c), expires);
}

}  // namespace

// ---------------------------------------------------------------------------
// Credentials

CredentialChain::Step CredentialChain::FromEnvironment() {
  // The pair counts only when both halves are set. An empty variable acts as unset, so an empty
  // key id beside a secret moves the search on to the next source.
  const Environment& e = settings_.env;
  auto id = e.Get("AWS_ACCESS_KEY_ID");
  auto secret = e.Get("AWS_SECRET_ACCESS_KEY");
  if (id && secret) {
    // The SDKs take the older name of the token first.
    auto token = e.Get("AWS_SECURITY_TOKEN");
    if (!token) token = e.Get("AWS_SESSION_TOKEN");
    std::optional<int64_t> expires;
    if (auto when = e.Get("AWS_CREDENTIAL_EXPIRATION")) {
      // An unreadable time fails instead of being dropped, because credentials without an expiry
      // are cached for good.
      expires = ParseIsoTime(*when);
      if (!expires) {
        return Step::Fail(core::Error("AWS_CREDENTIAL_EXPIRATION is not an ISO 8601 time"));
      }
    }
    return Step::Use(Found{{*id, *secret, token.value_or("")}, expires, "environment"});
  }
  // Without a key id the secret alone is not a source: the next one is tried.
  if (id) {
    return Step::Fail(core::Error("AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not"));
  }
  // This note opens the list that Resolve prints when no source has credentials.
  return Step::NotHere("environment: AWS_ACCESS_KEY_ID not set");
}

std::string CredentialChain::SessionName() const {
  // The clock is in whole seconds, giving for example du-zave-session-1709251199. Roles assumed
  // within the same second share the name.
  return core::text::Format("du-zave-session-%d", runtime_.now());
}

// Exchanges a token file for role credentials. The token file decides whether this source applies;
// after that, a missing role or an unreadable file is an error. Each setting is looked up on its
// own, environment first, so a token file from the environment can be paired with a role_arn from
// the profile.
CredentialChain::Step CredentialChain::FromWebIdentity(const ProfileEntries& profile,
                                                       bool use_env) {
  // (value, the variable or key that gave it)
  auto setting = [&](const char* key, const char* var) -> std::optional<SettingValue> {
    // With use_env false the variables are skipped, so a source profile is judged by its own
    // entries and does not pick up the identity of the process.
    if (auto v = use_env ? settings_.env.Get(var) : std::nullopt) return SettingValue{*v, var};
    if (auto v = SectionValue(profile.merged, key)) return SettingValue{*v, key};
    return std::nullopt;
  };
  auto file = setting("web_identity_token_file", "AWS_WEB_IDENTITY_TOKEN_FILE");
  // A role_arn without a token file says nothing about web identity, so this is no error. The note
  // is empty and Resolve leaves it out of its message.
  if (!file) return Step::NotHere();
  auto role = setting("role_arn", "AWS_ROLE_ARN");
  if (!role) {
    return Step::Fail(
        core::Error(core::text::Format("web identity: a token file is configured but no role "
                                       "(AWS_ROLE_ARN, or role_arn in profile %q)",
                                       profile.name)));
  }
  // The token is read afresh for every call: it is rotated on disk.
  auto token = ReadOptionalFile(file->value);
  // Two failures meet here: a read error carries its own message, while a missing file is a
  // successful read without a value and gets the "no such file" text.
  if (!token.ok() || !token->has_value()) {
    return Step::Fail(core::Error(
        core::text::Format("web identity: cannot read the token file (%s): %s", file->from,
                           token.ok() ? file->value + ": no such file" : token.error().message())));
  }
  auto session = setting("role_session_name", "AWS_ROLE_SESSION_NAME");
  // The token is moved out of the local copy, so it must not be used after this call.
  auto out = sts_.AssumeRoleWithWebIdentity(
      {role->value, session ? session->value : SessionName(), std::move(**token)});
  if (!out.ok()) {
    return Step::Fail(core::Error(core::text::Format("web identity: %s", out.error())));
  }
  return Step::Use(Found{out->credentials, out->expires_at,
                         core::text::Format("web identity role %s", role->value)});
}

// Tries one profile's sources from web identity down to the config file's keys and stops at the
// first that gives credentials or an error. It serves both the selected profile and the source
// profile of a role chain.
CredentialChain::Step CredentialChain::FromProfile(const ProfileEntries& profile, bool use_env) {
  const std::string& name = profile.name;
  if (Step web = FromWebIdentity(profile, use_env); web.decided()) return web;

  // Checked before the keys, so a profile with sso_account_id and a full key pair still fails
  // instead of signing as someone else.
  for (const char* key : kSsoKeys) {
    if (SectionValue(profile.merged, key)) {
      return Step::Fail(core::Error(core::text::Format(
          "profile %q signs in through SSO (%s), which is not supported: it needs an "
          "interactive login; use a role, a credential_process or keys instead",
          name, key)));
    }
  }

  // Reads a single file's section, not the merged profile, so that an id in one file is never
  // paired with a secret from the other. The session token comes from that same section, and no
  // expiry is set, so Get keeps such keys indefinitely.
  auto keys = [&name](const IniSection& section, const std::string& file) -> Step {
    auto id = SectionValue(section, "aws_access_key_id");
    auto secret = SectionValue(section, "aws_secret_access_key");
    if (id && secret) {
      return Step::Use(
          Found{{*id, *secret, SectionValue(section, "aws_session_token").value_or("")},
                std::nullopt,
                core::text::Format("profile %q", name)});
    }
    // Exactly one half is set here. With only the id present the text reads "has aws_access_key_id
    // but not aws_secret_access_key", followed by the file.
    if (id || secret) {
      return Step::Fail(core::Error(
          core::text::Format("profile %q has %s but not %s in %s", name,
                             id ? "aws_access_key_id" : "aws_secret_access_key",
                             id ? "aws_secret_access_key" : "aws_access_key_id", file)));
    }
    return Step::NotHere();
  };
  // A half pair in the credentials file already ends the search here, even when the profile also
  // has a credential_process.
  if (Step s = keys(profile.credentials, settings_.credentials_file); s.decided()) return s;

  // Looked up in the merged profile, so the command may stand in either file. It runs before the
  // config file's keys are considered.
  if (auto command = SectionValue(profile.merged, "credential_process")) {
    auto out = RunCredentialProcess(*command, limits_);
    if (!out.ok()) {
      return Step::Fail(core::Error(core::text::Format("profile %q: %s", name, out.error())));
    }
    return Step::Use(Found{out->credentials, out->expires_at,
                           core::text::Format("credential_process of profile %q", name)});
  }

  if (Step s = keys(profile.config, settings_.config_file); s.decided()) return s;
  return Step::NotHere(core::text::Format("profile %q: no keys in %s or %s", name,
                                          settings_.credentials_file, settings_.config_file));
}

// Finds the credentials that sign the first call of a role chain. The role was configured to use
// this source, so "not here" is turned into an error, with the source's note as the reason;
// otherwise the search would go on and end with another identity.
CredentialChain::Step CredentialChain::FromSourceProfile(const RolePlan& plan) {
  // The last role of the plan is the one that names the source, so its profile goes into the
  // messages. The plan must hold at least one role.
  const std::string& top = plan.roles.back().profile;
  if (!plan.credential_source.empty()) {
    // Whatever is neither "Environment" nor "EcsContainer" goes to instance metadata, so a further
    // source name needs its own branch here.
    Step s = plan.credential_source == "Environment"    ? FromEnvironment()
             : plan.credential_source == "EcsContainer" ? FromContainer()
                                                        : FromInstanceMetadata();
    if (s.decided()) return s;
    return Step::Fail(
        core::Error(core::text::Format("profile %q: credential_source %s gave no credentials (%s)",
                                       top, plan.credential_source, s.note())));
  }
  // Passes false so that the process's web identity variables do not replace what the source
  // profile says.
  Step s = FromProfile(LookupProfile(settings_, plan.source_profile), false);
  if (s.decided()) return s;
  return Step::Fail(
      core::Error(core::text::Format("source_profile %q of profile %q has no credentials (%s)",
                                     plan.source_profile, top, s.note())));
}

CredentialChain::Step CredentialChain::FromAssumedRole() {
  ProfileEntries profile = LookupProfile(settings_, settings_.profile_name);
  if (!AssumesRole(profile.merged)) return Step::NotHere();
  auto plan =
      PlanRoleChain(settings_.config_sections, settings_.credentials_sections, profile.name);
  // A role chain that cannot be planned stops the search; the profile's own keys are not tried in
  // its place.
  if (!plan.ok()) return Step::Fail(plan.error());

  Step source = FromSourceProfile(*plan);
  // FromSourceProfile never answers "not here", so a step without credentials carries an error at
  // this point.
  if (!source.found()) return source;
  Credentials creds = source.found()->credentials;
  std::optional<int64_t> expires = source.found()->expires_at;
  // The innermost role is assumed first, with the source's credentials.
  for (auto it = plan->roles.rbegin(); it != plan->roles.rend(); ++it) {
    // Each call is signed with the previous result. For profile app with source mid, itself
    // sourced from base, the plan holds app then mid: base's keys assume mid, and mid's temporary
    // credentials assume app.
    auto out = sts_.AssumeRole({it->role_arn, it->session_name.value_or(SessionName()),
                                it->external_id, it->duration_seconds},
                               creds);
    if (!out.ok()) {
      return Step::Fail(core::Error(
          core::text::Format("profile %q: role %s: %s", it->profile, it->role_arn, out.error())));
    }
    creds = out->credentials;
    // Only the last role's expiry survives the loop. The credentials in between are needed just
    // for the next call, and a refresh walks the whole chain again.
    expires = out->expires_at;
  }
  return Step::Use(Found{
      creds, expires,
      core::text::Format("role %s of profile %q", plan->roles.front().role_arn, profile.name)});
}

// Asks the container endpoint. The relative URI wins when both variables are set, and it goes to
// the fixed host, so only the full URI has to pass AllowedContainerUri. Once either is set,
// whatever goes wrong is an error and the metadata service is not asked.
CredentialChain::Step CredentialChain::FromContainer() {
  const Environment& e = settings_.env;
  std::string url;
  if (auto rel = e.Get("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
    // front() needs a non-empty value, which holds because an empty variable is treated as unset.
    url = std::string(kContainerHost) + (rel->front() == '/' ? "" : "/") + *rel;
  } else if (auto full = e.Get("AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
    auto ep = ParseEndpoint(*full, "AWS_CONTAINER_CREDENTIALS_FULL_URI");
    if (!ep.ok()) return Step::Fail(ep.error());
    if (!AllowedContainerUri(*ep)) {
      return Step::Fail(
          core::Error("AWS_CONTAINER_CREDENTIALS_FULL_URI must use https, or http to a "
                      "loopback or container credentials address"));
    }
    // Uses the parsed form of the URL, which leaves out any user info and keeps the query.
    url = ep->url;
  } else {
    return Step::NotHere(
        "container: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI and "
        "AWS_CONTAINER_CREDENTIALS_FULL_URI not set");
  }

  std::optional<std::string> auth;
  // The file takes precedence over the variable, and a configured file that cannot be read is an
  // error, not a reason to fall back to the variable.
  if (auto file = e.Get("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
    auto content = ReadOptionalFile(*file);
    if (!content.ok() || !content->has_value()) {
      return Step::Fail(core::Error(core::text::Format(
          "container credentials: cannot read AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE: %s",
          content.ok() ? *file + ": no such file" : content.error().message())));
    }
    auth = Trim(**content);
  } else {
    auth = e.Get("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  }
  // Trim has removed the line ends around a file's token, but not those inside it, and the
  // variable's value is not trimmed at all. A line break within a header value would end that
  // header and begin another, so the request is never built.
  if (auth && auth->find_first_of("\r\n") != std::string::npos) {
    return Step::Fail(
        core::Error("container credentials: the authorization token holds a line break"));
  }

  RetryPolicy policy;
  policy.base = milliseconds(100);  // a local endpoint: short sleeps
  auto out = SendWithRetry(
      transport_,
      [&url, &auth]() -> core::Result<HttpRequest> {
        HttpRequest r;
        r.url = url;
        // An empty token, such as one from a blank file, sends no Authorization header at all.
        if (auth && !auth->empty()) r.headers = {{"Authorization", *auth}};
        r.connect_timeout = milliseconds(2000);
        r.timeout = milliseconds(5000);
        // Loopback and link-local addresses mean this host; through a proxy they would point at
        // the proxy's own machine.
        r.through_proxy = false;
        return r;
      },
      policy, runtime_, RetryableStatus);
  // No response means the transport itself failed; a response other than 200 is reported below by
  // status alone, without its body.
  if (!out.result.response) {
    return Step::Fail(
        core::Error(core::text::Format("container credentials: %s", out.result.error)));
  }
  if (out.result.response->status != 200) {
    return Step::Fail(core::Error(
        core::text::Format("container credentials: HTTP %d", out.result.response->status)));
  }
  auto doc = ParseCredentialDocument(out.result.response->body, "container credentials");
  if (!doc.ok()) return Step::Fail(doc.error());
  return Step::Use(Found{doc->first, doc->second, "container"});
}

CredentialChain::Step CredentialChain::FromInstanceMetadata() {
  if (settings_.imds_disabled) {
    return Step::NotHere("instance metadata: disabled by AWS_EC2_METADATA_DISABLED");
  }
  constexpr char kRoles[] = "/latest/meta-data/iam/security-credentials/";
  auto roles = imds_.Get(kRoles);
  // Failing to list roles usually just means that this is not an instance, so it counts as "not
  // here". Once a role name is known, later failures are errors.
  if (!roles.ok()) return Step::NotHere(roles.error().message());
  // Takes the first line: "app-role\n" gives "app-role". Without a newline find returns npos and
  // substr keeps the whole reply.
  std::string role = Trim(roles->substr(0, roles->find('\n')));
  // The name is appended to the path below, where a slash would address a different document.
  if (role.empty() || role.find('/') != std::string::npos) {
    return Step::NotHere("instance metadata: no instance role");
  }
  auto body = imds_.Get(kRoles + role);
  if (!body.ok()) return Step::Fail(body.error());
  auto doc = ParseCredentialDocument(*body, "instance metadata");
  if (!doc.ok()) return Step::Fail(doc.error());
  std::optional<int64_t> expires = doc->second;
  // The service goes on handing out credentials past their expiry when it
  // cannot renew them; they serve a while longer, as the SDKs use them: a
  // refresh is tried again 12 to 20 minutes from now.
  if (int64_t now = runtime_.now(), window = kImdsExtension + ImdsJitter(runtime_);
      expires && now >= *expires - window) {
    logging::Infof(
        "ssm: instance metadata credentials expire in %d s; using them for %d s, then asking again",
        *expires - now, window);
    expires = now + window;
  }
  return Step::Use(Found{doc->first, expires, "instance metadata"});
}

core::Result<CredentialChain::Found> CredentialChain::Resolve() {
  std::string notes;
  ProfileEntries profile = LookupProfile(settings_, settings_.profile_name);
  // The sources are wrapped in functions so that a later one reads no file and sends no request
  // unless the earlier ones had nothing. The order decides which identity wins.
  std::function<Step()> sources[] = {
      [this] { return FromEnvironment(); },
      [this] { return FromAssumedRole(); },
      [this, &profile] { return FromProfile(profile, true); },
      [this] { return FromContainer(); },
      [this] { return FromInstanceMetadata(); },
  };
  for (const auto& source : sources) {
    Step step = source();
    // Credentials first, then an error, and only then the note; falling through on an error would
    // hide a broken source behind the next one.
    if (step.found()) return std::move(*step.found());
    if (step.error().failed()) return step.error().error();
    if (step.note().empty()) continue;
    if (!notes.empty()) notes += "; ";
    notes += step.note();
  }
  return core::Error("no credentials found (" + notes + ")");
}

// Overwrites the strings before dropping them, since reset() alone would free the memory with its
// contents intact. source_ keeps its value, and the next Get resolves again from the settings.
void CredentialChain::Wipe() {
  if (cached_) {
    WipeText(cached_->credentials.access_key_id);
    WipeText(cached_->credentials.secret_access_key);
    WipeText(cached_->credentials.session_token);
    cached_.reset();
  }
}

// Takes the time once, so that the cache test and both expiry tests agree. Neither this nor Wipe
// takes a lock; callers must not run them at the same time.
core::Result<Credentials> CredentialChain::Get() {
  int64_t now = runtime_.now();
  // Credentials expiring at 06:00 are served from the cache until 05:55, and those without an
  // expiry for as long as the chain lives.
  if (cached_ && (!cached_->expires_at || now < *cached_->expires_at - kRefreshWindow)) {
    return cached_->credentials;
  }
  auto found = Resolve();
  if (!found.ok()) {
    // Credentials that have not quite expired still serve when a refresh
    // fails.
    if (cached_ && cached_->expires_at && now < *cached_->expires_at) {
      logging::Debugf("ssm: refreshing credentials failed, using the current ones: %s",
                      found.error());
      return cached_->credentials;
    }
    return found.error();
  }
  // Looks at fresh results only, before anything is stored, so source_ and cached_ go on
  // describing the last success.
  if (found->expires_at && *found->expires_at <= now) {
    return core::Error(
        core::text::Format("credentials from %s have already expired", found->source));
  }
  logging::Debugf("ssm: credentials from %s", found->source);
  // Copied before the move on the next line empties found.
  source_ = found->source;
  cached_ = std::move(*found);
  return cached_->credentials;
}

}  // namespace config::ssm
