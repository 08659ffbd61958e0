#include "brindle/search.hpp"
#include "brindle/query.hpp"
#include "tjson/utf8.hpp"
#include "tjson/value.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <variant>
#include <utility>
#include <vector>

using namespace brindle;

namespace {

const std::string kExample = R"({"a":[1,true],"b":null})";

TreeIndex parse_ok(const std::string& text) {
  ParseResult r = parse_document(text);
  if (!r) ADD_FAILURE() << "parse failed: " << r.error().message;
  return std::move(r).value();
}

constexpr bool K = true;   // in_keys
constexpr bool V = true;   // in_values
constexpr bool CS = true;  // case_sensitive
constexpr bool EX = true;  // exact
constexpr bool RX = true;  // regex

SearchOptions opts(std::string q, bool keys, bool values, bool cs, bool exact, bool regex,
                   std::optional<std::uint32_t> root = std::nullopt, std::uint64_t limit = 100) {
  return {std::move(q), keys, values, cs, exact, regex, root, limit};
}

using Hit = std::pair<std::uint32_t, MatchKind>;
constexpr MatchKind kKey = MatchKind::Key;
constexpr MatchKind kVal = MatchKind::Value;

struct Case {
  const char* name;
  std::string text;
  SearchOptions options;
  std::vector<Hit> hits;
  bool truncated = false;
};

}  // namespace

