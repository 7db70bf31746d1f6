// The layered configuration library. A program keeps everything it is
// configured with in one `Config` record: it fills in its identity, calls
// `Init`, defines options of its own on `FlagSet`, and calls `Parse`, which
// takes option values from, highest precedence first:
//
//   1. the command line (or the argument list handed to Parse)
//   2. the bundle hits of the command line
//   3. environment variables <EnvPrefix>_<NAME> (NAME upper case, "_" for "-")
//   4. the bundle hits of the environment
//   5. the JSON configuration files named by "config-file" (earlier wins)
//   6. the bundle hits of the configuration files
//   7. the parameter store paths named by "parameter-store-prefix"
//   8. the option's default
//
// Every record gets the standard options "config-file",
// "parameter-store-prefix", "version", "build-version", "help", "h" and
// "help-json". The last five store into switches that exist once per
// process. When one of them is on, Parse prints the version line, the build
// stamp, the JSON description or the usage text to standard output and ends
// the process with status 0.
//
// Parse without an argument list reads the arguments that the program
// handed to SaveOwnArgs at the start of main.
//
// The option set lives in config/option_set.h, the bundle kind in
// config/bundle.h, the parameter store seam in config/parameter_store.h.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/bundle.h"
#include "config/option_set.h"
#include "config/parameter_store.h"
#include "core/error/error.h"

namespace config {

// The program version: a plain text whose text form is itself.
using Version = std::string;

// Source names, the keys of the source record and of the bundle hits.
inline constexpr char kSourceCmdline[] = "cmdline";  // the process's own arguments
inline constexpr char kSourceArgs[] = "args";        // a list handed to Parse
inline constexpr char kSourceEnviron[] = "environ";
inline constexpr char kSourceCfgfile[] = "cfgfile";
inline constexpr char kSourceAwsps[] = "awsps";

// What Parse takes from the process, and where its printing switches write
// and how they end it. `Real()` is the default of every record.
struct ProcessIO {
  // The process's arguments after the program name. The real one gives the
  // arguments that SaveOwnArgs saved, and fails while none were saved; it
  // needs no /proc.
  std::function<core::Result<std::vector<std::string>>()> args;
  // The environment entries "name=value", in the process's order (environ).
  std::function<std::vector<std::string>()> environ;
  // Standard output.
  std::ostream* out = nullptr;
  // Ends the process: the real one flushes standard output and exits at
  // once. When it returns (tests), Parse returns success right after it.
  std::function<void(int)> exit;

  static ProcessIO Real();
};

// Saves the process's arguments after the program name (argv[1] up to
// argc or the first null) for ProcessIO::Real(); a program calls it once,
// at the start of main, before its first Parse. A later call replaces the
// saved arguments; a null `argv` forgets them (tests).
void SaveOwnArgs(int argc, const char* const* argv);

class Config {
 public:
  Config();
  ~Config();
  // Option values point into the record, so it stays where it was made.
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Absent until Init. A program that installs a set of its own before the
  // first Init gets no standard options, no standard hidden names and an
  // empty sensitive set.
  std::unique_ptr<OptionSet> FlagSet;
  std::string Name;  // also the option set's name
  config::Version Version;
  std::string Synopsis;
  // Comma-separated configuration files; the storage of "config-file". A
  // value set before the first Init becomes the option's default.
  std::string ConfigFile;
  // Environment variables <EnvPrefix>_<NAME> set options.
  std::string EnvPrefix;
  // Comma-separated parameter store paths; the storage of
  // "parameter-store-prefix". A value set before the first Init becomes the
  // option's default.
  std::string ParameterStorePrefix;
  std::string BuildVersion;

  // Registers the standard options and hides "h" and "build-version", the
  // first time only; on every call it empties the bundle hits and the
  // source record. Parse, Usage, UsageJSON and MarshalJSON call it first.
  void Init();

  // Appends names to the hidden list, which the usage text and the JSON
  // description leave out. Names need not be options.
  template <class... Names>
  void Hide(const Names&... names) {
    (hidden_.emplace_back(names), ...);
  }
  // Marks options whose current value the usage text shows as "<sensitive>".
  template <class... Names>
  void MarkSensitive(const Names&... names) {
    (sensitive_.emplace(names), ...);
  }

