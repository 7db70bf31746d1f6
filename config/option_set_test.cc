/*
 * Tests the option set through its public interface, mostly on a small fixture with one text
 * option and one switch. The syntax table checks every effect of a Parse together: the error, both
 * values, the leftover arguments and the record of set options. The remaining tests cover rejected
 * values, setting by name, default texts, visiting order, snapshots and the stop on redefinition.
 */
#include "config/option_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace config {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A set with one text option "s" (default "d") and one switch "b".
struct Fixture {
  // The set keeps pointers to `s` and `b`. Declared before it, they are destroyed after it.
  std::string s;
  bool b = false;
  OptionSet set{"prog"};
  Fixture() {
    set.DefineText(&s, "s", "d", "a text");
    set.DefineSwitch(&b, "b", false, "a switch");
  }
  // Collects the names through Visit, so they come in byte order and not in the order they were
  // set.
  std::vector<std::string> SetNames() const {
    std::vector<std::string> names;
    set.Visit([&](const Option& o) { names.push_back(o.name); });
    return names;
  }
};

TEST(OptionSetTest, ArgumentSyntax) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: success
    std::string s;
    bool b;
    std::vector<std::string> left;
    std::vector<std::string> set;
  };
  // The leftover column shows where a failure struck. In the row with "-x=1", -b has taken effect
  // and stays recorded, the unknown option is consumed, and "-s", "z" are never looked at.
  // Malformed arguments such as "---b" remain in the list instead.
  const Case cases[] = {
      {{}, "", "d", false, {}, {}},
      {{"-s", "x"}, "", "x", false, {}, {"s"}},
      {{"--s", "x"}, "", "x", false, {}, {"s"}},
      {{"-s=x"}, "", "x", false, {}, {"s"}},
      {{"--s=x=y"}, "", "x=y", false, {}, {"s"}},
      {{"-s="}, "", "", false, {}, {"s"}},
      {{"-s", "-b"}, "", "-b", false, {}, {"s"}},  // a text option takes any next argument
      {{"-s", "a", "-s", "b"}, "", "b", false, {}, {"s"}},
      {{"-b"}, "", "d", true, {}, {"b"}},
      {{"-b=false"}, "", "d", false, {}, {"b"}},
      {{"--b=0"}, "", "d", false, {}, {"b"}},
      {{"-b", "false"}, "", "d", true, {"false"}, {"b"}},  // a switch never takes the next one
      {{"word", "-b"}, "", "d", false, {"word", "-b"}, {}},
      {{"-", "-b"}, "", "d", false, {"-", "-b"}, {}},
      {{"--", "-b"}, "", "d", false, {"-b"}, {}},
      {{"-b", "--", "--"}, "", "d", true, {"--"}, {"b"}},
      {{"-b", "x", "-s", "y"}, "", "d", true, {"x", "-s", "y"}, {"b"}},
      {{"---b"}, "bad flag syntax: ---b", "d", false, {"---b"}, {}},
      {{"-=b"}, "bad flag syntax: -=b", "d", false, {"-=b"}, {}},
      {{"--=x"}, "bad flag syntax: --=x", "d", false, {"--=x"}, {}},
      {{"-x"}, "flag provided but not defined: -x", "d", false, {}, {}},
      {{"-help"}, "flag provided but not defined: -help", "d", false, {}, {}},
      {{"-h"}, "flag provided but not defined: -h", "d", false, {}, {}},
      {{"-b", "-x=1", "-s", "z"},
       "flag provided but not defined: -x",
       "d",
       true,
       {"-s", "z"},
       {"b"}},
      {{"-s"}, "flag needs an argument: -s", "d", false, {}, {}},
      {{"-b=yes"}, "invalid boolean value \"yes\" for -b: parse error", "d", false, {}, {}},
      {{"-b=\n"}, "invalid boolean value \"\\n\" for -b: parse error", "d", false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A fresh fixture for each row, because values and the set record carry over from one Parse to
    // the next.
    Fixture f;
    core::MaybeError err = f.set.Parse(c.args);
    EXPECT_EQ(err.failed() ? err.error().message() : "", c.error);
    EXPECT_EQ(f.s, c.s);
    EXPECT_EQ(f.b, c.b);
    EXPECT_THAT(f.set.Args(), ElementsAreArray(c.left));
    EXPECT_THAT(f.SetNames(), ElementsAreArray(c.set));
    // Holds for the failing rows as well: the flag tells that Parse was called, not that it
    // succeeded.
    EXPECT_TRUE(f.set.Parsed());
  }
}

// A value that rejects everything, to see how the parser reports it.
class Refusing final : public OptionValue {
 public:
  // Define calls this for the default text, even though the test never looks at it.
  std::string String() const override { return "r"; }
  core::MaybeError Set(std::string_view) override { return core::Error("refused"); }
};

TEST(OptionSetTest, RejectedValueOfOtherKinds) {
  OptionSet set("prog");
  set.Define("r", "refuses", std::make_unique<Refusing>());
  core::MaybeError err = set.Parse({"-r", "v"});
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.error().message(), "invalid value \"v\" for flag -r: refused");
  // The quotes belong to the value, since the parser strips none; the message quotes the value
  // again and so escapes them. Reusing the set also shows that a failed Parse does not block the
  // next.
  err = set.Parse({"-r=\"q\""});
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.error().message(), "invalid value \"\\\"q\\\"\" for flag -r: refused");
  // Neither refused value may count as set.
  EXPECT_EQ(set.NFlag(), 0u);
}