TEST(Search, CaseTable) {
  const std::string numbers = "[1.0, 1e3]";
  const std::string names = R"({"name":1,"Name":2,"NAME":3})";
  const std::string three = R"(["a1","a2","a3"])";
  const std::string two = R"(["a1","a2"])";
  const std::vector<Case> cases = {
      {"empty query", kExample, opts("", K, V, CS, !EX, !RX), {}},
      {"empty query, regex", kExample, opts("", K, V, CS, !EX, RX), {}},
      {"empty query, nothing tested", kExample, opts("", !K, !V, CS, !EX, !RX), {}},
      {"nothing tested", kExample, opts("a", !K, !V, CS, !EX, !RX), {}},
      {"key contains", kExample, opts("a", K, !V, CS, !EX, !RX), {{1, kKey}}},
      {"value exact", kExample, opts("true", !K, V, CS, EX, !RX), {{3, kVal}}},
      {"values in order", kExample, opts("u", !K, V, CS, !EX, !RX), {{3, kVal}, {4, kVal}}},
      {"key and value of one node", R"({"x":"x"})", opts("x", K, V, CS, EX, !RX), {{1, kKey}, {1, kVal}}},
      {"key and value count twice", R"({"x":"x"})", opts("x", K, V, CS, EX, !RX, {}, 1), {{1, kKey}}, true},
      {"limit 2 of three", three, opts("a", !K, V, CS, !EX, !RX, {}, 2), {{1, kVal}, {2, kVal}}, true},
      {"limit 2 of two", two, opts("a", !K, V, CS, !EX, !RX, {}, 2), {{1, kVal}, {2, kVal}}, false},
      {"limit 0 with a match", two, opts("a", !K, V, CS, !EX, !RX, {}, 0), {}, true},
      {"limit 0 without a match", two, opts("z", !K, V, CS, !EX, !RX, {}, 0), {}, false},
      {"escape matched by content", R"({"s":"a\u0062c"})", opts("abc", !K, V, CS, EX, !RX), {{1, kVal}}},
      {"quotes are not content", R"({"s":"a\u0062c"})", opts("\"abc\"", !K, V, CS, !EX, !RX), {}},
      {"escaped key", R"({"a\u0062c":1})", opts("bc", K, !V, CS, !EX, !RX), {{1, kKey}}},
      {"number as written", numbers, opts("1.0", !K, V, CS, EX, !RX), {{1, kVal}}},
      {"number not normalised", numbers, opts("1", !K, V, CS, EX, !RX), {}},
      {"exponent not expanded", numbers, opts("1000", !K, V, CS, !EX, !RX), {}},
      {"numbers contain", numbers, opts("1", !K, V, CS, !EX, !RX), {{1, kVal}, {2, kVal}}},
      {"fold case", names, opts("NAME", K, !V, !CS, EX, !RX), {{1, kKey}, {2, kKey}, {3, kKey}}},
      {"keep case", names, opts("NAME", K, !V, CS, EX, !RX), {{3, kKey}}},
      {"fold case, contains", names, opts("AM", K, !V, !CS, !EX, !RX), {{1, kKey}, {2, kKey}, {3, kKey}}},
      // ΟΔΟΣ lowers to οδος with a final sigma, never to οδοσ.
      {"final sigma", "[\"\u03bf\u03b4\u03bf\u03c2\",\"\u03bf\u03b4\u03bf\u03c3\"]",
       opts("\u039f\u0394\u039f\u03a3", !K, V, !CS, EX, !RX), {{1, kVal}}},
      {"final sigma in the text", "{\"\u039f\u0394\u039f\u03a3\":1}", opts("\u03bf\u03b4\u03bf\u03c2", K, !V, !CS, EX, !RX),
       {{1, kKey}}},
      {"sigma inside a word", "[\"\u03a3\u0391\"]", opts("\u03c3\u03b1", !K, V, !CS, EX, !RX), {{1, kVal}}},
      // U+0130 lowers to two characters: i and U+0307.
      {"one capital, two lower-case characters", "[\"\u0130\"]", opts("i\u0307", !K, V, !CS, EX, !RX), {{1, kVal}}},
      {"fold escaped non-ASCII", R"(["\u00C9t\u00E9"])", opts("\u00c9T\u00c9", !K, V, !CS, EX, !RX), {{1, kVal}}},
      {"subtree of member a includes its key", kExample, opts("a", K, V, CS, !EX, !RX, 1), {{1, kKey}}},
      {"subtree of member a", kExample, opts("u", !K, V, CS, !EX, !RX, 1), {{3, kVal}}},
      {"subtree of a scalar", kExample, opts("u", !K, V, CS, !EX, !RX, 4), {{4, kVal}}},
      {"subtree root not a node", kExample, opts("u", !K, V, CS, !EX, !RX, 99), {{3, kVal}, {4, kVal}}},
      {"regex anchors", R"({"a":1,"ab":2})", opts("^a$", K, !V, CS, !EX, RX), {{1, kKey}}},
      {"regex ignores exact", R"({"a":1,"ab":2})", opts("a", K, !V, CS, EX, RX), {{1, kKey}, {2, kKey}}},
      {"regex case-insensitive", R"({"a":1,"B":2})", opts("^A", K, !V, !CS, !EX, RX), {{1, kKey}}},
      {"regex case-sensitive", R"({"a":1,"A":2})", opts("^A", K, !V, CS, !EX, RX), {{2, kKey}}},
      {"regex on characters", "[\"\u00e9\",\"ab\"]", opts("^.$", !K, V, CS, !EX, RX), {{1, kVal}}},
      {"regex on numbers as written", numbers, opts("e", !K, V, CS, !EX, RX), {{2, kVal}}},
      {"array index is not a name", R"([5,{"0":1}])", opts("0", K, !V, CS, EX, !RX), {{3, kKey}}},
      {"containers are not values", R"({"o":{},"a":[]})", opts("{", !K, V, CS, !EX, !RX), {}},
      {"invalid UTF-8 name", "{\"\xff\":1}", opts("\xEF\xBF\xBD", K, !V, CS, EX, !RX), {{1, kKey}}},
      {"invalid UTF-8 value", "[\"a\xff\"]", opts("a", !K, V, CS, !EX, !RX), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TreeIndex tree = parse_ok(c.text);
    auto r = search_nodes(tree, c.text, c.options);
    ASSERT_TRUE(r) << r.error();
    const auto& out = *r;
    std::vector<Hit> got;
    for (const SearchHit& h : out.hits) got.emplace_back(h.node_id, h.match_kind);
    EXPECT_EQ(got, c.hits);
    EXPECT_EQ(out.truncated, c.truncated);
  }
}

TEST(Search, HitCarriesRowAndPaths) {
  TreeIndex tree = parse_ok(kExample);
  auto r = search_nodes(tree, kExample, opts("a", K, !V, CS, !EX, !RX));
  ASSERT_TRUE(r) << r.error();
  const auto& hits = r->hits;
  ASSERT_EQ(hits.size(), 1u);
  const SearchHit& h = hits[0];
  EXPECT_EQ(h.node_id, 1u);
  EXPECT_EQ(h.path, "$.a");
  EXPECT_EQ(h.pointer, "/a");
  EXPECT_EQ(h.value_type, ValueType::Array);
  EXPECT_EQ(h.preview, "[ 2 items ]");
  EXPECT_EQ(h.line, 1u);
  EXPECT_EQ(h.match_kind, MatchKind::Key);

  std::string wire;
  write_json(wire, h);
  EXPECT_EQ(wire,
            R"({"node_id":1,"path":"$.a","pointer":"/a","value_type":"array","preview":"[ 2 items ]",)"
            R"("line":1,"match_kind":"key"})");
}

// The answer of many hits, written straight from the table, is each hit's
// wire form in turn: names with escapes, quotes, backslashes, invalid UTF-8
// and non-identifiers, previews cut at 200 characters (multi-byte ones
// included) or not, container previews, CR LF and LF lines, a subtree; and
// hits far longer than the first ones, so that the room taken after those
// runs short.
TEST(Search, AnswerOfHitsIsEachHitWritten) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  std::string mixed = "{\r\n  \"plain\": \"x\",\n  \"with space\": \"it's \\\"q\\\" \\\\ x\",\n"
                      "  \"esc\\u0061ped\": [1, {\"k'\\\\\": null}, [], {}],\n  \"\xff\": \"\xfe\",\n"
                      "  \"long\": \"" + repeat("\xC3\xA9", 250) + "\",\n  \"exact\": \"" + repeat("x", 200) +
                      "\",\n  \"cut\": \"" + repeat("x", 199) + "\xE2\x82\xAC" + "y\",\n"
                      "  \"ctrl\": \"" + repeat("\\u0001", 300) + "\",\n  \"one\": {\"a\": [true]},\n"
                      "  \"emoji\\ud83d\\ude00/~\": -1.5e3\n}";
  // 300 small hits, then hits with names of thousands of bytes and long previews.
  std::string growing = "[";
  for (int i = 0; i < 300; ++i) growing += std::to_string(i) + ",";
  for (int i = 0; i < 400; ++i)
    growing += "{\"" + repeat("n\\\"", 20 + i * 4) + "\": {\"" + repeat("m", 30) + "\": \"" + repeat("\\\\v", 300) + "\"}},\n";
  growing += "0]";
  struct Row {
    const char* name;
    const std::string& text;
    SearchOptions options;
  };
  const std::vector<Row> rows = {
      {"mixed, every name and value", mixed, opts("^", K, V, CS, !EX, RX, std::nullopt, 1000)},
      {"mixed, a subtree", mixed, opts(".", K, V, CS, !EX, RX, 5, 1000)},
      {"mixed, a subtree, literal", mixed, opts("e", K, V, !CS, !EX, !RX, 5, 1000)},
      {"growing hits", growing, opts("^", K, V, CS, !EX, RX, std::nullopt, 100000)},
      {"growing hits, cut short", growing, opts("^", K, V, CS, !EX, RX, std::nullopt, 500)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TreeIndex tree = parse_ok(row.text);
    auto r = search_nodes(tree, row.text, row.options);
    ASSERT_TRUE(r) << r.error();
    std::string want = "{\"results\":[";
    for (std::size_t i = 0; i < r->hits.size(); ++i) {
      if (i > 0) want += ',';
      write_json(want, r->hits[i]);
    }
    want += ']';
    std::string got = "{\"results\":";
    r->hits.write_json(got);
    ASSERT_EQ(got, want);
  }
}

TEST(Search, HitLineAndStringPreview) {
  const std::string text = "{\n  \"k\": \"v\\u0061\"\n}";
  TreeIndex tree = parse_ok(text);
  auto r = search_nodes(tree, text, opts("va", !K, V, CS, EX, !RX));
  ASSERT_TRUE(r) << r.error();
  const auto& hits = r->hits;
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].line, 2u);
  EXPECT_EQ(hits[0].preview, "\"v\\u0061\"");
  EXPECT_EQ(hits[0].value_type, ValueType::String);
  EXPECT_EQ(hits[0].match_kind, MatchKind::Value);
}

