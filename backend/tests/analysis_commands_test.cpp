// The search, query, format and export commands through the dispatcher, over
// documents put straight into the registry.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <string>

#include "commands/analysis.hpp"
#include "backend/commands/commands.hpp"
#include "backend/documents/document_value.hpp"
#include "backend/documents/state.hpp"
#include "brindle/parse.hpp"
#include "test_support.hpp"

using namespace backend;

namespace {

// A small document shared by several tests. Its member "a" spans bytes 5 to 13 (the "[" at offset
// 5, one past the "]" at 12), which is where the query answer's byte_start and byte_end come from.
const std::string kExample = R"({"a":[1,true],"b":null})";
// 64 × 1048576 bytes. MemoryLimit shows that a document of exactly this size is queried, and one
// byte more is refused while no larger limit is set.
constexpr std::uint64_t k64MiB = 67108864;

// The outcome of one dispatched command: which callback fired, and the text it was given.
struct Answer {
  bool ok = false;
  std::string text;
};

// Each test gets a fresh AppState, so the first registered document gets id 0. Tests that write
// `"id":0` rely on that.
class Analysis : public ::testing::Test {
 protected:
  // Registers a document; `size_bytes` defaults to the text's length.
  std::uint32_t add(const std::string& text, brindle::DocFormat format = brindle::DocFormat::Json,
                    std::optional<std::uint64_t> size_bytes = std::nullopt) {
    // Every document is registered under the same file name, whatever its format. A given
    // `size_bytes` replaces the text length in the size checks, so huge documents can be imitated
    // with tiny texts.
    return backend_test::add_document(state, text, "doc.json", format, size_bytes);
  }

  // Looks the id up under the registry lock. `at` throws for an id that was never registered.
  Document& doc(std::uint32_t id) { return (*state.documents.lock()).at(id); }

  // Parses the argument text and dispatches the command by name. Both callbacks store their text
  // into one Answer, so the last callback to run decides the result.
  Answer call(std::string_view name, const std::string& args_json) {
    auto args = tjson::read(args_json);
    EXPECT_TRUE(args.ok()) << args_json;
    const tjson::JsonValue& value = args.value();
    Answer a;
    int answers = 0;
    shell::Invocation inv;
    inv.name = name;
    // `inv.args` points into `args`, which stays alive until this method returns, past the
    // synchronous dispatch.
    inv.args = &value.root();
    // The comma operator stores the answer first and then counts the call.
    inv.resolve = [&](std::string t) { a = {true, std::move(t)}, ++answers; };
    inv.reject = [&](std::string t) { a = {false, std::move(t)}, ++answers; };
    // A false return means the dispatcher did not recognise the command name.
    EXPECT_TRUE(dispatch_command(state, inv));
    // The callback must run exactly once and before dispatch returns. A missing or a doubled
    // answer fails the test here.
    EXPECT_EQ(answers, 1);
    return a;
  }

  // The answer of a command that must succeed, as JSON text.
  std::string ok(std::string_view name, const std::string& args_json) {
    Answer a = call(name, args_json);
    // The name, arguments and answer text are all printed, so a failure points at the exact call.
    EXPECT_TRUE(a.ok) << name << " " << args_json << ": " << a.text;
    return a.text;
  }
  // The counterpart of `ok` for commands that must be rejected. It returns the rejection text so
  // the test can compare the message.
  std::string fail(std::string_view name, const std::string& args_json) {
    Answer a = call(name, args_json);
    EXPECT_FALSE(a.ok) << name << " " << args_json << ": " << a.text;
    return a.text;
  }

  // A text answer (a JSON string) decoded.
  std::string ok_text(std::string_view name, const std::string& args_json) {
    std::string json = ok(name, args_json);
    auto v = tjson::read(json);
    // Text commands answer a JSON string literal. Any other kind is reported, and an empty result
    // lets the test carry on.
    if (!v.ok() || v.value().root().kind != tjson::Kind::String) {
      ADD_FAILURE() << "not a JSON string: " << json;
      return {};
    }
    return std::string(v.value().root().text());
  }

