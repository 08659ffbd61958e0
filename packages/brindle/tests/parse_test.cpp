/*
 * Tests for parse_document and the helpers around it. They cover the flat node table it builds,
 * its error messages and positions, line start lists, format detection from file names, and the
 * JSON form of an error. Node tables are listed in pre-order: each record holds a key, a byte
 * span, a parent id, a subtree end id, a child count, a depth and a kind. The later tests run
 * detail::parse_structural under every scan kernel this processor supports and two turn sizes.
 * Each run must give the same nodes and line starts as parse_document, including at offsets around
 * 64-byte blocks.
 */
#include "brindle/parse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace brindle;

namespace {

// Copies an OffsetList into a vector, so that EXPECT_EQ can compare it with a literal list and
// print it when they differ.
std::vector<std::uint32_t> starts(const OffsetList& l) { return {l.begin(), l.end()}; }

}  // namespace

TEST(Parse, ExampleTable) {
  std::string text = R"({"a":[1,true],"b":null})";
  ParseResult r = parse_document(text);
  ASSERT_TRUE(r.ok());
  const TreeIndex& t = r.value();
  using V = ValueType;
  // Fields in order: key, byte_start, byte_end, parent, subtree_end, child_count, depth, kind. A
  // member key is the byte span of its name with the quotes, so member(1, 4) covers `"a"`. The
  // root's subtree_end of 5 is one past the last id in its subtree, and here that is every node.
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

// Caps the record size because every value in a document takes one record, and
// LargeInputGrowsLists builds 200001 of them.
TEST(Parse, RecordSize) { EXPECT_LE(sizeof(NodeRecord), 40u); }

// One expected failure: byte_offset counts bytes from 0, while line and column count from 1.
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
    ASSERT_FALSE(r.ok()) << "parsed: " << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(r.error().byte_offset, c.offset) << c.text;
    EXPECT_EQ(r.error().line, c.line) << c.text;
    EXPECT_EQ(r.error().column, c.column) << c.text;
  }
}

// A value's span leaves out the whitespace around it, so " -0 " gives 1..3.
TEST(Parse, SingleValues) {
  struct Case {
    std::string text;
    ValueType kind;
    std::uint32_t start, end;
  };
  using V = ValueType;
  const std::vector<Case> cases = {
      {"{}", V::Object, 0, 2},      {"[]", V::Array, 0, 2},       {"42", V::Number, 0, 2},
      {" -0 ", V::Number, 1, 3},    {"0.5e-3", V::Number, 0, 6},  {"1E9", V::Number, 0, 3},
      {"-12.25E+07", V::Number, 0, 10}, {"true", V::Boolean, 0, 4}, {"false", V::Boolean, 0, 5},
      {"null", V::Null, 0, 4},      {"\"\"", V::String, 0, 2},     {"\t\"a\\q\\u12\" ", V::String, 1, 10},
      {"\"caf\xE9\"", V::String, 0, 6}, {"\"\\\n\"", V::String, 0, 4}, {"{ \r\n }", V::Object, 0, 6},
  };
  for (const Case& c : cases) {
    ParseResult r = parse_document(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message;
    const TreeIndex& t = r.value();
    ASSERT_EQ(t.nodes.size(), 1u) << c.text;
    // A lone value is the root, with no parent, no children, depth 0 and a subtree_end of 1.
    EXPECT_EQ(t.nodes[0], (NodeRecord{NodeKey::root(), c.start, c.end, kNoParent, 1, 0, 0, c.kind})) << c.text;
  }
}

// parse_document takes a line start only from an LF outside a string. line_starts(text) takes one
// after every LF, so only it lists 6, the byte after the escaped LF at 5. Both lists include 15,
// the end of the text after the final LF.
TEST(Parse, LineStartsOnlyFromWhitespace) {
  // The LF after a backslash inside the string is no line start of the table.
  std::string text = "[\n\"a\\\nb\",\r\n1\n]\n";
  ParseResult r = parse_document(text);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(starts(r.value().line_starts), (std::vector<std::uint32_t>{0, 2, 11, 13, 15}));
  EXPECT_EQ(starts(line_starts(text)), (std::vector<std::uint32_t>{0, 2, 6, 11, 13, 15}));
}

// 100000 levels would overflow a recursive descent, so the parser must track nesting without
// recursion.
TEST(Parse, DeepNestingWithoutRecursion) {
  constexpr std::size_t depth = 100000;
  std::string text(depth, '[');
  text.append(depth, ']');
  ParseResult r = parse_document(text);
  ASSERT_TRUE(r.ok());
  const TreeIndex& t = r.value();
  ASSERT_EQ(t.nodes.size(), depth);
  const NodeRecord& last = t.nodes[depth - 1];
  // The innermost `[]` is node depth-1 and spans depth-1..depth+1, the middle two bytes of the
  // text.
  EXPECT_EQ(last.depth, depth - 1);
  EXPECT_EQ(last.parent, depth - 2);
  EXPECT_EQ(last.byte_start, depth - 1);
  EXPECT_EQ(last.byte_end, depth + 1);
  EXPECT_EQ(t.nodes[0].subtree_end, depth);
  EXPECT_EQ(t.nodes[0].byte_end, 2 * depth);

  // Unclosed containers are reported at the end of the text, here offset depth.
  std::string open(depth, '[');
  ParseResult bad = parse_document(open);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "unexpected end of input inside container");
  EXPECT_EQ(bad.error().byte_offset, depth);
}

