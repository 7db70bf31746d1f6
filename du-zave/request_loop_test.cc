#include "du-zave/request_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "du-zave/requests/requests.h"
#include "log/log.h"

namespace du_zave {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// A stream of requests as the agent writes them.
std::string Requests(std::initializer_list<std::string> specs) {
  valuestream::StringSink sink;
  valuestream::Encoder enc(sink);
  for (const auto& spec : specs) {
    std::string expect;
    auto err = du_zave::requests::AppendRequest(enc, spec, &expect);
    EXPECT_TRUE(err.ok()) << spec << ": " << err.error().message();
  }
  return sink.data();
}

// The same, one entry per message.
std::vector<std::string> Messages(std::initializer_list<std::string> specs) {
  valuestream::StringSink sink;
  valuestream::Encoder enc(sink);
  for (const auto& spec : specs) {
    std::string expect;
    auto err = du_zave::requests::AppendRequest(enc, spec, &expect);
    EXPECT_TRUE(err.ok()) << spec << ": " << err.error().message();
  }
  return sink.writes();
}

class RequestLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::SetSinkForTest([this](std::string_view l) {
      // Keep the message after the decoration.
      std::string line(l);
      auto pos = line.find("] ", line.find("pid["));
      log_.push_back(line.substr(pos + 2, line.size() - pos - 3));
    });
  }
  void TearDown() override { logging::SetSinkForTest(nullptr); }

  // Serves `input` to the end and returns the number of iterations.
  int ServeAll(std::string input) {
    valuestream::StringSource in(std::move(input), 7);  // short reads too
    RequestLoop loop(in, out_, {"1.8.283", ""},
                     [this](int64_t pid, int64_t ppid, const std::string& name, bool sort) {
                       calls_.push_back(std::to_string(pid) + "/" + std::to_string(ppid) + "/" +
                                        name + "/" + (sort ? "sorted" : "unsorted"));
                       types::GetProcessBindingsResponse r;
                       if (pid == 5432) r.Bind = {"0.0.0.0:5432"};
                       return r;
                     });
    int n = 1;
    while (loop.ServeOne()) ++n;
    return n;
  }

  valuestream::StringSink out_;
  std::vector<std::string> calls_;
  std::vector<std::string> log_;
};

TEST_F(RequestLoopTest, RepliesAreByteExact) {
  ServeAll(Requests({"version", "bindings:5432:1:pg:true", "bindings:0", "version"}));
  std::string version_def = Bytes({0x3C, 0x7F, 0x03, 0x01, 0x01, 0x12}) + "GetVersionResponse" +
                            Bytes({0x01, 0xFF, 0x80, 0x00, 0x01, 0x02, 0x01, 0x07}) + "Version" +
                            Bytes({0x01, 0x0C, 0x00, 0x01, 0x0C}) + "BuildVersion" +
                            Bytes({0x01, 0x0C, 0x00, 0x00, 0x00});
  std::string version = Bytes({0x0C, 0xFF, 0x80, 0x01, 0x07}) + "1.8.283" + Bytes({0x00});
  std::string bindings_def = Bytes({0x40, 0xFF, 0x81, 0x03, 0x01, 0x01, 0x1A}) +
                             "GetProcessBindingsResponse" +
                             Bytes({0x01, 0xFF, 0x82, 0x00, 0x01, 0x02, 0x01, 0x04}) + "Bind" +
                             Bytes({0x01, 0xFF, 0x84, 0x00, 0x01, 0x09}) + "Namespace" +
                             Bytes({0x01, 0x0C, 0x00, 0x00, 0x00});
  std::string list_def = Bytes({0x16, 0xFF, 0x83, 0x02, 0x01, 0x01, 0x08}) + "[]string" +
                         Bytes({0x01, 0xFF, 0x84, 0x00, 0x01, 0x0C, 0x00, 0x00});
  std::string bindings =
      Bytes({0x12, 0xFF, 0x82, 0x01, 0x01, 0x0C}) + "0.0.0.0:5432" + Bytes({0x00});
  std::string empty_bindings = Bytes({0x03, 0xFF, 0x82, 0x00});
  EXPECT_THAT(out_.writes(), ElementsAre(version_def, version, bindings_def, list_def, bindings,
                                         empty_bindings, version));
  EXPECT_THAT(calls_, ElementsAre("5432/1/pg/sorted", "0/0//unsorted"));
  EXPECT_TRUE(log_.empty());
}

