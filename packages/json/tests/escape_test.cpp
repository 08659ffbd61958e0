// The string escaper against a plain byte-at-a-time reference, for every
// kernel this processor runs, and the writers' string form against the
// escaper applied to their text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../src/escape.hpp"
#include "tjson/value.hpp"

namespace {

// The escapes of the answers, one byte at a time.
std::string reference_content(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::string reference_literal(std::string_view s) { return "\"" + reference_content(s) + "\""; }

// Texts that stress the escaper: every byte alone and in runs, escapes at
// every position of a few blocks (so before, on and after each block
// boundary and in the tail), bytes of 0x80 and above, UTF-8 that is not valid.
std::vector<std::string> edge_cases() {
  std::vector<std::string> cases = {"", "plain", "\"", "\\", "\"\\\"\\", "/", "\x7f"};
  for (int c = 0; c < 256; ++c) {
    cases.push_back(std::string(1, static_cast<char>(c)));
    cases.push_back(std::string(70, static_cast<char>(c)));  // a whole run of it
  }
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  cases.push_back(all);
  cases.push_back(all + all + all);
  // Not valid UTF-8, copied as it is: stray continuation, cut sequence,
  // overlong form, encoded surrogate, bytes that never occur.
  for (const char* bad : {"\x80", "\xc3", "a\xe2\x82", "\xc0\xaf", "\xed\xa0\x80", "\xf8\x88\x80\x80\x80", "\xff\xfe"})
    cases.push_back(std::string(bad) + "\"x\n" + bad);
  cases.push_back("\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80 \xef\xbf\xbd");
  for (const char e : {'"', '\\', '\n', '\0', '\x1f', '\x01'}) {
    for (std::size_t len = 1; len <= 100; ++len) {
      for (std::size_t at = 0; at < len; ++at) {
        std::string s(len, 'x');
        s[at] = e;
        cases.push_back(s);
      }
    }
  }
  // Two escapes a block apart, and escapes at both ends of a long text.
  for (std::size_t gap = 0; gap < 70; ++gap) cases.push_back("\"" + std::string(gap, 'y') + "\x1f" + std::string(5, 'z'));
  cases.push_back("\n" + std::string(5000, 'q') + "\"" + std::string(9000, '\xc3') + "\\");
  return cases;
}

TEST(Escape, EveryKernelMatchesTheReference) {
  const auto kernels = tjson::detail::escape_kernels();
  ASSERT_GE(kernels.size, 1u);
  const auto cases = edge_cases();
  for (std::size_t k = 0; k < kernels.size; ++k) {
    const tjson::detail::EscapeKernel& kernel = kernels.list[k];
    SCOPED_TRACE(kernel.name);
    for (const std::string& s : cases) {
      const std::string want = reference_content(s);
      for (const bool twice : {false, true}) {
        // Exactly the room promised, with a guard after it that must stay.
        const std::size_t room = (twice ? 7 : 6) * s.size() + tjson::detail::kEscapeSlack;
        std::vector<char> buf(room + 16, '#');
        char* end = kernel.escape_into(s.data(), s.size(), buf.data(), twice);
        ASSERT_EQ(std::string(buf.data(), end), twice ? reference_content(want) : want)
            << testing::PrintToString(s) << (twice ? " twice" : "");
        for (std::size_t i = room; i < buf.size(); ++i) ASSERT_EQ(buf[i], '#') << "written past the room";
      }
      const tjson::detail::EscapeCount n = kernel.count_escapes(s.data(), s.size());
      ASSERT_EQ(s.size() + n.extra(), want.size()) << testing::PrintToString(s);
      std::size_t specials = 0;
      for (char c : want) specials += c == '"' || c == '\\';
      ASSERT_EQ(n.specials(), specials) << testing::PrintToString(s);
    }
  }
}

TEST(Escape, AppendsLiteralsAndPieces) {
  for (const std::string& s : edge_cases()) {
    std::string out = "x";
    tjson::append_json_string(out, s);
    ASSERT_EQ(out, "x" + reference_literal(s)) << testing::PrintToString(s);
    EXPECT_EQ(tjson::json_string_size(s), reference_literal(s).size());
    out = "\"";
    tjson::append_json_string_content(out, s);
    tjson::append_json_string_content(out, s);
    out += '"';
    ASSERT_EQ(out, "\"" + reference_content(s) + reference_content(s) + "\"");
  }
  // A text of several slices and buffers.
  std::string big;
  for (int i = 0; i < 300000; ++i) big.push_back(static_cast<char>(i % 7 == 0 ? '"' : i % 11 == 0 ? '\x02' : 'a' + i % 26));
  std::string out;
  tjson::append_json_string(out, big);
  EXPECT_EQ(out, reference_literal(big));
}

// What lies in a string's buffer past its end is none of its content, but a
// writer that resizes the text and cuts it back afterwards fills it; one
// that grows by capacity leaves it alone. So bytes past the end that were set
// before and are still there show that nothing was written beyond the text.
std::size_t untouched_after_end(const std::string& s, char mark) {
  const char* p = s.data();
  std::size_t n = 0;
  for (std::size_t i = s.size() + 1; i < s.capacity(); ++i) n += p[i] == mark;
  return n;
}

TEST(Escape, WritesNothingPastTheTextItAppends) {
  std::string out(1 << 20, '~');
  out.resize(10);
  const std::size_t spare = out.capacity() - out.size() - 1;
  for (int i = 0; i < 1000; ++i) {
    tjson::append_json_string(out, "a \"quoted\"\n text");
    tjson::append_json_string_content(out, "\\piece\x01");
  }
  const std::size_t written = out.size() - 10;
  EXPECT_EQ(untouched_after_end(out, '~'), spare - written);

  tjson::JsonValue v;
  tjson::Value items[] = {v.arena().make_string("x\"y\n"), tjson::Value::null()};
  const tjson::Value arr = v.arena().make_array(items);
  std::string text(1 << 20, '~');
  text.resize(0);
  const std::size_t room = text.capacity() - 1;
  for (int i = 0; i < 500; ++i) {
    tjson::write_compact(text, arr);
    tjson::write_pretty(text, arr, tjson::WriteAs::String);
  }
  EXPECT_EQ(untouched_after_end(text, '~'), room - text.size());
}

// A big text handed back serves the next big text: the next one is exactly
// what was written into it, nothing of the earlier text shows, and a text
// that had a start keeps it.
TEST(Escape, ARecycledBufferHoldsOnlyTheNewText) {
  const std::string big(5 << 20, 'n');
  std::string want;
  want.reserve(big.size() + 2);
  want = "\"" + big + "\"";
  for (int round = 0; round < 3; ++round) {
    std::string earlier(6 << 20, 'o');
    const char* buffer = earlier.data();
    tjson::recycle_text(std::move(earlier));
    std::string out = round == 2 ? "start:" : "";
    if (round == 1) {
      // A writer's text: the value of a string of the same bytes.
      tjson::JsonValue v;
      tjson::write_compact(out, v.arena().make_string(big));
    } else {
      tjson::append_json_string(out, big);
    }
    EXPECT_EQ(out.data(), buffer) << round;  // the buffer handed back, not fresh memory
    EXPECT_EQ(out, (round == 2 ? "start:" : "") + want) << round;
  }
  // A small text is not kept, and one too small for the next is not used.
  std::string small(1000, 's');
  tjson::recycle_text(std::move(small));
  std::string out;
  tjson::append_json_string(out, std::string(8 << 20, 'm'));
  EXPECT_EQ(out, "\"" + std::string(8 << 20, 'm') + "\"");
}

// A document with every kind of value, escapes in names and strings, long
// strings across the writers' slices and buffers, and deep nesting.
tjson::JsonValue sample_document() {
  std::string text = "{\"a\\\"b\\\\\":[1,-2.5e3,true,false,null,\"\\u0001\\t\\n\\\"\\\\/\xc3\xa9\"],\"empty\":{},\"list\":[],"
                     "\"deep\":[[[[{\"x\":[{}]}]]]],\"rows\":[";
  for (int i = 0; i < 3000; ++i) {
    if (i) text += ',';
    text += "{\"id\":" + std::to_string(i) + ",\"name\":\"user \\\"" + std::to_string(i) + "\\\"\\n\",\"tags\":[\"t\\\\" +
            std::to_string(i % 7) + "\"]}";
  }
  text += "],\"long\":\"";
  for (int i = 0; i < 70000; ++i) text += i % 5000 == 0 ? "\\\"" : "z";
  text += "\"}";
  auto r = tjson::read(text);
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

TEST(Escape, WritersAsStringEqualTheirTextEscaped) {
  tjson::JsonValue doc = sample_document();
  const std::string compact = tjson::to_compact(doc.root());
  const std::string pretty = tjson::to_pretty(doc.root());
  ASSERT_GT(compact.size(), 100000u);
  std::string out = "[";
  tjson::write_compact(out, doc.root(), tjson::WriteAs::String);
  EXPECT_EQ(out, "[" + reference_literal(compact));
  out.clear();
  tjson::write_pretty(out, doc.root(), tjson::WriteAs::String);
  EXPECT_EQ(out, reference_literal(pretty));
  // And the string reads back to the text.
  auto back = tjson::read(out);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value().root().text(), pretty);
  // Scalars alone.
  for (const char* scalar : {"null", "true", "12.50", "\"\\\"\""}) {
    tjson::JsonValue v = std::move(tjson::read(scalar)).value();
    std::string s;
    tjson::write_compact(s, v.root(), tjson::WriteAs::String);
    EXPECT_EQ(s, reference_literal(tjson::to_compact(v.root())));
  }
}

}  // namespace

namespace {

TEST(Escape, ReaderMarksStringsWrittenWithoutEscapes) {
  struct Case {
    const char* text;
    bool plain;
  } cases[] = {{"\"ab\"", true}, {"\"\"", true}, {"\"\xc3\xa9/\"", true}, {"\"a\\\"b\"", false},
               {"\"\\\\\"", false}, {"\"\\/\"", false}, {"\"\\u0041\"", false}, {"\"\\n\"", false}};
  for (const Case& c : cases) {
    for (const bool borrow : {false, true}) {
      auto v = tjson::read(c.text, tjson::ReadOptions{borrow, 127});
      ASSERT_TRUE(v.ok()) << c.text;
      EXPECT_EQ(v.value().root().plain, c.plain) << c.text;
      // Marked or not, the literal written is the escaper's.
      EXPECT_EQ(tjson::to_compact(v.value().root()), reference_literal(v.value().root().text())) << c.text;
    }
  }
}

}  // namespace