// Checks that the spaces around `:` and `,` are kept out of keys and spans, and that child_count
// counts only direct children.
TEST(Parse, MembersAndCounts) {
  std::string text = "{\"k\" : [ {}, [[]], \"s\" ] , \"e\":{\"x\":{}}}";
  ParseResult r = parse_document(text);
  ASSERT_TRUE(r.ok());
  const TreeIndex& t = r.value();
  using V = ValueType;
  // Node 3, `[[]]`, has one child, so its subtree_end of 5 skips over node 4. Node 6's key starts
  // at 27, past the spaces around the comma at 25.
  std::vector<NodeRecord> want = {
      {NodeKey::root(), 0, 40, kNoParent, 8, 2, 0, V::Object},
      {NodeKey::member(1, 4), 7, 24, 0, 6, 3, 1, V::Array},
      {NodeKey::index(0), 9, 11, 1, 3, 0, 2, V::Object},
      {NodeKey::index(1), 13, 17, 1, 5, 1, 2, V::Array},
      {NodeKey::index(0), 14, 16, 3, 5, 0, 3, V::Array},
      {NodeKey::index(2), 19, 22, 1, 6, 0, 2, V::String},
      {NodeKey::member(27, 30), 31, 39, 0, 8, 1, 1, V::Object},
      {NodeKey::member(32, 35), 36, 38, 6, 8, 0, 2, V::Object},
  };
  ASSERT_EQ(t.nodes.size(), 8u);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(t.nodes[i], want[i]) << "id " << i;
}

// Every list starts with 0, even for empty text. A final LF adds a start equal to the text size. A
// CR on its own starts no line.
TEST(LineIndex, LineStarts) {
  EXPECT_EQ(starts(line_starts("")), std::vector<std::uint32_t>{0});
  EXPECT_EQ(starts(line_starts("a\nb\n")), (std::vector<std::uint32_t>{0, 2, 4}));
  EXPECT_EQ(starts(line_starts("a\r\nb")), (std::vector<std::uint32_t>{0, 3}));
  EXPECT_EQ(starts(line_starts("\r\r")), std::vector<std::uint32_t>{0});
  EXPECT_EQ(starts(line_starts("\n\n")), (std::vector<std::uint32_t>{0, 1, 2}));
}

// Only the extension of the last path part counts, matched without regard to case. A name that is
// only ".jsonl" still counts, and anything else falls back to Json.
TEST(Format, DetectByName) {
  struct Case {
    std::string name;
    DocFormat format;
  };
  const std::vector<Case> cases = {
      {"a.ndjson", DocFormat::Ndjson}, {"A.NDJSON", DocFormat::Ndjson}, {"x.NdJsOn", DocFormat::Ndjson},
      {"a.jsonl", DocFormat::Jsonl},   {"LOG.JSONL", DocFormat::Jsonl},  {".jsonl", DocFormat::Jsonl},
      {"a.json", DocFormat::Json},     {"a.jsonl.bak", DocFormat::Json}, {"jsonl", DocFormat::Json},
      {"", DocFormat::Json},           {"a.txt", DocFormat::Json},       {"dir.jsonl/x", DocFormat::Json},
      {"a.jsonL\xC3\xA9", DocFormat::Json},
  };
  for (const Case& c : cases) EXPECT_EQ(detect_format(c.name), c.format) << c.name;
  EXPECT_EQ(format_name(DocFormat::Ndjson), "ndjson");
  EXPECT_EQ(value_type_name(ValueType::Boolean), "boolean");
}