TEST_F(RequestLoopTest, UnanswerableRequestsAreLoggedAndTheLoopGoesOn) {
  // The envelope name of an unregistered record, a bare record and two
  // unsupported kinds, each followed by requests that must still work.
  std::string long_name(1025, 'n');
  ServeAll(Requests({"empty", "string", "unregistered:agent.Other", "bare-version",
                     "unregistered:" + long_name, "version-fields", "bindings-extra:records:7",
                     "bindings-extra:map:7", "bindings-extra:envelope:7", "bindings-extra:array:7",
                     "bindings-extra:complex:7", "bindings-extra:marshaled:7", "bindings:7"}));
  // The unregistered record's definition came in the failed message, so the
  // split envelope's second message and the bare record that follows both
  // name a type the helper never learnt.
  ASSERT_EQ(log_.size(), 6u);
  EXPECT_EQ(log_[0], "Unsupported type: <nil>");
  EXPECT_EQ(log_[1], "Unsupported type: string");
  EXPECT_EQ(log_[2], R"(Decoding failed: name not registered for interface: "agent.Other")");
  EXPECT_THAT(log_[3], StartsWith("Decoding failed: unknown type id 64"));
  EXPECT_THAT(log_[4], StartsWith("Decoding failed: unknown type id 64"));
  EXPECT_EQ(log_[5], R"(Decoding failed: name too long (1025 bytes): "nnnnnnnnnnnnnnnnnnnn"...)");
  // Records with extra fields of every kind decode; the extras are skipped.
  EXPECT_THAT(calls_, ElementsAre("7/1/extra/sorted", "7/1/extra/sorted", "7/1/extra/sorted",
                                  "7/1/extra/sorted", "7/1/extra/sorted", "7/1/extra/sorted",
                                  "7/0//unsorted"));
  // version-fields was answered too.
  EXPECT_EQ(out_.writes().size(), 2u + 7u + 2u);
}

TEST_F(RequestLoopTest, EndOfInputStopsQuietly) {
  EXPECT_EQ(ServeAll(""), 1);
  EXPECT_TRUE(log_.empty());
  std::string one = Requests({"version"});
  EXPECT_EQ(ServeAll(one), 2);
  EXPECT_TRUE(log_.empty());
  // A message cut short by the end of input is reported once.
  out_.clear();
  EXPECT_EQ(ServeAll(one.substr(0, one.size() - 2)), 1);
  EXPECT_THAT(log_, ElementsAre("Decoding failed: unexpected EOF"));
  EXPECT_TRUE(out_.writes().empty());
}

TEST_F(RequestLoopTest, RequestBegunAndEndedAtAMessageBoundaryIsReportedOnce) {
  // A split envelope's first message (name and concrete type definition),
  // or a top-level definition, then the end of input: alone, or after a
  // request that was answered.
  const std::vector<std::string> split = Messages({"version", "bindings:7"});
  const std::vector<std::string> bare = Messages({"bare-version"});
  ASSERT_EQ(split.size(), 4u);
  ASSERT_EQ(bare.size(), 2u);
  struct Case {
    std::string input;
    size_t writes;  // of the replies before the end
  };
  for (const Case& c :
       {Case{split[0], 0}, Case{bare[0], 0}, Case{split[0] + split[1] + split[2], 2}}) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    log_.clear();
    out_.clear();
    ServeAll(c.input);
    EXPECT_THAT(log_, ElementsAre("Decoding failed: EOF"));
    EXPECT_EQ(out_.writes().size(), c.writes);
  }
  EXPECT_TRUE(calls_.empty());
}

}  // namespace
}  // namespace du_zave
