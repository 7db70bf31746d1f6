// Feeds arbitrary bytes to the layered configuration parser: the input is
// split at the bytes FE FF into command-line arguments (one a line), the
// environment entries (one a line) and the content of the configuration
// file "a", which the record reads by default. `Parse` runs on a record
// with a text option, a switch and a bundle, in a scratch directory; a "/"
// in the arguments or the environment becomes "_", so that every file it
// may open is one of that directory's.
//
// Checks: JSON reader errors carry no content; value texts of strings,
// switches and numbers read back; environment names come out normalised;
// the JSON descriptions are valid JSON whatever the option values hold.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/bundle.h"
#include "config/config.h"
#include "config/json.h"
#include "log/log.h"

namespace {

std::vector<std::string> Lines(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  for (;;) {
    size_t lf = s.find('\n');
    std::string line(s.substr(0, lf));
    for (char& c : line) {
      if (c == '/') c = '_';
    }
    out.push_back(std::move(line));
    if (lf == std::string_view::npos) break;
    s.remove_prefix(lf + 1);
  }
  return out;
}

void CheckJsonError(const core::Error& err) {
  std::string_view m = err.message();
  constexpr std::string_view kStart = "invalid JSON";
  if (m.substr(0, kStart.size()) != kStart) __builtin_trap();
  for (char c : m.substr(kStart.size())) {
    bool plain =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == ':' || c == ',';
    if (!plain) __builtin_trap();
  }
}

void CheckValueTexts(const nlohmann::json& doc) {
  for (const auto& [name, value] : doc.items()) {
    std::string text = config::internal::JsonValueText(value);
    if (value.is_string() && text != value.get<std::string>()) __builtin_trap();
    if (value.is_boolean() && text != (value.get<bool>() ? "true" : "false")) __builtin_trap();
    if (value.is_null() && text != "<nil>") __builtin_trap();
    if (value.is_number()) {
      char* end = nullptr;
      double back = std::strtod(text.c_str(), &end);
      if (*end != '\0' || back != value.get<double>()) __builtin_trap();
    }
  }
}

void CheckDescription(config::Config& cfg, std::ostringstream& out) {
  for (bool indent : {false, true}) {
    out.str("");
    cfg.UsageJSON(true, indent);
    if (!nlohmann::json::accept(out.str())) __builtin_trap();
  }
  auto marshalled = cfg.MarshalJSON();
  if (!marshalled.ok() || !nlohmann::json::accept(*marshalled)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    logging::SetSinkForTest([](std::string_view) {});
    char dir[] = "/tmp/config_fuzz-XXXXXX";
    if (::mkdtemp(dir) == nullptr || ::chdir(dir) != 0) __builtin_trap();
    return true;
  }();
  (void)ready;

  std::string_view in(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kSep = "\xFE\xFF";
  size_t a = in.find(kSep);
  size_t b = a == std::string_view::npos ? a : in.find(kSep, a + kSep.size());
  std::string_view argsText = a == std::string_view::npos ? std::string_view() : in.substr(0, a);
  std::string_view envText =
      b == std::string_view::npos ? std::string_view() : in.substr(a + 2, b - a - 2);
  std::string_view file = a == std::string_view::npos   ? in
                          : b == std::string_view::npos ? in.substr(a + 2)
                                                        : in.substr(b + 2);

  {
    int fd = ::open("a", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) {
      __builtin_trap();
    }
    ::close(fd);
  }

  auto doc = config::internal::ParseJsonObject(file);
  if (doc.ok()) {
    if (!doc->is_object()) __builtin_trap();
    CheckValueTexts(*doc);
  } else {
    CheckJsonError(doc.error());
  }

  std::vector<std::string> args = Lines(argsText);
  std::vector<std::string> env = Lines(envText);
  std::ostringstream out;
  int exits = 0;
  config::ProcessIO io;
  io.args = [&]() -> core::Result<std::vector<std::string>> { return args; };
  io.environ = [&] { return env; };
  io.out = &out;
  io.exit = [&](int) { ++exits; };

  config::Config cfg;
  cfg.Name = "prog";
  cfg.Version = "1.2.3";
  cfg.EnvPrefix = "ZR";
  cfg.BuildVersion = "# Built";
  cfg.ConfigFile = "a";
  cfg.SetProcessIO(io);
  cfg.Init();
  std::string name;
  bool debug = false;
  cfg.FlagSet->DefineText(&name, "name", "none", "a text");
  cfg.FlagSet->DefineSwitch(&debug, "debug", false, "a switch");
  cfg.FlagSet->Define("profile", "a bundle",
                      std::make_unique<config::Bundle>(config::Bundle::Lists{
                          {"fast", {"name=quick", "debug"}}, {"slow", {"name=slow=ly"}}}));
  cfg.MarkSensitive("name");

  for (const auto& [key, value] : cfg.Normalize(env)) {
    if (key.find('_') != std::string::npos) __builtin_trap();
    for (char c : key) {
      if (c >= 'A' && c <= 'Z') __builtin_trap();
    }
  }

  core::MaybeError err = cfg.Parse();
  if (exits > 1) __builtin_trap();
  (void)err;
  CheckDescription(cfg, out);
  return 0;
}
