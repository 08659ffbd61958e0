#include "tjson/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using tjson::Utf8Status;

constexpr auto V = Utf8Status::Valid;
constexpr auto I = Utf8Status::Invalid;
constexpr auto C = Utf8Status::Cut;

// Each case: the bytes, whether they are valid, whether they are valid when
// the end may cut the last character, and what decode_utf8 finds at the start.
struct Case {
  std::string bytes;
  bool valid;
  bool valid_cut;
  Utf8Status status;
  int length;
  char32_t code_point;
};

const Case kCases[] = {
    // valid, each length at both of its ends
    {"a", true, true, V, 1, 'a'},
    {std::string("\0", 1), true, true, V, 1, 0},
    {"\x7F", true, true, V, 1, 0x7F},
    {"\xC2\x80", true, true, V, 2, 0x80},
    {"\xDF\xBF", true, true, V, 2, 0x7FF},
    {"\xE0\xA0\x80", true, true, V, 3, 0x800},
    {"\xED\x9F\xBF", true, true, V, 3, 0xD7FF},
    {"\xEE\x80\x80", true, true, V, 3, 0xE000},
    {"\xEF\xBF\xBF", true, true, V, 3, 0xFFFF},
    {"\xF0\x90\x80\x80", true, true, V, 4, 0x10000},
    {"\xF4\x8F\xBF\xBF", true, true, V, 4, 0x10FFFF},
    {"caf\xC3\xA9", true, true, V, 1, 'c'},
    {"\xF0\x9F\x98\x80 \xC3\xA9", true, true, V, 4, 0x1F600},
    // overlong forms
    {"\xC0\x80", false, false, I, 1, 0},
    {"\xC1\xBF", false, false, I, 1, 0},
    {"\xE0\x80\x80", false, false, I, 1, 0},
    {"\xE0\x9F\xBF", false, false, I, 1, 0},
    {"\xF0\x80\x80\x80", false, false, I, 1, 0},
    {"\xF0\x8F\xBF\xBF", false, false, I, 1, 0},
    // surrogates
    {"\xED\xA0\x80", false, false, I, 1, 0},
    {"\xED\xBF\xBF", false, false, I, 1, 0},
    // above U+10FFFF, and lead bytes that never start a character
    {"\xF4\x90\x80\x80", false, false, I, 1, 0},
    {"\xF5\x80\x80\x80", false, false, I, 1, 0},
    {"\xFE", false, false, I, 1, 0},
    {"\xFF", false, false, I, 1, 0},
    // stray continuation bytes
    {"\x80", false, false, I, 1, 0},
    {"\xBF\x80", false, false, I, 1, 0},
    {"\xC3\xA9\xA9", false, false, V, 2, 0xE9},
    // a wrong byte inside a sequence: the start before it is one unit
    {"\xE2\x28\xA1", false, false, I, 1, 0},
    {"\xE2\x82\x28", false, false, I, 2, 0},
    {"\xF0\x9F\x98\x28", false, false, I, 3, 0},
    {"\xC3\xC3\xA9", false, false, I, 1, 0},
    // cut by the end
    {"\xC3", false, true, C, 1, 0},
    {"\xE2\x82", false, true, C, 2, 0},
    {"\xF0\x9F\x98", false, true, C, 3, 0},
    {"\xE0\x80", false, false, I, 1, 0},      // wrong even though cut
    {"\xF4\x90", false, false, I, 1, 0},
    {"\xC3\xA9\xC3", false, true, V, 2, 0xE9},
    // after runs of ASCII read sixteen or eight bytes at a time
    {"12345678\xC3\xA9xyz", true, true, V, 1, '1'},
    {"1234567\xFF", false, false, V, 1, '1'},
    {"12345678\xFF", false, false, V, 1, '1'},
    {"123456781234567\x80", false, false, V, 1, '1'},
    {"1234567812345678\xE2\x82", false, true, V, 1, '1'},
    {"1234567812345678abcdefg\xFF", false, false, V, 1, '1'},
    {"12345678123456\xC3\xA9", true, true, V, 1, '1'},
};

}  // namespace

