/*
 * Tests tjson::read for each error message with its line and column, the nesting limits, scalars,
 * numbers kept as text, escape decoding, refusal of bad UTF-8 and lone surrogates, member order
 * and repeated names, borrowed versus copied text, and large inputs. The helpers ok and err run
 * the reader and expect success or failure. When the outcome is the other one, they record a
 * non-fatal gtest failure and return a default object. Later checks in the same test still run
 * against that default and fail visibly.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "tjson/value.hpp"

namespace {

using tjson::Kind;
using tjson::ParseError;
using tjson::ReadOptions;

// Returns the parsed document. On failure it adds a failure naming the input and the located
// message, then returns an empty JsonValue.
tjson::JsonValue ok(std::string_view text, const ReadOptions& options = {}) {
  auto r = tjson::read(text, options);
  if (!r) {
    ADD_FAILURE() << "reading " << testing::PrintToString(std::string(text)) << ": "
                  << r.error().located_message();
    return {};
  }
  // Taking value() from the moved result moves the document out instead of copying it.
  return std::move(r).value();
}

// Mirror of ok: it returns the error when reading fails. An unexpected success records a failure
// and returns a default ParseError, so the field checks that follow also fail.
ParseError err(std::string_view text, const ReadOptions& options = {}) {
  auto r = tjson::read(text, options);
  if (!r) return r.error();
  ADD_FAILURE() << "expected a failure for " << testing::PrintToString(std::string(text));
  return {};
}

// One bad input with the exact message and the 1-based line and column the reader must report.
struct ErrorCase {
  const char* text;
  const char* description;
  std::uint64_t line;
  std::uint64_t column;
};

// Columns are 1-based byte offsets. At end of input the column is one past the last byte: "[1" has
// two bytes, so column 3. Other errors point at the offending byte: in "\"\\q\"" the quote is
// column 1, the backslash 2 and the "q" 3. In "trUe" the error lands on the "U" at column 3.
const ErrorCase kErrorCases[] = {
    {"[", "EOF while parsing a list", 1, 2},
    {"[1", "EOF while parsing a list", 1, 3},
    {"[[]  ", "EOF while parsing a list", 1, 6},
    {"{", "EOF while parsing an object", 1, 2},
    {"{\"a\"", "EOF while parsing an object", 1, 5},
    {"{\"a\":1", "EOF while parsing an object", 1, 7},
    {"\"abc", "EOF while parsing a string", 1, 5},
    {"\"ab\\", "EOF while parsing a string", 1, 5},
    {"\"\\u12", "EOF while parsing a string", 1, 6},
    {"\"\\ud800", "EOF while parsing a string", 1, 8},
    {"\"\xe2\x82", "EOF while parsing a string", 1, 4},
    {"", "EOF while parsing a value", 1, 1},
    {" \n ", "EOF while parsing a value", 2, 2},
    {"[1,", "EOF while parsing a value", 1, 4},
    {"{\"a\":", "EOF while parsing a value", 1, 6},
    {"{\"a\":1,", "EOF while parsing a value", 1, 8},
    {"tru", "EOF while parsing a value", 1, 4},
    {"-", "EOF while parsing a value", 1, 2},
    {"1.", "EOF while parsing a value", 1, 3},
    {"1e-", "EOF while parsing a value", 1, 4},
    {"{\"a\" 1}", "expected `:`", 1, 6},
    {"{\"a\",1}", "expected `:`", 1, 5},
    {"[1 2]", "expected `,` or `]`", 1, 4},
    {"[1}", "expected `,` or `]`", 1, 3},
    {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
    {"{\"a\":1]", "expected `,` or `}`", 1, 7},
    {"trUe", "expected ident", 1, 3},
    {"nul!", "expected ident", 1, 4},
    {"[fals]", "expected ident", 1, 6},
    {"[,1]", "expected value", 1, 2},
    {"x", "expected value", 1, 1},
    {"]", "expected value", 1, 1},
    {"+1", "expected value", 1, 1},
    {".5", "expected value", 1, 1},
    {"NaN", "expected value", 1, 1},
    {"'a'", "expected value", 1, 1},
    {"\xef\xbb\xbf{}", "expected value", 1, 1},
    {"\f1", "expected value", 1, 1},
    {"\"\\q\"", "invalid escape", 1, 3},
    {"\"\\U0041\"", "invalid escape", 1, 3},
    {"\"\\u12g4\"", "invalid escape", 1, 6},
    {"01", "invalid number", 1, 2},
    {"-a", "invalid number", 1, 2},
    {"-01", "invalid number", 1, 3},
    {"1.e5", "invalid number", 1, 3},
    {"1e+x", "invalid number", 1, 4},
    {"\"\xff\"", "invalid unicode code point", 1, 2},
    {"{\"k\xc0\x80\":1}", "invalid unicode code point", 1, 4},
    {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
    {"\"\t\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 2},
    {"[\"a\nb\"]", "control character (\\u0000-\\u001F) found while parsing a string", 1, 4},
    {"{1:2}", "key must be a string", 1, 2},
    {"{\"a\":1,2}", "key must be a string", 1, 8},
    {"{,}", "key must be a string", 1, 2},
    {"\"\\uDC00\"", "lone leading surrogate in hex escape", 1, 2},
    {"\"ab\\udfff\"", "lone leading surrogate in hex escape", 1, 4},
    {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape", 1, 8},
    {"\"\\uD800\\uD800\"", "lone leading surrogate in hex escape", 1, 8},
    {"[1,]", "trailing comma", 1, 4},
    {"[1, \n ]", "trailing comma", 2, 2},
    {"{\"a\":1,}", "trailing comma", 1, 8},
    {"1 2", "trailing characters", 1, 3},
    {"{}}", "trailing characters", 1, 3},
    {"1x", "trailing characters", 1, 2},
    {"null\f", "trailing characters", 1, 5},
    {"\"\\uD800\"", "unexpected end of hex escape", 1, 8},
    {"\"\\uD800\\n\"", "unexpected end of hex escape", 1, 9},
    {"\"\\uD800x\"", "unexpected end of hex escape", 1, 8},
    // Lines count line feeds; columns count bytes from the line's start.
    {"[\n  1,\n  x]", "expected value", 3, 3},
    {"{\r\n\"a\" 1}", "expected `:`", 2, 5},
    {"[1,\n", "EOF while parsing a value", 2, 1},
    {"\r\r[1 2]", "expected `,` or `]`", 1, 6},
    {"[\"\xc3\xa9\" x]", "expected `,` or `]`", 1, 7},
};

TEST(Reader, ErrorDescriptionsAndPositions) {
  for (const ErrorCase& c : kErrorCases) {
    // Prints the input with escapes, so non-printable bytes in a failing case are readable in the
    // output.
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    ParseError e = err(c.text);
    EXPECT_EQ(e.message, c.description);
    EXPECT_EQ(e.line, c.line);
    EXPECT_EQ(e.column, c.column);
  }
}

TEST(Reader, MessageNamesLineAndColumn) {
  EXPECT_EQ(err("[1,\n  ]").located_message(), "trailing comma at line 2 column 3");
  EXPECT_EQ(err("{\"a\":1}  x").located_message(), "trailing characters at line 1 column 10");
}

// Builds levels openings, a "0", then levels closings. nested(2,'[',']') is "[[0]]". An object
// level opens with the five bytes {"a": so each level holds one member, as in nested(1,'{','}') =
// {"a":0}.
std::string nested(std::size_t levels, char open, char close) {
  std::string s;
  for (std::size_t i = 0; i < levels; ++i) {
    if (open == '{') {
      s += "{\"a\":";
    } else {
      s += open;
    }
  }
  s += "0";
  s.append(levels, close);
  return s;
}

// By default 127 nested containers read and 128 fail. For arrays the 128th "[" is byte 128. For
// objects each level takes five bytes, so the 128th "{" starts at 127*5+1 = 636.
TEST(Reader, NestingLimit) {
  for (char open : {'[', '{'}) {
    char close = open == '[' ? ']' : '}';
    SCOPED_TRACE(open);
    tjson::JsonValue v = ok(nested(127, open, close));
    // Walks down through the first element or first member until it reaches the number, counting
    // one per container level.
    std::size_t depth = 0;
    const tjson::Value* cur = &v.root();
    while (cur->kind != Kind::Number) {
      cur = cur->kind == Kind::Array ? &cur->array()[0] : &cur->object()[0].value;
      ++depth;
    }
    EXPECT_EQ(depth, 127u);

    std::string deep = nested(128, open, close);
    ParseError e = err(deep);
    EXPECT_EQ(e.message, "recursion limit exceeded");
    EXPECT_EQ(e.line, 1u);
    // At the opening bracket of the 128th level.
    EXPECT_EQ(e.column, open == '[' ? 128u : 127u * 5 + 1);
  }
  // Also when the text would fail later anyway.
  EXPECT_EQ(err(std::string(200, '[')).message, "recursion limit exceeded");
  // Deep but flat is fine.
  std::string wide = "[";
  // A thousand "[]," plus a final "[]" gives 1001 empty arrays at depth 2; size counts the
  // elements of the outer array.
  for (int i = 0; i < 1000; ++i) wide += "[],";
  wide += "[]]";
  EXPECT_EQ(ok(wide).root().size, 1001u);
}

// max_depth counts container levels. With 2, "[[1]]" is accepted and a third bracket fails. With 0
// only a scalar root is accepted, and even "[]" is refused.
TEST(Reader, MaxDepthOption) {
  ReadOptions o;
  o.max_depth = 2;
  ok("[[1]]", o);
  EXPECT_EQ(err("[[[1]]]", o).message, "recursion limit exceeded");
  o.max_depth = 0;
  ok("1", o);
  EXPECT_EQ(err("[]", o).message, "recursion limit exceeded");
}

// Space, tab, CR and LF around the value are skipped. For Kind::Bool the value is in the boolean
// field.
TEST(Reader, Scalars) {
  EXPECT_EQ(ok("null").root().kind, Kind::Null);
  tjson::JsonValue t = ok(" \t\r\ntrue \n");
  EXPECT_EQ(t.root().kind, Kind::Bool);
  EXPECT_TRUE(t.root().boolean);
  tjson::JsonValue f = ok("false");
  EXPECT_EQ(f.root().kind, Kind::Bool);
  EXPECT_FALSE(f.root().boolean);
  tjson::JsonValue s = ok("\"h\xc3\xa9llo\"");
  EXPECT_EQ(s.root().kind, Kind::String);
  EXPECT_EQ(s.root().text(), "h\xc3\xa9llo");
}

// Numbers keep their source text instead of being converted. So 30-digit integers and "1e99999"
// survive, and "1.0", "1" and "1e0" stay distinct. Each number is read in both borrow modes and
// must give the same text.
TEST(Reader, NumbersKeepTheirText) {
  for (const char* n : {"0", "-0", "1", "1.0", "1e0", "1e2", "1E+2", "-0.0e-0", "1.5e-300",
                        "123456789012345678901234567890", "1e99999", "-9.25"}) {
    SCOPED_TRACE(n);
    for (bool borrow : {false, true}) {
      ReadOptions o;
      o.borrow_text = borrow;
      tjson::JsonValue v = ok(n, o);
      EXPECT_EQ(v.root().kind, Kind::Number);
      EXPECT_EQ(v.root().text(), n);
    }
  }
  tjson::JsonValue v = ok("[1.0,1,1e0,-0]");
  auto a = v.root().array();
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0].text(), "1.0");
  EXPECT_EQ(a[1].text(), "1");
  EXPECT_EQ(a[2].text(), "1e0");
  EXPECT_EQ(a[3].text(), "-0");
}

TEST(Reader, EscapesDecoded) {
  struct Case {
    const char* text;
    std::string decoded;
  } cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u00E9")", "\xc3\xa9\xc3\xa9"},
      {R"("\u0041b")", "Ab"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {R"("\u20ac")", "\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\uDBFF\uDFFF")", "\xf4\x8f\xbf\xbf"},
      {R"("x\uffff")", "x\xef\xbf\xbf"},
      {"\"caf\xc3\xa9 \\n \xf0\x9f\x98\x80\"", "caf\xc3\xa9 \n \xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    tjson::JsonValue v = ok(c.text);
    EXPECT_EQ(v.root().kind, Kind::String);
    EXPECT_EQ(v.root().text(), c.decoded);
  }
}

// Each bad byte sequence must be refused in three places: in a string value, in a member name, and
// right after an escape.
TEST(Reader, InvalidUtf8Refused) {
  const char* bad[] = {
      "\x80",              // lone continuation byte
      "\xc0\x80",          // overlong NUL
      "\xc1\xbf",          // overlong
      "\xe0\x80\x80",      // overlong three-byte
      "\xed\xa0\x80",      // UTF-16 surrogate
      "\xf0\x80\x80\x80",  // overlong four-byte
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xf5\x80\x80\x80",  // no such lead byte
      "\xe2\x82",          // sequence cut by the quote
      "\xe2\x28\xa1",      // bad continuation
      "a\xfe",             //
  };
  for (const char* b : bad) {
    SCOPED_TRACE(testing::PrintToString(std::string(b)));
    std::string value = std::string("\"") + b + "\"";
    EXPECT_EQ(err(value).message, "invalid unicode code point");
    std::string name = std::string("{\"") + b + "\":1}";
    EXPECT_EQ(err(name).message, "invalid unicode code point");
    std::string escaped = std::string("\"\\n") + b + "\"";
    EXPECT_EQ(err(escaped).message, "invalid unicode code point");
  }
  // Valid sequences of every length, at the edges of the ranges.
  ok("\"\x7f \xc2\x80 \xdf\xbf \xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf\"");
}

// Either message is accepted because the reader's choice depends on what follows the surrogate. In
// the error table a trailing surrogate alone or a pair with a wrong second half gives "lone
// leading surrogate". A leading surrogate followed by a quote, "\\n" or a plain byte gives
// "unexpected end of hex escape".
TEST(Reader, LoneSurrogatesRefused) {
  for (const char* t : {R"("\ud800")", R"("\udbff x")", R"("\udc00")", R"("\ud800\u0020")",
                        R"({"\ud800":1})", R"("\ud800\\")"}) {
    SCOPED_TRACE(t);
    std::string d = err(t).message;
    EXPECT_TRUE(d == "lone leading surrogate in hex escape" || d == "unexpected end of hex escape") << d;
  }
}

// Members and elements keep their input order, whatever the whitespace between tokens. find
// returns nullptr for a name that is not present.
TEST(Reader, ArraysAndObjectsKeepOrder) {
  tjson::JsonValue v = ok(R"( { "b" : [ 1 , "x" , null , { } , [ ] ] , "a" : { "z" : true } } )");
  const tjson::Value& r = v.root();
  ASSERT_EQ(r.kind, Kind::Object);
  ASSERT_EQ(r.size, 2u);
  EXPECT_EQ(r.object()[0].name, "b");
  EXPECT_EQ(r.object()[1].name, "a");
  auto a = r.object()[0].value.array();
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a[1].text(), "x");
  EXPECT_EQ(a[2].kind, Kind::Null);
  EXPECT_EQ(a[3].kind, Kind::Object);
  EXPECT_EQ(a[3].size, 0u);
  EXPECT_EQ(a[4].kind, Kind::Array);
  EXPECT_EQ(a[4].size, 0u);
  ASSERT_NE(r.find("a"), nullptr);
  EXPECT_TRUE(r.find("a")->find("z")->boolean);
  EXPECT_EQ(r.find("c"), nullptr);
}

// A repeated name keeps the place where it first appeared but takes the value it had last, so
// there is one member per distinct name. Here "k" stays first with "last" and "j" second with 3.
TEST(Reader, RepeatedNameKeepsFirstPlaceAndLastValue) {
  tjson::JsonValue v = ok(R"({"k":1,"j":2,"k":{"x":2},"j":3,"k":"last"})");
  auto m = v.root().object();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].name, "k");
  EXPECT_EQ(m[0].value.text(), "last");
  EXPECT_EQ(m[1].name, "j");
  EXPECT_EQ(m[1].value.text(), "3");
  // Names compare by decoded content.
  tjson::JsonValue e = ok(R"({"\u0061":1,"a":2})");
  ASSERT_EQ(e.root().size, 1u);
  EXPECT_EQ(e.root().object()[0].value.text(), "2");
}

// Each object has n names k0..k(n-1), then every seventh name again with a negated value, a nested
// object with a repeated name, and finally "k0" once more. The result must have n+1 members: "k0"
// first holding "end", then ki negative exactly when i%7==0, then "inner" holding 2. Three
// identical objects in one array check that repeated names are tracked per object.
TEST(Reader, RepeatedNamesInBigObjects) {
  // Big enough to use the name index; each object repeats names early and late.
  for (int n : {50, 450, 850, 20000}) {
    std::string text = "[";
    for (int obj = 0; obj < 3; ++obj) {
      if (obj) text += ",";
      text += "{";
      for (int i = 0; i < n; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
      for (int i = 0; i < n; i += 7) text += "\"k" + std::to_string(i) + "\":-" + std::to_string(i) + ",";
      text += "\"inner\":{\"k1\":1,\"k1\":2},";
      text += "\"k0\":\"end\"}";
    }
    text += "]";
    tjson::JsonValue v = ok(text);
    for (const tjson::Value& o : v.root().array()) {
      auto m = o.object();
      ASSERT_EQ(m.size(), static_cast<std::size_t>(n + 1));
      EXPECT_EQ(m[0].value.text(), "end");
      for (int i = 1; i < n; ++i) {
        std::string key = "k", want = i % 7 == 0 ? "-" : "";
        key += std::to_string(i);
        want += std::to_string(i);
        ASSERT_EQ(m[i].name, key);
        ASSERT_EQ(m[i].value.text(), want);
      }
      EXPECT_EQ(m[n].name, "inner");
      ASSERT_EQ(m[n].value.size, 1u);
      EXPECT_EQ(m[n].value.object()[0].value.text(), "2");
    }
  }
}

// True when part's bytes lie within whole's buffer, judged by pointer range. This tells borrowed
// text apart from copied text.
bool inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// With borrow_text, names, strings without escapes and numbers point into the source. "a\nb"
// points elsewhere because its decoded bytes differ from the source. Without borrowing every name
// and text is stored apart from the source, and memory_bytes reports that storage as nonzero.
TEST(Reader, BorrowedText) {
  const std::string text = R"({"plain":"abc","esc":"a\nb","n":-12.5e3})";
  ReadOptions o;
  o.borrow_text = true;
  tjson::JsonValue b = ok(text, o);
  auto m = b.root().object();
  EXPECT_TRUE(inside(m[0].name, text));
  EXPECT_TRUE(inside(m[0].value.text(), text));
  EXPECT_FALSE(inside(m[1].value.text(), text));
  EXPECT_EQ(m[1].value.text(), "a\nb");
  EXPECT_TRUE(inside(m[2].value.text(), text));
  EXPECT_EQ(m[2].value.text(), "-12.5e3");

  tjson::JsonValue c = ok(text);
  for (const tjson::Member& mm : c.root().object()) {
    EXPECT_FALSE(inside(mm.name, text));
    EXPECT_FALSE(inside(mm.value.text(), text));
  }
  EXPECT_GT(c.memory_bytes(), 0u);
}

// Overwriting the source with "#" after a default (copying) read must leave the document's output
// unchanged.
TEST(Reader, ArenaOutlivesText) {
  std::string text = R"({"a":["x","y\t",1.25],"b":"c"})";
  tjson::JsonValue v = ok(text);
  text.assign(text.size(), '#');
  EXPECT_EQ(tjson::to_compact(v.root()), R"({"a":["x","y\t",1.25],"b":"c"})");
}

// big is 100000 bytes. Setting index 5000 to "\\" and inserting "u00e9" makes 100005 bytes holding
// a six-byte escape, which decodes to 100005-6+2 = 100001 bytes. The second part reads an array of
// 200000 strings and checks its last element.
TEST(Reader, LongStringsAndManyValues) {
  std::string big(100000, 'a');
  big[5000] = '\\';
  big.insert(5001, "u00e9");
  std::string text = "[\"" + big + "\"," + std::string("\"") + std::string(70000, 'z') + "\"]";
  tjson::JsonValue v = ok(text);
  ASSERT_EQ(v.root().size, 2u);
  EXPECT_EQ(v.root().array()[0].text().size(), 100000u + 1);  // six bytes became two
  EXPECT_EQ(v.root().array()[1].text(), std::string(70000, 'z'));

  std::string many = "[";
  for (int i = 0; i < 200000; ++i) many += (i ? ",\"s" : "\"s") + std::to_string(i) + "\"";
  many += "]";
  tjson::JsonValue w = ok(many);
  ASSERT_EQ(w.root().size, 200000u);
  EXPECT_EQ(w.root().array()[199999].text(), "s199999");
}

}  // namespace
