/*
 * Runs ReadParameterStore against a FakeStore that serves set pages for each path and records the
 * requests it gets. A case fills `pages`, makes the read, then checks the values together with the
 * paths and tokens sent, because which requests go out is as much a part of the contract as what
 * comes back. The last test turns to the installed factory, which a FactoryGuard sets for the
 * length of a scope.
 */
#include "config/parameter_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/test_util.h"

namespace config {
namespace {

using ::testing::ElementsAre;
using testing::FakeStore;
using ::testing::IsEmpty;
using ::testing::Pair;
using testing::Param;
using ::testing::UnorderedElementsAre;

TEST(ReadParameterStoreTest, PrefixWithAndWithoutSlashReadTheSamePath) {
  for (const char* prefix : {"/zr/prod", "/zr/prod/"}) {
    SCOPED_TRACE(prefix);
    FakeStore store;
    // Stored under the spelling with the slash alone, so both prefixes have to arrive at this one
    // path.
    store.pages["/zr/prod/"] = {
        {{Param("/zr/prod/config-file", "a.json"), Param("/zr/prod/Config-File", "b.json")}}};
    ParameterStoreRead read = ReadParameterStore(store, prefix);
    EXPECT_TRUE(read.error.ok());
    EXPECT_THAT(store.Paths(), ElementsAre("/zr/prod/"));
    ASSERT_EQ(store.requests.size(), 1u);
    EXPECT_TRUE(store.requests[0].with_decryption);
    EXPECT_FALSE(store.requests[0].next_token);
    // Keys are taken exactly: no case folding.
    EXPECT_THAT(read.values,
                UnorderedElementsAre(Pair("config-file", "a.json"), Pair("Config-File", "b.json")));
  }
}

TEST(ReadParameterStoreTest, EmptyListSendsNothing) {
  FakeStore store;
  // An empty string is a list without entries. That differs from an empty entry inside a list,
  // which reads "/", as the trailing comma in the next test does.
  ParameterStoreRead read = ReadParameterStore(store, "");
  EXPECT_TRUE(read.error.ok());
  EXPECT_THAT(read.values, IsEmpty());
  EXPECT_THAT(store.requests, IsEmpty());
}

TEST(ReadParameterStoreTest, EarlierPrefixWinsAndTrailingCommaReadsRoot) {
  FakeStore store;
  store.pages["/a/"] = {{{Param("/a/help", "from-a")}}};
  store.pages["/b/"] = {{{Param("/b/help", "from-b"), Param("/b/version", "true")}}};
  store.pages["/"] = {{{Param("/x", "root")}}};
  // Three entries: "/a", "/b" and the empty one after the last comma. "help" is found under the
  // first two, and the value from "/a/" stays.
  ParameterStoreRead read = ReadParameterStore(store, "/a,/b,");
  EXPECT_TRUE(read.error.ok());
  EXPECT_THAT(store.Paths(), ElementsAre("/a/", "/b/", "/"));
  EXPECT_THAT(read.values, UnorderedElementsAre(Pair("help", "from-a"), Pair("version", "true"),
                                                Pair("x", "root")));
}

TEST(ReadParameterStoreTest, WhichParametersCount) {
  FakeStore store;
  // Eight entries leave three values. A name has to be longer than "/p/" to count, and one that is
  // long enough but lies elsewhere is not cut.
  store.pages["/p/"] = {{{
      std::nullopt,                                     // absent entry
      Parameter{std::nullopt, "v"},                     // absent name
      Param("/p/", "the path itself"),                  // not longer than the prefix
      Param("/p", "shorter"),                           //
      Param("/elsewhere/long-name", "whole"),           // kept under its whole name
      Parameter{"/p/no-value", std::nullopt},           // absent value counts as empty
      Param("/p/a", "first"), Param("/p/a", "second"),  // the first value seen wins
  }}};
  ParameterStoreRead read = ReadParameterStore(store, "/p");
  EXPECT_TRUE(read.error.ok());
  EXPECT_THAT(read.values, UnorderedElementsAre(Pair("/elsewhere/long-name", "whole"),
                                                Pair("no-value", ""), Pair("a", "first")));
}

TEST(ReadParameterStoreTest, Paging) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> tokens;  // NextToken of each page
    std::vector<std::optional<std::string>> sent;    // NextToken of each request
  };
  // In "cycle ends" the replies carry t1, t2, t1. The third token was already sent with the second
  // request, so the read ends after three requests and the page holding "t9" is not asked for.
  const Case cases[] = {
      {"one page", {std::nullopt}, {std::nullopt}},
      {"empty token ends", {"", "never"}, {std::nullopt}},
      {"three pages", {"t1", "t2", std::nullopt}, {std::nullopt, "t1", "t2"}},
      {"repeated token ends", {"t1", "t1", "t9"}, {std::nullopt, "t1"}},
      {"cycle ends", {"t1", "t2", "t1", "t9"}, {std::nullopt, "t1", "t2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore store;
    for (size_t i = 0; i < c.tokens.size(); ++i) {
      std::string n = std::to_string(i);
      std::string name = "/p/k";
      name += n;
      // Every page also repeats key "k": the first page's value must win.
      store.pages["/p/"].push_back({{Param(name, n), Param("/p/k", n)}, c.tokens[i]});
    }
    ParameterStoreRead read = ReadParameterStore(store, "/p");
    EXPECT_TRUE(read.error.ok());
    std::vector<std::optional<std::string>> sent;
    for (const auto& r : store.requests) sent.push_back(r.next_token);
    EXPECT_EQ(sent, c.sent);
    // The parameters of the last page read are stored too.
    EXPECT_EQ(read.values.size(), c.sent.size() + 1);
    EXPECT_EQ(read.values["k"], "0");
    // Page i adds the key "k" plus i, so the last page read is numbered one below the request
    // count: three requests end with "k2", and with the shared "k" make four keys.
    std::string last = "k";
    last += std::to_string(c.sent.size() - 1);
    EXPECT_EQ(read.values.count(last), 1u);
  }
}

TEST(ReadParameterStoreTest, FailureStopsTheRead) {
  FakeStore store;
  store.pages["/a/"] = {{{Param("/a/x", "1")}}};
  // The second page of "/b/" fails after the first gave "y", so the values of a path read in part
  // are kept.
  store.pages["/b/"] = {{{Param("/b/y", "2")}, "t"}, {{}, std::nullopt, "AccessDenied: no"}};
  ParameterStoreRead read = ReadParameterStore(store, "/a,/b,/c");
  ASSERT_TRUE(read.error.failed());
  EXPECT_EQ(read.error.error().message(), "AccessDenied: no");
  EXPECT_THAT(store.Paths(), ElementsAre("/a/", "/b/", "/b/")) << "/c is not read";
  EXPECT_THAT(read.values, UnorderedElementsAre(Pair("x", "1"), Pair("y", "2")));

  // A reply that is neither a result nor an error also ends the read, before "/b".
  FakeStore silent;
  silent.pages["/a/"] = {{{}, std::nullopt, std::nullopt, /*null_reply=*/true}};
  read = ReadParameterStore(silent, "/a,/b");
  ASSERT_TRUE(read.error.failed());
  EXPECT_EQ(read.error.error().message(), "unexpected EOF");
  EXPECT_THAT(silent.Paths(), ElementsAre("/a/"));
}

TEST(ParameterStoreFactoryTest, InstallAndClear) {
  // An empty std::function tests false, which here means that no factory is installed.
  EXPECT_FALSE(GetParameterStoreClientFactory());
  {
    FakeStore store;
    // The inner scope matters: the last check needs the guard gone and the slot empty again.
    testing::FactoryGuard guard(&store);
    ASSERT_TRUE(GetParameterStoreClientFactory());
    auto client = GetParameterStoreClientFactory()();
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(*client);
  }
  EXPECT_FALSE(GetParameterStoreClientFactory());
}

}  // namespace
}  // namespace config