TEST(Parse, ErrorWireForm) {
  std::string out;
  write_json(out, ParseError{"unexpected character `\"`\x01", 2, 3, 4});
  EXPECT_EQ(out, R"({"message":"unexpected character `\"`\u0001","line":2,"column":3,"byte_offset":4})");
}

// Each of the 200000 zeros sits on its own line after the "[" line, so there are 200001 line
// starts.
TEST(Parse, LargeInputGrowsLists) {
  // Enough values and lines to outgrow the size estimates several times.
  std::string text = "[";
  for (int i = 0; i < 200000; ++i) text += i ? ",\n0" : "\n0";
  text += "]";
  ParseResult r = parse_document(text);
  ASSERT_TRUE(r.ok());
  const TreeIndex& t = r.value();
  EXPECT_EQ(t.nodes.size(), 200001u);
  EXPECT_EQ(t.nodes[0].child_count, 200000u);
  EXPECT_EQ(t.nodes[200000].key, NodeKey::index(199999));
  EXPECT_EQ(t.line_starts.size(), 200001u);
  // A copy of the table must compare equal to the original.
  TreeIndex copy = t;
  EXPECT_TRUE(copy.nodes == t.nodes);
}

// Compares line_starts with a plain byte loop over pseudo-random texts. The generator has a fixed
// seed, so any failure repeats.
TEST(LineIndex, MatchesNaiveCountOnLongTexts) {
  // Lengths around the 64-byte blocks, LF density from none to all.
  std::uint64_t seed = 12345;
  auto next = [&] { return seed = seed * 6364136223846793005ull + 1442695040888963407ull; };
  for (std::size_t len : {0u, 1u, 63u, 64u, 65u, 127u, 128u, 1000u, 70000u}) {
    for (unsigned per_mille : {0u, 50u, 500u, 1000u}) {
      std::string text(len, 'x');
      for (char& ch : text)
        if ((next() >> 33) % 1000 < per_mille) ch = '\n';
      std::vector<std::uint32_t> want{0};
      for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') want.push_back(static_cast<std::uint32_t>(i + 1));
      EXPECT_EQ(starts(line_starts(text)), want) << len << " " << per_mille;
    }
  }
}

namespace {

// The first-pass kernels this processor has.
std::vector<detail::ScanKernel> kernels() {
  using detail::ScanKernel;
  // Sse2 is listed without a check, while the AVX-512 kernel needs both the BW and VBMI2
  // extensions.
  std::vector<ScanKernel> out{ScanKernel::Sse2};
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) out.push_back(ScanKernel::Avx2);
  if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi2")) out.push_back(ScanKernel::Avx512);
#endif
  return out;
}

// parse_document and the structural parse under every kernel, in turns of
// one block and of the default size, give the same table; returns it.
TreeIndex parse_every_way(const std::string& text) {
  // parse_document gives the reference table.
  ParseResult r = parse_document(text);
  EXPECT_TRUE(r.ok()) << text;
  // On failure an empty table comes back, so a caller's size ASSERT fails instead of indexing into
  // it.
  if (!r.ok()) return {};
  TreeIndex want = std::move(r).value();
  for (detail::ScanKernel kernel : kernels()) {
    // A chunk of 0 runs the default turn size and a chunk of 1 runs turns of one block.
    for (std::size_t chunk : {std::size_t{0}, std::size_t{1}}) {
      TreeIndex t;
      EXPECT_TRUE(detail::parse_structural(text, t, kernel, chunk)) << text;
      EXPECT_TRUE(t.nodes == want.nodes) << "kernel " << int(kernel) << " chunk " << chunk << ": " << text;
      EXPECT_TRUE(t.line_starts == want.line_starts) << "kernel " << int(kernel) << ": " << text;
    }
  }
  return want;
}

// Every kernel rejects the text, and parse_document reports `message` at `offset`.
void expect_rejected(const std::string& text, const std::string& message, std::uint64_t offset) {
  // parse_structural only returns false and gives no message, so the message and offset are
  // checked through parse_document.
  for (detail::ScanKernel kernel : kernels()) {
    TreeIndex t;
    EXPECT_FALSE(detail::parse_structural(text, t, kernel, 1)) << "kernel " << int(kernel) << ": " << text;
  }
  ParseResult r = parse_document(text);
  ASSERT_FALSE(r.ok()) << text;
  EXPECT_EQ(r.error().message, message) << text;
  EXPECT_EQ(r.error().byte_offset, offset) << text;
}

}  // namespace

