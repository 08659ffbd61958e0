/*
 * Tests the writer: compact and pretty output for parsed and hand-built values, appending to
 * existing text, string escaping, and round trips through the reader. Pretty output puts one item
 * per line, indents by two spaces per level and writes "name": value. Empty containers stay as []
 * or {} even in pretty form. Names repeated in the input are written once, because the reader has
 * already merged them.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "tjson/value.hpp"

namespace {

// Like ok in the reader tests: a failed read records the located message and returns an empty
// JsonValue.
tjson::JsonValue parse(std::string_view text) {
  auto r = tjson::read(text);
  if (!r) {
    ADD_FAILURE() << r.error().located_message();
    return {};
  }
  return std::move(r).value();
}

// One input text with its expected compact and pretty output.
struct FormCase {
  const char* input;
  const char* compact;
  const char* pretty;
};

const FormCase kForms[] = {
    {"null", "null", "null"},
    {" true ", "true", "true"},
    {"1.0", "1.0", "1.0"},
    {"\"\\u00e9\\/\"", "\"\xc3\xa9/\"", "\"\xc3\xa9/\""},
    {"[]", "[]", "[]"},
    {"{ }", "{}", "{}"},
    {"{\"a\":1}", "{\"a\":1}", "{\n  \"a\": 1\n}"},
    {"[1, 2]", "[1,2]", "[\n  1,\n  2\n]"},
    {"{\"b\":[],\"a\":{}}", "{\"b\":[],\"a\":{}}", "{\n  \"b\": [],\n  \"a\": {}\n}"},
    {"[[[]],{\"x\":[1e2,{\"y\":null}]}]", "[[[]],{\"x\":[1e2,{\"y\":null}]}]",
     "[\n  [\n    []\n  ],\n  {\n    \"x\": [\n      1e2,\n      {\n        \"y\": null\n      }\n    ]\n  }\n]"},
    {"{\"k\":1,\"k\":2}", "{\"k\":2}", "{\n  \"k\": 2\n}"},
};

// Reading the pretty form back and writing it compact must give the compact form again, so the
// pretty text reads back to the same document.
TEST(Writer, CompactAndPrettyForms) {
  for (const FormCase& c : kForms) {
    SCOPED_TRACE(c.input);
    tjson::JsonValue v = parse(c.input);
    EXPECT_EQ(tjson::to_compact(v.root()), c.compact);
    EXPECT_EQ(tjson::to_pretty(v.root()), c.pretty);
    // Both forms read back to the same compact text.
    EXPECT_EQ(tjson::to_compact(parse(tjson::to_pretty(v.root())).root()), c.compact);
  }
}

// write_compact and write_pretty append to out without clearing it. append_json_string adds a
// quoted, escaped literal.
TEST(Writer, AppendsToExistingText) {
  tjson::JsonValue v = parse("[1]");
  std::string out = "x=";
  tjson::write_compact(out, v.root());
  EXPECT_EQ(out, "x=[1]");
  tjson::write_pretty(out, v.root());
  EXPECT_EQ(out, "x=[1][\n  1\n]");
  tjson::append_json_string(out, "q");
  EXPECT_EQ(out, "x=[1][\n  1\n]\"q\"");
}

TEST(Writer, AppendsToABigTextWithoutExactRefits) {
  // Appending small values to a text past the huge-buffer threshold must not
  // reallocate (and copy the text) on every append.
  tjson::JsonValue v = parse("[1]");
  // The text starts at 5u<<20 = 5242880 bytes with capacity trimmed to fit. 10000 writes of "[1]"
  // add 3 bytes each, 30000 in all, and at most two capacity changes are allowed across them.
  std::string out(5u << 20, ' ');
  out.shrink_to_fit();
  std::size_t reallocations = 0;
  std::size_t cap = out.capacity();
  for (int i = 0; i < 10000; ++i) {
    tjson::write_compact(out, v.root());
    if (out.capacity() != cap) {
      ++reallocations;
      cap = out.capacity();
    }
  }
  EXPECT_LE(reallocations, 2u);
  EXPECT_EQ(out.size(), (5u << 20) + 3 * 10000);
  EXPECT_EQ(out.substr(out.size() - 6), "[1][1]");
}

TEST(Writer, Escaping) {
  struct Case {
    std::string content;
    std::string literal;
  } cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"\"", "\"\\\"\""},
      {"\\", "\"\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"\x01\x0b\x0e\x1a\x1f", "\"\\u0001\\u000b\\u000e\\u001a\\u001f\""},
      {"/\x7f \xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80", "\"/\x7f \xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80\""},
      {"a\"b\nc\x1f", "\"a\\\"b\\nc\\u001f\""},
      // Long enough for the block-wise scan, escapes at various offsets.
      {std::string(40, 'x') + "\"" + std::string(17, 'y') + "\x1f", "\"" + std::string(40, 'x') + "\\\"" +
                                                                       std::string(17, 'y') + "\\u001f\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.content));
    std::string out;
    tjson::append_json_string(out, c.content);
    EXPECT_EQ(out, c.literal);
  }
  // Names are escaped the same way.
  tjson::JsonValue v = parse(R"({"a\"\u0001":"\t"})");
  EXPECT_EQ(tjson::to_compact(v.root()), R"({"a\"\u0001":"\t"})");
  EXPECT_EQ(tjson::to_pretty(v.root()), "{\n  \"a\\\"\\u0001\": \"\\t\"\n}");
}

// All 32 control bytes in one string. Reading the literal back must return the same bytes,
// including the leading NUL.
TEST(Writer, EveryControlCharacter) {
  std::string all;
  for (int c = 0; c < 0x20; ++c) all.push_back(static_cast<char>(c));
  std::string out;
  tjson::append_json_string(out, all);
  EXPECT_EQ(out,
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
            "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c"
            "\\u001d\\u001e\\u001f\"");
  auto back = tjson::read(out);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value().root().text(), all);
}

// 300000 bytes with a newline at every third position, so escapes are spread through the whole
// text; reading the literal back must return the same string.
TEST(Writer, LongStringsRoundTrip) {
  std::string s;
  for (int i = 0; i < 300000; ++i) s.push_back(static_cast<char>(i % 3 == 0 ? '\n' : 'a' + i % 26));
  std::string lit;
  tjson::append_json_string(lit, s);
  auto back = tjson::read(lit);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value().root().text(), s);
}

// Builds a document without the reader. Numbers, strings and containers are made through the
// document's arena, and copy stores the names. set_root installs the object. The output keeps
// member order and writes the number text "-0" verbatim.
TEST(Writer, BuiltValues) {
  tjson::JsonValue v;
  tjson::Arena& a = v.arena();
  tjson::Value items[] = {a.make_number("-0"), a.make_string("x\"y"), tjson::Value::from_bool(false),
                          tjson::Value::null()};
  tjson::Member members[] = {{a.copy("list"), a.make_array(items)}, {a.copy("empty"), a.make_object({})}};
  v.set_root(a.make_object(members));
  EXPECT_EQ(tjson::to_compact(v.root()), R"({"list":[-0,"x\"y",false,null],"empty":{}})");
  EXPECT_EQ(tjson::to_pretty(v.root()),
            "{\n  \"list\": [\n    -0,\n    \"x\\\"y\",\n    false,\n    null\n  ],\n  \"empty\": {}\n}");
}

}  // namespace
