// The seed inputs of fuzz/valuestream_fuzz and fuzz/request_loop_fuzz:
// request streams as agents write them, built here so that they stay in
// step with the writer. The test
// fails when a committed seed differs; DZ_WRITE_FUZZ_CORPUS=1 rewrites them.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "core/os/fuzz_seeds_testing.h"
#include "valuestream/test_records.h"
#include "valuestream/writer.h"

namespace valuestream {
namespace {

using namespace valuestream::testing;

// Encodes all values through one Encoder, so they form one stream in which a later message can
// rely on type definitions sent by an earlier one. A decoder refuses a second definition of the
// same id.
std::string Encoded(const std::vector<Value>& values) {
  StringSink sink;
  Encoder enc(sink);
  for (const Value& v : values) EXPECT_EQ(enc.Encode(v), core::Ok());
  return sink.data();
}

// Maps each seed's file name, without its extension, to its bytes.
std::map<std::string, std::string> Seeds() {
  Value version = Value::Envelope(kVersionArgsName, Value(GetVersionArgs()), ZrProc());
  Value bindings = Value::Envelope(kBindingsArgsName, BindingsArgs(1234, 1, "pg", true), ZrProc());
  const Type* item = Type::Struct("agent.Item", {{"A", Type::Int64()}, {"B", Type::String()}});
  // Carries a list of records and a map with interface values. A receiver whose own record lacks
  // fields of these names has to step over both, nested envelope included, to reach NameForLog.
  const Type* newer = Type::Struct("types.GetProcessBindingsArgs",
                                   {{"Pid", Type::Int64()},
                                    {"Extra", Type::SliceOf(item)},
                                    {"Tags", Type::MapOf(Type::String(), Type::Interface())},
                                    {"NameForLog", Type::String()}});
  // The name on the envelope picks the receiver's type; the fields inside are then matched by
  // name, so a record of a different shape can still be decoded.
  Value extra = Value::Envelope(
      kBindingsArgsName,
      Value::Record(
          newer, {Value::Int(42),
                  Value::List(Type::SliceOf(item),
                              {Value::Record(item, {Value::Int(7), Value::String("x")})}),
                  Value::Map(Type::MapOf(Type::String(), Type::Interface()),
                             {{Value::String("k"), Value::Envelope("string", Value::String("v"))}}),
                  Value::String("nginx")}));
  // Encoding a value twice covers the first message of a type and a later one. In the unregistered
  // seed an ordinary value follows the unusual name, so a reader that goes on after an error is
  // exercised too.
  return {
      {"version_first_and_later", Encoded({version, version})},
      {"bindings_first_and_later", Encoded({bindings, bindings})},
      {"mixed", Encoded({bindings, version, Value::EmptyEnvelope(ZrProc()),
                         Value::Envelope("string", Value::String("hello"), ZrProc()), version})},
      {"bindings_extra_fields", Encoded({extra, extra})},
      {"bare_record", Encoded({Value(GetVersionArgs()), version})},
      {"unregistered",
       Encoded({Value::Envelope("du-zave/types.Nope", Value(GetVersionArgs())), version})},
      // The helper's replies: not requests, but full of definitions.
      {"replies", Encoded({VersionReply("1.8.283", ""),
                           Value::Record(GetProcessBindingsResponse(),
                                         {Value::List(Type::SliceOf(Type::String()),
                                                      {Value::String("0.0.0.0:5432")})})})},
  };
}

TEST(FuzzCorpusTest, SeedsAreCurrent) {
  namespace fs = std::filesystem;
  fs::path corpus = fs::path(ZR_TESTDATA_DIR).parent_path().parent_path() / "fuzz" / "corpus";
  std::map<std::string, std::string> seeds = Seeds();
  for (const char* target : {"valuestream", "request_loop"}) {
    ASSERT_NO_FATAL_FAILURE(core::os::ExpectFuzzSeedsCurrent(corpus / target, seeds));
  }
}

}  // namespace
}  // namespace valuestream
