/*
 * Resolves option values from command arguments, environment, JSON files and a parameter store,
 * with earlier sources taking precedence over later ones. Parsing makes two rounds: a trial round
 * finds which bundles each source selects, stores their settings in bundles_ and rolls the options
 * back, then mainPass applies the sources for real, slotting each source's bundle settings in just
 * below it. The option set's record of what is already set decides whether a later source may
 * write, and sources_ remembers where a value came from. SaveOwnArgs has to run before a Parse
 * that takes no arguments.
 */
#include "config/config.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "config/json.h"
#include "core/os/file.h"
#include "core/os/path_error.h"
#include "core/text/ascii.h"
#include "core/text/format.h"

extern char** environ;

namespace config {
namespace {

// The switches behind "version", "build-version", "help" (and "h") and
// "help-json": one of each per process, whichever record registered them.
bool g_version = false;
bool g_build_version = false;
bool g_help = false;
bool g_help_json = false;

// Lets hitsOf return a reference even for a source that has no stored settings.
const std::map<std::string, std::string> kNoHits;

// The process's arguments after the program name, as SaveOwnArgs copied
// them; none until then. Kept for the life of the process.
const std::vector<std::string>* g_own_args = nullptr;

core::Result<std::vector<std::string>> ReadOwnArgs() {
  if (g_own_args == nullptr) return core::Error("the process's arguments were not saved at start");
  return *g_own_args;
}

std::vector<std::string> OwnEnvironment() {
  std::vector<std::string> env;
  // The environ pointer itself can be null, for instance after clearenv, and that yields an empty
  // list.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace

// Copies argv[1] up to argc or the first null pointer, whichever comes first. A null argv drops
// the saved list, so ReadOwnArgs fails again, whereas a program run without arguments saves an
// empty list and succeeds.
void SaveOwnArgs(int argc, const char* const* argv) {
  const std::vector<std::string>* saved = nullptr;
  if (argv != nullptr) {
    auto* args = new std::vector<std::string>();
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) args->emplace_back(argv[i]);
    saved = args;
  }
  delete g_own_args;
  g_own_args = saved;
}

ProcessIO ProcessIO::Real() {
  ProcessIO io;
  io.args = ReadOwnArgs;
  io.environ = OwnEnvironment;
  io.out = &std::cout;
  // _exit skips destructors, atexit handlers and the flushing of stdio, so text still buffered in
  // either stream would be lost without these two flushes.
  io.exit = [](int status) {
    std::cout.flush();
    std::fflush(stdout);
    ::_exit(status);
  };
  return io;
}

Config::Config() : io_(ProcessIO::Real()) {}
Config::~Config() = default;

// The option set is built once, with the Name held at that moment, and later calls keep it along
// with any options registered since. Only the per-parse records, bundles_ and sources_, start
// afresh.
void Config::Init() {
  if (!FlagSet) {
    FlagSet = std::make_unique<OptionSet>(Name);
    FlagSet->DefineText(&ConfigFile, "config-file", ConfigFile,
                        "Read configuration from this array of files");
    FlagSet->DefineText(&ParameterStorePrefix, "parameter-store-prefix", ParameterStorePrefix,
                        "Parameter store prefixes comma separated");
    FlagSet->DefineSwitch(&g_version, "version", false, "Show version and exit");
    FlagSet->DefineSwitch(&g_build_version, "build-version", false, "Show build version and exit");
    FlagSet->DefineSwitch(&g_help, "help", false, "Show this usage message");
    FlagSet->DefineSwitch(&g_help, "h", false, "Show this usage message");
    FlagSet->DefineSwitch(&g_help_json, "help-json", false, "Show this usage message as JSON");
    Hide("h", "build-version");
  }
  bundles_.clear();
  sources_.clear();
}

core::MaybeError Config::Parse() { return parse(nullptr); }

core::MaybeError Config::Parse(const std::vector<std::string>& args) { return parse(&args); }

// A null pointer means the process's own arguments; an empty vector is a real, empty argument
// list. The choice also decides the source name recorded for the values.
core::MaybeError Config::parse(const std::vector<std::string>* given) {
  Init();
  // Entries are matched as "NAME=value" text. With the prefix "A=B", a variable A holding "B_C=1"
  // would be taken for option "c" with value "1".
  if (EnvPrefix.find('=') != std::string::npos) {
    return core::Error("invalid character in environment prefix: '='");
  }
  std::vector<std::string> args;
  std::string source = kSourceArgs;
  if (given != nullptr) {
    args = *given;
  } else {
    core::Result<std::vector<std::string>> own = io_.args();
    if (own.failed()) return own.error();
    args = std::move(*own);
    source = kSourceCmdline;
  }
  RETURN_IF_ERROR(collectBundleHits(source, args));
  // A prefix known by now fails early if no client can be made, before mainPass applies anything.
  if (!ParameterStorePrefix.empty()) {
    RETURN_IF_ERROR(ensureClient());
  }
  return mainPass(source, args);
}

core::MaybeError Config::mainPass(std::string_view source, const std::vector<std::string>& args) {
  // Bundle settings go in before the arguments are parsed, so an explicit argument can replace
  // them. Only one of these two calls has settings to apply, since the trial round files them
  // under the one source in use.
  RETURN_IF_ERROR(setMultiple(kSourceCmdline, hitsOf(kSourceCmdline)));
  RETURN_IF_ERROR(setMultiple(kSourceArgs, hitsOf(kSourceArgs)));

  std::map<std::string, std::string> before = flattenFlagset();
  RETURN_IF_ERROR(FlagSet->Parse(args));
  // Found by comparing texts before and after, so an argument that repeats an option's current
  // text adds no entry here.
  for (const std::string& name : changedOpts(before)) sources_[name] = source;

  if (g_version) {
    *io_.out << core::text::Format("%s version %v\n", Name, Version);
    io_.exit(0);
    // io_.exit is a replaceable function and may return, so the parse has to end here by itself.
    return core::Ok();
  }
  if (g_build_version) {
    *io_.out << BuildVersion << '\n';
    io_.exit(0);
    return core::Ok();
  }

  (void)setMultiple(kSourceEnviron, Normalize(environment()));  // bad entries are ignored
  // Runs after the plain environment values, which are now marked as set: if a variable says port
  // 1 and a bundle chosen in the environment says port 2, port stays 1.
  RETURN_IF_ERROR(setMultiple(kSourceEnviron, hitsOf(kSourceEnviron)));
  if (!ConfigFile.empty()) {
    RETURN_IF_ERROR(readFiles());
  }
  RETURN_IF_ERROR(setMultiple(kSourceCfgfile, hitsOf(kSourceCfgfile)));

  // The arguments, the environment or a file may have supplied the prefix since parse checked it.
  if (!ParameterStorePrefix.empty() && !ssmClient_) {
    RETURN_IF_ERROR(ensureClient());
  }
  ParameterStoreRead read = readParameterStore(ParameterStorePrefix);
  if (read.error.failed()) return read.error;
  (void)setMultiple(kSourceAwsps, read.values);  // names that are no option are ignored

  // Help comes after all sources, so the environment or a file can switch it on too, but an error
  // returned above takes the place of the usage text.
  if (g_help_json) {
    UsageJSON(false, false);
    io_.exit(0);
    return core::Ok();
  }
  if (g_help) {
    Usage(false);
    io_.exit(0);
    return core::Ok();
  }
  return core::Ok();
}

// The trial round. It applies each source only to see which bundles it selects, then puts back the
// options, ConfigFile and sources_, leaving bundles_ as its result.
core::MaybeError Config::collectBundleHits(std::string_view source,
                                           const std::vector<std::string>& args) {
  const OptionSet::Snapshot snap = FlagSet->TakeSnapshot();
  const std::string config_file = ConfigFile;
  const std::map<std::string, std::string> sources = sources_;
  std::set<std::string> collected;

  // Wrapped in a lambda so that an early error return leaves only this block and the restoring
  // steps below still run.
  core::MaybeError err = [&]() -> core::MaybeError {
    RETURN_IF_ERROR(FlagSet->Parse(args));
    collectSource(source, snap, collected);
    // The set record is empty again, so every environment value applies.
    (void)setMultiple(kSourceEnviron, Normalize(environment()));
    collectSource(kSourceEnviron, snap, collected);
    if (!ConfigFile.empty()) {
      RETURN_IF_ERROR(readFiles());
      collectSource(kSourceCfgfile, snap, collected);
    }
    return core::Ok();
  }();

  FlagSet->Restore(snap);
  ConfigFile = config_file;
  sources_ = sources;
  return err;
}

void Config::collectSource(std::string_view source, const OptionSet::Snapshot& snap,
                           std::set<std::string>& collected) {
  std::map<std::string, std::string> hits;
  FlagSet->Visit([&](const Option& opt) {
    const auto* bundle = dynamic_cast<const Bundle*>(opt.value.get());
    // The insert fails when an earlier source has already selected this bundle, so a choice made
    // in the arguments hides one from the environment or a file.
    if (bundle == nullptr || !collected.insert(opt.name).second) return;
    // Visited in name order: a later bundle's hit for the same name wins.
    for (auto& [name, value] : bundle->get()) hits[name] = value;
  });
  // Clears this source's values and set marks, so the next source is looked at on its own.
  FlagSet->Restore(snap);
  bundles_[std::string(source)] = std::move(hits);
}

core::MaybeError Config::readFiles() {
  // The list is split once, from a copy: a file that sets "config-file"
  // does not change which files this round reads.
  const std::string list = ConfigFile;
  // Files are read in list order and the first to set an option keeps it: with "a.json,b.json", a
  // name found in both takes its value from a.json. The first error ends the round.
  for (std::string_view path : core::text::Split(list, ',')) {
    RETURN_IF_ERROR(readFile(std::string(path)));
  }
  return core::Ok();
}

// Sets the options that were not yet set when the call began. A failing entry does not stop the
// others; the last error is returned, and callers that tolerate bad entries discard it.
core::MaybeError Config::setMultiple(std::string_view source,
                                     const std::map<std::string, std::string>& values) {
  if (values.empty()) return core::Ok();
  const OptionSet::Snapshot already = FlagSet->TakeSnapshot();
  core::MaybeError last;
  for (const auto& [name, value] : values) {
    if (already.set.count(name) != 0) continue;
    if (core::MaybeError err = FlagSet->Set(name, value); err.failed()) {
      last = std::move(err);
      continue;
    }
    sources_[name] = source;
  }
  return last;
}

// Whether a path that cannot be opened is an error depends on where the list came from: if
// "config-file" was set by some source the error is returned, while a missing file from the preset
// list is skipped.
core::MaybeError Config::readFile(const std::string& path) {
  // A NUL inside the path names no file.
  if (path.find('\0') != std::string::npos) {
    if (FlagSet->IsSet("config-file")) return core::os::PathError("open", path, EINVAL);
    return core::Ok();
  }
  // Only a regular file is read: a FIFO would block start-up for ever and a
  // directory or a device holds no configuration. Either is refused like a
  // file that cannot be opened.
  auto file = core::os::OpenRegular(path);
  if (file.failed()) {
    if (FlagSet->IsSet("config-file")) return file.error();
    return core::Ok();
  }
  std::string content;
  // A regular file that opens but cannot be read is skipped.
  if (core::os::ReadAll(file->get(), path, &content).failed()) return core::Ok();
  return readJsonBuffer(content);
}

core::MaybeError Config::readJsonBuffer(std::string_view content) {
  core::Result<nlohmann::json> doc = internal::ParseJsonObject(content);
  if (doc.failed()) return doc.error();
  for (const auto& [name, value] : doc->items()) {
    // Earlier files of the same round have already set their members.
    if (FlagSet->IsSet(name)) continue;
    if (core::MaybeError err = FlagSet->Set(name, internal::JsonValueText(value)); err.failed()) {
      // Unknown names are recognised by the text of the error, so this depends on the wording the
      // option set uses. A bad value for a known option ends the read, and members set before it
      // remain set.
      if (err.error().message().find("no such flag") != std::string::npos) continue;
      return err;
    }
    sources_[name] = kSourceCfgfile;
  }
  return core::Ok();
}

// Turns environment entries into option names: with the prefix "APP", "APP_LOG_LEVEL=debug"
// becomes "log-level" with value "debug". Entries without the prefix or without "=" are dropped.
// If two variables map to the same name, the later entry wins.
std::map<std::string, std::string> Config::Normalize(
    const std::vector<std::string>& environ_entries) const {
  const std::string prefix = EnvPrefix + "_";
  std::map<std::string, std::string> out;
  for (const std::string& entry : environ_entries) {
    if (entry.compare(0, prefix.size(), prefix) != 0) continue;
    // Stops at the first "=" after the prefix, so the value may contain more of them:
    // "APP_DSN=a=b" gives "a=b".
    size_t eq = entry.find('=', prefix.size());
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(prefix.size(), eq - prefix.size());
    for (char& c : name) {
      if (c == '_')
        c = '-';
      else if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    }
    out[name] = entry.substr(eq + 1);
  }
  return out;
}

ParameterStoreRead Config::readParameterStore(std::string_view prefixes) {
  if (prefixes.empty()) return {};
  if (!ssmClient_) return {{}, core::Error("Failed to create ssm client")};
  return ReadParameterStore(*ssmClient_, prefixes);
}

// Creates the client on first need and keeps it, so repeated calls and later parses do not use the
// factory again.
core::MaybeError Config::ensureClient() {
  if (ssmClient_) return core::Ok();
  const ParameterStoreClientFactory& factory = GetParameterStoreClientFactory();
  if (!factory) {
    return core::Error("Failed to create ssm client: no parameter store client is installed");
  }
  core::Result<std::unique_ptr<ParameterStoreClient>> client = factory();
  if (client.failed())
    return core::Error(core::text::Format("Failed to create ssm client: %s", client.error()));
  // A factory can succeed and still hand over a null pointer; refusing it here keeps ssmClient_
  // unset instead of reporting success.
  if (!*client) return core::Error("Failed to create ssm client: the factory gave no client");
  ssmClient_ = std::move(*client);
  return core::Ok();
}

std::map<std::string, std::string> Config::flattenFlagset() const {
  std::map<std::string, std::string> texts;
  FlagSet->VisitAll([&](const Option& opt) { texts[opt.name] = opt.value->String(); });
  return texts;
}

std::vector<std::string> Config::changedOpts(
    const std::map<std::string, std::string>& before) const {
  std::vector<std::string> changed;
  FlagSet->VisitAll([&](const Option& opt) {
    auto it = before.find(opt.name);
    if (it == before.end() || it->second != opt.value->String()) changed.push_back(opt.name);
  });
  return changed;
}

// The reference points into bundles_ or to the shared empty map, so it must not be kept across a
// change to bundles_.
const std::map<std::string, std::string>& Config::hitsOf(std::string_view source) const {
  auto it = bundles_.find(std::string(source));
  return it == bundles_.end() ? kNoHits : it->second;
}

std::vector<std::string> Config::environment() const { return io_.environ(); }

bool Config::isHidden(std::string_view name) const {
  for (const std::string& h : hidden_) {
    if (h == name) return true;
  }
  return false;
}

}  // namespace config