TEST(Search, InvalidRegexFailsBeforeScanning) {
  TreeIndex tree = parse_ok(kExample);
  for (bool keys : {true, false}) {
    auto r = search_nodes(tree, kExample, opts("(", keys, false, CS, !EX, RX));
    ASSERT_FALSE(r);
    const std::string& err = r.error();
    EXPECT_EQ(err.rfind("invalid regular expression: ", 0), 0u) << err;
    EXPECT_GT(err.size(), std::string("invalid regular expression: ").size());
  }
  // A literal "(" is just text.
  auto lit = search_nodes(tree, kExample, opts("(", K, V, CS, !EX, !RX));
  EXPECT_TRUE(lit);
}

TEST(Search, LongTokensUseTheWordScan) {
  // Backslashes and non-ASCII bytes at every position of a long token.
  for (std::size_t pos = 0; pos < 20; ++pos) {
    std::string body(20, 'x');
    std::string escaped = body;
    escaped.replace(pos, 1, "\\u0041");  // A
    const std::string text = "[\"" + escaped + "\"]";
    TreeIndex tree = parse_ok(text);
    std::string want = body;
    want[pos] = 'A';
    auto r = search_nodes(tree, text, opts(want, !K, V, CS, EX, !RX));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->hits.size(), 1u) << pos;
  }
}

TEST(Search, UnicodeLower) {
  EXPECT_EQ(unicode_lower("ABC xyz"), "abc xyz");
  EXPECT_EQ(unicode_lower("\u039f\u0394\u039f\u03a3 \u03a3\u0391"), "\u03bf\u03b4\u03bf\u03c2 \u03c3\u03b1");
  EXPECT_EQ(unicode_lower("\u0130"), "i\u0307");
}

namespace {

// Whether `pattern` matches the single string value `subject` (any UTF-8).
tjson::Result<bool> regex_on(const std::string& pattern, const std::string& subject, bool case_sensitive,
                             std::chrono::milliseconds budget = kPatternTimeBudget) {
  std::string text = "[";
  tjson::append_json_string(text, subject);
  text += "]";
  TreeIndex tree = parse_ok(text);
  auto r = search_nodes(tree, text, opts(pattern, !K, V, case_sensitive, !EX, RX), budget);
  if (!r) return tjson::Error{std::move(r).error()};
  return !r->hits.empty();
}

}  // namespace

TEST(Search, UnicodeRegularExpressions) {
  struct RegexCase {
    const char* pattern;
    const char* subject;
    bool case_sensitive;
    bool matches;
  };
  const RegexCase cases[] = {
      // Perl classes take Unicode's letters, digits and spaces.
      {R"(^\w+$)", "\u00e9t\u00e9", CS, true},
      {R"(\W)", "\u00e9t\u00e9", CS, false},
      {R"(\W)", "a-b", CS, true},
      {R"(^\d+$)", "\u0661\u0662\u0663", CS, true},  // Arabic-Indic digits
      {R"(\D)", "\u0661\u0662\u0663", CS, false},
      {R"(\D)", "12x", CS, true},
      {R"(\s)", "a\u00a0b", CS, true},  // no-break space
      {R"(\s)", "ab", CS, false},
      {R"(\S)", "\u00a0\u2003", CS, false},
      {R"(\S)", "\u00a0x", CS, true},
      // A word boundary never falls between letters, accented or not.
      {R"(\bt)", "\u00e9t\u00e9", CS, false},
      {R"(\Bt)", "\u00e9t\u00e9", CS, true},
      {"\\b\u00e9t", "\u00e9t\u00e9", CS, true},
      {R"(^\p{Greek}+$)", "\u03bf\u03b4\u03bf\u03c2", CS, true},
      {"^.$", "\u00e9", CS, true},
      // Case-insensitive matching folds each character.
      {"^\u00e9t\u00e9$", "\u00c9T\u00c9", !CS, true},
      {"^\u00e9t\u00e9$", "\u00c9T\u00c9", CS, false},
      {"^i$", "I", !CS, true},
      // Dotted capital I and dotless small i have no one-character partner.
      {"^i$", "\u0130", !CS, false},
      {"^\u0130$", "i", !CS, false},
      {"^\u0130$", "\u0130", !CS, true},
      {"^I$", "\u0131", !CS, false},
      {"^\u0131$", "I", !CS, false},
      {"^\u0131$", "\u0131", !CS, true},
      // Capital, small and final sigma are one letter.
      {"^\u03bf\u03b4\u03bf\u03c3$", "\u039f\u0394\u039f\u03a3", !CS, true},
      {"^\u03bf\u03b4\u03bf\u03c3$", "\u03bf\u03b4\u03bf\u03c2", !CS, true},
      {"^\u03a3$", "\u03c2", !CS, true},
      {"^\u03c3$", "\u03c2", CS, false},
      // $ is the end of the text, not a line feed before it.
      {"^a$", "a\n", CS, false},
      {"^a$", "a", CS, true},
      // The pattern's own structure is kept whole: alternation at the top,
      // leading option settings, quoting to the end, back references,
      // recursion and an extended-mode comment at the end.
      {"^a|b$", "xb", CS, true},
      {"^a|b$", "bx", CS, false},
      {"(*UCP)^\\w$", "\u00e9", CS, true},
      {"(*LIMIT_MATCH=1000)(*UCP)^x", "xy", CS, true},
      {"\\Qa|b)", "a|b)", CS, true},
      {"\\Qa|b)", "a", CS, false},
      {"^(a)\\1$", "aa", CS, true},
      {"^(\\((?:[^()]|(?1))*\\))$", "(a(b)c)", CS, true},
      {"^(\\((?:[^()]|(?1))*\\))$", "(a(b c)", CS, false},
      {"(?x) ^ a b $ # a comment", "ab", CS, true},
  };
  for (const RegexCase& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.subject + (c.case_sensitive ? "" : " (ignoring case)"));
    auto r = regex_on(c.pattern, c.subject, c.case_sensitive);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.matches);
  }
}