  // Fills the options from every source (see the top of this file), with
  // the process's own arguments as the command line (source "cmdline").
  // Ends the process instead of returning when a printing switch is on.
  [[nodiscard]] core::MaybeError Parse();
  // The same with `args` as the command line, under the source "args".
  [[nodiscard]] core::MaybeError Parse(const std::vector<std::string>& args);

  // Option name to value for the environment entries that begin with
  // EnvPrefix + "_" (case-sensitive): the rest up to the first "=", with
  // "_" turned into "-" and lowered; the value is everything after that
  // "=". A later entry for the same name wins.
  std::map<std::string, std::string> Normalize(const std::vector<std::string>& environ) const;

  // Prints the usage text: the options with their defaults and current
  // values, in name order, hidden ones only when asked.
  void Usage(bool show_hidden);
  // Prints the JSON description, compact on one line or indented by two
  // blanks a level.
  void UsageJSON(bool show_hidden, bool indent);
  // The JSON description with every option, each carrying its "scope".
  core::Result<std::string> MarshalJSON();

  // Which source set each option in the last Parse.
  const std::map<std::string, std::string>& Sources() const { return sources_; }
  // The bundle hits per source of the last Parse.
  const std::map<std::string, std::map<std::string, std::string>>& BundleHits() const {
    return bundles_;
  }
  // REQUIRES: Init has run.
  const std::vector<std::string>& Args() const { return FlagSet->Args(); }
  size_t NArg() const { return FlagSet->NArg(); }
  size_t NFlag() const { return FlagSet->NFlag(); }
  bool Parsed() const { return FlagSet->Parsed(); }

  // Destroys the parameter store client, which wipes the credentials it
  // held; a later Parse makes a new one. A program calls it once its
  // configuration is read, so that no credentials outlive start-up.
  void ReleaseParameterStoreClient() { ssmClient_.reset(); }

  // Replaces what Parse takes from and does to the process (tests).
  void SetProcessIO(ProcessIO io) { io_ = std::move(io); }
  // What Parse takes from and does to the process: a program's own printing
  // switches write and end the process through it as the standard ones do.
  const ProcessIO& processIO() const { return io_; }

  // The steps of Parse, for programs and tests that drive a single source.

  // Sets the options of `values` that are not set yet, recording `source`
  // for each. Applies every pair it can and returns the last error.
  core::MaybeError setMultiple(std::string_view source,
                               const std::map<std::string, std::string>& values);
  // Reads one configuration file. A file that cannot be opened fails only
  // while "config-file" counts as set; one that cannot be read is skipped.
  core::MaybeError readFile(const std::string& path);
  // Applies a JSON object: each member not set yet sets the option of its
  // name; members that name no option are skipped. The error of malformed
  // content gives a position, never the content.
  core::MaybeError readJsonBuffer(std::string_view content);
  // Reads the parameters directly under each comma-separated path with the
  // record's client; an empty list reads nothing.
  ParameterStoreRead readParameterStore(std::string_view prefixes);
  // The collection pass: runs the command line, the environment and the
  // files once to find each source's bundle hits, then puts back the set
  // record, ConfigFile and the source record. Option values stay.
  core::MaybeError collectBundleHits(std::string_view source, const std::vector<std::string>& args);
  // The JSON description, ending with one line end.
  core::Result<std::string> marshal(bool show_hidden);

 private:
  core::MaybeError parse(const std::vector<std::string>* given);
  core::MaybeError mainPass(std::string_view source, const std::vector<std::string>& args);
  // Collects the bundle hits of the options set now, then restores `snap`.
  void collectSource(std::string_view source, const OptionSet::Snapshot& snap,
                     std::set<std::string>& collected);
  core::MaybeError readFiles();
  core::MaybeError ensureClient();
  std::map<std::string, std::string> flattenFlagset() const;
  std::vector<std::string> changedOpts(const std::map<std::string, std::string>& before) const;
  const std::map<std::string, std::string>& hitsOf(std::string_view source) const;
  std::vector<std::string> environment() const;
  bool isHidden(std::string_view name) const;

  std::vector<std::string> hidden_;
  std::set<std::string, std::less<>> sensitive_;
  std::map<std::string, std::map<std::string, std::string>> bundles_;
  std::map<std::string, std::string> sources_;
  std::unique_ptr<ParameterStoreClient> ssmClient_;
  ProcessIO io_;
};

}  // namespace config
