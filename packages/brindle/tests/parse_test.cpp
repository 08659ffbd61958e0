#include "brindle/parse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace brindle;

namespace {

std::vector<std::uint32_t> starts(const OffsetList& l) { return {l.begin(), l.end()}; }

}  // namespace

TEST(Parse, ExampleTable) {
  std::string text = R"({"a":[1,true],"b":null})";
  ParseResult r = parse_document(text);
  ASSERT_TRUE(std::holds_alternative<TreeIndex>(r));
  const TreeIndex& t = std::get<TreeIndex>(r);
  using V = ValueType;
  std::vector<NodeRecord> want = {
      {NodeKey::root(), 0, 23, kNoParent, 5, 2, 0, V::Object},
      {NodeKey::member(1, 4), 5, 13, 0, 4, 2, 1, V::Array},
      {NodeKey::index(0), 6, 7, 1, 3, 0, 2, V::Number},
      {NodeKey::index(1), 8, 12, 1, 4, 0, 2, V::Boolean},
      {NodeKey::member(14, 17), 18, 22, 0, 5, 0, 1, V::Null},
  };
  ASSERT_EQ(t.nodes.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(t.nodes[i], want[i]) << "id " << i;
  EXPECT_EQ(starts(t.line_starts), std::vector<std::uint32_t>{0});
}

TEST(Parse, RecordSize) { EXPECT_LE(sizeof(NodeRecord), 40u); }

struct FailCase {
  std::string text;
  std::string message;
  std::uint64_t offset;
  std::uint32_t line;
  std::uint32_t column;
};

TEST(Parse, FailureTable) {
  const std::vector<FailCase> cases = {
      {"", "empty input", 0, 1, 1},
      {" \n ", "empty input", 3, 2, 2},
      {"{\"a\":", "unexpected end of input", 5, 1, 6},
      {"[1,", "unexpected end of input", 3, 1, 4},
      {"[1,]", "unexpected character `]`", 3, 1, 4},
      {".5", "unexpected character `.`", 0, 1, 1},
      {"+1", "unexpected character `+`", 0, 1, 1},
      {"True", "unexpected character `T`", 0, 1, 1},
      {"\xEF\xBB\xBF{}", "unexpected character `\xC3\xAF`", 0, 1, 1},
      {"\x01", "unexpected character `\x01`", 0, 1, 1},
      {"nul", "invalid literal, expected `null`", 0, 1, 1},
      {"[tru]", "invalid literal, expected `true`", 1, 1, 2},
      {"fals", "invalid literal, expected `false`", 0, 1, 1},
      {"-", "invalid number", 0, 1, 1},
      {"-a", "invalid number", 0, 1, 1},
      {"1.", "invalid number: expected digit after '.'", 2, 1, 3},
      {"1.e5", "invalid number: expected digit after '.'", 2, 1, 3},
      {"1e+", "invalid number: expected digit in exponent", 3, 1, 4},
      {"1E", "invalid number: expected digit in exponent", 2, 1, 3},
      {"[1e-x]", "invalid number: expected digit in exponent", 4, 1, 5},
      {"\"abc", "unterminated string", 0, 1, 1},
      {"[\n\"a\nb", "control character must be escaped in string", 4, 2, 3},
      {"[1,\n\n  \"abc\\\"", "unterminated string", 7, 3, 3},
      {"\"ab\\", "unterminated escape in string", 0, 1, 1},
      {"\"a\tb\"", "control character must be escaped in string", 2, 1, 3},
      {"01", "trailing characters after top-level value", 1, 1, 2},
      {"truex", "trailing characters after top-level value", 4, 1, 5},
      {"{} {}", "trailing characters after top-level value", 3, 1, 4},
      {"[", "unexpected end of input inside container", 1, 1, 2},
      {"[1", "unexpected end of input inside container", 2, 1, 3},
      {"{\"a\":1", "unexpected end of input inside container", 6, 1, 7},
      {"{\"a\":1,", "expected object key", 7, 1, 8},
      {"{\"a\":1,}", "expected string key", 7, 1, 8},
      {"{]", "expected string key", 1, 1, 2},
      {"{\"a\"", "expected `:` after object key", 4, 1, 5},
      {"{\"a\" 1}", "expected `:` after object key", 5, 1, 6},
      {"[01]", "expected `,` or `]`", 2, 1, 3},
      {"[1 2]", "expected `,` or `]`", 3, 1, 4},
      {"[1}", "expected `,` or `]`", 2, 1, 3},
      {"{\"a\":1]", "expected `,` or `}`", 6, 1, 7},
      {"{\r\n  \"a\": x}", "unexpected character `x`", 10, 2, 8},
      {"[\"a\\\nb\", x]", "unexpected character `x`", 9, 1, 10},
      {"\xE9", "unexpected character `\xC3\xA9`", 0, 1, 1},
  };
  for (const FailCase& c : cases) {
    ParseResult r = parse_document(c.text);
    const auto* e = std::get_if<ParseError>(&r);
    ASSERT_NE(e, nullptr) << "parsed: " << c.text;
    EXPECT_EQ(e->message, c.message) << c.text;
    EXPECT_EQ(e->byte_offset, c.offset) << c.text;
    EXPECT_EQ(e->line, c.line) << c.text;
    EXPECT_EQ(e->column, c.column) << c.text;
  }
}