TEST(Parse, NumbersAcrossTheDigitMaskAndBlocks) {
  // A number checked from one 32-byte digit mask or by the scan (32 bytes
  // and longer, or close to the end of the text), at every offset around
  // the 64-byte blocks, with a fraction and an exponent.
  for (const char* shape : {"%", "-%", "%.%", "-%.%e+%", "%E%", "0.%", "-0e-%"}) {
    for (std::size_t digits : {1u, 2u, 15u, 16u, 17u, 28u, 29u, 30u, 31u, 32u, 33u, 40u}) {
      std::string number;
      // Each % becomes a 1 followed by digits - 1 sevens, so "-%.%e+%" with 2 digits gives
      // "-17.17e+17".
      for (const char* c = shape; *c; ++c) number += *c == '%' ? "1" + std::string(digits - 1, '7') : std::string(1, *c);
      // Pads move the number across the 32- and 64-byte boundaries.
      for (std::size_t pad : {0u, 1u, 30u, 31u, 32u, 33u, 62u, 63u, 64u, 65u}) {
        for (const char* tail : {"]", " ]", ",1]", "]\n"}) {
          const std::string text = "[" + std::string(pad, ' ') + number + tail;
          const TreeIndex t = parse_every_way(text);
          // Only the ",1]" tail adds a second element.
          ASSERT_EQ(t.nodes.size(), std::string(tail) == ",1]" ? 3u : 2u) << text;
          EXPECT_EQ(t.nodes[1].kind, ValueType::Number) << text;
          EXPECT_EQ(t.nodes[1].byte_start, 1 + pad) << text;
          // The number must end exactly where the tail begins, whichever path checked it.
          EXPECT_EQ(t.nodes[1].byte_end, 1 + pad + number.size()) << text;
        }
        // The number alone, ending at the end of the text.
        const std::string alone = std::string(pad, ' ') + number;
        const TreeIndex t = parse_every_way(alone);
        ASSERT_EQ(t.nodes.size(), 1u) << alone;
        EXPECT_EQ(t.nodes[0].byte_end, alone.size()) << alone;
      }
    }
  }
}

TEST(Parse, BadNumbersOnBothNumberPaths) {
  // The same faults within the digit mask and past it; the error comes from
  // the byte-at-a-time parser in both cases.
  for (std::size_t pad : {0u, 40u}) {
    // A pad of 40 moves the number past the first 32 bytes.
    const std::string before = "[" + std::string(pad, ' ');
    const std::uint64_t at = before.size();
    // Sixty trailing spaces keep each number far from the end of the text.
    std::string long_tail(60, ' ');
    expect_rejected(before + "1." + "]" + long_tail, "invalid number: expected digit after '.'", at + 2);
    expect_rejected(before + "1e+]" + long_tail, "invalid number: expected digit in exponent", at + 3);
    expect_rejected(before + "-]" + long_tail, "invalid number", at);
    // A leading zero ends the number, so the following 1 is reported as the token after the
    // element.
    expect_rejected(before + "01]" + long_tail, "expected `,` or `]`", at + 1);
    expect_rejected(before + "1x]" + long_tail, "expected `,` or `]`", at + 1);
    // The error is at the byte after the '.', which comes after 40 nines, so its offset is at +
    // 41.
    expect_rejected(before + std::string(40, '9') + ".e1]" + long_tail, "invalid number: expected digit after '.'",
                    at + 41);
    // The number takes 4 + 35 = 39 bytes, longer than one digit mask, so the stray `x` is reported
    // at at + 39.
    expect_rejected(before + "1.5E" + std::string(35, '1') + "x]", "expected `,` or `]`", at + 39);
  }
}