// "a a a …": n words of one letter, each followed by a space.
std::string words_of_one_letter(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "a ";
  return s;
}

TEST(Search, RegularExpressionFailures) {
  struct FailCase {
    const char* pattern;
    std::string subject;
    const char* starts_with;
  };
  const FailCase cases[] = {
      {"(", "x", "invalid regular expression: missing closing parenthesis"},
      {"a{2,1}", "x", "invalid regular expression: "},
      // One code unit could end inside a character.
      {R"(\C)", "x", "invalid regular expression: "},
      // Backtracking without end stops at the engine's step limit.
      {"(a+)+$", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!", "regular expression too costly to match ("},
      {R"(^(\w+\s?)*$)", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!", "regular expression too costly to match ("},
      // Failing slowly at every place of a long string: each place is within
      // the step limit, the string as a whole is stopped by its time limit.
      {R"((\w+\s)+z)", words_of_one_letter(32768) + "!z", "regular expression too costly to match ("},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto r = regex_on(c.pattern, c.subject, CS, std::chrono::milliseconds(300));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind(c.starts_with, 0), 0u) << r.error();
  }
  // The same pattern is fine where it does not backtrack without end.
  auto ok = regex_on("(a+)+$", "aaaa", CS);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(*ok);
}

namespace {

// A string of `n` characters drawn from the base64 alphabet (no '@').
std::string base64_like(std::size_t n) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(n, 'A');
  std::uint64_t x = 88172645463325252ull;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = kAlphabet[x % 64];
  }
  return s;
}

std::string array_of(const std::vector<std::string>& strings) {
  std::string text = "[";
  for (const std::string& s : strings) {
    if (text.size() > 1) text += ",";
    tjson::append_json_string(text, s);
  }
  return text + "]";
}

}  // namespace

// The time bound of a command that runs a user's regular expression belongs
// to the whole command (a search, or one JSONPath query with match() or
// search()): a pattern that is slow on every string stops with the
// costly-pattern text however short or long the strings, while a pattern that
// the engine answers quickly keeps every hit. Budgets are generous against the
// work each row needs (a loaded machine passes); only the outcome is checked.
TEST(Search, RegexTimeBudgetTable) {
  using std::chrono::milliseconds;
  const std::string runaway = "(?:a|aa){1,22}b";
  const std::vector<std::string> short_strings(200, std::string(40, 'a') + "!b");
  const std::string big = base64_like(std::size_t{1} << 20);
  struct Row {
    const char* name;
    std::string text;
    std::string pattern; // a search pattern, or a JSONPath query starting with $
    milliseconds budget;
    // With no error: the hits (search: value hits, query: rows) by node id,
    // or every string of the array when empty.
    std::vector<std::uint32_t> hits;
    std::string error;
  };
  const std::string costly = "regular expression too costly to match (time limit exceeded); simplify it";
  const std::string query_costly = "a regular expression of match() or search() is too costly to match on the "
                                   "strings of the document (time limit exceeded); the query was stopped";
  const std::vector<Row> rows = {
      // Each string alone takes tens of milliseconds; the command as a whole
      // is stopped.
      {"many short strings", array_of(short_strings), runaway, milliseconds(300), {}, costly},
      // Fewer places than the clock used to wait for.
      {"one string of 202 characters", array_of({std::string(200, 'a') + "!b"}), runaway, milliseconds(300), {},
       costly},
      {"one string of 5,002 characters", array_of({std::string(5000, 'a') + "!b"}), runaway, milliseconds(300), {},
       costly},
      // The required '@' is absent from the big string: the engine answers at
      // once, and the hits after it are kept.
      {"1 MiB string, required character absent", array_of({big, "xA1@y", "nothing", "A@"}), "A.*@",
       kPatternTimeBudget, {2, 4}, {}},
      {"1 MiB string, literal prefix", array_of({big + "@", "A@"}), "A.*@", kPatternTimeBudget, {1, 2}, {}},
      {"1 MiB string, start anchor", array_of({big, "A@"}), "^A.*@", kPatternTimeBudget, {2}, {}},
      // A cheap pattern over many strings answers within the budget.
      {"cheap pattern, many strings", array_of(std::vector<std::string>(20000, "abc@def")), "c@d",
       kPatternTimeBudget, {}, {}},
      // JSONPath: the budget is one evaluation's, over all its strings.
      {"match() over many short strings", array_of(short_strings), "$[?match(@, '(a|aa){1,22}b')]",
       milliseconds(300), {}, query_costly},
      {"search() on one string of 3,002 characters", array_of({std::string(3000, 'a') + "!b"}),
       "$[?search(@, '(a|aa){1,22}b')]", milliseconds(300), {}, query_costly},
      {"search() on the 1 MiB string", array_of({big, "xA1@y", "nothing", "A@"}), "$[?search(@, 'A.*@')]",
       kPatternTimeBudget, {2, 4}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TreeIndex tree = parse_ok(row.text);
    tjson::Result<std::vector<std::uint32_t>> got = std::vector<std::uint32_t>{};
    if (row.pattern.front() == '$') {
      auto value = parse_value_for_query(row.text);
      ASSERT_TRUE(value.ok());
      auto r = run_jsonpath(tree, row.text, value->root(), row.pattern, 100000, row.budget);
      if (!r) {
        got = tjson::Error{r.error()};
      } else {
        std::vector<std::uint32_t> ids;
        for (const NodeRow& n : r->rows) ids.push_back(n.id);
        got = ids;
      }
    } else {
      auto r = search_nodes(tree, row.text, opts(row.pattern, !K, V, CS, !EX, RX, std::nullopt, 100000), row.budget);
      if (!r) {
        got = tjson::Error{r.error()};
      } else {
        std::vector<std::uint32_t> ids;
        for (const SearchHit& h : r->hits) ids.push_back(h.node_id);
        got = ids;
      }
    }
    if (!row.error.empty()) {
      if (!got) {
        EXPECT_EQ(got.error(), row.error);
      } else {
        ADD_FAILURE() << "answered instead of failing";
      }
      continue;
    }
    if (!got) {
      ADD_FAILURE() << got.error();
      continue;
    }
    const auto& ids = *got;
    if (row.hits.empty()) {
      EXPECT_EQ(ids.size(), tree.nodes.size() - 1);
    } else {
      EXPECT_EQ(ids, row.hits);
    }
  }
}

namespace {

// The plain search, node by node: what every search must answer.
std::vector<Hit> every_node(const TreeIndex& tree, const std::string& text, const SearchOptions& o) {
  std::vector<Hit> hits;
  const std::string needle = o.case_sensitive ? o.query : unicode_lower(o.query);
  auto accepts = [&](std::string s) {
    if (!o.case_sensitive) s = unicode_lower(s);
    return o.exact ? s == needle : s.find(needle) != std::string::npos;
  };
  std::uint32_t begin = 0, end = static_cast<std::uint32_t>(tree.nodes.size());
  if (o.subtree_root && *o.subtree_root < end) {
    begin = *o.subtree_root;
    end = tree.nodes[begin].subtree_end;
  }
  for (std::uint32_t id = begin; id < end; ++id) {
    const NodeRecord& n = tree.nodes[id];
    if (o.in_keys && n.key.tag == KeyTag::Member &&
        accepts(decode_string_token(std::string_view(text).substr(n.key.first, n.key.second - n.key.first))))
      hits.emplace_back(id, kKey);
    if (o.in_values && n.kind != ValueType::Object && n.kind != ValueType::Array) {
      const std::string_view raw = std::string_view(text).substr(n.byte_start, n.byte_end - n.byte_start);
      if (accepts(n.kind == ValueType::String ? decode_string_token(raw) : std::string(raw)))
        hits.emplace_back(id, kVal);
    }
  }
  return hits;
}

std::vector<Hit> hits_of(const TreeIndex& tree, const std::string& text, const SearchOptions& o) {
  auto r = search_nodes(tree, text, o);
  if (!r) {
    ADD_FAILURE() << r.error();
    return {};
  }
  std::vector<Hit> got;
  for (const SearchHit& h : r->hits) got.emplace_back(h.node_id, h.match_kind);
  return got;
}

}  // namespace

// The search tests only the tokens where the raw text can hold a match; these
// are the places where a raw scan could skip a node that matches once it is
// decoded or case-folded. Each case is compared with the plain node-by-node
// search (literal) or with the same expression in a form the scan cannot
// read (regular expression), and must find what it lists.
TEST(Search, RawScanFindsWhatEveryNodeFinds) {
  std::string offsets = "[";
  for (int k = 0; k < 40; ++k) offsets += (k ? ",\"" : "\"") + std::string(k, 'x') + "needle" + std::string(k % 7, 'y') + "\"";
  offsets += "]";
  struct Row {
    const char* name;
    std::string text;
    SearchOptions options;
    std::vector<Hit> expect;
  };
  const std::vector<Row> rows = {
      {"escaped letter, case-sensitive", R"({"k":"\u0041BC"})", opts("ABC", !K, V, CS, !EX, !RX), {{1, kVal}}},
      {"escaped letter, folded", R"({"k":"\u0041BC"})", opts("abc", !K, V, !CS, !EX, !RX), {{1, kVal}}},
      {"escaped name", R"({"\u0061bc":1})", opts("abc", K, V, CS, EX, !RX), {{1, kKey}}},
      {"escaped quote", R"(["a\"b"])", opts("a\"b", !K, V, CS, !EX, !RX), {{1, kVal}}},
      {"escaped slash", R"(["a\/b"])", opts("a/b", !K, V, CS, EX, !RX), {{1, kVal}}},
      {"Kelvin sign folds to k", "[\"\xE2\x84\xAA\",\"x\"]", opts("k", !K, V, !CS, !EX, !RX), {{1, kVal}}},
      {"dotted capital I folds to i", "[\"\xC4\xB0\"]", opts("i", !K, V, !CS, !EX, !RX), {{1, kVal}}},
      {"non-ASCII needle, folded", "[\"\xC3\x89T\xC3\x89\",\"ete\"]", opts("\xC3\xA9t\xC3\xA9", !K, V, !CS, !EX, !RX),
       {{1, kVal}}},
      {"non-ASCII needle, exact case", "[\"caf\xC3\xA9\",\"cafe\"]", opts("caf\xC3\xA9", !K, V, CS, !EX, !RX),
       {{1, kVal}}},
      {"invalid UTF-8 reads as U+FFFD", "[\"a\xff\"]", opts("\xEF\xBF\xBD", !K, V, CS, EX, !RX), {{1, kVal}}},
      {"keys only", R"({"abc":"abc","y":"abc"})", opts("abc", K, !V, CS, !EX, !RX), {{1, kKey}}},
      {"values only", R"({"abc":"abc","y":"abc"})", opts("abc", !K, V, CS, !EX, !RX), {{1, kVal}, {2, kVal}}},
      {"name before value", R"({"abc":"abc"})", opts("b", K, V, CS, !EX, !RX), {{1, kKey}, {1, kVal}}},
      {"needle across a string boundary", R"(["ab","cd"])", opts("b\",\"c", K, V, CS, !EX, !RX), {}},
      {"needle across name and value", R"({"ab":"cd"})", opts("b\":\"c", K, V, CS, !EX, !RX), {}},
      {"needle in the structure", R"({ "a" : 1 })", opts(" : ", K, V, CS, !EX, !RX), {}},
      {"exact", R"(["abc","abcd","ABC"])", opts("abc", !K, V, CS, EX, !RX), {{1, kVal}}},
      {"exact, folded", R"(["abc","abcd","ABC"])", opts("abc", !K, V, !CS, EX, !RX), {{1, kVal}, {3, kVal}}},
      {"numbers and literals", "[1.0, 1e3, true, null]", opts("e", !K, V, CS, !EX, !RX), {{2, kVal}, {3, kVal}}},
      {"root scalar", R"("abc")", opts("abc", K, V, CS, EX, !RX), {{0, kVal}}},
      {"subtree with its own name", R"({"a":{"abc":1},"abc":2})", opts("a", K, !V, CS, !EX, !RX, 1),
       {{1, kKey}, {2, kKey}}},
      {"limit", R"(["a1","a2","a3"])", opts("a", !K, V, CS, !EX, !RX, std::nullopt, 2), {{1, kVal}, {2, kVal}}},
      {"needle at every offset of a block", offsets, opts("NEEDLE", !K, V, !CS, !EX, !RX), {}},
      {"one-byte needle", R"(["x","y","xy"])", opts("y", !K, V, CS, !EX, !RX), {{2, kVal}, {3, kVal}}},
      {"harmless escape beside the needle", R"(["x\nabc","x\tab"])", opts("abc", !K, V, CS, !EX, !RX), {{1, kVal}}},
      {"escaped backslash before u", R"(["\\u0041","\u0041"])", opts("A", !K, V, CS, !EX, !RX), {{2, kVal}}},
      {"escaped non-ASCII needle", R"(["\u00e9t\u00e9","ete"])", opts("\xC3\x89T\xC3\x89", !K, V, !CS, !EX, !RX),
       {{1, kVal}}},
      {"escaped non-ASCII, exact case", R"(["caf\u00e9","cafe"])", opts("caf\xC3\xA9", !K, V, CS, EX, !RX), {{1, kVal}}},
      {"escaped surrogate pair", R"(["\uD83D\uDE00","x"])", opts("\xF0\x9F\x98\x80", !K, V, CS, !EX, !RX), {{1, kVal}}},
      {"escaped Kelvin sign", R"(["\u212A","\u00e9"])", opts("K", !K, V, !CS, EX, !RX), {{1, kVal}}},
      {"escaped dotted capital I", R"(["\u0130x"])", opts("ix", !K, V, !CS, !EX, !RX), {}},
      {"escaped quote, folded", R"(["A\"B"])", opts("a\"b", K, V, !CS, EX, !RX), {{1, kVal}}},
      // Escapes that decode to nothing join the characters around them.
      {"lone high surrogate", R"(["a\ud800b"])", opts("ab", !K, V, CS, !EX, !RX), {{1, kVal}}},
      {"lone low surrogate", R"(["a\ude00b"])", opts("ab", !K, V, CS, !EX, !RX), {{1, kVal}}},
      {"high surrogate takes the next backslash", R"(["\ud83d\n"])", opts("n", !K, V, CS, EX, !RX), {{1, kVal}}},
      {"high surrogate before a tab escape", R"(["x\ud800\ty"])", opts("xty", !K, V, CS, EX, !RX), {{1, kVal}}},
      {"high surrogate, folded", R"(["a\uD800B"])", opts("AB", !K, V, !CS, EX, !RX), {{1, kVal}}},
      {"short quad", R"(["a\u12G4b"])", opts("a4b", !K, V, CS, EX, !RX), {{1, kVal}}},
      {"short quad swallows the next backslash", R"(["\u12\u0053"])", opts("u0053", !K, V, CS, EX, !RX),
       {{1, kVal}}},
      {"high surrogate with a short second quad", R"({"a\ud800\u12xb":1})", opts("ab", K, !V, CS, !EX, !RX),
       {{1, kKey}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TreeIndex tree = parse_ok(row.text);
    const std::vector<Hit> got = hits_of(tree, row.text, row.options);
    std::vector<Hit> want = every_node(tree, row.text, row.options);
    if (row.options.limit < want.size()) want.resize(row.options.limit);
    EXPECT_EQ(got, want);
    if (!row.expect.empty()) {
      EXPECT_EQ(got, row.expect);
    }
  }

  // The same on long text, where the scan reads 64-byte blocks: each escape
  // and folding character at every place of a block (its edges included,
  // where a mask carries over to the next block), against needles that
  // span it, sit beside it or are spelt by its raw bytes.
  {
    const std::vector<std::string> pieces = {"\\u0041", "\\\\u0041", "\\u00e9", "\\n", "\\\"", "\\\\", "\\/",
                                             "\\u212A", "\xE2\x84\xAA", "\xC5\xBF", "\xC4\xB0", "\\uD83D\\uDE00",
                                             "\\u007A", "\\\\\\u0041"};
    std::string text = "[";
    for (std::size_t k = 0; k < 140; ++k) {
      for (const std::string& piece : pieces) {
        if (text.size() > 1) text += ',';
        text += '"' + std::string(k, 'x') + piece + "yz" + std::string(k % 5, 'w') + '"';
      }
    }
    text += ']';
    TreeIndex tree = parse_ok(text);
    const std::vector<SearchOptions> needles = {
        opts("Ayz", !K, V, CS, !EX, !RX),       opts("u0041yz", !K, V, CS, !EX, !RX),
        opts("\"yz", !K, V, CS, !EX, !RX),      opts("\nyz", !K, V, CS, !EX, !RX),
        opts("\\yz", !K, V, CS, !EX, !RX),      opts("\\u0041", !K, V, CS, !EX, !RX),
        opts("\xC3\xA9yz", !K, V, CS, !EX, !RX), opts("/yz", !K, V, CS, !EX, !RX),
        opts("ayz", !K, V, !CS, !EX, !RX),      opts("kyz", !K, V, !CS, !EX, !RX),
        opts("xzyz", !K, V, CS, !EX, !RX),      opts("syz", !K, V, !CS, !EX, !RX),
        opts("iyz", !K, V, !CS, !EX, !RX),      opts("\xF0\x9F\x98\x80yz", !K, V, CS, !EX, !RX),
        opts("xxA", !K, V, CS, !EX, !RX),       opts("zyz", !K, V, !CS, !EX, !RX),
    };
    for (const SearchOptions& o : needles) {
      SCOPED_TRACE("long text, needle " + o.query + (o.case_sensitive ? "" : " (ignoring case)"));
      std::vector<Hit> want = every_node(tree, text, o);
      if (want.size() > o.limit) want.resize(o.limit);
      EXPECT_EQ(hits_of(tree, text, o), want);
    }
  }

  // Regular expressions: a required run of text is looked for in the raw
  // text; wrapped in a group the expression gives that up and tests every
  // node.
  struct RegexRow {
    const char* pattern;
    std::string text;
    bool case_sensitive;
    std::vector<Hit> expect;
  };
  const std::vector<RegexRow> regex_rows = {
      {"zq[0-9]+xj", R"(["zq123xj","zqxj","ZQ1XJ"])", CS, {{1, kVal}}},
      {"zq[0-9]+xj", R"(["zq123xj","zqxj","ZQ1XJ"])", !CS, {{1, kVal}, {3, kVal}}},
      {"zq[0-9]+xj", R"(["zq1\u0078j"])", CS, {{1, kVal}}},
      {"k", "[\"\xE2\x84\xAA\",\"x\"]", !CS, {{1, kVal}}},
      {"ab?c", R"(["ac","abc","bc"])", CS, {{1, kVal}, {2, kVal}}},
      {"a{2}b", R"(["aab","ab"])", CS, {{1, kVal}}},
      {"(ab)+c", R"(["ababc","c"])", CS, {{1, kVal}}},
      {"\\.json$", R"(["x.json","x.jsonl"])", CS, {{1, kVal}}},
      {"[a-z]+@example\\.com", R"(["me@example.com","@example.com"])", CS, {{1, kVal}}},
      {"[]x]yz", R"(["]yz","xyz","yz"])", CS, {{1, kVal}, {2, kVal}}},
      {"\\x{41}BC", R"(["ABC"])", CS, {{1, kVal}}},
      {"\\p{Lu}bc", R"(["Abc","{Lu}bc"])", CS, {{1, kVal}}},
      {"\\101BC", R"(["ABC","101BC"])", CS, {{1, kVal}}},
      {"a|zz", R"(["a","zz","b"])", CS, {{1, kVal}, {2, kVal}}},
      {"^ab$", R"(["ab","xab"])", CS, {{1, kVal}}},
      {"\\bab\\b", R"(["ab","xab","x ab"])", CS, {{1, kVal}, {3, kVal}}},
      {"caf\xC3\xA9", "[\"CAF\xC3\x89\",\"cafe\"]", !CS, {{1, kVal}}},
      {"x{,3}y", R"(["xy","x{,3}y","y"])", CS, {{2, kVal}}},
      {"x{1, 3}y", R"(["xy","x{1, 3}y"])", CS, {{2, kVal}}},
      {"a\xEF\xBF\xBD", "[\"a\xff\",\"a\xEF\xBF\xBD\"]", CS, {{2, kVal}}},
      {"\xEF\xBF\xBD", "[\"a\xff\",\"b\"]", CS, {{1, kVal}}},
      {"s", "[\"\xC5\xBF\",\"x\"]", !CS, {{1, kVal}}},
      {"sk", R"(["\u017f\u212a","x"])", !CS, {{1, kVal}}},
  };
  for (const RegexRow& row : regex_rows) {
    SCOPED_TRACE(row.pattern);
    TreeIndex tree = parse_ok(row.text);
    const auto got = hits_of(tree, row.text, opts(row.pattern, K, V, row.case_sensitive, !EX, RX));
    const auto want =
        hits_of(tree, row.text, opts(std::string("(?:") + row.pattern + ")", K, V, row.case_sensitive, !EX, RX));
    EXPECT_EQ(got, want);
    EXPECT_EQ(got, row.expect);
  }
}

