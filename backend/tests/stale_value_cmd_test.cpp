// A file rewritten on disk while it is open: format, export and diff answer
// the text as it was read, or refuse; never a mix of old structure and new
// bytes. Through tessary-cmd, as the page drives it.
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/documents/document_value.hpp"
#include "backend/protocol/json_out.hpp"
#include "brindle/parse.hpp"
#include "cmd_host.hpp"
#include "test_support.hpp"
#include "tjson/value.hpp"

namespace fs = std::filesystem;
using backend_test::CmdHost;
using backend_test::TempDir;

namespace {

const std::string kOld = R"({"name":"abcd","n":12345,"list":[1,2,3]})";

std::string js(std::string_view s) {
  std::string out;
  tjson::append_json_string(out, s);
  return out;
}

void write_file(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Writes `text` over the file in place: same inode, so its mapping sees it.
void rewrite_in_place(const fs::path& p, std::string_view text) {
  int fd = ::open(p.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(text.size())), 0);
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// Saves `text` the way editors do: a new file renamed over the old name.
void replace_by_rename(const fs::path& p, std::string_view text) {
  const fs::path tmp = p.string() + ".new";
  write_file(tmp, text);
  fs::rename(tmp, p);
}

std::string open_file(CmdHost& host, const fs::path& p) {
  auto a = host.call("open_document", "{\"path\":" + js(p.string()) + "}");
  EXPECT_TRUE(a.ok) << a.text;
  const std::size_t comma = a.text.find(',');
  return a.text.substr(6, comma - 6);  // {"id":N,...
}

// The text inside a JSON string answer; fails the test when the answer is not
// valid JSON (which includes valid UTF-8).
std::string string_answer(const CmdHost::Answer& a) {
  auto v = tjson::read(a.text);
  if (!v) {
    ADD_FAILURE() << "answer is not valid JSON: " << v.error().located_message();
    return {};
  }
  const tjson::Value& root = v.value().root();
  EXPECT_EQ(root.kind, tjson::Kind::String);
  return std::string(root.text());
}

std::string compact(std::string_view text) {
  auto v = tjson::read(text);
  return v.ok() ? tjson::to_compact(v.value().root())
                                                      : std::string("(not JSON)");
}

struct Rewrite {
  const char* name;
  std::string text;
  bool by_rename;
};

const std::vector<Rewrite>& rewrites() {
  static const std::vector<Rewrite> list = {
      {"same length, bytes that are not UTF-8", "{\"name\":\"\xFF\xFE\xFD\xFC\",\"n\":99999,\"list\":[4,5,6]}", false},
      {"same length, valid", R"({"name":"wxyz","n":54321,"list":[3,2,1]})", false},
      {"shorter", R"({"n":1})", false},
      {"replaced by rename", R"({"other":true})", true},
  };
  return list;
}

}  // namespace

TEST(StaleValue, CachedValueAnswersTheOldText) {
  TempDir dir;
  CmdHost host(dir / "cfg");
  auto twin = host.call("open_text", "{\"name\":\"old.json\",\"text\":" + js(kOld) + "}");
  ASSERT_TRUE(twin.ok) << twin.text;
  const std::string twin_id = twin.text.substr(6, twin.text.find(',') - 6);
  int n = 0;
  for (const Rewrite& r : rewrites()) {
    SCOPED_TRACE(r.name);
    const fs::path p = dir / ("doc" + std::to_string(n++) + ".json");
    write_file(p, kOld);
    const std::string id = open_file(host, p);
    ASSERT_TRUE(host.call("run_query", "{\"id\":" + id + ",\"expr\":\"$.n\",\"limit\":10}").ok);

    if (r.by_rename)
      replace_by_rename(p, r.text);
    else
      rewrite_in_place(p, r.text);

    auto a = host.call("format_document", "{\"id\":" + id + ",\"pretty\":false}");
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(string_answer(a), kOld);
    a = host.call("format_document", "{\"id\":" + id + ",\"pretty\":true}");
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(compact(string_answer(a)), kOld);
    a = host.call("export_query", "{\"id\":" + id + ",\"expr\":\"$[*]\",\"format\":\"json\"}");
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(string_answer(a), "[\n\"abcd\",\n12345,\n[1,2,3]\n]");
    a = host.call("run_query", "{\"id\":" + id + ",\"expr\":\"$.name\",\"limit\":10}");
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_NE(a.text.find(R"("preview":"\"abcd\"")"), std::string::npos) << a.text;
    a = host.call("run_diff", "{\"leftId\":" + id + ",\"rightId\":" + twin_id + ",\"mode\":{\"mode\":\"by_index\"}}");
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_NE(a.text.find(R"("entries":[])"), std::string::npos) << a.text;

    // Reloading reads the new text (bytes that are not UTF-8 make the file
    // be decoded from a guessed encoding).
    a = host.call("reload_document", "{\"id\":" + id + "}");
    ASSERT_TRUE(a.ok) << a.text;
    a = host.call("format_document", "{\"id\":" + id + ",\"pretty\":false}");
    ASSERT_TRUE(a.ok) << a.text;
    const std::string formatted = string_answer(a);
    EXPECT_EQ(compact(formatted), formatted);
    if (compact(r.text) != "(not JSON)") {
      EXPECT_EQ(formatted, compact(r.text));
    }
  }
}

TEST(StaleValue, RewriteBeforeTheFirstValue) {
  TempDir dir;
  CmdHost host(dir / "cfg");
  const std::string changed = "the file has changed on disk since it was read; reload it first";
  int n = 0;
  for (const Rewrite& r : rewrites()) {
    SCOPED_TRACE(r.name);
    const fs::path p = dir / ("doc" + std::to_string(n++) + ".json");
    write_file(p, kOld);
    const std::string id = open_file(host, p);
    if (r.by_rename)
      replace_by_rename(p, r.text);
    else
      rewrite_in_place(p, r.text);

    auto a = host.call("format_document", "{\"id\":" + id + ",\"pretty\":false}");
    if (r.by_rename) {
      // The mapping still shows the file that was opened.
      ASSERT_TRUE(a.ok) << a.text;
      EXPECT_EQ(string_answer(a), kOld);
    } else if (r.text.size() != kOld.size()) {
      EXPECT_EQ(a.text, changed);
    } else if (a.ok) {
      // A write within the file system's clock tick of the open keeps the
      // time stamps; one that keeps the structure too gives the new text's
      // value and the new text's exports, whole.
      EXPECT_EQ(string_answer(a), compact(r.text));
      auto e = host.call("export_query", "{\"id\":" + id + ",\"expr\":\"$[*]\",\"format\":\"json\"}");
      ASSERT_TRUE(e.ok) << e.text;
      auto v = tjson::read(r.text);
      ASSERT_TRUE(v.ok());
      std::string items = "[\n";
      for (const tjson::Member& m : v.value().root().object())
        items += (items.size() > 2 ? ",\n" : "") + tjson::to_compact(m.value);
      EXPECT_EQ(string_answer(e), items + "\n]");
    } else {
      EXPECT_TRUE(a.text == changed || a.text.rfind("could not parse document for query: ", 0) == 0) << a.text;
    }
    for (const char* cmd : {"run_query", "export_query"}) {
      a = host.call(cmd, "{\"id\":" + id + ",\"expr\":\"$.*\",\"limit\":5,\"format\":\"json\"}");
      if (!r.by_rename && r.text.size() != kOld.size()) {
        EXPECT_EQ(a.text, changed) << cmd;
      }
    }
  }
}

TEST(StaleValue, NodeTableFitsOnlyTheSameStructure) {
  auto parsed = brindle::parse_document(kOld);
  ASSERT_TRUE(parsed.ok());
  const brindle::TreeIndex& tree = parsed.value();
  struct FitCase {
    const char* name;
    std::string text;
    bool fits;
  };
  const FitCase cases[] = {
      {"the same text", kOld, true},
      {"other values, same structure", R"({"name":"wxyz","n":54321,"list":[3,2,1]})", true},
      {"other member names", R"({"nnnn":"abcd","m":12345,"tsil":[1,2,3]})", true},
      {"members moved", R"({"n":12345,"name":"abcd","list":[1,2,3]})", false},
      {"a number became a string", R"({"name":"abcd","n":"123","list":[1,2,3]})", false},
      {"an array became an object", R"({"name":"abcd","n":12345,"list":{"1":23}})", false},
      {"zero bytes after a shrink", std::string(R"({"name":"ab)") + std::string(kOld.size() - 11, '\0'), false},
      {"shorter than the table", R"({"n":1})", false},
  };
  for (const FitCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(backend::node_table_fits(tree, c.text), c.fits);
  }
}

// The tree, node, raw and search commands read the text through the node
// table and line index built from it: after a rewrite in place they refuse
// instead of answering the new bytes cut at the old offsets. The file is
// dated back before it is opened, so that even a rewrite of the same length
// shows in its time stamps.
TEST(StaleValue, TreeAndNodeCommandsRefuseARewrittenFile) {
  TempDir dir;
  CmdHost host(dir / "cfg");
  const std::string changed = "the file has changed on disk since it was read; reload it first";
  const std::string search_options =
      R"("options":{"query":"ab","in_keys":true,"in_values":true,"case_sensitive":false,"exact":false,)"
      R"("regex":false,"limit":100})";
  struct Row {
    const char* command;
    std::string args;  // after "{\"id\":N,"
  };
  const std::vector<Row> rows = {
      {"get_tree_window", R"("offset":0,"limit":50})"},
      {"get_node_value", R"("nodeId":1})"},
      {"get_node_value", R"("nodeId":1,"maxBytes":3})"},
      {"get_node_path", R"("nodeId":2})"},
      {"get_raw_lines", R"("startLine":0,"count":10})"},
      {"run_search", search_options + "}"},
  };
  // Same length, other structure: the old offsets of the string "abcd" now
  // hold the list, and the old member names other bytes.
  const std::string same_length = R"({"list":[1,2,3],"n":12345,"name":"abcd"})";
  ASSERT_EQ(same_length.size(), kOld.size());
  const std::string shorter = R"({"n":[],"m":0})";
  int n = 0;
  for (const std::string& next : {same_length, shorter}) {
    const fs::path p = dir / ("tree" + std::to_string(n++) + ".json");
    write_file(p, kOld);
    const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), long_ago, 0), 0);
    const std::string id = open_file(host, p);
    const std::string first = "{\"id\":" + id + ",";
    for (const Row& r : rows) ASSERT_TRUE(host.call(r.command, first + r.args).ok) << r.command;
    rewrite_in_place(p, next);
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.command) + " after a rewrite to " + next);
      auto a = host.call(r.command, first + r.args);
      EXPECT_FALSE(a.ok) << a.text;
      EXPECT_EQ(a.text, changed);
    }
    // The node table alone still answers what it holds.
    auto row = host.call("reveal_node", first + R"("nodeId":3})");
    EXPECT_TRUE(row.ok) << row.text;
    EXPECT_TRUE(host.call("set_node_expanded", first + R"("nodeId":2,"expanded":true})").ok);
    // A reload reads the new text, and everything answers from it.
    ASSERT_TRUE(host.call("reload_document", "{\"id\":" + id + "}").ok);
    auto value = host.call("get_node_value", first + R"("nodeId":1})");
    ASSERT_TRUE(value.ok) << value.text;
    EXPECT_EQ(string_answer(value), next == shorter ? "[]" : "[1,2,3]");
    for (const Row& r : rows) EXPECT_TRUE(host.call(r.command, first + r.args).ok) << r.command;
  }
}