TEST(Parse, StringsAndEscapesAcrossBlocks) {
  // Quotes, backslash runs and escaped quotes on each side of a block
  // boundary, in a mix of string-dense and number-dense text, pretty and
  // compact, and the same small array at every offset around two blocks.
  std::string text = "[";
  std::size_t values = 0;
  for (std::size_t k = 0; k < 130; ++k) {
    const std::string run(k % 7, '\\');
    // A run of an odd length gets one more quote, which its last backslash escapes before the
    // closing quote. A run of an even length only holds escaped backslashes.
    std::string s = "\"" + std::string(k, 'x') + (run.size() % 2 ? run + "\"" : run) + "\"";
    text += (values++ ? ",\n " : "\n ") + s;
    // k % 5 numbers follow each string, and each is counted as an element.
    for (std::size_t j = 0; j < k % 5; ++j, ++values) text += "," + std::to_string(k * 1000003u % 99991) + ".5";
    // The object key holds an escaped quote, and the object is the one more element counted next.
    text += ",{\"k\\\"" + std::string(k % 3, 'y') + "\":[true,false,null]}";
    ++values;
  }
  text += "\n]";
  // values counts each string, number and object, so it must equal the root's child count.
  EXPECT_EQ(parse_every_way(text).nodes[0].child_count, values);
  for (std::size_t pad = 0; pad < 130; ++pad) {
    // The array `["a\\","\""]` tests a doubled backslash just before a closing quote and an
    // escaped quote. It is moved through every offset of two blocks plus two bytes.
    const std::string padded = std::string(pad, ' ') + "[\"a\\\\\",\"\\\"\"]";
    const TreeIndex t = parse_every_way(padded);
    ASSERT_EQ(t.nodes.size(), 3u) << pad;
    // `"a\\"` runs from pad+1 to pad+6, and `"\""` from pad+7 to pad+11.
    EXPECT_EQ(t.nodes[1].byte_end, pad + 6) << pad;
    EXPECT_EQ(t.nodes[2].byte_end, pad + 11) << pad;
  }
}

TEST(Parse, ValuesSplitBetweenTurns) {
  // The table walk reads a member's name, colon, value and the token after
  // it (an element's value and the token after it) from one turn of the
  // first pass, and reads them again from the next turn when they run past
  // it. Moved along two blocks, with turns of one block, every token of
  // these texts falls at the end of a turn once; each table must be that of
  // the text alone, shifted.
  for (const std::string& text :
       {std::string(R"({"ab":[1,-20,{"c":"x"}],"d":{},"e":[[],[3.5e1]],"f":true,"g":"s"})"),
        std::string("{ \"ab\" : [ 1 ,\n -20 , { \"c\" : \"x\" } ] ,\n \"d\" : { } , \"e\" : [ [ ] , [ 3.5e1 ] ] ,"
                    " \"f\" : true , \"g\" : \"s\"\n}")}) {
    // The table has 13 nodes: the root, six member values, and six nested values inside "ab" and
    // "e".
    const TreeIndex alone = parse_every_way(text);
    ASSERT_EQ(alone.nodes.size(), 13u) << text;
    for (std::uint32_t pad = 1; pad <= 130; ++pad) {
      const TreeIndex t = parse_every_way(std::string(pad, ' ') + text);
      ASSERT_EQ(t.nodes.size(), alone.nodes.size()) << pad;
      for (std::size_t id = 0; id < alone.nodes.size(); ++id) {
        NodeRecord want = alone.nodes[id];
        want.byte_start += pad;
        want.byte_end += pad;
        // Index keys do not move, while member keys are byte spans and shift with the text.
        if (want.key.is_member()) want.key = NodeKey::member(want.key.first + pad, want.key.second + pad);
        EXPECT_EQ(t.nodes[id], want) << "pad " << pad << " id " << id << ": " << text;
      }
    }
  }
}

// Pads of 63, 64 and 200 put each fault just before, at, or past a block boundary.
TEST(Parse, RejectedTextsKeepTheirErrors) {
  // Faults the structural pass finds (in its first or its second pass, at a
  // block boundary or not) are told by the byte-at-a-time parser.
  for (std::size_t pad : {0u, 63u, 64u, 200u}) {
    const std::string sp(pad, ' ');
    expect_rejected(sp + "[\"a\tb\"]", "control character must be escaped in string", pad + 3);
    expect_rejected(sp + "[\"abc", "unterminated string", pad + 1);
    expect_rejected(sp + "[\"abc\\", "unterminated escape in string", pad + 1);
    expect_rejected(sp + "{\"a\" 1}", "expected `:` after object key", pad + 5);
    expect_rejected(sp + "[1,]", "unexpected character `]`", pad + 3);
    expect_rejected(sp + "[1]x", "trailing characters after top-level value", pad + 3);
    expect_rejected(sp + "[tru]", "invalid literal, expected `true`", pad + 1);
    expect_rejected(sp + "{\"a\":1,}", "expected string key", pad + 7);
    // A form feed is not JSON whitespace, so it is rejected as a character.
    expect_rejected(sp + "[\x0C]", "unexpected character `\x0C`", pad + 1);
  }
}
