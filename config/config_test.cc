#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/test_util.h"
#include "core/os/file.h"
#include "core/os/proc_root.h"

namespace config {
namespace {

using ::testing::ElementsAre;
using testing::FactoryGuard;
using testing::FakeProcess;
using testing::FakeStore;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using testing::Param;
using testing::TempDir;
using ::testing::UnorderedElementsAre;

// The record refers to `proc` rather than copying it, so a test may change `proc.args` or
// `proc.env` up to its call of Parse. Init has not run when a test body starts, which leaves room
// to fill in fields or install an option set first.
class ConfigTest : public ::testing::Test {
 protected:
  // The expectations below rely on the identity given here: the name "prog", the version 1.2.3 and
  // the environment prefix "ZR".
  ConfigTest() { testing::SetUpRecord(cfg, proc); }

  // The current text form of an option.
  std::string Text(const std::string& name) {
    const Option* o = cfg.FlagSet->Lookup(name);
    // An unknown name gives a marker text, so a missing option shows up as a failed comparison and
    // not as a null dereference.
    return o ? o->value->String() : "<undefined>";
  }
  // Success gives the empty text, so a single comparison with "" checks that nothing failed, and
  // one with a message checks both the failure and its wording.
  std::string Error(const core::MaybeError& err) {
    return err.failed() ? err.error().message() : "";
  }