// The table commands read each record through the offsets of the record
// index: the same refusal.
TEST(StaleValue, TableCommandsRefuseARewrittenFile) {
  TempDir dir;
  CmdHost host(dir / "cfg");
  const std::string changed = "the file has changed on disk since it was read; reload it first";
  const fs::path p = dir / "r.jsonl";
  write_file(p, "{\"a\":1,\"b\":\"x\"}\n{\"a\":2}\n");
  const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), long_ago, 0), 0);
  const std::string id = open_file(host, p);
  const std::string fields = "{\"id\":" + id + "}";
  const std::string window = "{\"id\":" + id + R"(,"columns":["a","b"],"offset":0,"limit":10})";
  ASSERT_TRUE(host.call("jsonl_fields", fields).ok);
  ASSERT_TRUE(host.call("jsonl_window", window).ok);
  rewrite_in_place(p, "{\"b\":\"yyyy\"}\n{\"c\":3}\n{}\n");
  EXPECT_EQ(host.call("jsonl_fields", fields).text, changed);
  EXPECT_EQ(host.call("jsonl_window", window).text, changed);
  ASSERT_TRUE(host.call("reload_document", fields).ok);
  auto w = host.call("jsonl_window", window);
  ASSERT_TRUE(w.ok) << w.text;
  EXPECT_NE(w.text.find("\"total\":3"), std::string::npos) << w.text;
}

