/*
 * Checks that a held Error alone separates failure from success, that its text and code survive
 * copies and moves, and that RETURN_IF_ERROR leaves the calling function at the first failed step.
 * The macro tests go through small helpers that append each step's name to a trace vector.
 * Comparing that trace shows which steps ran, in what order and how often.
 */
#include "core/error/error.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

namespace core {
namespace {

TEST(MaybeErrorTest, SuccessAndFailureReadTheSameEveryWay) {
  struct Case {
    const char* name;
    MaybeError err;
    bool failed;
  };
  // Failure depends on whether an Error is held, not on its text, so the row with an empty message
  // still counts as failed.
  const Case cases[] = {
      {"default", MaybeError(), false},
      {"Ok", Ok(), false},
      {"error", Error("boom"), true},
      {"empty message", Error(""), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.failed(), c.failed);
    EXPECT_EQ(c.err.ok(), !c.failed);
    EXPECT_EQ(c.err == Ok(), !c.failed);
  }
}

TEST(MaybeErrorTest, CarriesTheError) {
  MaybeError err = Error("boom");
  EXPECT_EQ(err.error().message(), "boom");
  EXPECT_EQ(err, MaybeError(Error("boom")));
  EXPECT_NE(err, MaybeError(Error("other")));
  EXPECT_NE(err, MaybeError());

  // The rvalue overload of error() moves the text out but does not reset `err`, which still reads
  // as failed until it is assigned again below.
  Error moved = std::move(err).error();
  EXPECT_EQ(moved.message(), "boom");

  err = Error("again");
  err.reset();
  EXPECT_TRUE(err.ok());
}

TEST(ErrorTest, CarriesItsCodeBesideTheMessage) {
  EXPECT_EQ(Error("boom").code(), 0);
  Error e("open x: no such file or directory", 2);
  EXPECT_EQ(e.code(), 2);
  EXPECT_EQ(e.message(), "open x: no such file or directory");
  EXPECT_NE(e, Error("open x: no such file or directory"));  // the code counts
  MaybeError err = e;
  EXPECT_EQ(err.error().code(), 2);
  Result<int> r = e;
  EXPECT_EQ(r.error().code(), 2);
}

TEST(ResultTest, ReadsLikeAMaybeError) {
  Result<std::string> good = std::string("v");
  EXPECT_TRUE(good.ok());
  EXPECT_FALSE(good.failed());
  EXPECT_EQ(*good, "v");
  Result<std::string> bad = Error("boom", 5);
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(bad.failed());
  Error moved = std::move(bad).error();
  EXPECT_EQ(moved, Error("boom", 5));
  // A Result<bool> holding false is a success: nothing converts it to bool.
  Result<bool> no = false;
  EXPECT_TRUE(no.ok());
  // is_constructible covers explicit conversions too, so even `if (result)` would not compile.
  static_assert(!std::is_constructible_v<bool, Result<bool>>);
  static_assert(!std::is_constructible_v<bool, MaybeError>);
}

// The name is recorded before the outcome is decided, so a failing step appears in the trace as
// well.
MaybeError Step(std::vector<std::string>* trace, const std::string& name, bool fail) {
  trace->push_back(name);
  if (fail) return Error(name + " failed");
  return Ok();
}

MaybeError TwoSteps(std::vector<std::string>* trace, bool fail_first, bool fail_second) {
  RETURN_IF_ERROR(Step(trace, "first", fail_first));
  RETURN_IF_ERROR(Step(trace, "second", fail_second));
  trace->push_back("done");
  return Ok();
}

// Both returns convert implicitly: the macro's Error and the plain 7 each pick their own Result
// constructor.
Result<int> Counted(std::vector<std::string>* trace, bool fail) {
  RETURN_IF_ERROR(Step(trace, "only", fail));
  return 7;
}

TEST(ReturnIfErrorTest, StopsAtTheFirstFailureAndEvaluatesOnce) {
  struct Case {
    bool fail_first, fail_second;
    std::vector<std::string> trace;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {false, false, {"first", "second", "done"}, nullptr},
      {true, false, {"first"}, "first failed"},
      {false, true, {"first", "second"}, "second failed"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> trace;
    MaybeError err = TwoSteps(&trace, c.fail_first, c.fail_second);
    EXPECT_EQ(trace, c.trace);
    if (c.error == nullptr) {
      // The streamed text is evaluated only when the check fails, which is exactly when error()
      // may be called.
      EXPECT_TRUE(err.ok()) << err.error().message();
    } else {
      ASSERT_TRUE(err.failed());
      EXPECT_EQ(err.error().message(), c.error);
    }
  }
}

TEST(ReturnIfErrorTest, ReturnsIntoAResult) {
  std::vector<std::string> trace;
  Result<int> good = Counted(&trace, false);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad = Counted(&trace, true);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "only failed");
  // Both calls share one trace, so each accounts for a single "only".
  EXPECT_EQ(trace, (std::vector<std::string>{"only", "only"}));
}

}  // namespace
}  // namespace core
