// Search, query, format and export through tessary-cmd, over documents
// opened the way the page opens them.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "backend/protocol/json_out.hpp"
#include "cmd_host.hpp"

namespace fs = std::filesystem;
using backend_test::TempDir;

namespace {

std::string js(std::string_view s) {
  std::string out;
  tjson::append_json_string(out, s);
  return out;
}

std::string open_file(backend_test::CmdHost& host, const fs::path& p) {
  auto a = host.call("open_document", "{\"path\":" + js(p.string()) + "}");
  EXPECT_TRUE(a.ok) << a.text;
  return a.text.substr(0, a.text.find(','));  // {"id":N
}

}  // namespace

TEST(AnalysisThroughCmd, OpenedTextAndFiles) {
  TempDir dir;
  backend_test::CmdHost host(dir.path() / "cfg");
  auto a = host.call("open_text", R"({"name":"p.json","text":"{\"a\":[1,true],\"b\":null}"})");
  ASSERT_TRUE(a.ok) << a.text;
  ASSERT_EQ(a.text.rfind("{\"id\":0,", 0), 0u) << a.text;

  a = host.call("run_search", R"({"id":0,"options":{"query":"U","in_keys":false,"in_values":true,)"
                              R"("case_sensitive":false,"exact":false,"regex":false,"limit":1,"ignored":0}})");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text.rfind(R"({"results":[{"node_id":3,"path":"$.a[1]","pointer":"/a/1","value_type":"boolean",)"
                         R"("preview":"true","line":1,"match_kind":"value"}],"truncated":true,"duration_ms":)",
                         0),
            0u)
      << a.text;
  a = host.call("run_search", R"({"id":0,"options":{"query":"U"}})");
  EXPECT_EQ(a.text, "invalid args `options` for command `run_search`: missing field `in_keys`");

  a = host.call("run_query", R"({"id":0,"expr":"$.a[*]","limit":0})");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text.rfind(R"({"nodes":[{"id":2,)", 0), 0u) << a.text;
  EXPECT_NE(a.text.find(R"("count":2,"execution_ms":)"), std::string::npos) << a.text;
  EXPECT_EQ(a.text.substr(a.text.size() - 17), R"("truncated":true})");

  a = host.call("format_document", R"({"id":0,"pretty":false})");
  EXPECT_EQ(a.text, R"("{\"a\":[1,true],\"b\":null}")");
  a = host.call("export_query", R"({"id":0,"expr":"$..*","format":"jsonl"})");
  EXPECT_EQ(a.text, R"("[1,true]\nnull\n1\ntrue")");

  // A cached value survives a lower limit; a new text is measured again.
  ASSERT_TRUE(host.call("set_query_limit", R"({"bytes":1})").ok);
  EXPECT_TRUE(host.call("run_query", R"({"id":0,"expr":"$","limit":1})").ok);
  ASSERT_TRUE(host.call("update_text", R"({"id":0,"text":"[7]"})").ok);
  a = host.call("run_query", R"({"id":0,"expr":"$","limit":1})");
  EXPECT_EQ(a.text, "document is 0 MB; in-memory query/diff is limited to 0 MB (raise it in Settings)");
  ASSERT_TRUE(host.call("set_query_limit", R"({"bytes":0})").ok);
  a = host.call("export_query", R"({"id":0,"expr":"$[0]","format":"json"})");
  EXPECT_EQ(a.text, R"("[\n7\n]")");

  // JSON Lines files of two records and of one.
  std::ofstream(dir.path() / "two.jsonl") << "{\"a\":1}\n{\"a\":2}\n";
  std::ofstream(dir.path() / "one.jsonl") << "{\"a\":1}\n";
  const std::string two = open_file(host, dir.path() / "two.jsonl");
  const std::string one = open_file(host, dir.path() / "one.jsonl");
  const std::string parse_failure = "could not parse document for query: ";
  EXPECT_EQ(host.call("run_query", two + R"(,"expr":"$","limit":1})").text.rfind(parse_failure, 0), 0u);
  EXPECT_EQ(host.call("format_document", two + R"(,"pretty":true})").text.rfind(parse_failure, 0), 0u);
  EXPECT_EQ(host.call("export_query", two + R"(,"expr":"$","format":"json"})").text.rfind(parse_failure, 0), 0u);
  EXPECT_EQ(host.call("run_search", two + R"(,"options":["a",true,true,true,false,false,null,5]})").text,
            "document has no parsed tree to search");
  a = host.call("format_document", one + R"(,"pretty":true})");
  EXPECT_EQ(a.text, R"("{\n  \"a\": 1\n}")");
  EXPECT_EQ(host.call("run_query", one + R"(,"expr":"$","limit":1})").text, "document has no parsed tree");
}

// The limit is compared with the file's size. The default 64 MiB boundary is
// covered in-process with a stated size; here a 1 MiB limit keeps files small.
TEST(AnalysisThroughCmd, MemoryLimitAtTheFileSize) {
  TempDir dir;
  backend_test::CmdHost host(dir.path() / "cfg");
  const std::uint64_t limit = 1048576;
  ASSERT_TRUE(host.call("set_query_limit", "{\"bytes\":" + std::to_string(limit) + "}").ok);
  // Files of exactly the limit and one byte more: an array padded with spaces.
  for (std::uint64_t size : {limit, limit + 1}) {
    std::ofstream out(dir.path() / (std::to_string(size) + ".json"), std::ios::binary);
    out << "[" << std::string(size - 3, ' ') << "1]";
  }
  const std::string at = open_file(host, dir.path() / (std::to_string(limit) + ".json"));
  const std::string over = open_file(host, dir.path() / (std::to_string(limit + 1) + ".json"));
  const std::string refused = "document is 1 MB; in-memory query/diff is limited to 1 MB (raise it in Settings)";
  auto a = host.call("run_query", at + R"(,"expr":"$[0]","limit":1})");
  EXPECT_TRUE(a.ok) << a.text;
  EXPECT_EQ(host.call("run_query", over + R"(,"expr":"$[0]","limit":1})").text, refused);
  EXPECT_EQ(host.call("format_document", over + R"(,"pretty":false})").text, refused);
  EXPECT_EQ(host.call("export_query", over + R"(,"expr":"$","format":"json"})").text, refused);
  ASSERT_TRUE(host.call("set_query_limit", "{\"bytes\":" + std::to_string(limit + 1) + "}").ok);
  EXPECT_EQ(host.call("format_document", over + R"(,"pretty":false})").text, R"("[1]")");
}

TEST(AnalysisThroughCmd, QueriesWithHugeCountsUnderAMemoryCap) {
  // tessary-cmd runs under a 1 GiB address-space cap (inherited from the
  // soft limit set around its start). Each query below has more matches than
  // would fit in that memory if they were all kept; each answers its exact
  // count and the row cap, and the session goes on working.
  TempDir dir;
  rlimit saved{};
  getrlimit(RLIMIT_AS, &saved);
  rlimit capped = saved;
  capped.rlim_cur = rlim_t{1} << 30;
#ifndef TESSARY_ASAN  // AddressSanitizer reserves terabytes up front
  setrlimit(RLIMIT_AS, &capped);
#endif
  backend_test::CmdHost host(dir.path() / "cfg");
  setrlimit(RLIMIT_AS, &saved);

  std::string unions = "$";
  for (int i = 0; i < 26; ++i) unions += "[*,*]";
  std::string objects;  // 1.9 KB: 70 nested objects
  for (int i = 0; i < 70; ++i) objects += R"({"k":[0,1,2],"s":"x","n":)";
  objects += "null" + std::string(70, '}');
  struct Case {
    std::string text, expr, count;
  };
  const Case cases[] = {
      {std::string(40, '[') + std::string(40, ']'), unions, "67108864"},
      {objects, "$..*..*..*..*..*", "75368769"},
  };
  int id = 0;
  for (const Case& c : cases) {
    auto a = host.call("open_text", "{\"name\":\"h.json\",\"text\":" + js(c.text) + "}");
    ASSERT_TRUE(a.ok) << a.text;
    a = host.call("run_query", "{\"id\":" + std::to_string(id) + ",\"expr\":" + js(c.expr) + ",\"limit\":100000}");
    ASSERT_TRUE(a.ok) << c.expr << ": " << a.text;
    EXPECT_NE(a.text.find("\"count\":" + c.count + ","), std::string::npos) << c.expr;
    EXPECT_EQ(a.text.substr(a.text.size() - 17), R"("truncated":true})") << c.expr;
    std::size_t rows = 0;
    for (std::size_t p = 0; (p = a.text.find("{\"id\":", p)) != std::string::npos; ++p) ++rows;
    EXPECT_EQ(rows, 50000u) << c.expr;
    ++id;
  }
  auto a = host.call("open_text", R"({"name":"after.json","text":"{\"a\":1}"})");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_TRUE(host.call("run_query", R"({"id":2,"expr":"$.a","limit":1})").ok);
  EXPECT_TRUE(host.call("format_document", R"({"id":0,"pretty":false})").ok);
}
