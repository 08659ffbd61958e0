#include "commands/compact_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tjson/value.hpp"

namespace {

using backend::analysis::append_compact;
using backend::analysis::compact_kernels;
using backend::analysis::compact_length;
using backend::analysis::CompactKernel;
using backend::analysis::Escapes;

// The one-line form byte by byte: every byte but the white space outside
// strings; in a string a backslash takes the next byte along.
std::string reference(std::string_view text) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        out.push_back(c);
        if (++i < text.size()) out.push_back(text[i]);
        continue;
      }
      if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// Every test runs on each block loop this machine has.
CompactKernel kernel = CompactKernel::Bytes;

std::string compact(std::string_view text, tjson::WriteAs as, Escapes escapes, bool* done = nullptr) {
  std::string out = "<";  // what the text is appended to stays
  const bool ok = append_compact(out, text, as, escapes, kernel);
  if (done) *done = ok;
  return out;
}

// Texts whose white space and strings fall across the 64-byte blocks in
// every way: each base text is also tried behind 1 to 70 spaces.
std::vector<std::string> texts() {
  std::vector<std::string> base = {
      "[]",
      " { } ",
      "{\n  \"a\" : [ 1 , 2.50 , -0, 1e3 ] ,\n\t\"b\": { \"c\" : null, \"d\": [ true, false ] }\r\n}",
      R"(["a b", " ", "	", "x\"y\\z\n\t\b\f\r\u0001\u001f\u0000", "\\", "\\\"", "\"\"\\\\"])",
      "[\"" + std::string(63, 'x') + "\", \"" + std::string(64, ' ') + "\", \"" + std::string(65, 'y') + "\"]",
      "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \xC3\xA9\"  ,  \"\\u00e9 kept only as written\"]",
  };
  // Runs of backslashes before quotes and other escapes, at every offset.
  std::string runs = "[";
  for (int i = 0; i < 40; ++i) {
    if (i) runs += " , ";
    runs += "\"" + std::string(i % 5, 'a') + std::string(2 * (i % 4), '\\') + "\\\"" + std::string(i % 3, ' ') +
            "\\n\\t\\\\ \\u001f\"";
  }
  runs += "]";
  for (int pad = 0; pad < 70; ++pad) base.push_back(std::string(pad, ' ') + runs);
  // Quotes and backslashes kept in every place of a block, many to a half
  // block: written as a string nearly every byte is escaped.
  std::string dense = "{";
  for (int i = 0; i < 60; ++i) {
    if (i) dense += i % 3 ? "," : " ,\n ";
    dense += "\"" + std::string(i % 4, 'k') + std::to_string(i) + "\":\"" + std::string(i % 2, '\\') + std::string(i % 2, '\\') + "\\\"\"";
  }
  dense += "}";
  base.push_back(dense);
  std::string quotes = "[\"";
  for (int i = 0; i < 100; ++i) quotes += "\\\"";
  base.push_back(quotes + "\"]");
  // A pretty document of a few chunks, escapes sprinkled through it.
  std::string big = "[\n";
  for (int i = 0; i < 2000; ++i) {
    if (i) big += ",\n";
    big += "  {\n    \"id\": " + std::to_string(i) + ",\n    \"name\": \"item " + std::to_string(i) +
           (i % 7 == 0 ? " \\\"quoted\\\" \\\\ \\n" : "") + "\",\n    \"tags\": [ \"a\" , \"b c\" ],\n    \"empty\": {}\n  }";
  }
  big += "\n]";
  base.push_back(big);
  std::vector<std::string> all;
  for (const std::string& t : base)
    for (int pad : {0, 1, 2, 7, 31, 32, 33, 62, 63, 64, 65, 70}) all.push_back(std::string(pad, ' ') + t);
  return all;
}

class CompactText : public testing::TestWithParam<CompactKernel> {
 protected:
  void SetUp() override { kernel = GetParam(); }
};