// Escapes that are not well formed decode to nothing (a short quad, a lone
// half of a surrogate pair) or take the backslash of the escape after them,
// so the characters around them meet. Each such escape, framed by the
// letters a needle spans it with, is put at every place of a 64-byte block
// (strings of 0 to 139 leading letters), in the middle of a string and at its
// end, and searched for literally (with and without case, exact or not) and
// as a regular expression: the search answers what decoding node by node
// gives.
TEST(Search, RawScanMalformedEscapesAtEveryPlaceOfABlock) {
  struct Piece {
    const char* raw;
    std::vector<std::string> needles; // besides those every piece is searched with
  };
  const std::vector<Piece> pieces = {
      {"a\\ud800b", {"ab"}},
      {"a\\ude00b", {"ab"}},
      {"a\\uDBFFb", {"ab"}},
      {"a\\uDC00\\uD800b", {"ab"}},
      {"\\ud83d\\n", {"xn", "nyz"}},
      {"x\\ud800\\ty", {"xty"}},
      {"a\\uD800B", {"aB", "AB"}},
      {"a\\ud800\\\\b", {"a\\b"}},
      {"a\\ud800\\\"b", {"a\"b"}},
      {"a\\ud800\\u12b", {"ab", "ayz"}},
      {"a\\ud800\\u0041b", {"Ab", "aA"}},
      {"a\\ud800\\ud800b", {"ab"}},
      {"\\u12\\u0053", {"u0053", "S"}},
      {"\\u00\\u0041", {"u0041", "A"}},
      {"a\\u12G4b", {"a4b"}},
      {"a\\u1", {"az", "a"}},
      {"a\\u", {"ayz", "a"}},
      {"a\\ud800", {"ayz"}},
      {"a\\uD83D\\uDE00b", {"a\xF0\x9F\x98\x80" "b", "ab"}},
      // An escaped backslash, then the letters of a high half: the low half
      // is alone.
      {"\\\\uD83D\\uDE00b", {"uD83Db", "D83Db"}},
      {"\\\\\\uD83D\\uDE00b", {"\\\xF0\x9F\x98\x80" "b"}},
      {"\\u0041\\u00e9", {"A\xC3\xA9"}},
  };
  const std::vector<std::string> everywhere = {"xa", "byz", "xyz", "xx", "yz"};
  std::string text = "[";
  std::vector<std::string> needles = everywhere;
  for (const Piece& piece : pieces) needles.insert(needles.end(), piece.needles.begin(), piece.needles.end());
  for (std::size_t k = 0; k < 140; ++k) {
    for (const Piece& piece : pieces) {
      // The piece in the middle of a string, and ending one.
      text += (text.size() > 1 ? ",\"" : "\"") + std::string(k, 'x') + piece.raw + "yz" + std::string(k % 5, 'w') + '"';
      text += ",\"" + std::string(k, 'x') + piece.raw + '"';
    }
  }
  text += ']';
  TreeIndex tree = parse_ok(text);
  for (const std::string& needle : needles) {
    for (const bool cs : {CS, !CS}) {
      for (const bool exact : {!EX, EX}) {
        const SearchOptions o = opts(needle, !K, V, cs, exact, !RX, std::nullopt, 100000);
        SCOPED_TRACE("needle " + needle + (cs ? "" : " (ignoring case)") + (exact ? " (exact)" : ""));
        EXPECT_EQ(hits_of(tree, text, o), every_node(tree, text, o));
      }
      std::string pattern;
      for (char c : needle) {
        if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) pattern += '\\';
        pattern += c;
      }
      SCOPED_TRACE("pattern " + pattern + (cs ? "" : " (ignoring case)"));
      const auto got = hits_of(tree, text, opts(pattern, !K, V, cs, !EX, RX, std::nullopt, 100000));
      EXPECT_EQ(got, hits_of(tree, text, opts("(?:" + pattern + ")", !K, V, cs, !EX, RX, std::nullopt, 100000)));
      // Regular expressions see the same text as literal needles.
      EXPECT_EQ(got, every_node(tree, text, opts(needle, !K, V, cs, !EX, !RX, std::nullopt, 100000)));
    }
  }
}