TEST(OptionSetTest, SwitchTexts) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(t);
    // Starts at the opposite of the expected result, so a Set that did nothing would be noticed.
    // The loops below do the same with true.
    bool b = false;
    SwitchValue v(&b);
    EXPECT_TRUE(v.Set(t).ok());
    EXPECT_TRUE(b);
    EXPECT_EQ(v.String(), "true");
  }
  for (const char* t : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(t);
    bool b = true;
    SwitchValue v(&b);
    EXPECT_TRUE(v.Set(t).ok());
    EXPECT_FALSE(b);
    EXPECT_EQ(v.String(), "false");
  }
  // Near misses: matching is exact, with no trimming and no case folding beyond the listed
  // spellings.
  for (const char* t : {"", "yes", "tRUE", "2", " true", "on"}) {
    SCOPED_TRACE(t);
    bool b = true;
    SwitchValue v(&b);
    core::MaybeError err = v.Set(t);
    ASSERT_TRUE(err.failed());
    EXPECT_EQ(err.error().message(), "parse error");
    EXPECT_FALSE(b) << "a rejected text leaves the switch false";
  }
}

TEST(OptionSetTest, SetByName) {
  Fixture f;
  core::MaybeError err = f.set.Set("nope", "1");
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.error().message(), "no such flag -nope");
  err = f.set.Set("b", "maybe");
  ASSERT_TRUE(err.failed());
  // The bare text of the value. Only Parse wraps it in "invalid boolean value ...".
  EXPECT_EQ(err.error().message(), "parse error");
  EXPECT_FALSE(f.set.IsSet("b"));
  EXPECT_TRUE(f.set.Set("s", "v").ok());
  EXPECT_EQ(f.s, "v");
  EXPECT_TRUE(f.set.IsSet("s"));
  EXPECT_EQ(f.set.NFlag(), 1u);
  EXPECT_FALSE(f.set.Parsed()) << "setting by name is not parsing";
}

// The default text must keep the value from definition time, while String() follows the variable.
TEST(OptionSetTest, DefaultTextIsFixedAtDefinition) {
  Fixture f;
  ASSERT_TRUE(f.set.Parse({"-s", "new", "-b"}).ok());
  EXPECT_EQ(f.set.Lookup("s")->default_text, "d");
  EXPECT_EQ(f.set.Lookup("b")->default_text, "false");
  EXPECT_EQ(f.set.Lookup("s")->value->String(), "new");
  EXPECT_EQ(f.set.Lookup("zz"), nullptr);
}

TEST(OptionSetTest, VisitInByteOrder) {
  OptionSet set("prog");
  std::string a, b, c, d;
  // Defined out of order on purpose. In bytes "B" (0x42) comes before "a" (0x61), and "a" comes
  // before "a-b" as its prefix, which gives B, a, a-b, b.
  set.DefineText(&a, "b", "", "");
  set.DefineText(&b, "a-b", "", "");
  set.DefineText(&c, "B", "", "");
  set.DefineText(&d, "a", "", "");
  std::vector<std::string> all;
  set.VisitAll([&](const Option& o) { all.push_back(o.name); });
  EXPECT_THAT(all, ElementsAre("B", "a", "a-b", "b"));
  ASSERT_TRUE(set.Parse({"-b=1", "-a=2", "-B=3"}).ok());
  std::vector<std::string> visited;
  set.Visit([&](const Option& o) { visited.push_back(o.name); });
  // "a-b" is missing because it was defined but not set; the order of the arguments plays no part.
  EXPECT_THAT(visited, ElementsAre("B", "a", "b"));
}

TEST(OptionSetTest, RestoreForgetsSetOptionsButKeepsValues) {
  Fixture f;
  ASSERT_TRUE(f.set.Parse({"-s", "one", "rest"}).ok());
  // Holds the parsed flag, the leftover "rest" and the one set name "s". The calls below change
  // the leftovers, the record and both values, and only the first two may go back.
  OptionSet::Snapshot snap = f.set.TakeSnapshot();
  ASSERT_TRUE(f.set.Parse({"-b", "other"}).ok());
  ASSERT_TRUE(f.set.Set("s", "two").ok());
  f.set.Restore(snap);
  EXPECT_THAT(f.SetNames(), ElementsAre("s"));
  EXPECT_THAT(f.set.Args(), ElementsAre("rest"));
  EXPECT_TRUE(f.b) << "values stay as they are";
  EXPECT_EQ(f.s, "two");

  OptionSet fresh("prog");
  // Taken before the switch is defined. Restoring it returns the parse state to that of a new set
  // but does not remove the option.
  OptionSet::Snapshot empty = fresh.TakeSnapshot();
  bool b = false;
  fresh.DefineSwitch(&b, "b", false, "");
  ASSERT_TRUE(fresh.Parse({"-b", "x"}).ok());
  fresh.Restore(empty);
  EXPECT_FALSE(fresh.Parsed());
  EXPECT_EQ(fresh.NArg(), 0u);
  EXPECT_EQ(fresh.NFlag(), 0u);
}

// EXPECT_DEATH runs its statement in a child process and matches the pattern against what that
// process writes to stderr, so the test itself survives the abort.
TEST(OptionSetDeathTest, RedefinitionStopsTheProcess) {
  EXPECT_DEATH(
      {
        Fixture f;
        f.set.DefineSwitch(&f.b, "s", false, "again");
      },
      "prog flag redefined: s");
  // With an empty name the message has no prefix. The "^" is needed to prove it, as the pattern
  // would otherwise match in the middle of a prefixed message too.
  EXPECT_DEATH(
      {
        OptionSet set("");
        bool b;
        set.DefineSwitch(&b, "x", false, "");
        set.DefineSwitch(&b, "x", false, "");
      },
      "^flag redefined: x");
}

}  // namespace
}  // namespace config
