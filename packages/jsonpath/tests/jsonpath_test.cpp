/*
 * Unit tests of the JSONPath parser and evaluator: exact error messages with character positions,
 * the nesting limit, comparison of numbers, strings and containers, nodelist order and path
 * rendering, the function extensions, the I-Regexp compiler, and bounded and streaming evaluation
 * through match sinks. The helpers doc, parse_error and run turn a document, a query or a result
 * into plain strings, so each expectation is a single EXPECT_EQ. Some tests call into
 * jsonpath::detail (compare_numbers, compile_iregexp, regex matching, evaluate_bounded) through
 * ast.hpp.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string>
#include <vector>

#include "../src/ast.hpp"
#include "jsonpath/jsonpath.hpp"

namespace {

// On a read failure it records a test failure and returns an empty JsonValue, so the test
// continues instead of aborting.
tjson::JsonValue doc(std::string_view text) {
  auto r = tjson::read(text);
  if (!r) {
    ADD_FAILURE() << "bad test document: " << r.error().located_message();
    return tjson::JsonValue();
  }
  return std::move(r).value();
}

// Returns the parser's full message, or the marker "(accepted)" when the query parses.
std::string parse_error(std::string_view expr) {
  auto r = jsonpath::parse(expr);
  if (!r) return r.error();
  return "(accepted)";
}

// Evaluates and renders "path=value" for each node.
std::vector<std::string> run(std::string_view expr, const tjson::Value& root,
                             std::chrono::milliseconds regex_budget = jsonpath::kRegexTimeBudget) {
  // A query that fails to parse is recorded as a failure and yields no rows; each row is
  // "normalized path=compact value" in nodelist order, and regex_budget is passed through to
  // evaluate.
  auto r = jsonpath::parse(expr);
  if (!r) {
    ADD_FAILURE() << expr << ": " << r.error();
    return {};
  }
  const auto nodes = jsonpath::evaluate(*r, root, regex_budget);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    out.push_back(nodes.normalized_path(i) + "=" + tjson::to_compact(nodes.value(i)));
  }
  return out;
}

using Rows = std::vector<std::string>;

struct ErrorCase {
  const char* query;
  const char* message; // the whole description
};

TEST(JsonPathParse, ErrorDescriptionsSayWhatAndWhere) {
  // Each message ends with " at position N", N being a 1-based character column: "$[01]" reports
  // the '0' at byte 2 as position 3, and "$[1:2:-0]" reports the '-' at byte 6 as position 7.
  const ErrorCase cases[] = {
      {"", "empty query; a query starts with '$' at position 1"},
      {" $", "leading whitespace is not allowed at position 1"},
      {"$ ", "trailing whitespace is not allowed at position 2"},
      {"$.a\n", "trailing whitespace is not allowed at position 4"},
      {"@.a", "a query must start with '$', found '@' at position 1"},
      {"$.", "expected a member name or '*' after '.' but found the end of the query at position 3"},
      {"$..", "expected a member name, '*' or '[' after '..' but found the end of the query at position 4"},
      {"$. a", "expected a member name or '*' after '.' but found a space at position 3"},
      {"$.a b", "expected a segment ('.', '..' or '[') but found 'b' at position 5"},
      {"$[01]", "leading zeros are not allowed in an index or slice start at position 3"},
      {"$[-0]", "'-0' is not a valid integer for an index or slice start at position 3"},
      {"$[9007199254740992]",
       "an index or slice start out of range: integers must lie within -(2^53-1) and 2^53-1 at "
       "position 3"},
      {"$[1:2:-0]", "'-0' is not a valid integer for a slice step at position 7"},
      {"$[1.0]", "an index or slice start must be an integer at position 3"},
      {"$[1", "unclosed '[': expected ',' or ']' but the query ends at position 4"},
      {"$[?(@.a", "unclosed '(': expected ')' but the query ends at position 8"},
      {"$[]", "empty brackets: expected a selector at position 3"},
      {"$[1,]", "expected a selector after ',' at position 5"},
      {"$[1 2]", "expected ',' or ']' but found '2' at position 5"},
      {"$['abc", "unterminated string literal at position 3"},
      {"$['a\\qb']", "invalid escape \\'q' in a string literal at position 5"},
      {"$['\\uD800']",
       "invalid \\u escape: a high surrogate must be followed by a \\u low surrogate at position 4"},
      {"$['a\tb']", "a tab must be escaped in a string literal at position 5"},
      {"$[?@.a = 1]", "'=' is not an operator; use '==' to compare at position 8"},
      {"$[?1]", "a literal is not a test; compare it with ==, !=, <, <=, > or >= at position 4"},
      {"$[?@.* == 1]",
       "a query in a comparison must be singular (only names and indexes, no wildcards, slices, "
       "filters or '..') at position 4"},
      {"$[?length(@)]",
       "length() gives a value, not a logical result; compare its result instead at position 4"},
      {"$[?match(@, 'a') == true]",
       "match() gives a logical result and cannot be compared at position 4"},
      {"$[?length(@.*) == 1]",
       "argument 1 of length() must be a single value; this query is not singular (it may select "
       "several nodes) at position 11"},
      {"$[?count(1) == 1]", "argument 1 of count() must be a query (a nodelist) at position 10"},
      {"$[?match(@) == 1]", "match() takes 2 arguments, found 1 at position 4"},
      {"$[?foo(@)]",
       "unknown function 'foo' (known: length, count, match, search, value) at position 4"},
      {"$[?length (@) == 1]", "no whitespace is allowed between a function name and '(' at position 10"},
      {"$[?nul == 1]", "unknown name 'nul': expected true, false, null or a function call at position 4"},
      {"$[?(@.a]", "expected ')' but found ']' at position 8"},
      {"$[?!1]", "expected a query, a function call or '(' after '!' but found '1' at position 5"},
      {"$[?!true]", "'!' cannot negate a literal at position 5"},
      {"$[?@.a == 01]", "leading zeros are not allowed in a number at position 11"},
      {"$[?@.a == 1.]", "expected a digit after the decimal point at position 13"},
      // Positions count characters, not bytes.
      {"$.é ", "trailing whitespace is not allowed at position 4"},
      {"$['é'] x", "expected a segment ('.', '..' or '[') but found 'x' at position 8"},
      {"$.\xff", "invalid UTF-8 in the query at position 3"},
  };
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(parse_error(c.query), c.message) << "query: " << c.query;
  }
}

// Both queries pass kMaxDepth long before their end: the first through parentheses, the second
// because each "[?@" adds a filter and an embedded query, so the depth error comes before the
// unclosed brackets are ever reached.
TEST(JsonPathParse, DeepNestingIsRefusedNotACrash) {
  std::string q = "$[?";
  for (int i = 0; i < 5000; ++i) q += "(";
  q += "@";
  for (int i = 0; i < 5000; ++i) q += ")";
  q += "]";
  EXPECT_NE(parse_error(q).find("nested too deeply"), std::string::npos);

  std::string filters = "$";
  for (int i = 0; i < 5000; ++i) filters += "[?@";
  EXPECT_NE(parse_error(filters).find("nested too deeply"), std::string::npos);
}

// Accepts the integer bounds ±(2^53-1) exactly, and "-0" as a number literal inside a filter,
// where only integer selectors refuse it.
TEST(JsonPathParse, AcceptsWhitespaceInsideAndBoundaryIntegers) {
  for (const char* q : {"$ .a", "$[ 1 , 2 ]", "$[ 1 : 2 : 3 ]", "$[?@.a==1]", "$[? @.a == 1 ]",
                        "$[?( @.a )]", "$[?length( @.a ) == 1]", "$[9007199254740991]",
                        "$[-9007199254740991]", "$[?@.a == -0.5e+3]", "$[?@ == -0]"}) {
    EXPECT_EQ(parse_error(q), "(accepted)") << q;
  }
}

// Equality goes by numeric value across spellings; 1e400, beyond double range, still compares
// greater than 2^53.
TEST(JsonPathEval, NumbersCompareByValue) {
  const auto d = doc(R"([1, 1.0, 1e0, 10E-1, -0, 0, 2, 9007199254740993, 9007199254740992,
    1e400, "1", true])");
  EXPECT_EQ(run("$[?@ == 1]", d.root()), (Rows{"$[0]=1", "$[1]=1.0", "$[2]=1e0", "$[3]=10E-1"}));
  EXPECT_EQ(run("$[?@ == 0]", d.root()), (Rows{"$[4]=-0", "$[5]=0"}));
  // Integers beyond 2^53 are compared exactly, not through a double.
  EXPECT_EQ(run("$[?@ == 9007199254740993]", d.root()), (Rows{"$[7]=9007199254740993"}));
  EXPECT_EQ(run("$[?@ > 9007199254740992]", d.root()),
            (Rows{"$[7]=9007199254740993", "$[9]=1e400"}));
  EXPECT_EQ(run("$[?@ < 1.5 && @ > 0.5]", d.root()),
            (Rows{"$[0]=1", "$[1]=1.0", "$[2]=1e0", "$[3]=10E-1"}));
  // Computed counts compare with numbers as written.
  EXPECT_EQ(run("$[?length(@) == 1.0]", d.root()), (Rows{"$[10]=\"1\""}));
}

// compare_numbers returns -1, 0 or 1; each pair below is also checked reversed with the opposite
// sign.
TEST(JsonPathEval, NumbersCompareExactlyBeyondIntegersAndDoubles) {
  const auto d = doc(R"([123456789012345678901234567890, 123456789012345678901234567891,
    1.23456789012345678901234567890e29, -1e-999999, 1e-400, 0, -0, 0.0e5, 1e999999, -1e999999,
    100, 1e2, 10E+1, 1000e-1, 99.99999999999999999999999, 0.001, 1E-3, 10e-4])");
  struct Case {
    const char* query;
    Rows rows;
  };
  const Case cases[] = {
      // Integers past 64 bits (and past double precision) are not rounded.
      {"$[?@ == 123456789012345678901234567891]", {"$[1]=123456789012345678901234567891"}},
      {"$[?@ == 123456789012345678901234567890]",
       {"$[0]=123456789012345678901234567890", "$[2]=1.23456789012345678901234567890e29"}},
      {"$[?@ > 123456789012345678901234567890 && @ < 1e30]", {"$[1]=123456789012345678901234567891"}},
      // Only zeros equal zero, whatever their sign or exponent.
      {"$[?@ == -0]", {"$[5]=0", "$[6]=-0", "$[7]=0.0e5"}},
      {"$[?@ == 0]", {"$[5]=0", "$[6]=-0", "$[7]=0.0e5"}},
      {"$[?@ < 0]", {"$[3]=-1e-999999", "$[9]=-1e999999"}},
      {"$[?@ > 0 && @ < 0.001]", {"$[4]=1e-400"}},
      {"$[?@ >= 1e999999]", {"$[8]=1e999999"}},
      {"$[?@ <= -1e999998]", {"$[9]=-1e999999"}},
      // One value, many spellings.
      {"$[?@ == 100]", {"$[10]=100", "$[11]=1e2", "$[12]=10E+1", "$[13]=1000e-1"}},
      {"$[?@ != 100 && @ > 99 && @ < 101]", {"$[14]=99.99999999999999999999999"}},
      {"$[?@ == 1e-3]", {"$[15]=0.001", "$[16]=1E-3", "$[17]=10e-4"}},
      // Exponents too long for 64 bits still compare by value.
      {"$[?@ > 1e99999999999999999999999]", {}},
      {"$[?@ < 1e99999999999999999999999 && @ > 1e-99999999999999999999999]",
       {"$[0]=123456789012345678901234567890", "$[1]=123456789012345678901234567891",
        "$[2]=1.23456789012345678901234567890e29", "$[4]=1e-400", "$[8]=1e999999", "$[10]=100",
        "$[11]=1e2", "$[12]=10E+1", "$[13]=1000e-1", "$[14]=99.99999999999999999999999", "$[15]=0.001",
        "$[16]=1E-3", "$[17]=10e-4"}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.query, d.root()), c.rows) << c.query;

  struct Pair {
    const char* a;
    const char* b;
    int order;
  };
  const Pair pairs[] = {
      {"1", "1.0", 0},   {"1.0", "1e0", 0},  {"1", "10E-1", 0}, {"-0", "0", 0}, {"0e-5", "-0.000", 0},
      {"1e00000000000000000000000000001", "10", 0},
      {"10e99999999999999999999", "1e100000000000000000000", 0},
      {"1e100000000000000000000", "1e100000000000000000001", -1},
      {"-1e100000000000000000000", "-1e100000000000000000001", 1},
      {"9223372036854775807", "9223372036854775808", -1}, {"-9223372036854775809", "-9223372036854775808", -1},
      {"18446744073709551616", "18446744073709551616.0", 0}, {"0.1", "0.10000000000000000001", -1},
      {"-1e-999999", "0", -1},  {"1e-400", "-0", 1}, {"2", "10", -1}, {"-2", "-10", 1}, {"0.5", "5e-1", 0},
      // Short plain decimals (compared as scaled integers) and their edges.
      {"-1.5", "-1.25", -1}, {"-0.0", "0", 0}, {"-0", "0.001", -1}, {"-0", "-0.001", 1}, {"12.340", "12.34", 0},
      {"0.000000000000000001", "999999999999999999", -1}, {"999999999999999999", "999999999999999999.0", 0},
      {"12345678901234567.8", "12345678901234567.80", 0}, {"-999999999999999999", "-0.000000000000000001", -1},
  };
  // Checking both orders catches comparisons that are not antisymmetric.
  for (const Pair& p : pairs) {
    EXPECT_EQ(jsonpath::detail::compare_numbers(p.a, p.b), p.order) << p.a << " vs " << p.b;
    EXPECT_EQ(jsonpath::detail::compare_numbers(p.b, p.a), -p.order) << p.b << " vs " << p.a;
  }
}

TEST(JsonPathEval, ComparesContainersDeeplyAndStringsByCodePoint) {
  const auto d = doc(R"([{"a":[1,{"b":2.0}],"c":null}, {"c":null,"a":[1,{"b":2}]},
    {"a":[1,{"b":3}],"c":null}, "\u00e9", "z", "\ud83d\ude00"])");
  // Containers compare deeply: $[0] and $[1] differ in member order and spell 2.0 against 2, yet
  // both equal $[0].
  EXPECT_EQ(run("$[?@ == $[0]]", d.root()).size(), 2u);
  // U+1F600 sorts after U+00E9 and after 'z' (code point order, not UTF-16).
  EXPECT_EQ(run("$[?@ > 'z']", d.root()), (Rows{"$[3]=\"é\"", "$[5]=\"😀\""}));
  EXPECT_EQ(run("$[?@ > '\\uFFFF']", d.root()), (Rows{"$[5]=\"😀\""}));
}

TEST(JsonPathEval, NodelistOrderDuplicatesAndPaths) {
  const auto d = doc(R"({"a":[1,true],"b":null})");
  EXPECT_EQ(run("$", d.root()), (Rows{"$={\"a\":[1,true],\"b\":null}"}));
  // Children of the root come before their descendants: a and b, then a's elements.
  EXPECT_EQ(run("$..*", d.root()),
            (Rows{"$['a']=[1,true]", "$['b']=null", "$['a'][0]=1", "$['a'][1]=true"}));
  // Repeated selectors keep duplicates; below, index 5 is past the end and selects nothing, while
  // -1 selects the last element again.
  EXPECT_EQ(run("$['a','a']", d.root()), (Rows{"$['a']=[1,true]", "$['a']=[1,true]"}));
  EXPECT_EQ(run("$.a[1,0,-1,5]", d.root()), (Rows{"$['a'][1]=true", "$['a'][0]=1", "$['a'][1]=true"}));
  EXPECT_EQ(run("$.a[::-1]", d.root()), (Rows{"$['a'][1]=true", "$['a'][0]=1"}));
  EXPECT_TRUE(run("$.c", d.root()).empty());
  EXPECT_EQ(run("$..[0]", d.root()), (Rows{"$['a'][0]=1"}));
  // A descendant segment applied to scalars selects nothing.
  const auto s = doc(R"({"s":"a string","n":12,"o":{"x":"y"}})");
  EXPECT_TRUE(run("$.s..*", s.root()).empty());
  // The filter runs over the root's members, and only "o" has descendants, so one row results.
  EXPECT_TRUE(run("$[?@..*]", s.root()).size() == 1u);
  EXPECT_EQ(run("$.*..x", s.root()), (Rows{"$['o']['x']=\"y\""}));
}

TEST(JsonPathEval, NormalizedPathsAndPointersEscapeNames) {
  // Member order follows the document, which the indexes 0 to 5 below rely on.
  const auto d = doc(R"({"it's":1, "a\\b":2, "x\u001fy\n":3, "a/b~c":4, "é":5, "":6})");
  const auto q = jsonpath::parse("$.*");
  const auto nodes = jsonpath::evaluate(*q, d.root());
  ASSERT_EQ(nodes.size(), 6u);
  EXPECT_EQ(nodes.normalized_path(0), "$['it\\'s']");
  EXPECT_EQ(nodes.normalized_path(1), "$['a\\\\b']");
  EXPECT_EQ(nodes.normalized_path(2), "$['x\\u001fy\\n']");
  EXPECT_EQ(nodes.normalized_path(4), "$['é']");
  EXPECT_EQ(nodes.normalized_path(5), "$['']");
  std::string pointer;
  nodes.append_pointer(3, pointer);
  // A JSON Pointer escapes '~' as ~0 and '/' as ~1.
  EXPECT_EQ(pointer, "/a~1b~0c");

  const auto deep = doc(R"({"k":[{"x":[0,{"y":true}]}]})");
  const auto q2 = jsonpath::parse("$..y");
  const auto hits = jsonpath::evaluate(*q2, deep.root());
  ASSERT_EQ(hits.size(), 1u);
  // path() gives one element per step: member names with is_index false, array positions with
  // is_index true, here k, 0, x, 1, y.
  const auto path = hits.path(0);
  ASSERT_EQ(path.size(), 5u);
  EXPECT_FALSE(path[0].is_index);
  EXPECT_EQ(path[0].name, "k");
  EXPECT_TRUE(path[1].is_index);
  EXPECT_EQ(path[1].index, 0u);
  EXPECT_EQ(path[4].name, "y");
  EXPECT_EQ(hits.normalized_path(0), "$['k'][0]['x'][1]['y']");
  pointer.clear();
  hits.append_pointer(0, pointer);
  EXPECT_EQ(pointer, "/k/0/x/1/y");
}

// The NodeList stays usable after the Query is destroyed, while the document d it refers to still
// lives.
TEST(JsonPathEval, ResultsOutliveTheQuery) {
  const auto d = doc(R"({"items":[{"price":5,"id":1},{"price":15,"id":2},{"price":9.5,"id":3}]})");
  jsonpath::NodeList nodes;
  {
    auto q = jsonpath::parse("$.items[?@.price < 10].id");
    jsonpath::Query moved = std::move(q).value();
    nodes = jsonpath::evaluate(moved, d.root());
  }
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes.normalized_path(1), "$['items'][2]['id']");
  EXPECT_EQ(nodes.value(1).text(), "3");
}

TEST(JsonPathEval, FunctionsOverDocumentValues) {
  const auto d = doc(R"({"p":"^a.c$","v":["abc","a\nc","ABC","xabcx",["abc"]],
    "w":[{"t":"héllo"},{"t":"hello"},{"t":[1,2,3,4,5]},{"u":1}]})");
  // match must cover the whole string and search any substring; '.' does not match "\n" and
  // matching is case-sensitive, so "a\nc" and "ABC" are out.
  EXPECT_EQ(run("$.v[?match(@, 'a.c')]", d.root()), (Rows{"$['v'][0]=\"abc\""}));
  EXPECT_EQ(run("$.v[?search(@, 'a.c')]", d.root()), (Rows{"$['v'][0]=\"abc\"", "$['v'][3]=\"xabcx\""}));
  // A pattern taken from the document.
  EXPECT_EQ(run("$.v[?match(@, $.p)]", d.root()), (Rows{"$['v'][0]=\"abc\""}));
  // length counts characters, not bytes: "héllo" is 5 characters in 6 bytes, and the 5-element
  // array qualifies too.
  EXPECT_EQ(run("$.w[?length(@.t) == 5]", d.root()),
            (Rows{"$['w'][0]={\"t\":\"héllo\"}", "$['w'][1]={\"t\":\"hello\"}",
                  "$['w'][2]={\"t\":[1,2,3,4,5]}"}));
  EXPECT_EQ(run("$[?count(@.*) == 5]", d.root()), (Rows{"$['v']=[\"abc\",\"a\\nc\",\"ABC\",\"xabcx\",[\"abc\"]]"}));
  // value() yields a value only when the query selects a single node.
  EXPECT_EQ(run("$.w[?value(@..t) == 'hello']", d.root()), (Rows{"$['w'][1]={\"t\":\"hello\"}"}));
}

struct RegexCase {
  const char* pattern;
  bool valid;
  const char* subject;
  bool full; // match()
  bool partial; // search()
};

TEST(IRegexp, ValidityAndMatching) {
  // valid false means compile_iregexp returns null; for those cases the subject and the two flags
  // are not used.
  const RegexCase cases[] = {
      {"a.c", true, "a\rc", false, false},
      {"a.c", true, "aéc", true, true},
      {".", true, "\xF0\x9F\x98\x80", true, true}, // one character, four bytes
      {"\\p{Lu}+", true, "ÀB", true, true},
      {"\\P{L}", true, "1", true, true},
      {"[\\p{Nd}a-c]+", true, "3b", true, true},
      // Unassigned code points (U+0378) are Cn, and so C; a control is C but not Cn.
      {"\\p{Cn}", true, "\u0378", true, true},
      {"\\p{Cn}", true, "\x01", false, false},
      {"\\p{C}\\p{C}", true, "\u0378\x01", true, true},
      {"\\P{Cn}", true, "a", true, true},
      {"\\P{C}", true, "\u0378", false, false},
      {"[^\\p{Cn}x]", true, "\u0378", false, false},
      {"[^\\p{Cn}x]", true, "y", true, true},
      {"[\\p{Cn}x]+", true, "x\u0378", true, true},
      {"[^a-c]", true, "d", true, true},
      {"[a-]", true, "-", true, true},
      {"[-a]", true, "-", true, true},
      {"x{2,3}", true, "xxxx", false, true},
      {"a|b|", true, "", true, true},
      {"(ab)*", true, "abab", true, true},
      {"\\.\\*\\n", true, ".*\n", true, true},
      {"[\\^]", true, "^", true, true},
      {"^b", true, "ab", false, false},
      {"b$", true, "ab", false, true},
      // Not I-Regexp.
      {"\\d", false, "1", false, false},
      {"\\w", false, "a", false, false},
      {"(?:a)", false, "a", false, false},
      {"a*?", false, "a", false, false},
      {"a{2,1}", false, "aa", false, false},
      {"[]", false, "a", false, false},
      {"[z-a]", false, "a", false, false},
      {"\\p{Xx}", false, "a", false, false},
      {"(a", false, "a", false, false},
      {"a)", false, "a", false, false},
      {"{", false, "{", false, false},
      {"\\b", false, "b", false, false},
  };
  for (const RegexCase& c : cases) {
    auto re = jsonpath::detail::compile_iregexp(c.pattern);
    EXPECT_EQ(re != nullptr, c.valid) << c.pattern;
    if (!re) continue;
    // full is the expected result of regex_full_match (match()), partial that of
    // regex_partial_match (search()).
    EXPECT_EQ(jsonpath::detail::regex_full_match(*re, c.subject), c.full) << c.pattern;
    EXPECT_EQ(jsonpath::detail::regex_partial_match(*re, c.subject), c.partial) << c.pattern;
  }
}

TEST(IRegexp, InvalidPatternMakesTheTestFalseNotAnError) {
  const auto d = doc(R"(["a", "1"])");
  // An invalid pattern makes match false, so nothing is selected, and makes search false, so its
  // negation selects every element.
  EXPECT_TRUE(run("$[?match(@, '\\\\d')]", d.root()).empty());
  EXPECT_EQ(run("$[?!search(@, '[')]", d.root()), (Rows{"$[0]=\"a\"", "$[1]=\"1\""}));
}

} // namespace

namespace {

TEST(JsonPathEval, PatternsFromTheDocumentBeyondTheCache) {
  // 200 distinct patterns, each matching only its own subject.
  std::string text = "[";
  for (int i = 0; i < 200; ++i) {
    if (i) text += ",";
    text += "{\"s\":\"v" + std::to_string(i) + "\",\"p\":\"v" + std::to_string(i) + "\"}";
  }
  text += ",{\"s\":\"v1\",\"p\":\"v2\"}]";
  const auto d = doc(text);
  EXPECT_EQ(run("$[?match(@.s, @.p)]", d.root()).size(), 200u);
}

TEST(JsonPathEval, BoundedEvaluationStopsExponentialQueries) {
  // Each segment selects every node four times: 4^8 nodes at the end.
  const auto d = doc(R"([[[[[[[[[1,2],{"a":0}]]]]]]]])");
  std::string expr = "$";
  for (int i = 0; i < 8; ++i) expr += "[*,*,*,*]";
  auto q = jsonpath::parse(expr);
  jsonpath::NodeList out;
  // 4^8 = 65536 nodes exceed the 10000 limit, so evaluate_bounded returns false; $..* yields 12
  // nodes: 8 arrays below the root, the object, 1, 2 and 0.
  EXPECT_FALSE(jsonpath::detail::evaluate_bounded(*q, d.root(), 10000, out));
  auto small = jsonpath::parse("$..*");
  ASSERT_TRUE(jsonpath::detail::evaluate_bounded(*small, d.root(), 10000, out));
  EXPECT_EQ(out.size(), 12u);
}

} // namespace

namespace {

// Builds a normalized path from path elements in the same form run() prints, so sink rows compare
// with run's rows directly.
std::string path_text(std::span<const jsonpath::PathElement> path) {
  std::string out = "$";
  for (const jsonpath::PathElement& e : path) {
    out.push_back('[');
    if (e.is_index) {
      out += std::to_string(e.index);
    } else {
      jsonpath::append_normalized_name(e.name, out);
    }
    out.push_back(']');
  }
  return out;
}

// Takes the first `keep` matches, then declines.
struct FirstMatches : jsonpath::MatchSink {
  explicit FirstMatches(std::size_t keep) : keep(keep) {}
  // Records every hand-over in calls and rows, and returns true, asking for more, until keep rows
  // are held.
  bool match(const tjson::Value& v, std::span<const jsonpath::PathElement> path) override {
    ++calls;
    rows.push_back(path_text(path) + "=" + tjson::to_compact(v));
    return rows.size() < keep;
  }
  std::size_t keep;
  std::size_t calls = 0;
  Rows rows;
};

TEST(JsonPathStream, CountsWhatTheSinkDoesNotTake) {
  // The rest of a query is counted once the sink declines; the count must be
  // the nodelist's length, and what was handed over its first nodes.
  const auto d = doc(R"({"a":[1,[2,[3,{"a":4,"b":[5,6]}]],{"a":{"a":7}}],"b":{"c":[8,{"a":9}],"a":[]},
    "s":"text","n":[0,1,2,3,4,5,6,7,8,9]})");
  const char* queries[] = {
      "$..*",       "$..a",          "$..*..*",         "$..*..*..*",     "$..a..a",
      "$[*,*][*,*]", "$..[0,0,'a']", "$.n[::2,1:3,-1]",  "$..[?@ > 2]",    "$..[?@.a]..*",
      "$.*.*[*,*]",  "$..[?count(@..*) > 2].*", "$..[?value(@..a) == 7]", "$..b..*", "$",
  };
  for (const char* q : queries) {
    auto parsed = jsonpath::parse(q);
    ASSERT_TRUE(parsed.ok()) << q;
    const jsonpath::Query& query = *parsed;
    const Rows all = run(q, d.root());
    // Stops after 1, after 2, after about half and after all nodes; the total must be the nodelist
    // length in every case.
    for (std::size_t keep : {std::size_t{1}, std::size_t{2}, all.size() / 2 + 1, all.size()}) {
      FirstMatches sink(keep);
      const std::uint64_t total = jsonpath::evaluate(query, d.root(), sink);
      EXPECT_EQ(total, all.size()) << q << " keeping " << keep;
      EXPECT_EQ(sink.calls, std::min(keep, all.size())) << q << " keeping " << keep;
      // The handed rows must be the first rows of the full nodelist.
      EXPECT_EQ(sink.rows, Rows(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(sink.rows.size())))
          << q << " keeping " << keep;
      // A sink that needs no total is handed the same first matches, and
      // the evaluation counts nothing past them.
      struct NoTotal : FirstMatches {
        using FirstMatches::FirstMatches;
        // With counts_the_rest false, evaluate's return value equals the number of nodes handed
        // over.
        bool counts_the_rest() const override { return false; }
      } first(keep);
      EXPECT_EQ(jsonpath::evaluate(query, d.root(), first), first.calls) << q << " keeping " << keep;
      EXPECT_EQ(first.rows, sink.rows) << q << " keeping " << keep;
    }
  }
}

TEST(JsonPathStream, NothingBelowAnUnwantedPrefixIsHandedOver) {
  // After a match under "a" the sink wants nothing more there: the rest of
  // that walk below "a" is counted; everything else is still handed over.
  struct SkipA : FirstMatches {
    SkipA() : FirstMatches(1000) {}
    bool match(const tjson::Value& v, std::span<const jsonpath::PathElement> path) override {
      under_a = !path.empty() && !path[0].is_index && path[0].name == "a";
      return FirstMatches::match(v, path);
    }
    // Returns 1 while the last match was under "a" and kAll otherwise; the test's leading comment
    // reads this as wanting nothing more below "a".
    std::size_t unwanted_below() const override { return under_a ? 1 : kAll; }
    bool under_a = false;
  };
  auto is_a = [](const std::string& row) { return row.rfind("$['a']", 0) == 0; };
  const auto d = doc(R"({"a":[1,[2,[3,{"a":4,"b":[5,6]}]],{"a":{"a":7}}],"b":{"c":[8,{"a":9}],"a":[]}})");
  for (const char* q : {"$..*", "$.*.*", "$..[?@ > 2]", "$.*..a", "$.a"}) {
    const Rows all = run(q, d.root());
    SkipA sink;
    EXPECT_EQ(jsonpath::evaluate(*jsonpath::parse(q), d.root(), sink), all.size()) << q;
    // Without the total, the same matches are handed over.
    struct SkipANoTotal : SkipA {
      bool counts_the_rest() const override { return false; }
    } no_total;
    EXPECT_EQ(jsonpath::evaluate(*jsonpath::parse(q), d.root(), no_total), no_total.calls) << q;
    EXPECT_EQ(no_total.rows, sink.rows) << q;
    // In order, every match outside "a", and only some inside it.
    Rows outside, handed_outside;
    std::copy_if(all.begin(), all.end(), std::back_inserter(outside), [&](const std::string& r) { return !is_a(r); });
    std::copy_if(sink.rows.begin(), sink.rows.end(), std::back_inserter(handed_outside),
                 [&](const std::string& r) { return !is_a(r); });
    EXPECT_EQ(handed_outside, outside) << q;
    std::size_t k = 0;
    // k advances only when the next handed row turns up, so it reaches sink.rows.size() only if
    // the handed rows appear in nodelist order.
    for (const std::string& r : all) k += k < sink.rows.size() && sink.rows[k] == r;
    EXPECT_EQ(k, sink.rows.size()) << q << ": not in nodelist order";
    const auto a_all = std::count_if(all.begin(), all.end(), is_a);
    const auto a_handed = std::count_if(sink.rows.begin(), sink.rows.end(), is_a);
    // Only checked when "a" holds more than one match, since with one match the first match under
    // "a" is all there is.
    if (a_all > 1) {
      EXPECT_LT(a_handed, a_all) << q;
    }
  }
}

TEST(JsonPathStream, ExponentialCountsNeedNoEnumeration) {
  // N nested arrays: $..* selects the N - 1 inner ones, and k descendant
  // segments choose k of their depths in increasing order.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto unions = [](int n) {
    std::string q = "$";
    for (int i = 0; i < n; ++i) q += "[*,*]";
    return q;
  };
  struct Case {
    std::string text, query;
    std::uint64_t total;
  };
  // unions(n) over nested arrays selects each single child twice per segment, giving 2^n;
  // nested(40) has 39 arrays below the root, enough for 26 segments. Five descendant segments over
  // 99 inner arrays choose 5 depths in increasing order: C(99, 5). unions(65) gives 2^65, past
  // 2^64, so the count saturates.
  const Case cases[] = {
      {nested(40), unions(26), std::uint64_t{1} << 26},
      {nested(41), unions(40), std::uint64_t{1} << 40},
      {nested(100), "$..*..*..*..*..*", 71523144}, // C(99, 5)
      {nested(127), "$..*..*..*..*..*..*..*..*..*..*", 192657357567675}, // C(126, 10)
      // More than 2^64 matches: the count stops at its maximum.
      {nested(70), unions(65), ~std::uint64_t{0}},
      // Queries inside filters are counted too.
      {"[" + nested(100) + "]", "$[?count(@..*..*..*..*..*) == 71523144]", 1}, // C(99, 5)
  };
  for (const Case& c : cases) {
    const auto d = doc(c.text);
    auto parsed = jsonpath::parse(c.query);
    ASSERT_TRUE(parsed.ok()) << c.query;
    FirstMatches sink(3);
    EXPECT_EQ(jsonpath::evaluate(*parsed, d.root(), sink), c.total) << c.query;
  }
}

TEST(IRegexp, RepeatCountsAboveAThousand) {
  const std::string a1000(1000, 'a'), a1001(1001, 'a'), a65535(65535, 'a');
  const auto d = doc("[\"" + a1000 + "\",\"" + a1001 + "\",\"" + a65535 + "\"]");
  // Only the 1001-character string matches in full; search also finds 1001 a's inside the
  // 65535-character one.
  EXPECT_EQ(run("$[?match(@, 'a{1001}')]", d.root()), (Rows{"$[1]=\"" + a1001 + "\""}));
  EXPECT_EQ(run("$[?match(@, 'a{1000,1001}')]", d.root()).size(), 2u);
  EXPECT_EQ(run("$[?search(@, 'a{1001}')]", d.root()).size(), 2u);
  // (aa){500}a matches exactly 1001 characters.
  EXPECT_EQ(run("$[?match(@, '(aa){500}a')]", d.root()).size(), 1u);
  EXPECT_EQ(run("$[?match(@, 'a{65535}')]", d.root()).size(), 1u);
  // Past what the engine can compile: not a usable pattern, so no match.
  EXPECT_TRUE(run("$[?search(@, 'a{65536}')]", d.root()).empty());
}

TEST(IRegexp, RunawayBacktrackingStopsTheQuery) {
  // (x+x+)+[yz] over 60 x's never matches and backtracks exponentially; with the default budget,
  // evaluate throws EvalError instead of running on.
  const auto d = doc("[\"" + std::string(60, 'x') + "\"]");
  auto parsed = jsonpath::parse("$[?search(@, '(x+x+)+[yz]')]");
  const jsonpath::Query& q = *parsed;
  EXPECT_THROW(jsonpath::evaluate(q, d.root()), jsonpath::EvalError);
  // The same shape without the blow-up answers normally.
  EXPECT_TRUE(run("$[?search(@, '(xx)+[yz]')]", d.root()).empty());
  // A repeated group over a long string needs many backtracking frames
  // (more than the machine-code stack holds), not runaway matching. These
  // matches take a second or more on a busy machine, so they run under an
  // hour's budget: what is checked is that they answer, not how fast.
  std::string ab;
  // 400000 characters, so (ab)* repeats 200000 times.
  for (int i = 0; i < 200000; ++i) ab += "ab";
  const auto long_doc = doc("[\"" + ab + "\"]");
  const std::chrono::hours unhurried(1);
  EXPECT_EQ(run("$[?match(@, '(ab)*')]", long_doc.root(), unhurried).size(), 1u);
  EXPECT_EQ(run("$[?match(@, '(a|b)*b')]", long_doc.root(), unhurried).size(), 1u);
}

} // namespace