TEST(Utf8, ValidityAndFirstCharacter) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(tjson::is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(tjson::is_valid_utf8(c.bytes, true), c.valid_cut);
    tjson::Utf8Char ch = tjson::decode_utf8(c.bytes);
    EXPECT_EQ(ch.status, c.status);
    EXPECT_EQ(ch.length, c.length);
    if (c.status == V) {
      EXPECT_EQ(static_cast<std::uint32_t>(ch.code_point), static_cast<std::uint32_t>(c.code_point));
    }
  }
  EXPECT_TRUE(tjson::is_valid_utf8(""));
  EXPECT_TRUE(tjson::is_valid_utf8("", true));
}

TEST(Utf8, ValidityInsideLongAscii) {
  // Long ASCII runs are skipped many bytes at a time: each case at every
  // offset of such a run, with ASCII after it.
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    for (std::size_t before : {0, 1, 31, 64, 127, 128, 129, 200, 255, 256, 300}) {
      const std::string text = std::string(before, 'a') + std::string(c.bytes) + std::string(300, 'b');
      EXPECT_EQ(tjson::is_valid_utf8(text), c.valid) << before;
      EXPECT_EQ(tjson::is_valid_utf8(std::string(before, 'a') + std::string(c.bytes), true), c.valid_cut) << before;
    }
  }
}

TEST(Utf8, EncodeDecodesBack) {
  const char32_t points[] = {0, 0x41, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF};
  for (char32_t cp : points) {
    std::string out = "x";
    tjson::append_utf8(out, cp);
    std::string_view encoded = std::string_view(out).substr(1);
    tjson::Utf8Char ch = tjson::decode_utf8(encoded);
    const auto want = static_cast<std::uint32_t>(cp);
    EXPECT_EQ(ch.status, V) << want;
    EXPECT_EQ(static_cast<std::uint32_t>(ch.code_point), want);
    EXPECT_EQ(ch.length, encoded.size());
  }
  std::string fffd;
  tjson::append_utf8(fffd, 0xFFFD);
  EXPECT_EQ(fffd, tjson::kReplacementCharacter);
}

TEST(Utf8, CountAndPrefix) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  EXPECT_EQ(tjson::utf8_char_count(s), 5u);
  EXPECT_EQ(tjson::utf8_char_count(""), 0u);
  const std::size_t bytes[] = {0, 1, 3, 6, 10, 11, 11};
  for (std::size_t chars = 0; chars < std::size(bytes); ++chars)
    EXPECT_EQ(tjson::utf8_prefix_bytes(s, chars), bytes[chars]) << chars;
  EXPECT_EQ(tjson::utf8_prefix_bytes("", 3), 0u);
}

TEST(Utf8, TruncateCharsKeepsWholeCharacters) {
  const std::string ellipsis = "\xE2\x80\xA6";
  struct Cut {
    std::string text;
    std::size_t max_chars;
    std::string kept;
  };
  const Cut cuts[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc" + ellipsis},
      {"", 0, ""},
      {"a", 0, ellipsis},
      {"\xC3\xA9\xC3\xA9", 1, "\xC3\xA9" + ellipsis},
      {"\xF0\x9F\x98\x80z", 1, "\xF0\x9F\x98\x80" + ellipsis},
      // A stray lead byte counts as one character, stray continuation bytes
      // as none.
      {"\xFF" "ab", 2, "\xFF" "a" + ellipsis},
      {"a\x80\x80", 1, "a\x80\x80"},
      {std::string(200, 'y'), 200, std::string(200, 'y')},
      {std::string(201, 'y'), 200, std::string(200, 'y') + ellipsis},
  };
  for (const Cut& c : cuts) EXPECT_EQ(tjson::truncate_chars(c.text, c.max_chars), c.kept) << c.text;
}
