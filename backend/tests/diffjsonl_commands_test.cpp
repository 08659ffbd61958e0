// run_diff, jsonl_fields and jsonl_window through the dispatcher, over
// documents put straight into the registry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/protocol/dispatch.hpp"
#include "backend/documents/state.hpp"
#include "brindle/parse.hpp"
#include "test_support.hpp"

using namespace backend;

namespace {

// Equal to 64 * 1024 * 1024, the limit that query_limit falls back to while query_limit_bytes is
// 0; tests give documents a reported size of exactly this or one byte more, to sit on either side
// of the check without holding that much text.
constexpr std::uint64_t k64MiB = 67108864;

// Each test gets its own fixture, so state starts with an empty registry and app records only that
// test's answers; every command goes through the real dispatcher and command table.
class DiffJsonl : public ::testing::Test {
 protected:
  // Registers a document; `size_bytes` defaults to the text's length. Json
  // documents get a node table when they parse.
  std::uint32_t add(const std::string& text, brindle::DocFormat format = brindle::DocFormat::Json,
                    std::optional<std::uint64_t> size_bytes = std::nullopt) {
    // The returned id is the registry key that the diff and JSON Lines commands take; passing
    // size_bytes lets a three-byte text stand for a document past the memory limit.
    return backend_test::add_document(state, text, "doc", format, size_bytes);
  }
  // The guard from lock() is a temporary that ends with this expression, so the reference is used
  // after the lock is released; tests only read it between commands on their own thread.
  Document& doc(std::uint32_t id) { return (*state.documents.lock()).at(id); }

  // Whatever the outcome, the name must be found in the table and answered exactly once; ok and
  // fail build on this and add the expected outcome.
  backend_test::CallResult call(std::string_view name, const std::string& args) {
    auto r = backend_test::run_command(state, app, name, args);
    EXPECT_TRUE(r.handled);
    EXPECT_EQ(r.answers, 1);
    return r;
  }
  // On failure the message shows the command, its arguments and the answer, so a wrong answer is
  // readable in the test log.
  std::string ok(std::string_view name, const std::string& args) {
    auto r = call(name, args);
    EXPECT_TRUE(r.ok) << name << " " << args << ": " << r.text;
    return r.text;
  }
  // The answer text is returned so tests can compare the refusal or error message itself.
  std::string fail(std::string_view name, const std::string& args) {
    auto r = call(name, args);
    EXPECT_FALSE(r.ok) << name << " " << args << ": " << r.text;
    return r.text;
  }

  // The mode is spliced in as raw JSON text, so callers pass the object form, the array form or
  // deliberately malformed values; the default is the object form of by_index.
  static std::string diff_args(std::uint32_t l, std::uint32_t r, const std::string& mode = R"({"mode":"by_index"})") {
    return "{\"leftId\":" + std::to_string(l) + ",\"rightId\":" + std::to_string(r) + ",\"mode\":" + mode + "}";
  }
  // columns is also raw JSON text, normally an array of strings; offset and limit are written as
  // unsigned decimals, so the full u64 range can be sent.
  std::string window(std::uint32_t id, const std::string& columns, std::uint64_t offset, std::uint64_t limit) {
    return ok("jsonl_window", "{\"id\":" + std::to_string(id) + ",\"columns\":" + columns +
                                  ",\"offset\":" + std::to_string(offset) + ",\"limit\":" + std::to_string(limit) + "}");
  }
  std::string fields(std::uint32_t id) { return ok("jsonl_fields", "{\"id\":" + std::to_string(id) + "}"); }

