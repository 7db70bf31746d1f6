/*
 * Checks the logger's finished lines, level gating and process exit. The fixture routes each line
 * into a vector through the sink hook, and tests compare what is left once prefix and date are
 * stripped. Level, prefix, sink and exit hook are process-wide, so whatever a test changes has to
 * be put back. The death tests use no fixture: their child process writes to standard error, which
 * is what EXPECT_EXIT matches.
 */
#include "log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

namespace logging {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSinkForTest([this](std::string_view l) { lines_.emplace_back(l); });
    SetPrefix("[du-zave] ");
    SetLevel(INFO);
  }
  void TearDown() override {
    // The sink captures this, so it must be gone before the fixture is destroyed; an empty
    // function sends lines to standard error again.
    SetSinkForTest(nullptr);
    SetPrefix("");
    SetLevel(INFO);
  }
  // The line without prefix and date.
  std::string Body(size_t i) {
    static const std::regex kHead(R"(^\[du-zave\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(std::regex_search(lines_.at(i), kHead)) << lines_.at(i);
    return std::regex_replace(lines_.at(i), kHead, "");
  }
  std::string Pid() { return std::to_string(::getpid()); }
  std::vector<std::string> lines_;
};

TEST_F(LogTest, DecorationFollowsTheCurrentLevel) {
  Warnf("x=%d", 1);
  SetLevel(WARN);
  Warnf("x=%d", 2);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(Body(0), "[WARN] pid[" + Pid() + "] x=1\n");
  EXPECT_EQ(Body(1), "[WARN] x=2\n");
}

TEST_F(LogTest, LevelsGateTheCalls) {
  Debugf("hidden");
  Debugln("hidden");
  Writeln(5, "hidden");
  Writeln(4, "a", 1, "b");
  SetLevel(WARN);
  Writeln(4, "hidden");
  Warnln("Error opening ", "/proc/9/fd/", ":", core::Error("gone"));
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(Body(0), "[INFO] pid[" + Pid() + "] a 1 b\n");
  // Two blanks after "opening": the operand's own trailing one and the one that joins operands.
  EXPECT_EQ(Body(1), "[WARN] Error opening  /proc/9/fd/ : gone\n");
}

TEST_F(LogTest, OneLinePerWriteWhateverTheMessageHolds) {
  Warnf("%s", "name\nfake [WARN] line\r");
  Warnln("ends with newline\n");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(Body(0), "[WARN] pid[" + Pid() + "] name\\nfake [WARN] line\\r\n");
  // The ln form's own line feed ends the line; an operand's becomes \n.
  EXPECT_EQ(Body(1), "[WARN] pid[" + Pid() + "] ends with newline\\n\n");
}

// A service's error message holding a terminal escape, a bell, a NUL, a tab
// and DEL reaches the line escaped; bytes of UTF-8 text pass unchanged.
TEST_F(LogTest, ControlCharactersAreEscaped) {
  // The explicit length 17 keeps the text after the embedded NUL, and splitting the literal stops
  // \x07 from taking "be" as further hex digits.
  Warnf("AccessDenied: %s", std::string("\x1b[2J\x07"
                                        "be\0low\tx\x7f \xc3\xa9",
                                        17));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(Body(0),
            "[WARN] pid[" + Pid() + "] AccessDenied: \\x1b[2J\\x07be\\x00low\\tx\\x7f \xc3\xa9\n");
}

TEST_F(LogTest, SetLevelClampsAndSourcePositions) {
  SetLevel(-3);
  EXPECT_EQ(GetLevel(), DISABLED);
  Warnf("hidden");
  EXPECT_TRUE(lines_.empty());
  // 9 is clamped to 7 (SOURCE), which turns source positions on and stores DEBUG, so GetLevel
  // gives 6.
  SetLevel(9);
  EXPECT_EQ(GetLevel(), DEBUG);
  // This call and the __LINE__ line below must stay adjacent, since the expected position is
  // computed as one line back.
  Debugf("here");
  const int here = __LINE__ - 1;
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(Body(0), "log_test.cc:" + std::to_string(here) + ": [DEBUG] pid[" + Pid() + "] here\n");
  SetLevel(5);
  Warnf("again");
  EXPECT_EQ(Body(1), "[WARN] pid[" + Pid() + "] again\n");
}

TEST(LogDeathTest, FatalEndsWithStatusOneEvenWhenHidden) {
  EXPECT_EXIT(
      {
        SetLevel(0);
        Fatal("never shown");
      },
      ::testing::ExitedWithCode(1), "^$");
  EXPECT_EXIT(
      {
        SetPrefix("[du-zave] ");
        Fatal(core::Error("bad flag syntax: ---x"));
      },
      ::testing::ExitedWithCode(1), R"(\[FATAL\] pid\[[0-9]+\] bad flag syntax: ---x)");
  EXPECT_EXIT(Fatalln("a", "b"), ::testing::ExitedWithCode(1), R"(\[FATAL\] pid\[[0-9]+\] a b)");
}

TEST(LogDeathTest, FatalStatusfEndsWithItsStatusEvenWhenHidden) {
  EXPECT_EXIT(FatalStatusf(3, "reader %s", "gone"), ::testing::ExitedWithCode(3),
              R"(\[FATAL\] pid\[[0-9]+\] reader gone)");
  EXPECT_EXIT(
      {
        SetLevel(0);
        FatalStatusf(3, "never shown");
      },
      ::testing::ExitedWithCode(3), "^$");
}

TEST_F(LogTest, TheExitHookGetsTheStatusAfterTheLine) {
  struct Ended {
    int status;
  };
  std::vector<int> statuses;
  SetExitForTest([&](int status) {
    statuses.push_back(status);
    // Throwing leaves Exit before it reaches _exit, which would end the whole test run.
    throw Ended{status};
  });
  EXPECT_THROW(FatalStatusf(3, "x"), Ended);
  EXPECT_THROW(Fatalln("y"), Ended);
  // TearDown does not reset this hook, and it refers to the local statuses.
  SetExitForTest(nullptr);
  EXPECT_EQ(statuses, (std::vector<int>{3, 1}));
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(Body(0), "[FATAL] pid[" + Pid() + "] x\n");
}

}  // namespace
}  // namespace logging
