#include "brindle/jsonl.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace brindle;

namespace {

// "start..end" for a valid record, "start..end!" for one with an error.
std::vector<std::string> show(const JsonlIndex& index) {
  std::vector<std::string> out;
  for (const JsonlRecord& r : index) {
    EXPECT_EQ(r.index, out.size());
    out.push_back(std::to_string(r.byte_start) + ".." + std::to_string(r.byte_end) + (r.has_error() ? "!" : ""));
  }
  return out;
}

TEST(JsonlIndex, Lines) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> records;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"only blank bytes", "\n\r\n \t\f\r\r\n\n", {}},
      {"two records, no third for the end", "{}\n[]\n", {"0..2", "3..5"}},
      {"no final LF", "{}\n[]", {"0..2", "3..5"}},
      {"CR LF", "{}\r\n", {"0..2"}},
      {"CR at the end", "{}\r", {"0..2"}},
      {"one CR removed, a second stays", "{}\r\r\n", {"0..3"}},
      {"blank line takes no index", "a\n\n{}", {"0..1!", "3..5"}},
      {"form feed before a value", "\f{}\n\f\n{}", {"0..3!", "6..8"}},
      {"spaces around a record", " {} ", {"0..4"}},
      {"scalars and arrays", "1\n[1,2]\n\"s\"\nnull", {"0..1", "2..7", "8..11", "12..16"}},
      {"two values on a line", "{} {}", {"0..5!"}},
      {"record spans no LF", "{\"a\":\n1}", {"0..5!", "6..8!"}},
      {"CR inside a line stays", "{}\r{}\n", {"0..5!"}},
      // A line that ends inside a string, or holds a raw control byte in
      // one, is wrong on its own; the next line is read afresh.
      {"string ends at the LF after a backslash", "\"a\\\nb\tc\"\n{}", {"0..3!", "4..8!", "9..11"}},
      {"quote left open", "\"a\n\"b\"\n[\"c\"]", {"0..2!", "3..6", "7..12"}},
      {"tab in a string", "[\"a\tb\"]\n{\"k\":\"v\"}", {"0..7!", "8..17"}},
      {"escaped tab in a string", "[\"a\\\tb\"]", {"0..8"}},
      {"last line ends inside a string", "{}\n\"abc", {"0..2", "3..7!"}},
      {"backslash outside a string", "\\\n\"\\\\\"", {"0..1!", "2..6"}},
      // The record check keeps one stack for all records.
      {"deep records", std::string(1000, '[') + std::string(1000, ']') + "\n" + std::string(999, '{') + "\n[{}]",
       {"0..2000", "2001..3000!", "3001..3005"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonlIndex index = index_lines(c.text);
    EXPECT_EQ(show(index), c.records);
    std::size_t errors = 0;
    for (const JsonlRecord& r : index) errors += r.has_error();
    EXPECT_EQ(index.invalid(), errors);
  }
}

TEST(JsonlIndex, ErrorPositionsAreRelativeToTheRecord) {
  JsonlIndex index = index_lines("{}\n\n  {}\n{x}\n[1,\n");
  ASSERT_EQ(index.size(), 4u);
  EXPECT_EQ(index.error_of(index[0]), nullptr);
  const ParseError* e = index.error_of(index[2]);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->byte_offset, 1u);
  EXPECT_EQ(e->line, 1u);
  EXPECT_EQ(e->column, 2u);
  const ParseError* tail = index.error_of(index[3]);
  ASSERT_NE(tail, nullptr);
  EXPECT_EQ(tail->line, 1u);
  EXPECT_EQ(tail->column, tail->byte_offset + 1);
  EXPECT_EQ(record_text("{}\n\n  {}\n{x}\n[1,\n", index[1]), "  {}");
}

TEST(JsonlIndex, LongLinesAndLinesAcrossBlocks) {
  // Lines of every length around the 64-byte blocks and the 4 KiB turns of
  // the record check (16 KiB for a document), valid or with the error at the
  // end.
  std::string text;
  std::vector<bool> valid;
  for (std::size_t len :
       {1u, 2u, 62u, 63u, 64u, 65u, 127u, 128u, 4095u, 4096u, 4097u, 16383u, 16384u, 16385u, 40000u}) {
    for (int broken = 0; broken < 2; ++broken) {
      std::string rec = "[\"" + std::string(len, 'x') + (broken ? "\t\"]" : "\"]");
      text += rec + "\n";
      valid.push_back(!broken);
    }
  }
  JsonlIndex index = index_lines(text);
  ASSERT_EQ(index.size(), valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) EXPECT_EQ(!index[i].has_error(), valid[i]) << i;
}

TEST(JsonlIndex, ManyRecordsReuseTheParser) {
  // Records of growing and shrinking size and nesting, so the reused parse
  // storage is exercised in both directions.
  std::string text;
  std::vector<bool> valid;
  for (int i = 0; i < 3000; ++i) {
    const int depth = (i * 7) % 40;
    std::string rec = std::string(depth, '[') + std::to_string(i) + std::string(depth, ']');
    if (i % 11 == 0) rec += ",";
    valid.push_back(i % 11 != 0);
    text += rec + (i % 2 ? "\r\n" : "\n");
  }
  JsonlIndex index = index_lines(text);
  ASSERT_EQ(index.size(), valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) EXPECT_EQ(!index[i].has_error(), valid[i]) << i;
}

// index_lines against the rule itself: every non-blank line parsed alone.
void expect_per_line(const std::string& text) {
  std::vector<std::string> want;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t e = text.find('\n', start);
    if (e == std::string::npos) e = text.size();
    const std::size_t end = e > start && text[e - 1] == '\r' ? e - 1 : e;
    const std::string line = text.substr(start, end - start);
    if (line.find_first_not_of(" \t\f\r") != std::string::npos) {
      const bool ok = parse_document(line).ok();
      want.push_back(std::to_string(start) + ".." + std::to_string(end) + (ok ? "" : "!"));
    }
    start = e + 1;
  }
  EXPECT_EQ(show(index_lines(text)), want);
}

TEST(JsonlIndex, BrokenLinesWhereTheScanStartsAgain) {
  // A broken line makes the one-pass check start again after it: broken
  // lines next to valid ones at every offset around the 64-byte blocks,
  // runs of broken lines, and strings that run into an LF (escaped or not)
  // right before a valid line.
  const std::vector<std::string> broken = {"{\"a\":\"open", "[\"a\\", "[1,]", "{\"t\":\"a\tb\"}", "\f",
                                           "\f[]", "\"\\", "tru", "[1] [2]", "\x01"};
  const std::vector<std::string> valid = {"{\"k\":[1,2.5,\"x\"]}", "\"s\\\"\"", "  -1e5\r", "[]", "{}"};
  for (std::size_t pad = 0; pad < 70; pad += 3) {
    std::string text;
    for (std::size_t i = 0; i < broken.size(); ++i) {
      text += std::string(pad, ' ') + valid[i % valid.size()] + "\n";
      text += broken[i] + "\n" + broken[(i + 1) % broken.size()] + "\n";
      text += valid[(i + pad) % valid.size()] + (i % 2 ? "\r\n" : "\n");
    }
    SCOPED_TRACE(pad);
    expect_per_line(text);
    expect_per_line(text + "\"no end");
  }
  // Thousands of broken lines in a row, then valid ones.
  std::string many;
  for (int i = 0; i < 5000; ++i) many += i % 3 ? "[\"x\n" : "{\n";
  for (int i = 0; i < 5000; ++i) many += "[\"" + std::string(i % 90, 'y') + "\"]\n";
  expect_per_line(many);
}

}  // namespace