  // Holds the registry, the id counter and query_limit_bytes that the commands read and the tests
  // change directly.
  AppState state;
  backend_test::RecordingApp app;
};

// The answer for two values that compare equal: no entries, all counts zero and not truncated.
const std::string kNoEntries = R"({"entries":[],"summary":{"added":0,"removed":0,"changed":0},"truncated":false})";

// ---- run_diff ----------------------------------------------------------------

TEST_F(DiffJsonl, DiffAnswerWithLines) {
  const auto l = add("{\n  \"a\": 1,\n  \"b\": [1, 2]\n}");
  const auto r = add("{\"a\":2,\"b\":[1],\"c\":null}");
  EXPECT_EQ(ok("run_diff", diff_args(l, r)),
            R"({"entries":[)"
            R"({"kind":"changed","path":"/a","left_pointer":"/a","right_pointer":"/a","left":"1","right":"2","left_line":2,"right_line":1},)"
            R"({"kind":"removed","path":"/b/1","left_pointer":"/b/1","right_pointer":null,"left":"2","right":null,"left_line":3,"right_line":null},)"
            R"({"kind":"added","path":"/c","left_pointer":null,"right_pointer":"/c","left":null,"right":"null","left_line":null,"right_line":1})"
            R"(],"summary":{"added":1,"removed":1,"changed":1},"truncated":false})");
  // Both values are kept for later commands.
  EXPECT_TRUE(doc(l).value.has_value());
  // After the diff each document holds its parsed value, so a later diff or query on it does not
  // parse again.
  EXPECT_TRUE(doc(r).value.has_value());
}

TEST_F(DiffJsonl, DiffCases) {
  const auto a = add(R"({"x":[1,2]})");
  // The same id on both sides compares the value with itself, which gives no entries.
  EXPECT_EQ(ok("run_diff", diff_args(a, a)), kNoEntries);

  // Root entries get the line of each root value's first character.
  const auto root_l = add("\n\n  1\n");
  const auto root_r = add("2");
  EXPECT_EQ(ok("run_diff", diff_args(root_l, root_r)),
            R"({"entries":[{"kind":"changed","path":"$","left_pointer":"","right_pointer":"","left":"1","right":"2",)"
            R"("left_line":3,"right_line":1}],"summary":{"added":0,"removed":0,"changed":1},"truncated":false})");

  // A repeated name: the value compares the last occurrence, the line is the first's.
  const auto rep = add("{\"k\":1,\n\"k\":2}");
  const auto one = add("{\"k\":1}");
  const std::string rep_answer = ok("run_diff", diff_args(rep, one));
  EXPECT_NE(rep_answer.find(R"("left":"2","right":"1","left_line":1,"right_line":1)"), std::string::npos) << rep_answer;

  // No node table (JSON Lines whose whole text is one value): lines are null.
  const auto lines = add("{\"k\":\n5}", brindle::DocFormat::Jsonl);
  EXPECT_EQ(ok("run_diff", diff_args(lines, one)),
            R"({"entries":[{"kind":"changed","path":"/k","left_pointer":"/k","right_pointer":"/k","left":"5","right":"1",)"
            R"("left_line":null,"right_line":1}],"summary":{"added":0,"removed":0,"changed":1},"truncated":false})");

  // By key, each side's line comes from its own index.
  const auto kl = add("[{\"id\":1,\"v\":1},\n{\"id\":2,\"v\":1}]");
  const auto kr = add("[{\"id\":2,\"v\":2},\n{\"id\":1,\"v\":1}]");
  EXPECT_EQ(ok("run_diff", diff_args(kl, kr, R"({"key":"id","mode":"by_key","extra":1})")),
            R"({"entries":[{"kind":"changed","path":"/1/v","left_pointer":"/1/v","right_pointer":"/0/v","left":"1","right":"2",)"
            R"("left_line":2,"right_line":1}],"summary":{"added":0,"removed":0,"changed":1},"truncated":false})");
  // The array form, variant name first and key second, decodes to the same mode as the object
  // form.
  EXPECT_EQ(ok("run_diff", diff_args(kl, kr, R"(["by_key","id"])")), ok("run_diff", diff_args(kl, kr, R"({"mode":"by_key","key":"id"})")));
  // By index the records are compared position by position, so the swapped order shows as changes
  // and the answer differs from the by-key one.
  EXPECT_NE(ok("run_diff", diff_args(kl, kr, R"(["by_index"])")), ok("run_diff", diff_args(kl, kr, R"(["by_key","id"])")));
}

// The checks run in a fixed order: left lookup, right lookup, then for each side the size limit
// and the parse; the ids 90 and 91 are never registered.
TEST_F(DiffJsonl, DiffFailuresInOrder) {
  const auto good = add("[1]");
  const auto bad = add("[1,");
  const auto big = add("[2]", brindle::DocFormat::Json, k64MiB + 1);
  EXPECT_EQ(fail("run_diff", diff_args(90, 91)), "unknown left document");
  EXPECT_EQ(fail("run_diff", diff_args(good, 91)), "unknown right document");
  // The left side's size is refused before the unknown right id is looked at, so the left side is
  // fully checked first.
  EXPECT_EQ(fail("run_diff", diff_args(big, 91)),
            "document is 64 MB; in-memory query/diff is limited to 64 MB (raise it in Settings)");
  // Only the prefix is fixed; rfind at position 0 tests that the message starts with it and leaves
  // the parser's detail free.
  EXPECT_EQ(fail("run_diff", diff_args(bad, 91)).rfind("could not parse document for query: ", 0), 0u);
  // The left value built before the right side failed stays cached.
  const auto fresh = add("[3]");
  // fresh passes its checks and its value is built, then big on the right fails the size check;
  // the built left value is not thrown away.
  EXPECT_EQ(fail("run_diff", diff_args(fresh, big)),
            "document is 64 MB; in-memory query/diff is limited to 64 MB (raise it in Settings)");
  EXPECT_TRUE(doc(fresh).value.has_value());
  // Argument decoding reports the first bad key, here the string leftId, before any document is
  // looked up.
  EXPECT_EQ(fail("run_diff", R"({"leftId":"0","rightId":0,"mode":{"mode":"by_index"}})"),
            "invalid args `leftId` for command `run_diff`: invalid type: string \"0\", expected u32");
  // A missing rightId is reported, not the badly typed mode that follows it in the declared keys.
  EXPECT_EQ(fail("run_diff", R"({"leftId":0,"mode":7})"), "command run_diff missing required key rightId");
}

// The size check is inclusive: exactly 64 MiB passes while one byte more fails at the default
// limit.
TEST_F(DiffJsonl, DiffMemoryLimit) {
  const auto exact = add("[1]", brindle::DocFormat::Json, k64MiB);
  const auto over = add("[2]", brindle::DocFormat::Json, k64MiB + 1);
  // Zero stands for the default limit, as query_limit returns 64 MiB while the stored value is 0.
  state.query_limit_bytes = 0;
  EXPECT_TRUE(call("run_diff", diff_args(exact, exact)).ok);
  EXPECT_FALSE(call("run_diff", diff_args(exact, over)).ok);
  // Raised, the value is built and cached; lowered again, it is still used.
  state.query_limit_bytes = 2 * k64MiB;
  EXPECT_TRUE(call("run_diff", diff_args(exact, over)).ok);
  // A one-byte limit no longer stops either side, because both values were cached by earlier diffs
  // and the size check only guards building a value.
  state.query_limit_bytes = 1;
  EXPECT_TRUE(call("run_diff", diff_args(over, exact)).ok);
}

TEST_F(DiffJsonl, ModeDecoding) {
  const auto a = add(R"({"a":1})");
  struct Case {
    const char* mode;
    const char* message;
  };
  // A bare string or null is refused, the object and array forms need the variant name, by_key
  // needs a string key, and the array form of by_key must carry exactly one element after the
  // name.
  const std::vector<Case> cases = {
      {"\"by_index\"", "invalid type: string \"by_index\", expected internally tagged enum ArrayMode"},
      {"null", "invalid type: null, expected internally tagged enum ArrayMode"},
      {R"({"key":"id"})", "missing field `mode`"},
      {"[]", "missing field `mode`"},
      {R"({"mode":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"([true])", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"mode":"By_Index"})", "unknown variant `By_Index`, expected `by_index` or `by_key`"},
      {R"(["by_name","id"])", "unknown variant `by_name`, expected `by_index` or `by_key`"},
      {R"({"mode":"by_key"})", "missing field `key`"},
      {R"({"mode":"by_key","key":5})", "invalid type: integer `5`, expected a string"},
      {R"(["by_key",null])", "invalid type: null, expected a string"},
      {R"(["by_key"])", "invalid length 0, expected struct variant ArrayMode::ByKey with 1 element"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(fail("run_diff", diff_args(a, a, c.mode)),
              std::string("invalid args `mode` for command `run_diff`: ") + c.message);
  }
  // Extra keys are ignored for by_index, and an empty string is a valid key for by_key, so each of
  // these diffs the document with itself.
  for (const char* good : {R"({"mode":"by_index","key":3})", R"({"mode":"by_key","key":""})", R"(["by_index"])",
                           R"(["by_key",""])"})
    EXPECT_EQ(ok("run_diff", diff_args(a, a, good)), kNoEntries) << good;
  // The mode is decoded before any document is looked up.
  EXPECT_EQ(fail("run_diff", diff_args(99, 99, "[]")), "invalid args `mode` for command `run_diff`: missing field `mode`");
}

// ---- jsonl_fields and jsonl_window -----------------------------------------------

TEST_F(DiffJsonl, EmptyTables) {
  // An empty text and one of only white space, form feed included, both hold no records, so fields
  // and window are empty with total 0.
  for (const char* text : {"", "\n \r\n\t\f\n"}) {
    const auto id = add(text, brindle::DocFormat::Jsonl);
    EXPECT_EQ(fields(id), "[]");
    EXPECT_EQ(window(id, R"(["a"])", 0, 100), R"({"rows":[],"total":0,"invalid":0})");
  }
  EXPECT_EQ(fail("jsonl_fields", R"({"id":42})"), "unknown document id");
  EXPECT_EQ(fail("jsonl_window", R"({"id":42,"columns":[],"offset":0,"limit":1})"), "unknown document id");
  // A non-string column is refused while decoding, before the unknown id 42 is looked up.
  EXPECT_EQ(fail("jsonl_window", R"({"id":42,"columns":[1],"offset":0,"limit":1})").rfind("invalid args `columns`", 0), 0u);
}

TEST_F(DiffJsonl, FieldsInFirstSeenOrder) {
  // Registered as Json, the text is still read line by line as records: the array and "bad" add no
  // fields, and the last line is not a valid record because of its "\q" escape, so "q" is never
  // counted.
  const auto id = add("{\"b\":1,\"a\":2}\n[1]\nbad\n{\"c\":3,\"a\":4}\n{\"q\":\"\\q\"}\n", brindle::DocFormat::Json);
  // Names come in the order first seen and count the records holding them, so "a" comes second
  // with a count of 2.
  EXPECT_EQ(fields(id), R"([{"name":"b","count":1},{"name":"a","count":2},{"name":"c","count":1}])");
}

// The 2000 invalid lines fill the whole sample, so the "late" field in record 2001 is never
// listed, while the window still finds it and total and invalid count the whole text.
TEST_F(DiffJsonl, FieldsSampleTheFirst2000Records) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "{x}\n";
  text += "{\"late\":\"v\"}\n";
  const auto id = add(text, brindle::DocFormat::Ndjson);
  EXPECT_EQ(fields(id), "[]");
  EXPECT_EQ(window(id, R"(["late"])", 2000, 5),
            R"({"rows":[{"index":2000,"line":2001,"valid":true,"cells":["v"]}],"total":2001,"invalid":2000})");
  EXPECT_EQ(window(id, R"(["late"])", 0, 1),
            R"({"rows":[{"index":0,"line":1,"valid":false,"cells":[null]}],"total":2001,"invalid":2000})");
}

TEST_F(DiffJsonl, WindowRows) {
  const std::string s120(120, 'x');
  const std::string s121(121, 'x');
  const std::string text = "a\n\n{}\n7\n{\"s\":\"" + s120 + "\",\"t\":\"" + s121 +
                           "\",\"arr\":[5],\"obj\":{},\"n\":1.50,\"b\":false,\"z\":null,\"e\":\"\\u00e9\\n\"}\r\n"
                           "{\"s\":\"\\q\"}\n";
  const auto id = add(text, brindle::DocFormat::Jsonl);
  EXPECT_EQ(window(id, R"(["s","t","arr","obj","n","b","z","e","S"])", 0, 10),
            R"({"rows":[)"
            R"({"index":0,"line":1,"valid":false,"cells":[null,null,null,null,null,null,null,null,null]},)"
            R"({"index":1,"line":3,"valid":true,"cells":[null,null,null,null,null,null,null,null,null]},)"
            R"({"index":2,"line":4,"valid":true,"cells":[null,null,null,null,null,null,null,null,null]},)"
            R"({"index":3,"line":5,"valid":true,"cells":[")" +
                s120 + R"(",")" + s121.substr(0, 120) + "\xE2\x80\xA6" +
                R"(","[ 1 items ]","{ 0 keys }","1.50","false","null","é\n",null]},)"
                R"({"index":4,"line":6,"valid":false,"cells":[null,null,null,null,null,null,null,null,null]})"
                R"(],"total":5,"invalid":1})");
  // The window's bounds.
  EXPECT_EQ(window(id, "[]", 1, 2),
            R"({"rows":[{"index":1,"line":3,"valid":true,"cells":[]},{"index":2,"line":4,"valid":true,"cells":[]}],"total":5,"invalid":1})");
  // An offset at or past the total gives no rows; the largest u64 offset does not wrap around.
  EXPECT_EQ(window(id, "[]", 5, 10), R"({"rows":[],"total":5,"invalid":1})");
  EXPECT_EQ(window(id, "[]", 18446744073709551615ull, 10), R"({"rows":[],"total":5,"invalid":1})");
  // A limit of 0 gives no rows but still reports total and invalid.
  EXPECT_EQ(window(id, "[]", 0, 0), R"({"rows":[],"total":5,"invalid":1})");
  // The largest u64 limit from offset 3 runs to the end of the records without overflow.
  EXPECT_EQ(window(id, "[]", 3, 18446744073709551615ull),
            R"({"rows":[{"index":3,"line":5,"valid":true,"cells":[]},{"index":4,"line":6,"valid":false,"cells":[]}],"total":5,"invalid":1})");
}