// Every command that reads a file's text, after the file was changed on disk
// in one of the ways a user changes it. An append (a log that grows) or a
// touch leaves the bytes that were read as they were: each command answers
// exactly what the same command answers on an unchanged copy of the file.
// A rewrite in place, of any length, changes them: each command refuses.
// The files are dated back before they are opened, so that every write
// shows in their time stamps.
TEST(StaleValue, AppendOrTouchKeepsTheTextRewritesRefuse) {
  TempDir dir;
  CmdHost host(dir / "cfg");
  const std::string changed = "the file has changed on disk since it was read; reload it first";
  struct Doc {
    const char* kind;
    const char* file;
    std::string text;
    std::string same_length;  // another text of the same length
    std::vector<std::pair<const char*, std::string>> commands;  // name, arguments besides the id
  };
  const std::string table = R"("columns":["a","b","name"],"offset":0,"limit":10})";
  const std::vector<Doc> docs = {
      {"JSON",
       "doc.json",
       "{\n  \"name\": \"abcd\",\n  \"n\": 12345,\n  \"list\": [1, 2, 3]\n}\n",
       "{\n  \"list\": [1, 2, 3],\n  \"n\": 12345,\n  \"name\": \"abcd\"\n}\n",
       {{"get_tree_window", R"("offset":0,"limit":50})"},
        {"get_node_value", R"("nodeId":1})"},
        {"get_node_value", R"("nodeId":3,"maxBytes":4})"},
        {"get_node_path", R"("nodeId":4})"},
        {"get_raw_lines", R"("startLine":0,"count":10})"},
        {"run_search", R"("options":{"query":"ab","in_keys":true,"in_values":true,"case_sensitive":false,)"
                       R"("exact":false,"regex":false,"limit":100}})"},
        {"run_query", R"("expr":"$.list[*]","limit":10})"},
        {"format_document", R"("pretty":false})"},
        {"export_query", R"("expr":"$.*","format":"json"})"},
        {"jsonl_fields", ""},
        {"jsonl_window", table}}},
      {"JSON Lines",
       "log.jsonl",
       "{\"a\":1,\"b\":\"x\"}\n{\"a\":2}\n",
       "{\"b\":\"y\",\"a\":1}\n{\"c\":2}\n",
       {{"get_raw_lines", R"("startLine":0,"count":10})"}, {"jsonl_fields", ""}, {"jsonl_window", table}}},
  };
  auto append = [](const fs::path& p, std::string_view more) { std::ofstream(p, std::ios::binary | std::ios::app) << more; };
  struct Change {
    const char* name;
    std::function<void(const fs::path&, const Doc&)> act;
    bool refused;
  };
  const Change changes[] = {
      {"a record appended", [&](const fs::path& p, const Doc&) { append(p, "{\"a\":3,\"b\":\"new\"}\n"); }, false},
      {"two appends", [&](const fs::path& p, const Doc&) {
         append(p, "{\"a\":4}\n");
         append(p, "{\"a\":5}");
       }, false},
      {"touched", [](const fs::path& p, const Doc&) { ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), nullptr, 0), 0); },
       false},
      {"rewritten with the same text", [](const fs::path& p, const Doc& d) { rewrite_in_place(p, d.text); }, false},
      {"rewritten, same length", [](const fs::path& p, const Doc& d) { rewrite_in_place(p, d.same_length); }, true},
      {"rewritten shorter", [](const fs::path& p, const Doc& d) { rewrite_in_place(p, d.text.substr(0, 9)); }, true},
      {"rewritten longer", [](const fs::path& p, const Doc& d) { rewrite_in_place(p, d.same_length + "{}\n"); }, true},
  };
  const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
  int n = 0;
  for (const Doc& d : docs) {
    // An unchanged copy answers what the file answered when it was read.
    const fs::path twin_path = dir / (std::string("twin-") + d.file);
    write_file(twin_path, d.text);
    const std::string twin = open_file(host, twin_path);
    for (const Change& c : changes) {
      SCOPED_TRACE(std::string(d.kind) + ", " + c.name);
      const fs::path p = dir / (std::to_string(n++) + d.file);
      write_file(p, d.text);
      ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), long_ago, 0), 0);
      const std::string id = open_file(host, p);
      c.act(p, d);
      for (int round = 0; round < 2; ++round) {  // the verdict is the same when asked again
        for (const auto& [command, args] : d.commands) {
          SCOPED_TRACE(command + (" " + args));
          auto call = [&](const std::string& doc) {
            return host.call(command, "{\"id\":" + doc + (args.empty() ? "}" : "," + args));
          };
          auto a = call(id);
          if (c.refused) {
            EXPECT_EQ(a.text, changed);
            continue;
          }
          auto want = call(twin);
          ASSERT_TRUE(want.ok) << want.text;
          EXPECT_TRUE(a.ok) << a.text;
          EXPECT_EQ(backend_test::without_time_fields(a.text), backend_test::without_time_fields(want.text));
        }
      }
      // A reload reads the file as it is now, and everything answers again.
      ASSERT_TRUE(host.call("reload_document", "{\"id\":" + id + "}").ok);
      auto raw = host.call("get_raw_lines", "{\"id\":" + id + R"(,"startLine":0,"count":10})");
      EXPECT_TRUE(raw.ok) << raw.text;
    }
  }
}
