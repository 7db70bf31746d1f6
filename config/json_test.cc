#include "config/json.h"

#include <gtest/gtest.h>

namespace config::internal {
namespace {

TEST(JsonValueTextTest, Texts) {
  struct Case {
    const char* json;  // the value of member "v"
    const char* text;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("")", ""},
      {R"("a\nb")", "a\nb"},
      {"true", "true"},
      {"false", "false"},
      {"null", "<nil>"},
      {"0", "0"},
      {"-0", "-0"},
      {"-0.0", "-0"},
      {"1", "1"},
      {"-7", "-7"},
      {"123456", "123456"},
      {"999999", "999999"},
      {"1000000", "1e+06"},
      {"1234567", "1.234567e+06"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"0.000012345", "1.2345e-05"},
      {"1.5", "1.5"},
      {"0.1", "0.1"},
      {"1e2", "100"},
      {"2.50E+1", "25"},
      {"-0.5", "-0.5"},
      {"1e21", "1e+21"},
      {"9007199254740993", "9.007199254740992e+15"},  // read as a double first
      {"18446744073709551615", "1.8446744073709552e+19"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"[]", "[]"},
      {R"([1, "a b", true, null])", "[1 a b true <nil>]"},
      {"[[1,2],[3]]", "[[1 2] [3]]"},
      {"{}", "map[]"},
      {R"({"b": 2, "a": "x", "B": [1000000]})", "map[B:[1e+06] a:x b:2]"},
      {R"([{"k": {"j": null}}])", "[map[k:map[j:<nil>]]]"},
      // An escaped surrogate without its partner reads as U+FFFD; a pair
      // reads as the character it encodes.
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("x\uDC00y")", "x\xEF\xBF\xBDy"},
      {R"("\ud800\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\udc00\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"("\ud83d\ude00\ud83d")", "\xF0\x9F\x98\x80\xEF\xBF\xBD"},
      {R"("\ud800\n")", "\xEF\xBF\xBD\n"},
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, no escape
      {R"(["\"", "\udbff"])", "[\" \xEF\xBF\xBD]"},
      {R"({"\udfff": 1})", "map[\xEF\xBF\xBD:1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    core::Result<nlohmann::json> doc = ParseJsonObject(std::string(R"({"v": )") + c.json + "}");
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    EXPECT_EQ(JsonValueText((*doc)["v"]), c.text);
  }
}

TEST(JsonValueTextTest, RepeatedNameTakesTheLastValue) {
  core::Result<nlohmann::json> doc = ParseJsonObject(R"({"a": 1, "a": 2})");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(JsonValueText((*doc)["a"]), "2");
}

// `before`, a NUL byte, `after`.
std::string Nul(const std::string& before, const std::string& after) {
  // The NUL is added as a single char. Inside a string literal it would end the text as soon as
  // the literal was converted to std::string.
  return before + '\0' + after;
}

TEST(ParseJsonObjectTest, ErrorsGivePositionsAndNoContent) {
  // Each input holds the marker "SECRET", which no error may repeat.
  struct Case {
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"", "invalid JSON: unexpected end of input after 0 bytes"},
      {R"({"SECRET": )", "invalid JSON: unexpected end of input after 11 bytes"},
      {R"({"a": "SECRET)", "invalid JSON: unexpected end of input after 13 bytes"},
      {R"({"a": SECRET})", "invalid JSON: syntax error at byte 7"},
      {R"({"SECRET": 1} x)", "invalid JSON: syntax error at byte 15"},
      {R"({"SECRET": 1e999})", "invalid JSON: number out of range at byte 16"},
      {"{\"SECRET\": \"\x01\"}", "invalid JSON: syntax error at byte 13"},
      // Bytes that are not UTF-8 stay refused, an encoded surrogate too.
      {"{\"SECRET\": \"\xff\"}", "invalid JSON: syntax error at byte 13"},
      {"{\"SECRET\": \"\xed\xa0\x80\"}", "invalid JSON: syntax error at byte 14"},
      {R"({"SECRET": "\ud80"})", "invalid JSON: syntax error at byte 18"},
      {R"(["SECRET"])", "invalid JSON: a configuration must be an object, not an array"},
      {R"("SECRET")", "invalid JSON: a configuration must be an object, not a string"},
      {"7", "invalid JSON: a configuration must be an object, not a number"},
      {"null", "invalid JSON: a configuration must be an object, not null"},
      {"true", "invalid JSON: a configuration must be an object, not a boolean"},
      // A NUL byte is no JSON, wherever it stands.
      {Nul(R"({"help": true})", "SECRET"), "invalid JSON: syntax error at byte 15"},
      {Nul(R"({"help": true})", ""), "invalid JSON: syntax error at byte 15"},
      {Nul("{\"help\": true}\n", "\n"), "invalid JSON: syntax error at byte 16"},
      {Nul("", "{}"), "invalid JSON: syntax error at byte 1"},
      {Nul(R"({"a": 1,)", R"("SECRET": 2})"), "invalid JSON: syntax error at byte 9"},
      {Nul(R"({"a": "SE)", R"(CRET"})"), "invalid JSON: syntax error at byte 10"},
      {Nul(R"({"a": 1)", ""), "invalid JSON: syntax error at byte 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    core::Result<nlohmann::json> doc = ParseJsonObject(c.content);
    ASSERT_TRUE(doc.failed());
    EXPECT_EQ(doc.error().message(), c.error);
    EXPECT_EQ(doc.error().message().find("SECRET"), std::string::npos);
  }
}

TEST(ParseJsonObjectTest, NestingLimit) {
  auto nested = [](size_t depth) {
    std::string s = R"({"v":)";
    s.append(depth - 1, '[');
    s.append(depth - 1, ']');
    return s + "}";
  };
  core::Result<nlohmann::json> ok = ParseJsonObject(nested(kMaxJsonDepth));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(JsonValueText((*ok)["v"]).size(), 2 * (kMaxJsonDepth - 1));
  core::Result<nlohmann::json> deep = ParseJsonObject(nested(kMaxJsonDepth + 1));
  ASSERT_TRUE(deep.failed());
  EXPECT_EQ(deep.error().message(), "invalid JSON: nested deeper than 10000 levels");
}

TEST(AppendJsonStringTest, Escapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&amp;</a>", R"("<a href=\"x\">&amp;</a>")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"caf\u00e9 \u65e5 \U0001F600", "\"caf\u00e9 \u65e5 \U0001F600\""},
      {"bad\xff\xfe!", R"("bad\ufffd\ufffd!")"},
      {"\xc3", R"("\ufffd")"},                      // cut sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong form
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    // The function appends, so `out` must start empty for the comparison to cover just this row.
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(IndentJsonTest, Layout) {
  // The text "x,{:}" holds the characters that drive the layout; inside a string they must cause
  // no line break, indent or space.
  EXPECT_EQ(IndentJson(R"({"a":"x,{:}","b":[],"c":{},"d":[{"e":1},2]})", "  "),
            "{\n"
            "  \"a\": \"x,{:}\",\n"
            "  \"b\": [],\n"
            "  \"c\": {},\n"
            "  \"d\": [\n"
            "    {\n"
            "      \"e\": 1\n"
            "    },\n"
            "    2\n"
            "  ]\n"
            "}");
  // The escaped quote must not end the string, and the escaped backslash before the closing quote
  // must not hide that quote. Either mistake would misplace the comma that follows.
  EXPECT_EQ(IndentJson(R"({"q":"a\"b\\","r":1})", "  "),
            "{\n  \"q\": \"a\\\"b\\\\\",\n  \"r\": 1\n}");
}

}  // namespace
}  // namespace config::internal
