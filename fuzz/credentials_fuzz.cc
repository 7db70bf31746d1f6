// Feeds arbitrary bytes to the credential sources. The input is split at
// the bytes FE FF into: environment entries (NAME=VALUE, one a line), the
// shared config file, the shared credentials file, and then the replies of
// the container credentials endpoint and the instance metadata service, in
// the order they are asked for. A reply's first byte picks its status (or a
// transport failure); the rest is the body. Settings are loaded from that
// environment, then a client looks up its region and credentials and sends
// one request, all through a scripted transport: nothing leaves the process.
// Entries naming files to read (…_FILE, HOME) are dropped: the shared files
// are the two written here.
//
// Checks: shared-file errors name the file and line and never quote it;
// parsed keys are lower case and values trimmed; no error holds the
// shared credentials file's secret key or session token. (Values with line
// breaks do reach request headers from here; the HTTP transport refuses
// such a request before sending it.)
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/parameter_store.h"
#include "config/ssm/client.h"
#include "config/ssm/container_uri.h"
#include "config/ssm/credentials.h"
#include "config/ssm/endpoints.h"
#include "config/ssm/fake_transport.h"
#include "config/ssm/settings.h"
#include "config/ssm/shared_files.h"
#include "core/text/ascii.h"
#include "log/log.h"

namespace {

namespace ssm = config::ssm;

std::string g_dir;

void WriteFile(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 ||
      ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    __builtin_trap();
  }
  ::close(fd);
}

ssm::HttpResult MakeReply(std::string_view piece) {
  static constexpr long kStatus[] = {200, 200, 200, 200, 200, 200, 401, 404,
                                     403, 429, 500, 503, 200, 200, 0,   0};
  if (piece.empty()) return ssm::testing::Reply(200, "");
  auto b = static_cast<uint8_t>(piece[0]);
  long status = kStatus[b & 0x0F];
  std::string body(piece.substr(1));
  if (status == 0) return ssm::testing::Failure(body, (b & 0x10) != 0);
  return ssm::testing::Reply(status, body);
}

void CheckIni(std::string_view content, const char* file) {
  auto sections = ssm::ParseIni(content, file);
  if (!sections.ok()) {
    std::string m = sections.error().message();
    std::string start = std::string(file) + ", line ";
    if (m.compare(0, start.size(), start) != 0) __builtin_trap();
    size_t i = start.size();
    while (i < m.size() && m[i] >= '0' && m[i] <= '9') ++i;
    std::string_view rest = std::string_view(m).substr(i);
    if (rest != ": section header without \"]\"" && rest != ": expected \"key = value\"" &&
        rest != ": setting before the first section" &&
        rest != ": the section appears earlier in the file" &&
        rest != ": the key appears earlier in its section") {
      __builtin_trap();
    }
    return;
  }
  for (const auto& [name, section] : *sections) {
    for (const auto& [key, value] : section) {
      for (char c : key) {
        if (c >= 'A' && c <= 'Z') __builtin_trap();
      }
      if (!value.empty() && (value.front() == ' ' || value.back() == ' ' || value.front() == '\t' ||
                             value.back() == '\t')) {
        __builtin_trap();
      }
    }
  }
}

// The secrets of the credentials file that can be told from the client's
// own texts: 8 or more characters with a "+" (as in real secret keys),
// which no fixed error text holds.
std::vector<std::string> Secrets(std::string_view credentials, std::string_view others) {
  std::vector<std::string> out;
  auto sections = ssm::ParseIni(credentials, "credentials");
  if (!sections.ok()) return out;
  for (const auto& [name, section] : *sections) {
    for (const char* key : {"aws_secret_access_key", "aws_session_token"}) {
      auto it = section.find(key);
      if (it == section.end() || it->second.size() < 8 ||
          it->second.find('+') == std::string::npos) {
        continue;
      }
      // A secret that also stands elsewhere (say as a profile name) may be
      // quoted for that reason.
      if (others.find(it->second) != std::string_view::npos) continue;
      if (name.find(it->second) != std::string::npos) continue;
      out.push_back(it->second);
    }
  }
  return out;
}

void CheckSecrets(const std::string& message, const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    if (message.find(s) != std::string::npos) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    logging::SetSinkForTest([](std::string_view) {});
    char dir[] = "/tmp/credentials_fuzz-XXXXXX";
    if (::mkdtemp(dir) == nullptr) __builtin_trap();
    g_dir = dir;
    return true;
  }();
  (void)ready;

  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> pieces = core::text::Split(in, "\xFE\xFF");
  while (pieces.size() < 3) pieces.emplace_back();

  std::map<std::string, std::string> env;
  std::string_view envText = pieces[0];
  while (!envText.empty()) {
    size_t lf = envText.find('\n');
    std::string_view entry = envText.substr(0, lf);
    envText = lf == std::string_view::npos ? std::string_view() : envText.substr(lf + 1);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(entry.substr(0, eq));
    if (name == "HOME" || (name.size() >= 5 && name.compare(name.size() - 5, 5, "_FILE") == 0)) {
      continue;
    }
    env[name] = std::string(entry.substr(eq + 1));
  }
  const std::string configPath = g_dir + "/config";
  const std::string credentialsPath = g_dir + "/credentials";
  env["HOME"] = g_dir;
  env["AWS_CONFIG_FILE"] = configPath;
  env["AWS_SHARED_CREDENTIALS_FILE"] = credentialsPath;
  WriteFile(configPath, pieces[1]);
  WriteFile(credentialsPath, pieces[2]);

  CheckIni(pieces[1], "config");
  CheckIni(pieces[2], "credentials");
  std::string others(pieces[0]);
  others += pieces[1];
  const std::vector<std::string> secrets = Secrets(pieces[2], others);

  auto settings = ssm::LoadSettings(ssm::Environment(env));
  if (!settings.ok()) {
    CheckSecrets(settings.error().message(), secrets);
    return 0;
  }
  if (auto configured = ssm::ConfiguredEndpoint(*settings, "ssm"); configured.ok() && *configured) {
    (void)ssm::AllowedContainerUri(**configured);
  }

  auto transport = std::make_unique<ssm::testing::FakeTransport>();
  ssm::testing::FakeTransport* fake = transport.get();
  for (size_t i = 3; i < pieces.size(); ++i) fake->replies.push_back(MakeReply(pieces[i]));
  ssm::testing::ManualTime time;
  ssm::Client client(std::move(*settings), std::move(transport), time.runtime());
  // The region, the credentials and one request; the request's own reply
  // is the next scripted one.
  auto out = client.GetParametersByPath({"/fuzz/", true, std::nullopt});
  if (!out.ok()) CheckSecrets(out.error().message(), secrets);
  return 0;
}