  AppState state;
};

// The options text is spliced in raw, so it may be an object, an array or any other JSON value the
// decoder must reject.
std::string search_args(std::uint32_t id, const std::string& options) {
  return "{\"id\":" + std::to_string(id) + ",\"options\":" + options + "}";
}

std::size_t count_of(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  // The search restarts one character after each hit, so overlapping matches are counted: "aa"
  // occurs twice in "aaa".
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

// ---- run_search --------------------------------------------------------------

TEST_F(Analysis, SearchAnswer) {
  // Keys only, case-sensitive, query "a": only key "a" matches, giving node 1 at `$.a`. Key "b"
  // and all values are skipped. Timing fields are masked as T before the comparison.
  const auto id = add(kExample);
  EXPECT_EQ(backend_test::without_time_fields(ok("run_search", search_args(id, R"({"query":"a","in_keys":true,"in_values":false,)"
                                                        R"("case_sensitive":true,"exact":false,"regex":false,"limit":10})"))),
            R"({"results":[{"node_id":1,"path":"$.a","pointer":"/a","value_type":"array","preview":"[ 2 items ]",)"
            R"("line":1,"match_kind":"key"}],"truncated":false,"duration_ms":T})");
  // The array form, with a subtree root and a limit that truncates.
  EXPECT_EQ(backend_test::without_time_fields(ok("run_search", search_args(id, R"(["u",false,true,true,false,false,1,0])"))),
            R"({"results":[],"truncated":true,"duration_ms":T})");
  // Array options are positional: query, in_keys, in_values, case_sensitive, exact, regex,
  // subtree_root, limit. Here an empty regex over keys and values gives no hits and is not
  // truncated.
  EXPECT_EQ(backend_test::without_time_fields(ok("run_search", search_args(id, R"(["",true,true,true,false,true,null,10])"))),
            R"({"results":[],"truncated":false,"duration_ms":T})");
}

// The command's answer is compared hit by hit with a direct `search_nodes` call over the same tree
// and text. The escaping of paths, pointers and previews on the way to JSON text must therefore
// round-trip.
TEST_F(Analysis, SearchAnswerWithManyHits) {
  // Many hits whose paths, pointers and previews all need escapes: each one
  // comes back as search_nodes found it.
  std::string text = "[";
  // Each element goes on its own line, so the hits' line numbers differ from one another.
  for (int i = 0; i < 30000; ++i) {
    if (i) text += ",\n";
    // The element's decoded key is k"7/~ for i = 7. The value holds a line feed, U+0001, a quote
    // and a backslash, but no "k", so every hit is a key match.
    text += "{\"k\\\"" + std::to_string(i) + "/~\":\"v\\n\\u0001 \\\"" + std::to_string(i) + "\\\\\"}";
  }
  text += "]";
  const auto id = add(text);
  const std::string answer =
      ok("run_search", search_args(id, R"(["k",true,true,true,false,false,null,1000000])"));
  auto parsed = tjson::read(answer);
  ASSERT_TRUE(parsed.ok()) << parsed.error().located_message();
  const tjson::Value& results = *parsed.value().root().find("results");
  auto expected = brindle::search_nodes(*doc(id).tree, doc(id).text(),
                                        {"k", true, true, true, false, false, std::nullopt, 1000000});
  ASSERT_TRUE(expected.ok());
  // Both counts must agree before indexing, or the loop would read past the answer's array.
  ASSERT_EQ(results.size, expected->hits.size());
  ASSERT_EQ(results.size, 30000u);
  for (std::size_t i = 0; i < expected->hits.size(); ++i) {
    const brindle::SearchHit& h = expected->hits[i];
    const tjson::Value& r = results.array()[i];
    // `text()` of a number value is its literal, which is compared with the decimal form of the
    // hit's field.
    ASSERT_EQ(r.find("node_id")->text(), std::to_string(h.node_id));
    ASSERT_EQ(r.find("path")->text(), h.path);
    ASSERT_EQ(r.find("pointer")->text(), h.pointer);
    ASSERT_EQ(r.find("preview")->text(), h.preview);
    ASSERT_EQ(r.find("line")->text(), std::to_string(h.line));
    ASSERT_EQ(r.find("match_kind")->text(), "key");
  }
  // A key holding a quote is written in bracket form with single quotes. In the pointer, "/"
  // becomes "~1" and "~" becomes "~0", so k"7/~ gives k"7~1~0.
  EXPECT_EQ(results.array()[7].find("path")->text(), "$[7]['k\"7/~']");
  EXPECT_EQ(results.array()[7].find("pointer")->text(), "/7/k\"7~1~0");
}

TEST_F(Analysis, SearchOptionsDecoding) {
  const auto id = add(kExample);
  // Values only, case-sensitive and not exact. In kExample only `true` and `null` contain "u",
  // hence two hits below.
  const std::string base = R"("in_keys":false,"in_values":true,"case_sensitive":true,"exact":false,"regex":false)";
  // Left out, null and an extra member: the whole document is searched.
  for (const std::string& extra : {std::string(), std::string(R"(,"subtree_root":null)"), std::string(R"(,"other":[1])")}) {
    std::string r = ok("run_search", search_args(id, "{\"query\":\"u\"," + base + ",\"limit\":9" + extra + "}"));
    EXPECT_EQ(count_of(r, "\"node_id\""), 2u) << extra;
  }
  struct Bad {
    std::string options, description;
  };
  // Decoding stops at the first error. Missing fields are reported in declared order rather than
  // input order, and a type error met while reading a member comes before any missing-field
  // report. 4294967296 is 2^32, one past the u32 range.
  const std::vector<Bad> bad = {
      {"{\"query\":\"u\"," + base + "}", "missing field `limit`"},
      {"{" + base + "}", "missing field `query`"},
      {R"({"limit":1,"query":"u"})", "missing field `in_keys`"},
      {R"({"query":"u","in_keys":"true"})", "invalid type: string \"true\", expected a boolean"},
      {"{\"query\":5," + base + ",\"limit\":1}", "invalid type: integer `5`, expected a string"},
      {"{\"query\":\"u\"," + base + ",\"limit\":2.5}", "invalid type: floating point `2.5`, expected u64"},
      {"{\"query\":\"u\"," + base + ",\"limit\":-1}", "invalid value: integer `-1`, expected u64"},
      {"{\"query\":\"u\"," + base + ",\"limit\":1,\"subtree_root\":4294967296}",
       "invalid value: integer `4294967296`, expected u32"},
      {"{\"query\":\"u\"," + base + ",\"limit\":1,\"subtree_root\":\"1\"}", "invalid type: string \"1\", expected u32"},
      {R"(["u",false,true,true,false,false,null])", "invalid length 7, expected struct SearchOptions with 8 elements"},
      {R"([])", "invalid length 0, expected struct SearchOptions with 8 elements"},
      {R"(["u",false,true,true,false,false,null,1,2])", "invalid length 9, expected fewer elements in array"},
      {R"(["u",false,1,true])", "invalid type: integer `1`, expected a boolean"},
      {R"("u")", "invalid type: string \"u\", expected struct SearchOptions"},
      {R"(null)", "invalid type: null, expected struct SearchOptions"},
  };
  // Every options error is wrapped in the same prefix naming the argument and the command.
  for (const Bad& b : bad)
    EXPECT_EQ(fail("run_search", search_args(id, b.options)),
              "invalid args `options` for command `run_search`: " + b.description)
        << b.options;
  // A missing top-level key is reported by the dispatcher, in its own wording, before any options
  // are decoded.
  EXPECT_EQ(fail("run_search", R"({"options":[]})"), "command run_search missing required key id");
  EXPECT_EQ(fail("run_search", R"({"id":0})"), "command run_search missing required key options");
}

// Checks run in this order: the id lookup, then the parsed-tree check (JSONL documents have none),
// then compiling the regex "(". Each document stops at the first check it fails.
TEST_F(Analysis, SearchFailuresInOrder) {
  const auto id = add(kExample);
  const auto lines = add("{}\n{}\n", brindle::DocFormat::Jsonl);
  const std::string regex = R"(["(",true,true,true,false,true,null,5])";
  EXPECT_EQ(fail("run_search", search_args(99, regex)), "unknown document id");
  EXPECT_EQ(fail("run_search", search_args(lines, regex)), "document has no parsed tree to search");
  EXPECT_EQ(fail("run_search", search_args(id, regex)).rfind("invalid regular expression: ", 0), 0u);
  // Options are decoded before the registry is looked at.
  state.documents.poison();
  // With the lock poisoned, bad options are still reported, which shows decoding happens before
  // the lock is taken.
  EXPECT_EQ(fail("run_search", search_args(99, "[]")).rfind("invalid args `options`", 0), 0u);
  // With valid options, the poisoned lock is reported even for the unknown id 99. The lock
  // therefore comes before the lookup.
  EXPECT_EQ(fail("run_search", search_args(99, regex)), "state lock poisoned");
}

// ---- run_query ---------------------------------------------------------------

TEST_F(Analysis, QueryAnswer) {
  const auto id = add(kExample);
  // Node 1 is the array under "a": parent 0, depth 1, two children, column 6 (1-based) at byte 5.
  EXPECT_EQ(backend_test::without_time_fields(ok("run_query", R"({"id":0,"expr":"$.a","limit":5})")),
            R"({"nodes":[{"id":1,"parent_id":0,"key":"a","array_index":null,"value_type":"array","child_count":2,)"
            R"("depth":1,"byte_start":5,"byte_end":13,"line":1,"column":6,"preview":"[ 2 items ]"}],)"
            R"("count":1,"execution_ms":T,"truncated":false})");
  EXPECT_EQ(backend_test::without_time_fields(ok("run_query", R"({"id":0,"expr":"$.c","limit":5})")),
            R"({"nodes":[],"count":0,"execution_ms":T,"truncated":false})");
  // "$." is incomplete and is rejected by the JSONPath parser.
  EXPECT_EQ(fail("run_query", R"({"id":0,"expr":"$.","limit":5})").rfind("invalid JSONPath: ", 0), 0u);
  // The expression is passed on untrimmed.
  EXPECT_EQ(fail("run_query", R"({"id":0,"expr":" $","limit":5})").rfind("invalid JSONPath: ", 0), 0u);
  (void)id;
}

TEST_F(Analysis, QueryRowLimits) {
  std::string text = "[";
  // Sixty thousand zeros, so `$[*]` matches 60000 nodes.
  for (int i = 0; i < 60000; ++i) text += i ? ",0" : "0";
  text += "]";
  const auto id = add(text);
  const std::string args = "{\"id\":" + std::to_string(id) + ",\"expr\":\"$[*]\",\"limit\":";
  // A limit of 0 still returns one row. "count" reports all 60000 matches and "truncated" is true.
  std::string zero = ok("run_query", args + "0}");
  EXPECT_EQ(count_of(zero, "{\"id\""), 1u);
  EXPECT_NE(zero.find("\"count\":60000,"), std::string::npos);
  EXPECT_NE(zero.find("\"truncated\":true}"), std::string::npos);
  // The requested 100000 rows are capped at 50000.
  std::string big = ok("run_query", args + "100000}");
  EXPECT_EQ(count_of(big, "{\"id\""), 50000u);
  EXPECT_NE(big.find("\"count\":60000,"), std::string::npos);
  EXPECT_NE(big.find("\"truncated\":true}"), std::string::npos);
  // `query_row_limit` raises 0 to 1, keeps 7 and 50000, and clamps anything larger, UINT64_MAX
  // included, to 50000.
  EXPECT_EQ(analysis::query_row_limit(0), 1u);
  EXPECT_EQ(analysis::query_row_limit(7), 7u);
  EXPECT_EQ(analysis::query_row_limit(50000), 50000u);
  EXPECT_EQ(analysis::query_row_limit(UINT64_MAX), 50000u);
}

TEST_F(Analysis, QueryFailuresInOrder) {
  const auto lines2 = add("{\"a\":1}\n{\"a\":2}\n", brindle::DocFormat::Jsonl);
  // One JSONL record parses as a value, but the command still fails because the document has no
  // tree.
  const auto lines1 = add("{\"a\":1}\n", brindle::DocFormat::Jsonl);
  const auto broken = add("{\"a\":");
  // The declared size is one byte over 64 MiB. Its "bad" expression is never parsed, because the
  // size refusal comes first.
  const auto big = add(kExample, brindle::DocFormat::Json, k64MiB + 1);
  const auto bad_escape = add(R"(["\q"])");
  auto q = [](std::uint32_t id, const char* expr) {
    return "{\"id\":" + std::to_string(id) + ",\"expr\":\"" + expr + "\",\"limit\":1}";
  };
  EXPECT_EQ(fail("run_query", q(99, "$")), "unknown document id");
  EXPECT_EQ(fail("run_query", q(lines2, "$")),
            "could not parse document for query: trailing characters at line 2 column 1");
  EXPECT_EQ(fail("run_query", q(lines1, "$")), "document has no parsed tree");
  EXPECT_EQ(fail("run_query", q(broken, "$")).rfind("could not parse document for query: EOF while parsing a value at line 1 column ", 0), 0u);
  // The message floors bytes to whole MiB: 67108865 / 1048576 gives 64.
  EXPECT_EQ(fail("run_query", q(big, "bad")),
            "document is 64 MB; in-memory query/diff is limited to 64 MB (raise it in Settings)");
  EXPECT_EQ(fail("run_query", q(bad_escape, "$")).rfind("could not parse document for query: invalid escape at line 1 column ", 0), 0u);
  // Nothing remembers a failed parse: the next attempt fails again.
  EXPECT_FALSE(doc(lines2).value.has_value());
  // The failed parse left no value, so a second attempt parses and fails again.
  EXPECT_EQ(fail("run_query", q(lines2, "$")).rfind("could not parse document for query: ", 0), 0u);
  // The value of lines1 was built and stays, although the command failed.
  EXPECT_TRUE(doc(lines1).value.has_value());
  state.documents.poison();
  // Once the lock is poisoned, even lines1, whose value is already built, is refused.
  EXPECT_EQ(fail("run_query", q(lines1, "$")), "state lock poisoned");
  // A wrongly typed expr is reported for id 0 with the argument-decoding prefix.
  EXPECT_EQ(fail("run_query", R"({"id":0,"expr":1,"limit":1})"),
            "invalid args `expr` for command `run_query`: invalid type: integer `1`, expected a string");
}

TEST_F(Analysis, MemoryLimit) {
  const auto at_limit = add(kExample, brindle::DocFormat::Json, k64MiB);
  const auto over = add(kExample, brindle::DocFormat::Json, k64MiB + 1);
  const std::string refused = "document is 64 MB; in-memory query/diff is limited to 64 MB (raise it in Settings)";
  auto q = [](std::uint32_t id) { return "{\"id\":" + std::to_string(id) + ",\"expr\":\"$\",\"limit\":1}"; };
  auto f = [](std::uint32_t id) { return "{\"id\":" + std::to_string(id) + ",\"pretty\":false}"; };
  auto e = [](std::uint32_t id) { return "{\"id\":" + std::to_string(id) + ",\"expr\":\"$.b\",\"format\":\"jsonl\"}"; };

  // A size equal to the limit passes, so only sizes strictly above the limit are refused.
  ok("run_query", q(at_limit));
  EXPECT_EQ(fail("run_query", q(over)), refused);
  // Query, format and export share one size check and one message.
  EXPECT_EQ(fail("format_document", f(over)), refused);
  EXPECT_EQ(fail("export_query", e(over)), refused);
  // Refusals build no value, so later calls repeat the size check.
  EXPECT_FALSE(doc(over).value.has_value());

  // Raising the limit lets it through; lowering it again later does not stop
  // the cached value from being used.
  state.query_limit_bytes = k64MiB + 1;
  // The raised limit lets the value be built and cached on the document.
  ok("run_query", q(over));
  state.query_limit_bytes = 1;
  // A cached value is used without the size check, even with the limit now at one byte.
  ok("run_query", q(over));
  // Compact formatting of the cached value reproduces kExample byte for byte.
  EXPECT_EQ(ok_text("format_document", f(over)), kExample);
  EXPECT_EQ(ok_text("export_query", e(over)), "null");
  // A new text drops the value, and the size test applies again.
  doc(over).value.reset();
  // Without a cached value the check applies again. The one-byte limit floors to "0 MB" in the
  // message.
  EXPECT_EQ(fail("run_query", q(over)),
            "document is 64 MB; in-memory query/diff is limited to 0 MB (raise it in Settings)");
  state.query_limit_bytes = 0;
  // A limit of 0 gives the same refusal text as the 64 MiB default.
  EXPECT_EQ(fail("run_query", q(over)), refused);

  // Both figures are floored: 3145727 bytes becomes 2 MB.
  EXPECT_EQ(memory_limit_message(3 * 1048576 - 1, 2 * 1048576),
            "document is 2 MB; in-memory query/diff is limited to 2 MB (raise it in Settings)");
}

// ---- format_document -----------------------------------------------------------

TEST_F(Analysis, Format) {
  const auto one = add(R"({"a":1})");
  const auto empty = add(" [ ] ");
  // Numbers keep their source text (1.0, -0, 1e3), "\/" becomes "/", é is written as raw UTF-8 and
  // the line feed stays escaped.
  const auto mixed = add(R"({ "s" : "\u00e9\/\n", "n": [1.0, -0, 1e3, {}], "o": {"x": [true, null]} })");
  // "a" occurs twice. Below it keeps its first position and takes the last value, 3.
  const auto repeated = add(R"({ "a" : 1, "b": [ 2 ], "a" : 3 })");
  const auto lines1 = add("{\"a\":1}\n", brindle::DocFormat::Jsonl);
  const auto lines2 = add("{\"a\":1}\n{\"a\":2}\n", brindle::DocFormat::Jsonl);
  auto f = [](std::uint32_t id, bool pretty) {
    return "{\"id\":" + std::to_string(id) + ",\"pretty\":" + (pretty ? "true" : "false") + "}";
  };
  EXPECT_EQ(ok_text("format_document", f(one, true)), "{\n  \"a\": 1\n}");
  EXPECT_EQ(ok_text("format_document", f(one, false)), R"({"a":1})");
  // The raw answer is the formatted text as a JSON string literal.
  EXPECT_EQ(ok("format_document", f(one, true)), R"("{\n  \"a\": 1\n}")");
  // Surrounding and inner blanks disappear in both modes.
  EXPECT_EQ(ok_text("format_document", f(empty, true)), "[]");
  EXPECT_EQ(ok_text("format_document", f(empty, false)), "[]");
  EXPECT_EQ(ok_text("format_document", f(mixed, false)),
            "{\"s\":\"\u00e9/\\n\",\"n\":[1.0,-0,1e3,{}],\"o\":{\"x\":[true,null]}}");
  // Pretty output indents by two spaces, separates members with ": " and keeps an empty object as
  // "{}".
  EXPECT_EQ(ok_text("format_document", f(mixed, true)),
            "{\n  \"s\": \"\u00e9/\\n\",\n  \"n\": [\n    1.0,\n    -0,\n    1e3,\n    {}\n  ],\n"
            "  \"o\": {\n    \"x\": [\n      true,\n      null\n    ]\n  }\n}");
  // A repeated name is one member, so the text is not its compact form.
  EXPECT_EQ(ok_text("format_document", f(repeated, false)), R"({"a":3,"b":[2]})");
  // A single JSONL record formats as its value.
  EXPECT_EQ(ok_text("format_document", f(lines1, false)), R"({"a":1})");
  // Two records fail with the same parse message the query command uses.
  EXPECT_EQ(fail("format_document", f(lines2, false)).rfind("could not parse document for query: ", 0), 0u);
  EXPECT_EQ(fail("format_document", f(99, false)), "unknown document id");
  EXPECT_EQ(fail("format_document", R"({"id":0,"pretty":"true"})"),
            "invalid args `pretty` for command `format_document`: invalid type: string \"true\", expected a boolean");
}

TEST_F(Analysis, FormatWritesToAPath) {
  backend_test::TempDir tmp;
  const std::string dir = tmp.path().string();
  const auto one = add(R"({"a":[1,2]})");
  // The three-byte text is declared as 3 MiB, which the 2 MiB limit set below refuses.
  const auto over = add("[1]", brindle::DocFormat::Json, 3 * 1048576);
  auto f = [&](std::uint32_t id, const std::string& path_json) {
    return "{\"id\":" + std::to_string(id) + ",\"pretty\":true,\"path\":" + path_json + "}";
  };
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as bytes, so any line ends are kept unchanged.
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // with a path the text goes to the file and the answer is null
  EXPECT_EQ(ok("format_document", f(one, "\"" + dir + "/out.json\"")), "null");
  // The file holds the pretty text with no final line feed.
  EXPECT_EQ(read(dir + "/out.json"), "{\n  \"a\": [\n    1,\n    2\n  ]\n}");
  // a null path answers the text as without one
  EXPECT_EQ(ok_text("format_document", f(one, "null")), "{\n  \"a\": [\n    1,\n    2\n  ]\n}");
  // refusals write nothing
  state.query_limit_bytes = 2 * 1048576;
  // The refusal comes before any file is opened, so no file appears.
  EXPECT_EQ(fail("format_document", f(over, "\"" + dir + "/over.json\"")).rfind("document is 3 MB", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir + "/over.json"));
  // A path of blanks only counts as empty.
  EXPECT_EQ(fail("format_document", f(one, "\"  \"")), "empty path");
  EXPECT_EQ(fail("format_document", f(one, "7")),
            "invalid args `path` for command `format_document`: invalid type: integer `7`, expected a string");
  // A directory that does not exist makes the write fail with some message, whose wording is not
  // checked.
  EXPECT_FALSE(fail("format_document", f(one, "\"" + dir + "/no/such/dir/x.json\"")).empty());
}

// ---- export_query --------------------------------------------------------------

TEST_F(Analysis, Export) {
  // A list holding an object with an escaped "A" and the number 2, plus a string holding an
  // escaped quote.
  const auto id = add("{\"list\": [\n  {\"a\": 1,\n   \"b\": \"x\\u0041\"},\n  2\n], \"s\": \"q\\\"\"}");
  auto e = [&](const char* expr, const char* format) {
    return "{\"id\":" + std::to_string(id) + ",\"expr\":\"" + expr + "\",\"format\":\"" + format + "\"}";
  };
  const std::string obj = "{\"a\": 1,\n   \"b\": \"x\\u0041\"}";
  // No match gives an empty text in line form and "[\n\n]" in array form.
  EXPECT_EQ(ok_text("export_query", e("$.nothing", "jsonl")), "");
  EXPECT_EQ(ok_text("export_query", e("$.nothing", "json")), "[\n\n]");
  // The line forms write each item on one line; the array keeps the layout.
  const std::string obj_line = "{\"a\":1,\"b\":\"x\\u0041\"}";
  // Line form writes each match compactly with its escapes unchanged, joined by one line feed and
  // with no final line feed.
  EXPECT_EQ(ok_text("export_query", e("$.list[*]", "jsonl")), obj_line + "\n2");
  EXPECT_EQ(ok_text("export_query", e("$.list[*]", "ndjson")), obj_line + "\n2");
  // Array form keeps each match's source text, joined by ",\n" between "[\n" and "\n]".
  EXPECT_EQ(ok_text("export_query", e("$.list[*]", "json")), "[\n" + obj + ",\n2\n]");
  // Format names are matched exactly. "JSONL" and "" fall back to the array form.
  EXPECT_EQ(ok_text("export_query", e("$.list[*]", "JSONL")), "[\n" + obj + ",\n2\n]");
  EXPECT_EQ(ok_text("export_query", e("$.list[*]", "")), "[\n" + obj + ",\n2\n]");
  // Strings keep their quotes and escapes as written.
  EXPECT_EQ(ok_text("export_query", e("$.s", "jsonl")), "\"q\\\"\"");
  // Recursive descent finds the single "b" member.
  EXPECT_EQ(ok_text("export_query", e("$..b", "jsonl")), "\"x\\u0041\"");
  EXPECT_EQ(fail("export_query", e("$[", "json")).rfind("invalid JSONPath: ", 0), 0u);

  const auto lines1 = add("{\"a\":1}\n", brindle::DocFormat::Jsonl);
  // Export, like query, refuses a JSONL document for lacking a tree.
  EXPECT_EQ(fail("export_query", "{\"id\":" + std::to_string(lines1) + ",\"expr\":\"$\",\"format\":\"json\"}"),
            "document has no parsed tree");
  // A null format is rejected as a type error, not treated as a fallback.
  EXPECT_EQ(fail("export_query", R"({"id":0,"expr":"$","format":null})"),
            "invalid args `format` for command `export_query`: invalid type: null, expected a string");
}

TEST_F(Analysis, ExportLinesOfPrettyMatches) {
  // Pretty-printed matches: nested containers, strings holding spaces,
  // escapes and line-feed escapes, an escaped quote and an escaped backslash
  // just before white space, number texts kept as written, CR LF line ends.
  const std::string doc =
      "{\r\n"
      "  \"events\": [\r\n"
      "    {\r\n"
      "      \"login\" : \"a  b\",\r\n"
      "      \"note\": \"line\\nnext \\t tab\\\" \",\r\n"
      "      \"n\": [ 1.50E+3 ,\t-0 , 2e-7 ],\r\n"
      "      \"deep\": { \"k\": { \"x\": \"\\\\\" ,\r\n \"e\": { } , \"l\": [ ] } }\r\n"
      "    },\r\n"
      "    {\"login\":\"\\u00e9\\/ \\\"q\\\"\",\t\"spaced\":\" in  string\\t\" }\r\n"
      "  ]\r\n"
      "}\r\n";
  // The filter selects both event objects, since each has a "login" member.
  const auto id = add(doc);
  auto e = [&](const char* format) {
    return "{\"id\":" + std::to_string(id) + ",\"expr\":\"$..[?@.login]\",\"format\":\"" + format + "\"}";
  };
  const std::string first =
      "{\"login\":\"a  b\",\"note\":\"line\\nnext \\t tab\\\" \",\"n\":[1.50E+3,-0,2e-7],"
      "\"deep\":{\"k\":{\"x\":\"\\\\\",\"e\":{},\"l\":[]}}}";
  const std::string second = "{\"login\":\"\\u00e9\\/ \\\"q\\\"\",\"spaced\":\" in  string\\t\"}";
  // Line form drops CR LF, tabs and blanks between tokens. It keeps those inside strings,
  // including a blank right after an escaped quote or an escaped backslash, and keeps number texts
  // such as 1.50E+3 as written.
  EXPECT_EQ(ok_text("export_query", e("jsonl")), first + "\n" + second);
  EXPECT_EQ(ok_text("export_query", e("ndjson")), first + "\n" + second);

  // The array form keeps each match's source text exactly.
  const std::size_t a = doc.find("{\r\n      \"login\"");
  // "\r\n    }" is 7 characters, so adding 7 lands just past the first object's closing brace.
  const std::size_t a_end = doc.find("\r\n    },") + 7;
  const std::size_t b = doc.find("{\"login\"");
  // Adding 1 lands just past the second object's closing brace.
  const std::size_t b_end = doc.find("}\r\n  ]") + 1;
  // The array form copies both slices unchanged, inner CR LF included.
  EXPECT_EQ(ok_text("export_query", e("json")),
            "[\n" + doc.substr(a, a_end - a) + ",\n" + doc.substr(b, b_end - b) + "\n]");
}

// Checks that the size estimate counts the one-line forms that line export writes, not the source
// text.
TEST(ExportText, LineFormSizeCountsTheOneLineItems) {
  // A pretty item of about 1 MiB, almost all white space: named 600 times its
  // source text is over the 512 MB cap, its one-line form is not.
  std::string item = "{\"a\":";
  // 1 << 20 = 1048576 blanks make the item's source text about 1 MiB.
  item += std::string(1 << 20, ' ');
  item += "[1,\n  \"s p\"]}";
  const std::string text = "[" + item + "]";
  auto parsed = brindle::parse_document(text);
  ASSERT_TRUE(parsed.ok());
  const auto& tree = parsed.value();
  // Node 1 is the array's first element, named 600 times. Repeats are allowed and each one is
  // written.
  const std::vector<std::uint32_t> ids(600, 1);
  // The compact item is 15 characters long.
  const std::string line = "{\"a\":[1,\"s p\"]}";
  // 600 × 15 plus 599 line feeds gives 9599.
  EXPECT_EQ(analysis::export_size(tree, text, ids, "jsonl"), 600 * line.size() + 599);
  // In array form, 600 copies of the roughly 1 MiB source text exceed the cap.
  EXPECT_GT(analysis::export_size(tree, text, ids, "json"), analysis::kExportTextCap);
  // Two copies of the same item are joined by one line feed.
  EXPECT_EQ(analysis::export_text(tree, text, {1, 1}, "jsonl"), line + "\n" + line);
  // Below the cap the figure is a bound the text never exceeds.
  EXPECT_GE(analysis::export_size(tree, text, {1, 1}, "jsonl"), 2 * line.size() + 1);
}

TEST(ExportText, InvalidUtf8ItemIsNull) {
  // The value reader refuses such a text, so this is checked on the text
  // assembly alone.
  const std::string text = "[\"ok\",\"\xff\",3]";
  auto parsed = brindle::parse_document(text);
  ASSERT_TRUE(parsed.ok());
  const auto& tree = parsed.value();
  // That item is written as null in both forms, while its neighbours are written normally.
  EXPECT_EQ(analysis::export_text(tree, text, {1, 2, 3}, "jsonl"), "\"ok\"\nnull\n3");
  EXPECT_EQ(analysis::export_text(tree, text, {2}, "json"), "[\nnull\n]");
  // As the command's answer: the same text as one JSON string.
  for (const char* format : {"jsonl", "json"}) {
    std::string literal;
    // Writing as a string must equal encoding the plain text as one JSON string literal.
    tjson::append_json_string(literal, analysis::export_text(tree, text, {1, 2, 3}, format));
    EXPECT_EQ(analysis::export_text(tree, text, {1, 2, 3}, format, tjson::WriteAs::String), literal);
  }
}