TEST_F(DiffJsonl, WindowCapAndIndexReuse) {
  std::string text;
  for (int i = 0; i < 6000; ++i) text += "{\"i\":" + std::to_string(i) + "}\n";
  const auto id = add(text, brindle::DocFormat::Jsonl);
  // A limit of 10000 still yields at most 5000 rows, while total keeps counting all 6000 records.
  const std::string w = window(id, R"(["i"])", 0, 10000);
  std::size_t rows = 0;
  // Counts rows by the "index" key that starts each one.
  for (std::size_t at = w.find("\"index\":"); at != std::string::npos; at = w.find("\"index\":", at + 1)) ++rows;
  EXPECT_EQ(rows, 5000u);
  EXPECT_NE(w.find(R"({"index":4999,"line":5000,"valid":true,"cells":["4999"]}],"total":6000,"invalid":0})"), std::string::npos);
  // The window leaves its record index on the document, one entry per line, for later windows to
  // reuse.
  ASSERT_TRUE(doc(id).records.has_value());
  EXPECT_EQ(doc(id).records->size(), 6000u);
}

TEST_F(DiffJsonl, NewTextIsIndexedAgain) {
  // open_text registers a text without a file, and its answer is a JSON object holding the new id.
  const std::string opened = ok("open_text", R"({"name":"t.jsonl","text":"{\"a\":1}\n{\"a\":2}\n"})");
  auto v = tjson::read(opened);
  ASSERT_TRUE(v.ok()) << opened;
  const tjson::Value* idv = v.value().root().find("id");
  ASSERT_NE(idv, nullptr) << opened;
  // The id is used as written in the answer, so it goes back into the next arguments unchanged.
  const std::string id(idv->text());
  EXPECT_EQ(ok("jsonl_window", "{\"id\":" + id + R"(,"columns":["a"],"offset":0,"limit":5})"),
            R"({"rows":[{"index":0,"line":1,"valid":true,"cells":["1"]},{"index":1,"line":2,"valid":true,"cells":["2"]}],"total":2,"invalid":0})");
  ASSERT_TRUE(call("update_text", "{\"id\":" + id + R"(,"text":"\n{\"b\":3}"})").ok);
  EXPECT_EQ(ok("jsonl_fields", "{\"id\":" + id + "}"), R"([{"name":"b","count":1}])");
  EXPECT_EQ(ok("jsonl_window", "{\"id\":" + id + R"(,"columns":["a"],"offset":0,"limit":5})"),
            R"({"rows":[{"index":0,"line":2,"valid":true,"cells":[null]}],"total":1,"invalid":0})");
}

}  // namespace