TEST_P(CompactText, LeavesOutOnlyTheWhiteSpaceBetweenTokens) {
  for (const std::string& t : texts()) {
    SCOPED_TRACE(t.substr(0, 80));
    const std::string want = reference(t);
    EXPECT_EQ(compact(t, tjson::WriteAs::Text, Escapes::AsWritten), "<" + want);
    std::string quoted = "<";
    tjson::append_json_string_content(quoted, want);
    EXPECT_EQ(compact(t, tjson::WriteAs::String, Escapes::AsWritten), quoted);
    EXPECT_EQ(compact_length(t), want.size());
  }
  // Not JSON at all: a backslash at the very end, an open string, stray
  // bytes, control characters in and out of strings.
  for (std::string t : {std::string("\"ab\\"), std::string(" \" a b "), std::string("\xFF \x80\"\xFE \" \\ "),
                        std::string("[\x01, \"\x02\x1f \t\r\n\" \x7f \"\\\"\"]")}) {
    for (int pad : {0, 60, 63, 64, 100}) {
      t = std::string(pad, ' ') + t;
      EXPECT_EQ(compact(t, tjson::WriteAs::Text, Escapes::AsWritten), "<" + reference(t));
      std::string quoted = "<";
      tjson::append_json_string_content(quoted, reference(t));
      EXPECT_EQ(compact(t, tjson::WriteAs::String, Escapes::AsWritten), quoted);
      EXPECT_EQ(compact_length(t), reference(t).size());
    }
  }
}

// With the writer's escapes, the text made compact is what writing its value
// compactly gives, whatever escapes the text holds.
TEST_P(CompactText, WithTheWritersEscapesEqualsTheValueWritten) {
  std::vector<std::string> all = texts();
  for (const char* other : {R"(["\/", "a\/b"])", R"(["\u00E9\u00e9"])", R"(["\u001F", "\u001f"])",
                            R"(["\u000a\u000D\u0009\u0008\u000C"])", R"(["\u0022", "\u005c", "\u005C\u0022"])",
                            R"(["\ud83d\ude00", "\uD83D\uDE00x"])", R"(["\u007f", "\u0041\u20ac\uffff"])"})
    for (int pad : {0, 55, 58, 60, 62, 63}) all.push_back(std::string(pad, ' ') + other);
  for (const std::string& t : all) {
    SCOPED_TRACE(t.substr(0, 80));
    auto value = tjson::read(t);
    if (!value) {
      EXPECT_NE(t.find("\"\t\""), std::string::npos);  // only the raw tab in a string is not JSON
      continue;
    }
    for (tjson::WriteAs as : {tjson::WriteAs::Text, tjson::WriteAs::String}) {
      bool done = false;
      const std::string got = compact(t, as, Escapes::Writers, &done);
      EXPECT_TRUE(done);
      std::string want = "<";
      tjson::write_compact(want, value.value().root(), as);
      if (as == tjson::WriteAs::String) want = "<" + want.substr(2, want.size() - 3);  // without its quotes
      EXPECT_EQ(got, want);
    }
  }
  // Escapes that are not JSON stop it, in a short text or within a block.
  for (const char* bad : {R"(["\x"])", R"(["\u12"])", R"(["\ud83d"])", R"(["\ude00"])", R"(["\ud83d\u0041"])", "[\"\\"})
    for (const std::string& around : {std::string(), std::string(70, ' ')}) {
      const std::string t = around + bad + around;
      for (tjson::WriteAs as : {tjson::WriteAs::Text, tjson::WriteAs::String}) {
        std::string sink;
        EXPECT_FALSE(append_compact(sink, t, as, Escapes::Writers, kernel)) << t;
      }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, CompactText, testing::ValuesIn(compact_kernels()),
                         [](const testing::TestParamInfo<CompactKernel>& info) {
                           switch (info.param) {
                             case CompactKernel::Bytes: return "Bytes";
                             case CompactKernel::Avx2: return "Avx2";
                             case CompactKernel::Avx512: return "Avx512";
                           }
                           return "Unknown";
                         });

}  // namespace
