/*
 * Runs SplitShellWords over a table of texts with their expected words, then over texts that must
 * fail.
 */
#include "config/ssm/shell_words.h"

#include <gtest/gtest.h>

namespace config::ssm {
namespace {

TEST(SplitShellWordsTest, ShellWords) {
  struct {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"/bin/creds --profile prod", {"/bin/creds", "--profile", "prod"}},
      {"  a \t b\n", {"a", "b"}},
      {"a 'b c' \"d e\"", {"a", "b c", "d e"}},
      {"x'y'\"z\"w", {"xyzw"}},
      {"a '' b", {"a", "", "b"}},
      {R"(a\ b c\"d)", {"a b", "c\"d"}},
      {R"("in \"double\" \\ \n quotes")", {R"(in "double" \ \n quotes)"}},
      {R"('single \ keeps "all"')", {R"(single \ keeps "all")"}},
      {"a #not-a-comment $HOME", {"a", "#not-a-comment", "$HOME"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    // Shows the input in a failure message, as the cases share the same checks.
    SCOPED_TRACE(c.in);
    auto words = SplitShellWords(c.in);
    ASSERT_TRUE(words.ok()) << words.error().message();
    EXPECT_EQ(*words, c.want);
  }
  // One text for each way to fail; that it fails is checked, not the message.
  for (const char* bad : {"a 'b", "a \"b", "a \\"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(SplitShellWords(bad).ok());
  }
}

}  // namespace
}  // namespace config::ssm