// The raw scan passes over non-ASCII characters when a needle is ASCII and
// case is ignored, except those that lower-case to ASCII or that caseless
// matching pairs with an ASCII letter. This holds the set the scan uses
// against the Unicode libraries linked in.
TEST(Search, OnlyThreeCharactersFoldToAscii) {
  const std::vector<char32_t> folding = {0x0130, 0x017F, 0x212A};
  std::vector<char32_t> lowers_to_ascii;
  std::string all = "[";
  for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string utf8;
    if (cp < 0x800) {
      utf8 = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    } else if (cp < 0x10000) {
      utf8 = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
              static_cast<char>(0x80 | (cp & 0x3F))};
    } else {
      utf8 = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
              static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    }
    for (char c : unicode_lower(utf8)) {
      if (static_cast<unsigned char>(c) < 0x80) {
        lowers_to_ascii.push_back(cp);
        break;
      }
    }
    if (all.size() > 1) all += ',';
    all += '"' + utf8 + '"';
  }
  all += ']';
  for (char32_t cp : lowers_to_ascii)
    EXPECT_NE(std::find(folding.begin(), folding.end(), cp), folding.end()) << std::hex << static_cast<unsigned>(cp);
  // Every string of the array that an ASCII letter matches without case.
  // A million strings take seconds under the sanitizers on a busy machine:
  // the search runs under an hour's budget, since only its hits are checked.
  TreeIndex tree = parse_ok(all);
  auto r = search_nodes(tree, all, opts("[a-z]", !K, V, !CS, !EX, RX, std::nullopt, 1000), std::chrono::hours(1));
  ASSERT_TRUE(r) << r.error();
  for (const SearchHit& h : r->hits) {
    const std::string s = decode_string_token(std::string_view(all).substr(
        tree.nodes[h.node_id].byte_start, tree.nodes[h.node_id].byte_end - tree.nodes[h.node_id].byte_start));
    EXPECT_TRUE(s == "\xC5\xBF" || s == "\xE2\x84\xAA") << s;
  }
}

