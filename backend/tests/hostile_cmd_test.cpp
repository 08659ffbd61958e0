// Requests whose answers the request alone could make huge, sent to
// tessary-cmd running under an address-space cap: each is answered within
// its bound (or refused with a clear text), and the session goes on working
// on other documents afterwards.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <string_view>
#include <vector>

#include "backend/protocol/json_out.hpp"
#include "cmd_host.hpp"

using backend_test::CmdHost;
using backend_test::TempDir;

namespace {

std::string js(std::string_view s) {
  std::string out;
  backend::append_json_string(out, s);
  return out;
}

// The id of a document opened from text.
std::string open_text(CmdHost& host, std::string_view name, std::string_view text) {
  auto a = host.call("open_text", "{\"name\":" + js(name) + ",\"text\":" + js(text) + "}");
  EXPECT_TRUE(a.ok) << a.text.substr(0, 200);
  return a.text.substr(6, a.text.find(',') - 6);  // {"id":N,...
}

struct Hostile {
  const char* name;
  std::string text;        // the document's text
  std::string doc_name;    // decides its format
  std::string command;
  std::string args;        // "{{id}}" stands for the document's id
  std::string answer;      // the failure text, "ok", or "fails" (a failure checked by its beginning)
  std::string prefix;      // for answers checked by their beginning only
};

std::string with_id(std::string args, const std::string& id) {
  for (std::size_t p; (p = args.find("{{id}}")) != std::string::npos;) args.replace(p, 6, id);
  return args;
}

}  // namespace

TEST(HostileRequests, AnsweredWithinBoundsUnderAMemoryCap) {
#ifdef TESSARY_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space up front";
#endif
  TempDir dir;
  CmdHost host(dir / "cfg");
  // 1 GiB of address space for the whole program from here on.
  rlimit cap{rlim_t{1} << 30, rlim_t{1} << 30};
  rlimit old{};
  ASSERT_EQ(::prlimit(host.pid(), RLIMIT_AS, &cap, &old), 0);

  std::string records;  // 5,000 JSON Lines records
  for (int i = 0; i < 5000; ++i) records += "{\"a\":" + std::to_string(i) + ",\"b\":\"x\"}\n";
  std::string many_columns = "[";  // 200,000 column names
  for (int i = 0; i < 200000; ++i) many_columns += (i ? ",\"c" : "\"c") + std::to_string(i) + "\"";
  many_columns += "]";
  std::string page_columns = "[\"a\"";  // 1,000 columns of which one exists
  for (int i = 1; i < 1000; ++i) page_columns += ",\"c" + std::to_string(i) + "\"";
  page_columns += "]";

  // One string of 1 MiB named 2,000 times by one query: 2 GB of export.
  const std::string big_string = "[\"" + std::string(1 << 20, 'x') + "\"]";
  std::string same_node = "$[0";
  for (int i = 1; i < 2000; ++i) same_node += ",0";
  same_node += "]";

  // 4,000,000 numbers 100 levels deep: 8 MB of text whose pretty form,
  // with 200 spaces before every number, would need about 800 MB.
  std::string deep_text = std::string(100, '[');
  deep_text.reserve(8 * 1024 * 1024 + 256);
  for (int i = 0; i < 4000000; ++i) deep_text += i ? ",0" : "0";
  deep_text += std::string(100, ']');

  const std::vector<Hostile> cases = {
      {"200,000 columns of 5,000 rows", records, "r.jsonl", "jsonl_window",
       R"({"id":{{id}},"columns":)" + many_columns + R"(,"offset":0,"limit":5000})",
       "a table window holds at most 250000 cells; this one asks for 200000 columns \u00d7 5000 rows", ""},
      {"1,000 columns of 250 rows: the most cells one window holds", records, "r.jsonl", "jsonl_window",
       R"({"id":{{id}},"columns":)" + page_columns + R"(,"offset":4750,"limit":5000})", "ok",
       R"({"rows":[{"index":4750,"line":4751,"valid":true,"cells":["4750",null,)"},
      {"200,000 columns past the last record", records, "r.jsonl", "jsonl_window",
       R"({"id":{{id}},"columns":)" + many_columns + R"(,"offset":5000,"limit":5000})", "ok",
       R"({"rows":[],"total":5000,"invalid":0})"},
      {"one big node exported 2,000 times", big_string, "big.json", "export_query",
       R"({"id":{{id}},"expr":")" + same_node + R"(","format":"jsonl"})",
       "the export would be 2001 MB; one export holds at most 512 MB (narrow the query)", ""},
      {"pretty form beyond the memory cap", deep_text, "deep.json", "format_document",
       R"({"id":{{id}},"pretty":true})", "not enough memory to format the document", ""},
      {"the compact form of the same document fits", deep_text, "deep.json", "format_document",
       R"({"id":{{id}},"pretty":false})", "ok", "\"" + std::string(100, '[') + "0,0,0,"},
      // The engine's step limit stops it (a few hundred milliseconds on a
      // busy machine), or on a slower one the pattern time budget: either
      // answers the too-costly text.
      {"a regular expression that backtracks without end", "[\"" + std::string(40, 'a') + "!\"]", "re.json", "run_search",
       R"({"id":{{id}},"options":{"query":"(a+)+$","in_keys":false,"in_values":true,"case_sensitive":true,)"
       R"("exact":false,"regex":true,"limit":10}})",
       "fails", "regular expression too costly to match ("},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = open_text(host, c.doc_name, c.text);
    auto a = host.call(c.command, with_id(c.args, id), std::chrono::seconds(120));
    ASSERT_FALSE(a.timed_out);
    if (c.answer == "ok") {
      ASSERT_TRUE(a.ok) << a.text.substr(0, 300);
      EXPECT_EQ(a.text.substr(0, c.prefix.size()), c.prefix);
    } else if (c.answer == "fails") {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.text.substr(0, c.prefix.size()), c.prefix) << a.text;
    } else {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.text, c.answer);
    }
    // The session goes on: the same document and a new one still answer.
    auto meta = host.call("get_metadata", "{\"id\":" + id + "}");
    EXPECT_TRUE(meta.ok) << meta.text;
    const std::string other = open_text(host, "other.json", R"({"a":[1,2]})");
    auto q = host.call("run_query", "{\"id\":" + other + ",\"expr\":\"$.a[*]\",\"limit\":10}");
    EXPECT_TRUE(q.ok) << q.text;
    EXPECT_NE(q.text.find("\"count\":2,"), std::string::npos) << q.text;
    EXPECT_TRUE(host.call("close_document", "{\"id\":" + id + "}").ok);
    EXPECT_TRUE(host.call("close_document", "{\"id\":" + other + "}").ok);
  }
}