  // Declared before `cfg` and so destroyed after it, since the record's process callbacks refer to
  // this object.
  FakeProcess proc;
  Config cfg;
  TempDir dir;
};

TEST_F(ConfigTest, InitRegistersTheStandardOptionsOnce) {
  cfg.Init();
  // Leaves both a value and a source entry behind, so that the second Init can be seen to drop the
  // entry and keep the value.
  ASSERT_TRUE(cfg.setMultiple("x", {{"version", "true"}}).ok());
  cfg.Hide("extra");
  cfg.Init();
  std::vector<std::string> names;
  // The visit runs in name order, so the expected list is sorted. The hidden "h" and
  // "build-version" are visited too, and hiding "extra" has defined no option.
  cfg.FlagSet->VisitAll([&](const Option& o) { names.push_back(o.name); });
  EXPECT_THAT(names, ElementsAre("build-version", "config-file", "h", "help", "help-json",
                                 "parameter-store-prefix", "version"));
  EXPECT_THAT(cfg.Sources(), IsEmpty()) << "a repeated Init empties the source record";
  EXPECT_THAT(cfg.BundleHits(), IsEmpty());
  EXPECT_EQ(Text("version"), "true") << "and keeps the values";
  for (const char* n : {"build-version", "help", "version"}) {
    // The default text is fixed when the option is defined: "version" still shows "false" here
    // although its value is already "true".
    EXPECT_EQ(cfg.FlagSet->Lookup(n)->default_text, "false") << n;
  }
  // "help" and "h" share one switch.
  ASSERT_TRUE(cfg.FlagSet->Set("h", "true").ok());
  EXPECT_EQ(Text("help"), "true");
}

TEST_F(ConfigTest, FieldsSetBeforeInitBecomeDefaults) {
  // Both fields must be filled before Init, because the options take their default text from the
  // storage at the moment they are defined.
  cfg.ConfigFile = "a.json,b.json";
  cfg.ParameterStorePrefix = "/zr";
  cfg.Init();
  EXPECT_EQ(cfg.ConfigFile, "a.json,b.json");
  EXPECT_EQ(cfg.FlagSet->Lookup("config-file")->default_text, "a.json,b.json");
  EXPECT_EQ(cfg.FlagSet->Lookup("parameter-store-prefix")->default_text, "/zr");
}

TEST_F(ConfigTest, OwnOptionSetGetsNoStandardOptions) {
  // Init, which Parse calls first, finds a set in place and registers nothing. Parse then has to
  // manage without "config-file" and "parameter-store-prefix" being defined.
  cfg.FlagSet = std::make_unique<OptionSet>("mine");
  std::string x;
  cfg.FlagSet->DefineText(&x, "x", "", "");
  proc.args = {"-x", "1"};
  EXPECT_TRUE(cfg.Parse().ok());
  EXPECT_EQ(x, "1");
  EXPECT_EQ(cfg.FlagSet->Lookup("help"), nullptr);
}

TEST_F(ConfigTest, NormalizeEnvironmentNames) {
  struct Case {
    std::vector<std::string> env;
    std::map<std::string, std::string> want;
  };
  // The name ends at the first "=", so "ZR_A=b=c=" gives "a" with the value "b=c=", while
  // "ZR_NOEQUALS" gives nothing. The prefix has to match at the start and in case, which rules out
  // "XZR_HELP" and "zr_help"; the rest is lowered, so "ZR_Help" gives "help". "ZR_=x" is kept
  // under an empty name.
  const Case cases[] = {
      {{"ZR_PARAMETER_STORE_PREFIX=/p"}, {{"parameter-store-prefix", "/p"}}},
      {{"ZR_HELP_JSON=1"}, {{"help-json", "1"}}},
      {{"ZR_Help=1"}, {{"help", "1"}}},
      {{"zr_help=1", "Zr_HELP=1", "ZRHELP=1", "ZR=1", "XZR_HELP=1"}, {}},
      {{"ZR_NOEQUALS", "ZR_A=b=c=", "ZR_E="}, {{"a", "b=c="}, {"e", ""}}},
      {{"ZR_=x"}, {{"", "x"}}},
      {{"ZR_X=1", "ZR_x=2"}, {{"x", "2"}}},  // a later entry wins
      {{"ZR_A-B=1", "ZR_A__B=2"}, {{"a-b", "1"}, {"a--b", "2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    EXPECT_EQ(cfg.Normalize(c.env), c.want);
  }
  // An empty prefix still demands the "_": "_HELP=1" is taken as "help" and plain "HELP=2" is not.
  cfg.EnvPrefix = "";
  EXPECT_EQ(cfg.Normalize({"_HELP=1", "HELP=2"}),
            (std::map<std::string, std::string>{{"help", "1"}}));
}

TEST_F(ConfigTest, SetMultipleSkipsSetOptionsAndReturnsTheLastError) {
  cfg.Init();
  // Parsing on the option set directly marks "config-file" as set without going through the
  // record, so the option is skipped below and has no entry in the source record.
  ASSERT_TRUE(cfg.FlagSet->Parse({"-config-file=cli"}).ok());
  // In name order "config-file" is skipped, "help" fails on "bad", "no-such" fails as unknown and
  // "version" still succeeds. The later failure replaces the earlier one, and the success after it
  // does not clear it.
  core::MaybeError err = cfg.setMultiple(
      "src", {{"config-file", "nope"}, {"help", "bad"}, {"no-such", "1"}, {"version", "1"}});
  EXPECT_EQ(Error(err), "no such flag -no-such") << "the pairs are applied in name order";
  EXPECT_EQ(cfg.ConfigFile, "cli");
  EXPECT_EQ(Text("version"), "true");
  // Neither the skipped option nor the two that failed leave a source entry.
  EXPECT_THAT(cfg.Sources(), UnorderedElementsAre(Pair("version", "src")));
  EXPECT_TRUE(cfg.setMultiple("src", {}).ok());
}

TEST_F(ConfigTest, ReadFile) {
  cfg.Init();
  const std::string missing = dir.path() + "/missing.json";
  EXPECT_TRUE(cfg.readFile(missing).ok()) << "skipped while config-file is not set";
  // What matters is that the option now counts as set; the value "x" is not used, since readFile
  // takes its path as an argument.
  ASSERT_TRUE(cfg.FlagSet->Set("config-file", "x").ok());
  EXPECT_EQ(Error(cfg.readFile(missing)), "open " + missing + ": no such file or directory");
  EXPECT_EQ(Error(cfg.readFile("")), "open : no such file or directory");
  // The explicit lengths carry the zero byte: 3 bytes for the path and 8 for "open " plus that
  // path. Cut at the zero, the path would name another file, "a", so it is refused as a whole.
  EXPECT_EQ(Error(cfg.readFile(std::string("a\0b", 3))),
            std::string("open a\0b", 8) + ": invalid argument");

  std::string f = dir.Write("v.json", R"({"version": true, "unknown": 1})");
  // No trimming: a leading blank names another file.
  EXPECT_EQ(Error(cfg.readFile(" " + f)), "open  " + f + ": no such file or directory");
  EXPECT_TRUE(cfg.readFile(f).ok());
  EXPECT_EQ(Text("version"), "true");
  EXPECT_EQ(cfg.Sources().at("version"), "cfgfile");
  // A member that names no option is passed over without an error and without a source entry.
  EXPECT_EQ(cfg.Sources().count("unknown"), 0u);
}

// Nothing but a regular file is read: a FIFO would block the read (and
// start-up) for ever, a directory or a device holds no configuration.
TEST_F(ConfigTest, ReadFileRefusesWhatIsNotARegularFile) {
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string paths[] = {fifo, dir.path(), "/dev/null"};
  cfg.Init();
  // The same three paths are tried twice, before and after "config-file" counts as set, because
  // that alone decides between a silent skip and an error.
  for (const std::string& path : paths) {
    EXPECT_TRUE(cfg.readFile(path).ok()) << path << ": skipped while config-file is not set";
  }
  ASSERT_TRUE(cfg.FlagSet->Set("config-file", "x").ok());
  for (const std::string& path : paths) {
    EXPECT_EQ(Error(cfg.readFile(path)), path + " is not a regular file");
  }
}

TEST_F(ConfigTest, ReadJsonBufferErrors) {
  cfg.Init();
  struct Case {
    const char* content;
    const char* error;
  };
  // The rows share one record, so their order matters: the two rejected "help" values leave the
  // option unset, and the row with the repeated member can then set it. From there on "help"
  // counts as set and a further member of that name would be skipped.
  const Case cases[] = {
      {"{}", ""},
      {R"({"nothing-like-this": "x"})", ""},
      {R"({"help": "yes"})", "parse error"},
      {R"({"help": 2})", "parse error"},
      {R"({"help": true, "help": false})", ""},
      {"", "invalid JSON: unexpected end of input after 0 bytes"},
      {"[]", "invalid JSON: a configuration must be an object, not an array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(Error(cfg.readJsonBuffer(c.content)), c.error);
  }
  // The members already set are skipped.
  ASSERT_TRUE(cfg.FlagSet->Set("config-file", "kept").ok());
  EXPECT_TRUE(
      cfg.readJsonBuffer(R"({"config-file": "other", "parameter-store-prefix": 1e6})").ok());
  EXPECT_EQ(cfg.ConfigFile, "kept");
  // A JSON number reaches a text option in a general floating-point form and not as written: 1e6
  // arrives as "1e+06".
  EXPECT_EQ(cfg.ParameterStorePrefix, "1e+06");
}

TEST_F(ConfigTest, NoSourcesKeepsDefaults) {
  EXPECT_TRUE(cfg.Parse().ok());
  // The status is an optional, so this says that exit was not called at all; a call with status 0
  // would count as a value.
  EXPECT_FALSE(proc.exit_status);
  EXPECT_EQ(proc.out.str(), "");
  cfg.FlagSet->VisitAll(
      [&](const Option& o) { EXPECT_EQ(o.value->String(), o.default_text) << o.name; });
  EXPECT_THAT(cfg.Sources(), IsEmpty());
  // The command line and the environment get an entry even when they select no bundle. There is no
  // "cfgfile" entry here, as no file was listed.
  EXPECT_THAT(cfg.BundleHits(),
              UnorderedElementsAre(Pair("cmdline", IsEmpty()), Pair("environ", IsEmpty())));
  EXPECT_EQ(proc.environ_reads, 2) << "the environment is read once per pass";
}

TEST_F(ConfigTest, ArgumentListHandedToParse) {
  proc.args = {"-x"};  // not looked at
  std::string color;
  cfg.Init();
  cfg.FlagSet->DefineText(&color, "color", "none", "");
  // An empty list is still a list: the process's own "-x", which is no defined option, would make
  // Parse fail if it were read instead.
  EXPECT_TRUE(cfg.Parse(std::vector<std::string>{}).ok());
  EXPECT_THAT(cfg.Sources(), IsEmpty());
  EXPECT_EQ(cfg.BundleHits().count("args"), 1u);
  EXPECT_EQ(cfg.BundleHits().count("cmdline"), 0u);

  // The collection pass sets "red" from the list and then "env" from the environment. The main
  // pass turns "env" back into "red", and that change is what gets "args" recorded; without this
  // entry the value would already be "red" and no source would be named.
  proc.env = {"ZR_COLOR=env"};  // so that the main pass changes the value
  EXPECT_TRUE(cfg.Parse({"-color", "red", "rest", "-x"}).ok());
  EXPECT_EQ(color, "red");
  EXPECT_EQ(cfg.Sources().at("color"), "args");
  // Option parsing stops at "rest", so the "-x" after it is an ordinary argument and not an
  // undefined option.
  EXPECT_THAT(cfg.Args(), ElementsAre("rest", "-x"));
  EXPECT_EQ(cfg.NArg(), 2u);
  EXPECT_EQ(cfg.NFlag(), 1u);
  EXPECT_TRUE(cfg.Parsed());
}

TEST_F(ConfigTest, EnvironmentPrefixWithEqualsIsRefused) {
  // An entry's name ends at its first "=", so a prefix containing one could not be told from a
  // value. Parse refuses it before it acts on "-version", hence no exit below.
  cfg.EnvPrefix = "Z=R";
  proc.args = {"-version"};
  EXPECT_EQ(Error(cfg.Parse()), "invalid character in environment prefix: '='");
  EXPECT_FALSE(proc.exit_status);
}

TEST_F(ConfigTest, EnvironmentValuesAreTakenWhole) {
  // The first entry becomes "config-file-x", which is no option and must not be mistaken for
  // "config-file". The second keeps the "=" inside its value. The third is not a boolean and is
  // dropped.
  proc.env = {"ZR_CONFIG_FILE_X=1", "ZR_PARAMETER_STORE_PREFIX=a=b", "ZR_HELP=maybe"};
  // The prefix "a=b" is not empty, so Parse needs a parameter store client; without an installed
  // factory it would fail before the values could be checked.
  FakeStore store;
  FactoryGuard guard(&store);
  EXPECT_TRUE(cfg.Parse().ok()) << "bad environment entries are ignored";
  EXPECT_EQ(cfg.ParameterStorePrefix, "a=b");
  EXPECT_EQ(Text("help"), "false");
  EXPECT_EQ(cfg.Sources().at("parameter-store-prefix"), "environ");
  EXPECT_EQ(cfg.Sources().count("help"), 0u);
}

// The printing switches and which pass reports which error.
TEST_F(ConfigTest, PrintingSwitchesAndWhoReportsWhat) {
  const std::string bad = dir.Write("bad.json", "{nope");
  const std::string missing = dir.path() + "/missing.json";
  const std::string help = dir.Write("help.json", R"({"help": true})");
  const std::string yes = dir.Write("yes.json", R"({"help": "yes"})");
  const std::string buildv = dir.Write("bv.json", R"({"build-version": true})");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string error;
    // No value means the process was not ended, which differs from having ended with status 0.
    std::optional<int> exit;
    std::string out_begins;
  };
  // A switch on the command line wins over a configuration file that is missing, but not over
  // malformed JSON, an undefined option or a client that cannot be made. A switch set by a file
  // waits for the rest of the list, so a trailing comma, which adds an empty path, gives an error
  // instead of the usage text. "-version" goes before "-build-version" and "-help-json" before
  // "-help". In "-help false" the second word is an ordinary argument, as a boolean option takes
  // its value only after "=".
  const Case cases[] = {
      {{"-version"}, {}, "", 0, "prog version 1.2.3\n"},
      {{"--version=false"}, {}, "", std::nullopt, ""},
      {{"-build-version"}, {}, "", 0, "# Built today\n"},
      {{"-build-version", "-version"}, {}, "", 0, "prog version 1.2.3\n"},
      {{}, {"ZR_VERSION=true"}, "", 0, "prog version 1.2.3\n"},
      {{}, {"ZR_CONFIG_FILE=" + buildv}, "", 0, "# Built today\n"},
      {{"-version", "-config-file", missing}, {}, "", 0, "prog version 1.2.3\n"},
      {{"-config-file", missing}, {}, "open " + missing + ": no such file or directory", {}, ""},
      {{},
       {"ZR_CONFIG_FILE=" + missing},
       "open " + missing + ": no such file or directory",
       {},
       ""},
      {{"-version", "-config-file", bad}, {}, "invalid JSON: syntax error at byte 3", {}, ""},
      {{"-help", "-x"}, {}, "flag provided but not defined: -x", {}, ""},
      {{"-version", "-config-file"}, {}, "flag needs an argument: -config-file", {}, ""},
      {{"-help-json", "-help"}, {}, "", 0, "{\"name\":\"prog\""},
      {{"-help"}, {}, "", 0, "prog is a test program\n"},
      {{"-h"}, {}, "", 0, "prog is a test program\n"},
      {{"-help", "false"}, {}, "", 0, "prog is a test program\n"},
      {{}, {"ZR_HELP_JSON=1"}, "", 0, "{\"name\":\"prog\""},
      {{}, {"ZR_Help=1"}, "", 0, "prog is a test program\n"},
      {{}, {"zr_help=1", "ZR_NO_SUCH_OPTION=1"}, "", std::nullopt, ""},
      {{"-config-file", help}, {}, "", 0, "prog is a test program\n"},
      {{"-config-file", yes}, {}, "parse error", {}, ""},
      {{"-config-file", help + ","}, {}, "open : no such file or directory", {}, ""},
      {{"-config-file", help + ", " + help},
       {},
       "open  " + help + ": no such file or directory",
       {},
       ""},
      {{"-parameter-store-prefix", "/p", "-version"},
       {},
       "Failed to create ssm client: no parameter store client is installed",
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + ::testing::PrintToString(c.env));
    FakeProcess p;
    p.args = c.args;
    p.env = c.env;
    Config record;
    testing::SetUpRecord(record, p);
    core::MaybeError err = record.Parse();
    // The scripted exit returns, and Parse then returns success, so rows that expect a status
    // expect no error.
    EXPECT_EQ(Error(err), c.error);
    EXPECT_EQ(p.exit_status, c.exit);
    EXPECT_EQ(p.out.str().substr(0, c.out_begins.size()), c.out_begins);
    // The prefix comparison above holds for any output when the expected text is empty, so these
    // rows compare the whole output, which also shows that nothing follows the version line.
    if (c.out_begins.empty() || c.out_begins == "prog version 1.2.3\n") {
      EXPECT_EQ(p.out.str(), c.out_begins);
    }
    // On an empty text, index 0 gives the terminating zero character, so rows without output
    // simply fall through.
    if (c.out_begins[0] == '{') {
      EXPECT_THAT(p.out.str(), ::testing::EndsWith("]}\n"));
    }
  }
}

TEST_F(ConfigTest, DefaultFileThatIsMissingIsSkipped) {
  // The same missing file named through the environment is an error; as a field set before Init it
  // is a default, and the option does not count as set.
  cfg.ConfigFile = dir.path() + "/missing.json";
  EXPECT_TRUE(cfg.Parse().ok());
}

// Which source wins. Each source can set "color" directly, and each can
// select a bundle whose list sets it; the parameter store path is /ps.
TEST_F(ConfigTest, Precedence) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<std::string> files;  // contents, listed in this order
    bool store;
    std::string want;
    std::string source;  // in the source record; empty: none
  };
  const std::string kFile1 = R"({"color": "file1"})";
  const std::string kFile2 = R"({"color": "file2"})";
  const std::string kFileBundle = R"({"fileprof": "on"})";
  const std::vector<std::string> kAllEnv = {"ZR_COLOR=env", "ZR_ENVPROF=on"};
  // Example: in "cli bundle over env" the bundle gives color=cli-bundle on level 2, before
  // ZR_COLOR=env on level 3 gets its turn. In "cli over all" the environment changed the value
  // during the collection pass, so the main pass changes it back to "cli" and names "cmdline"; the
  // last row has no such change.
  const Case cases[] = {
      {"nothing", {}, {}, {}, false, "default", ""},
      {"store", {}, {}, {}, true, "store", "awsps"},
      {"file bundle over store", {}, {}, {kFileBundle}, true, "file-bundle", "cfgfile"},
      {"file over file bundle", {}, {}, {kFileBundle, kFile2}, true, "file2", "cfgfile"},
      {"first file wins", {}, {}, {kFile1, kFile2}, true, "file1", "cfgfile"},
      {"env bundle over files", {}, {"ZR_ENVPROF=on"}, {kFile1}, true, "env-bundle", "environ"},
      {"env over env bundle", {}, kAllEnv, {kFile1, kFileBundle}, true, "env", "environ"},
      {"cli bundle over env", {"-cliprof=on"}, kAllEnv, {kFile1}, true, "cli-bundle", "cmdline"},
      {"cli over all", {"-color=cli", "-cliprof=on"}, kAllEnv, {kFile1}, true, "cli", "cmdline"},
      // The collection pass left "cli" in place, so the main pass changes
      // nothing and names no source.
      {"cli over store", {"-color", "cli"}, {}, {}, true, "cli", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore store;
    // The listed path "/ps" is asked for with a closing slash, so the page is stored under "/ps/".
    // The parameter's last part, "color", is the option name.
    store.pages["/ps/"] = {{{Param("/ps/color", "store")}}};
    FactoryGuard guard(&store);
    FakeProcess p;
    p.args = c.args;
    p.env = c.env;
    std::string list;
    for (size_t i = 0; i < c.files.size(); ++i) {
      if (i) list += ',';
      list += dir.Write(std::string("f") + std::to_string(i) + ".json", c.files[i]);
    }
    // The file list and the store path come in through the environment, so both passes see the
    // same files and `c.args` holds nothing but the settings under comparison.
    if (!list.empty()) p.env.push_back("ZR_CONFIG_FILE=" + list);
    if (c.store) p.env.push_back("ZR_PARAMETER_STORE_PREFIX=/ps");

    Config record;
    testing::SetUpRecord(record, p);
    // The option set does not exist until Init has run, so the options below cannot be defined
    // earlier.
    record.Init();
    std::string color;
    record.FlagSet->DefineText(&color, "color", "default", "");
    // Defines "cliprof", "envprof" and "fileprof". Selecting "on" in the first one sets
    // color=cli-bundle, so the final value tells which source's bundle won.
    for (const char* src : {"cli", "env", "file"}) {
      record.FlagSet->Define(std::string(src) + "prof", "",
                             std::make_unique<Bundle>(
                                 Bundle::Lists{{"on", {std::string("color=") + src + "-bundle"}}}));
    }
    EXPECT_TRUE(record.Parse().ok());
    EXPECT_EQ(color, c.want);
    auto it = record.Sources().find("color");
    EXPECT_EQ(it == record.Sources().end() ? "" : it->second, c.source);
  }
}

TEST_F(ConfigTest, FileListsOfBothPasses) {
  // The collection pass reads the environment's list, the main pass the
  // command line's; what only the first list sets stays.
  std::string a = dir.Write("a.json", R"({"color": "a", "size": "a"})");
  std::string b = dir.Write("b.json", R"({"color": "b"})");
  // In the collection pass the environment is read after the command line, so ConfigFile names
  // a.json and both options become "a". The main pass reads b.json, which overwrites "color" and
  // says nothing of "size".
  proc.args = {"-config-file", b};
  proc.env = {"ZR_CONFIG_FILE=" + a};
  cfg.Init();
  std::string color, size;
  cfg.FlagSet->DefineText(&color, "color", "", "");
  cfg.FlagSet->DefineText(&size, "size", "", "");
  EXPECT_TRUE(cfg.Parse().ok());
  EXPECT_EQ(color, "b");
  EXPECT_EQ(size, "a");
  EXPECT_EQ(cfg.ConfigFile, b);
  EXPECT_EQ(cfg.Sources().count("size"), 0u) << "the collection pass's sources are put back";
  EXPECT_EQ(cfg.BundleHits().count("cfgfile"), 1u);
}

TEST_F(ConfigTest, FileThatNamesTheListSetsItForTheNextFiles) {
  // Inside one pass the list is split once; a file that sets "config-file"
  // makes later missing files of the same list an error.
  std::string missing = dir.path() + "/missing.json";
  std::string sets = dir.Write("sets.json", R"({"config-file": "elsewhere"})");
  // This becomes "config-file-unused", which is no option, so "config-file" still does not count
  // as set when the first file is read.
  proc.env = {"ZR_CONFIG_FILE_UNUSED=1"};
  cfg.ConfigFile = sets + "," + missing;  // a default: not set by any source
  // sets.json makes "config-file" count as set, so the missing second file fails instead of being
  // skipped. The error names that second file and not "elsewhere", because the list had already
  // been split.
  EXPECT_EQ(Error(cfg.Parse()), "open " + missing + ": no such file or directory");
}

TEST_F(ConfigTest, BundleHits) {
  cfg.Init();
  std::string a, b;
  cfg.FlagSet->DefineText(&a, "a", "", "");
  cfg.FlagSet->DefineText(&b, "b", "", "");
  cfg.FlagSet->Define("p1", "", std::make_unique<Bundle>(Bundle::Lists{{"x", {"a=p1", "b=p1"}}}));
  cfg.FlagSet->Define("p2", "", std::make_unique<Bundle>(Bundle::Lists{{"x", {"a=p2"}}}));
  std::string f = dir.Write("bad.json", R"({"p1": "zzz"})");
  // The order on the command line is the reverse of the name order, which shows that the names
  // decide: "p1" gives a=p1 and b=p1, then "p2" overwrites "a".
  proc.args = {"-p2=x", "-p1=x"};
  EXPECT_TRUE(cfg.Parse().ok());
  EXPECT_EQ(a, "p2") << "the bundle whose name sorts later wins";
  EXPECT_EQ(b, "p1");
  EXPECT_THAT(cfg.BundleHits().at("cmdline"),
              UnorderedElementsAre(Pair("a", "p2"), Pair("b", "p1")));

  FakeProcess p;
  p.args = {"-config-file", f};
  Config other;
  testing::SetUpRecord(other, p);
  other.Init();
  other.FlagSet->Define("p1", "", std::make_unique<Bundle>(Bundle::Lists{{"x", {}}}));
  // A bundle value that names no list is an error when it comes from a configuration file.
  EXPECT_EQ(Error(other.Parse()), "invalid bundle value zzz");
}

TEST_F(ConfigTest, BundleGet) {
  // An entry is split at its first "=", so "c=x=y" gives "c" the value "x=y". An entry without "="
  // means "true", and for a repeated name the later entry wins.
  Bundle bundle({{"l", {"a=1", "b", "a=2", "c=x=y"}}, {"empty", {}}});
  EXPECT_THAT(bundle.get(), IsEmpty());
  ASSERT_TRUE(bundle.Set("l").ok());
  EXPECT_EQ(bundle.String(), "l");
  EXPECT_THAT(bundle.get(),
              UnorderedElementsAre(Pair("a", "2"), Pair("b", "true"), Pair("c", "x=y")));
  core::MaybeError err = bundle.Set("nope");
  EXPECT_EQ(Error(err), "invalid bundle value nope");
  // A rejected value leaves the earlier selection in place.
  EXPECT_EQ(bundle.String(), "l");
  ASSERT_TRUE(bundle.Set("empty").ok());
  EXPECT_THAT(bundle.get(), IsEmpty());
}

TEST_F(ConfigTest, ParameterStore) {
  std::string file = dir.Write("f.json", R"({"color": "file"})");
  FakeStore store;
  // "/a" is listed before "/b", so "size" becomes "big" and the later "small" is skipped, while
  // "shape" comes from "/b". "help" rejects "maybe", and "nothing" is no option.
  store.pages["/a/"] = {{{Param("/a/color", "store-a"), Param("/a/size", "big"),
                          Param("/a/help", "maybe"), Param("/a/nothing", "x")}}};
  store.pages["/b/"] = {{{Param("/b/size", "small"), Param("/b/shape", "round")}}};
  int made = 0;
  FactoryGuard guard(&store, &made);
  proc.args = {"-parameter-store-prefix", "/a,/b", "-config-file", file};
  proc.env = {"ZR_PARAMETER_STORE_PREFIX=/env"};
  cfg.Init();
  std::string color, size, shape;
  cfg.FlagSet->DefineText(&color, "color", "", "");
  cfg.FlagSet->DefineText(&size, "size", "", "");
  cfg.FlagSet->DefineText(&shape, "shape", "", "");
  EXPECT_TRUE(cfg.Parse().ok()) << "names that are no option and rejected values are ignored";
  EXPECT_EQ(made, 1) << "one client for the record";
  // Each path is read once over the whole Parse, so the collection pass does not touch the store,
  // and "/env" is not read.
  EXPECT_THAT(store.Paths(), ElementsAre("/a/", "/b/")) << "the command line wins";
  EXPECT_EQ(color, "file");
  EXPECT_EQ(size, "big");
  EXPECT_EQ(shape, "round");
  EXPECT_EQ(cfg.Sources().at("size"), "awsps");
  EXPECT_EQ(Text("help"), "false");
}

TEST_F(ConfigTest, ParameterStoreFailures) {
  {
    SCOPED_TRACE("read error");
    FakeStore store;
    // This page alone would switch on the usage text. The failed read of "/b" has to end Parse
    // first, so no exit status may be recorded.
    store.pages["/a/"] = {{{Param("/a/help", "true")}}};
    store.pages["/b/"] = {{{}, std::nullopt, "ThrottlingException: slow down"}};
    FactoryGuard guard(&store);
    FakeProcess p;
    p.args = {"-parameter-store-prefix=/a,/b"};
    Config record;
    testing::SetUpRecord(record, p);
    EXPECT_EQ(Error(record.Parse()), "ThrottlingException: slow down");
    EXPECT_FALSE(p.exit_status);
  }
  for (bool installed : {false, true}) {
    SCOPED_TRACE(installed ? "factory fails" : "no factory");
    // The optional makes the guard depend on the row and still removes the factory at the end of
    // each round. A guard around null installs a factory that fails, which is a different case
    // from having none.
    std::optional<FactoryGuard> guard;
    if (installed) guard.emplace(nullptr);
    FakeProcess p;
    p.env = {"ZR_PARAMETER_STORE_PREFIX=/a"};
    Config record;
    testing::SetUpRecord(record, p);
    // The reason is in the error itself, not only in a log line before it.
    EXPECT_EQ(Error(record.Parse()),
              installed ? "Failed to create ssm client: no credentials"
                        : "Failed to create ssm client: no parameter store client is installed");
  }
  {
    SCOPED_TRACE("prefix only from a file of the main pass");
    std::string f = dir.Write("p.json", R"({"parameter-store-prefix": "/f"})");
    FakeProcess p;
    p.args = {"-config-file", f};
    // The collection pass looks at this missing file and skips it, so the store path first becomes
    // known when the main pass reads p.json. A client must still be asked for at that late point.
    p.env = {"ZR_CONFIG_FILE=" + dir.path() + "/none.json"};
    Config record;
    testing::SetUpRecord(record, p);
    EXPECT_EQ(Error(record.Parse()),
              "Failed to create ssm client: no parameter store client is installed");
  }
}

TEST_F(ConfigTest, RealProcessArguments) {
  // Before anything is saved the real source fails, and so does a Parse
  // that reads it.
  SaveOwnArgs(0, nullptr);
  // The saved arguments belong to the process and not to a record, so they are cleared just above
  // to give this test a known start.
  core::Result<std::vector<std::string>> none = ProcessIO::Real().args();
  ASSERT_TRUE(none.failed());
  EXPECT_EQ(none.error().message(), "the process's arguments were not saved at start");
  {
    Config record;
    record.Name = "prog";
    record.EnvPrefix = "ZR";
    ProcessIO io = ProcessIO::Real();
    // Replacing the environment keeps variables of the surrounding process out of the result,
    // while `args` stays the real source.
    io.environ = [] { return std::vector<std::string>(); };
    record.SetProcessIO(io);
    EXPECT_EQ(Error(record.Parse()), "the process's arguments were not saved at start");
  }

  // The saved ones, after the program name, up to argc or the first null;
  // they come from the saved copy, not from a /proc tree: one that shows
  // other arguments, or none at all, changes nothing.
  std::string changing = "b c";
  // argc is given as 6, but the null at index 4 ends the list, so indexes 1 to 3 are saved and
  // "-late" is not. The empty argument at index 2 must survive.
  const char* argv[] = {"du-zave", "-a", "", changing.c_str(), nullptr, "-late"};
  SaveOwnArgs(6, argv);
  // Changes the text that was passed in, so the "b c" expected below can come only from a copy
  // made by SaveOwnArgs.
  changing = "x";
  TempDir proc_root;
  ASSERT_EQ(::mkdir((proc_root.path() + "/self").c_str(), 0755), 0);
  // The length 15 keeps both zero bytes: 8 bytes for the program name with its terminator and 7
  // for "-other" with its own.
  proc_root.Write("self/cmdline", std::string("du-zave\0-other\0", 15));
  for (const std::string& root : {proc_root.path(), proc_root.path() + "/none"}) {
    SCOPED_TRACE(root);
    core::os::SetProcRoot(root);
    core::Result<std::vector<std::string>> args = ProcessIO::Real().args();
    // Put back before the assertion, which leaves the test on failure and would otherwise leave
    // later tests with the wrong root.
    core::os::SetProcRoot("/proc");
    ASSERT_TRUE(args.ok()) << args.error().message();
    EXPECT_THAT(*args, ElementsAre("-a", "", "b c"));
  }

  // A later call replaces them; argc bounds them as well.
  SaveOwnArgs(2, argv);
  core::Result<std::vector<std::string>> again = ProcessIO::Real().args();
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_THAT(*again, ElementsAre("-a"));
  // Forgets the saved arguments again, so nothing of this test stays behind in the process.
  SaveOwnArgs(0, nullptr);
}

}  // namespace
}  // namespace config