// Random documents built from the pieces a raw scan must not misread
// (escapes of every kind, characters that fold to ASCII, their ASCII
// partners, quotes, backslashes), long enough to cross many blocks, searched
// with needles cut from their own strings and with random ones: the search
// answers what the plain node-by-node search answers.
TEST(Search, RawScanAgreesOnRandomDocuments) {
  const std::vector<std::string> pieces = {
      "a", "b", "A", "B", "k", "K", "s", "S", "i", "x", "y", " ", "0", "7", "u", "\\u0041", "\\u0061", "\\u212A",
      "\\u017F", "\\u0130", "\\u00e9", "\\u00C9", "\\n", "\\\"", "\\\\", "\\/", "\\uD83D\\uDE00", "\xE2\x84\xAA",
      "\xC5\xBF", "\xC4\xB0", "\xC3\xA9", "\xC3\x89", "\\\\u0041", "u00", "\\t", "\\u007a",
      // Escapes that are not well formed, and the start of one.
      "\\ud800", "\\uDE00", "\\uD83D", "\\u12", "\\u0", "\\u"};
  std::uint64_t seed = 12345;
  auto next = [&](std::uint64_t n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (seed >> 33) % n;
  };
  for (int doc = 0; doc < 40; ++doc) {
    std::string text = "{";
    std::vector<std::string> decoded;
    const std::size_t members = 1 + next(30);
    for (std::size_t m = 0; m < members; ++m) {
      auto token = [&] {
        std::string t = "\"";
        const std::size_t n = next(doc % 2 ? 120 : 12);
        for (std::size_t k = 0; k < n; ++k) t += pieces[next(pieces.size())];
        return t + "\"";
      };
      if (m) text += ",";
      const std::string key = token(), value = token();
      text += key + ":" + (next(5) == 0 ? std::to_string(next(100000)) : value);
      decoded.push_back(decode_string_token(key));
      decoded.push_back(decode_string_token(value));
    }
    text += "}";
    TreeIndex tree = parse_ok(text);
    for (int q = 0; q < 12; ++q) {
      std::string needle;
      const std::string& from = decoded[next(decoded.size())];
      if (q % 3 != 0 && !from.empty()) {
        const std::size_t at = next(from.size()), len = 1 + next(6);
        needle = from.substr(at, len);
        if (!tjson::is_valid_utf8(needle)) needle = "a";
      } else {
        for (std::size_t k = 0, n = 1 + next(3); k < n; ++k) needle += pieces[next(15)];
      }
      SearchOptions o = opts(needle, next(2) == 0, true, next(2) == 0, next(4) == 0, !RX);
      if (next(3) == 0) o.in_values = !o.in_keys || next(2) == 0;
      SCOPED_TRACE("document " + std::to_string(doc) + ", needle " + needle);
      EXPECT_EQ(hits_of(tree, text, o), every_node(tree, text, o));
      // The same needle as a regular expression of literal characters.
      std::string pattern;
      for (char c : needle) {
        if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) pattern += '\\';
        pattern += c;
      }
      o.regex = true;
      SearchOptions wrapped = o;
      wrapped.query = "(?:" + pattern + ")";
      o.query = pattern;
      EXPECT_EQ(hits_of(tree, text, o), hits_of(tree, text, wrapped));
    }
  }
}
