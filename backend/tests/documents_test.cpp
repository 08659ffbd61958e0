// The document commands end to end: in-process through the dispatcher, and a
// few through tessary-cmd.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>

#include "documents/documents.hpp"
#include "documents/table_memory.hpp"
#include "backend/protocol/json_out.hpp"
#include "backend/documents/state.hpp"
#include "cmd_host.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using backend_test::TempDir;
using backend_test::CallResult;

namespace {

// Wraps a string as a JSON string literal, quotes and escapes included, so that paths and texts
// can be spliced into command arguments and expected answers byte for byte.
std::string q(const std::string& s) {
  std::string out;
  tjson::append_json_string(out, s);
  return out;
}
// Paths are quoted through their native string form, which is also the form the expected metadata
// uses.
std::string q(const fs::path& p) { return q(p.string()); }

// Reads the whole file in binary mode, so CR, LF and non-UTF-8 bytes come back unchanged for
// comparison with what was written or saved.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets a fresh AppState, a fresh RecordingApp and its own temporary directory, so
// document ids start at 0 and the path map starts empty in every test.
class Docs : public ::testing::Test {
 protected:
  backend::AppState state;
  backend_test::RecordingApp app;
  TempDir dir;

  // Runs one command in-process and returns its raw result without checking anything.
  CallResult call(std::string_view name, const std::string& args) {
    return backend_test::run_command(state, app, name, args);
  }
  // Expects the command to be handled and to succeed, but returns the text either way so the test
  // goes on; the failure message names the command, its arguments and the answer.
  std::string ok(std::string_view name, const std::string& args) {
    CallResult r = call(name, args);
    EXPECT_TRUE(r.handled && r.ok) << name << " " << args << ": " << r.text;
    return r.text;
  }
  // The mirror of ok: expects a handled command that fails, and returns the error text for the
  // caller to compare.
  std::string err(std::string_view name, const std::string& args) {
    CallResult r = call(name, args);
    EXPECT_TRUE(r.handled && !r.ok) << name << " " << args << " answered " << r.text;
    return r.text;
  }
  std::string open(const fs::path& p) { return ok("open_document", "{\"path\":" + q(p) + "}"); }
  // `more` is spliced in after the id and must begin with a comma when it is not empty, e.g.
  // id_args(0, ",\"depth\":2") gives {"id":0,"depth":2}.
  std::string id_args(std::uint32_t id, const std::string& more = "") {
    return "{\"id\":" + std::to_string(id) + more + "}";
  }
  // Runs `f` on the stored document while the registry lock is held; the ASSERTs return from
  // with_doc only, so `f` is skipped when the lock fails or the id is absent.
  template <class F>
  void with_doc(std::uint32_t id, F&& f) {
    auto docs = backend::lock_documents(state);
    ASSERT_TRUE(docs);
    auto it = (*docs)->find(id);
    ASSERT_NE(it, (*docs)->end());
    f(it->second);
  }
};

// Builds the metadata object in the exact key order the answers use; every document in these tests
// is expected to report modified_on_disk false.
std::string meta(const std::string& path, std::uint64_t size, const std::string& enc, const std::string& fmt,
                 std::uint32_t lines, std::uint32_t nodes) {
  return "{\"path\":" + q(path) + ",\"size_bytes\":" + std::to_string(size) + ",\"encoding\":\"" + enc +
         "\",\"format\":\"" + fmt + "\",\"line_count\":" + std::to_string(lines) +
         ",\"node_count\":" + std::to_string(nodes) + ",\"modified_on_disk\":false}";
}

} // namespace

TEST_F(Docs, OpenAnswersIdMetadataAndWatches) {
  // 25 bytes with two LFs, so 3 lines; the 5 nodes are the object, its array, the array's two
  // items and the null.
  auto p = dir.file("a.json", "{\"a\":[1,true],\n\"b\":null}\n");
  EXPECT_EQ(open(p), "{\"id\":0,\"metadata\":" + meta(p.string(), 25, "UTF-8", "json", 3, 5) + ",\"parse_error\":null}");
  // The same file again: a new document with the same path.
  EXPECT_EQ(open(p).substr(0, 7), "{\"id\":1");
  // The first document is still registered: it is mapped from the file and only its root starts
  // expanded.
  with_doc(0, [&](backend::Document& d) {
    EXPECT_TRUE(d.source.is_mapped());
    EXPECT_EQ(d.expanded.ids(), std::vector<std::uint32_t>{0});
  });
  // The path map holds one entry per path, and it now points at the newer document, id 1.
  auto map = state.path_to_id.lock();
  ASSERT_EQ(map->count(p), 1u);
  EXPECT_EQ(map->at(p).id, 1u);
}

TEST_F(Docs, OpenFailuresInOrder) {
  fs::create_directory(dir.path() / "sub");
  dir.file("empty.json", "");
  // ftruncate makes a sparse file of exactly 2^32 bytes without writing data; the case below shows
  // that this size already counts as past the limit.
  int fd = ::open((dir.path() / "huge.json").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(ftruncate(fd, 4294967296LL), 0);
  close(fd);
  struct Case {
    std::string args, error;
  };
  const Case cases[] = {
      {"{\"path\":" + q(dir.path() / "missing.json") + "}", "cannot open path: No such file or directory"},
      {"{\"path\":" + q(dir.path() / "sub") + "}", "path is not a regular file"},
      {"{\"path\":" + q(dir.path() / "empty.json") + "}", "file is empty"},
      {"{\"path\":" + q(dir.path() / "huge.json") + "}", "file is larger than the 4 GiB limit"},
      {"{}", "command open_document missing required key path"},
      {"{\"path\":3}", "invalid args `path` for command `open_document`: invalid type: integer `3`, expected a string"},
  };
  // Each bad input fails on its own, with the OS error text where a system call failed and with
  // argument-decoding texts for a missing key or a wrong type.
  for (const auto& c : cases) EXPECT_EQ(err("open_document", c.args), c.error) << c.args;
  // Nothing was registered and no id was used.
  EXPECT_EQ(state.next_id.load(), 0u);
  EXPECT_TRUE(state.path_to_id.lock()->empty());
}

TEST_F(Docs, SymlinkNamedJsonlOpensItsJsonTarget) {
  // The link's name ends in .jsonl but its target ends in .json: the metadata reports the target's
  // path and the json format, with 3 nodes for the array and its two items.
  auto target = dir.file("data.json", "[1,2]");
  fs::create_symlink(target, dir.path() / "data.jsonl");
  EXPECT_EQ(open(dir.path() / "data.jsonl"),
            "{\"id\":0,\"metadata\":" + meta(target.string(), 5, "UTF-8", "json", 1, 3) + ",\"parse_error\":null}");
}

TEST_F(Docs, OpenTextNamesAndFormats) {
  struct Case {
    std::string name, text, answer;
  };
  // The spaces around the name are kept in the metadata as given, and the name is read as json
  // rather than jsonl.
  const std::string jsonl_name = " rows.jsonl ";
  // Ids run 0 to 4 in the order the cases open; a blank or empty name becomes "pasted.json", the
  // extension is matched without regard to case, and the JSON-lines formats report no nodes and no
  // parse error even for an unfinished line.
  const Case cases[] = {
      {" ", "[1]", "{\"id\":0,\"metadata\":" + meta("pasted.json", 3, "UTF-8", "json", 1, 2) + ",\"parse_error\":null}"},
      {jsonl_name, "[1]", "{\"id\":1,\"metadata\":" + meta(jsonl_name, 3, "UTF-8", "json", 1, 2) + ",\"parse_error\":null}"},
      {"x.NDJSON", "{\"a\":1}\n{", "{\"id\":2,\"metadata\":" + meta("x.NDJSON", 9, "UTF-8", "ndjson", 2, 0) + ",\"parse_error\":null}"},
      {"t.jsonl", "{}", "{\"id\":3,\"metadata\":" + meta("t.jsonl", 2, "UTF-8", "jsonl", 1, 0) + ",\"parse_error\":null}"},
      {"", "{", "{\"id\":4,\"metadata\":" + meta("pasted.json", 1, "UTF-8", "json", 1, 0) +
                    ",\"parse_error\":{\"message\":\"unexpected end of input inside container\",\"line\":1,"
                    "\"column\":2,\"byte_offset\":1}}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ok("open_text", "{\"name\":" + q(c.name) + ",\"text\":" + q(c.text) + "}"), c.answer);
  // Text made only of spaces, tabs, CR, LF, U+00A0 and U+3000 counts as empty.
  EXPECT_EQ(err("open_text", "{\"name\":\"a.json\",\"text\":\" \\t\\n\\r\\u00a0\\u3000\"}"),
            "nothing to open: the text is empty");
  // Pasted text is never watched.
  EXPECT_TRUE(state.path_to_id.lock()->empty());
}

TEST_F(Docs, Utf8WithMarkStaysMappedAndFailsAtFirstByte) {
  // The file begins with a UTF-8 byte-order mark.
  auto p = dir.file("bom.json", "\xEF\xBB\xBF{}");
  std::string a = open(p);
  EXPECT_NE(a.find("\"encoding\":\"UTF-8\""), std::string::npos);
  EXPECT_NE(a.find("\"line\":1,\"column\":1,\"byte_offset\":0}"), std::string::npos) << a;
  EXPECT_NE(a.find("\"node_count\":0"), std::string::npos);
  // The mark is kept in the text and the parse fails at byte 0, so the document has no tree and no
  // expanded set, and only the raw view can show it.
  with_doc(0, [](backend::Document& d) {
    EXPECT_TRUE(d.source.is_mapped());
    EXPECT_EQ(d.text(), "\xEF\xBB\xBF{}");
    EXPECT_FALSE(d.tree);
    EXPECT_TRUE(d.expanded.empty());
  });
  EXPECT_EQ(err("get_tree_window", id_args(0, ",\"offset\":0,\"limit\":10")),
            "document has no parsed tree (open it in Raw view)");
}

TEST_F(Docs, OtherEncodingsAreDecoded) {
  struct Case {
    std::string name, bytes, encoding, first_line;
  };
  const Case cases[] = {
      {"le.json", std::string("\xFF\xFE[\0\"\0\xE9\0\"\0]\0", 12), "UTF-16LE", "[\"\xC3\xA9\"]"},
      {"cp.json", "{\"name\": \"Jos\xE9 M\xFCller\", \"city\": \"K\xF6ln\", \"note\": \"cr\xE8me br\xFBl\xE9" "e\"}",
       "windows-1252",
       "{\"name\": \"Jos\xC3\xA9 M\xC3\xBCller\", \"city\": \"K\xC3\xB6ln\", \"note\": \"cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e\"}"},
      {"sj.json",
       "[\"\x93\xfa\x96\x7b\x8c\xea\x82\xcc\x83\x65\x83\x4c\x83\x58\x83\x67\x82\xc5\x82\xb7\x81\x42\x93\x8c\x8b\x9e"
       "\x93\x73\x82\xcc\x92\x6e\x90\x7d\x82\xc5\x82\xb7\x81\x42\"]",
       "Shift_JIS",
       "[\"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88\xE3\x81"
       "\xA7\xE3\x81\x99\xE3\x80\x82\xE6\x9D\xB1\xE4\xBA\xAC\xE9\x83\xBD\xE3\x81\xAE\xE5\x9C\xB0\xE5\x9B\xB3\xE3\x81"
       "\xA7\xE3\x81\x99\xE3\x80\x82\"]"},
  };
  // Ids follow the order of the opens, since the fixture starts every test at 0.
  std::uint32_t id = 0;
  for (const auto& c : cases) {
    std::string a = open(dir.file(c.name, c.bytes));
    // size_bytes is the size of the file's own bytes, not of the decoded text.
    EXPECT_NE(a.find("\"size_bytes\":" + std::to_string(c.bytes.size()) + ",\"encoding\":\"" + c.encoding + "\""),
              std::string::npos)
        << a;
    EXPECT_NE(a.find("\"parse_error\":null"), std::string::npos) << a;
    // The raw line comes back as UTF-8, so the decoded copy, not the file's bytes, is what the
    // views read.
    EXPECT_EQ(ok("get_raw_lines", id_args(id, ",\"startLine\":0,\"count\":1")),
              "{\"lines\":[" + q(c.first_line) + "],\"start_line\":0,\"total_lines\":1}");
    // A decoded document is held in memory rather than mapped.
    with_doc(id, [](backend::Document& d) { EXPECT_FALSE(d.source.is_mapped()); });
    ++id;
  }
}

TEST_F(Docs, Utf8CharacterAcrossTheSampleEnd) {
  // Two bytes of prefix plus 65533 'a' put the é's first byte at offset 65535 and its second at
  // 65536, so a cut after the first 65536 bytes falls inside the character; the file must still be
  // read as UTF-8.
  std::string bytes = "[\"" + std::string(65533, 'a') + "\xC3\xA9\"]";
  std::string a = open(dir.file("cut.json", bytes));
  EXPECT_NE(a.find("\"encoding\":\"UTF-8\""), std::string::npos);
  EXPECT_NE(a.find("\"parse_error\":null"), std::string::npos);
  // Node 1 is the long string, and its value is its source text, quotes included, which is the
  // whole text minus the two brackets.
  EXPECT_EQ(ok("get_node_value", id_args(0, ",\"nodeId\":1")), q(bytes.substr(1, bytes.size() - 2)));
}

TEST_F(Docs, UpdateText) {
  const std::string latin = "[\"Jos\xE9 M\xFCller\", \"K\xF6ln\", \"cr\xE8me br\xFBl\xE9" "e\", \"caf\xE9\"]";
  auto p = dir.file("cp.json", latin);
  EXPECT_NE(open(p).find("windows-1252"), std::string::npos);
  // An empty text is accepted: it answers size 0, UTF-8 and an "empty input" parse error, and
  // leaves the document without a tree.
  EXPECT_EQ(ok("update_text", id_args(0, ",\"text\":\"\"")),
            "{\"id\":0,\"metadata\":" + meta(p.string(), 0, "UTF-8", "json", 1, 0) +
                ",\"parse_error\":{\"message\":\"empty input\",\"line\":1,\"column\":1,\"byte_offset\":0}}");
  EXPECT_EQ(err("set_node_expanded", id_args(0, ",\"nodeId\":0,\"expanded\":true")), "document has no parsed tree");
  EXPECT_EQ(ok("get_raw_lines", id_args(0, ",\"startLine\":0,\"count\":5")),
            "{\"lines\":[\"\"],\"start_line\":0,\"total_lines\":1}");
  // The stored encoding is the file's.
  EXPECT_EQ(ok("get_metadata", id_args(0)), meta(p.string(), 0, "windows-1252", "json", 1, 0));
  // After a text that parses, the expanded set is back to the root alone and the document stays in
  // memory.
  ok("update_text", id_args(0, ",\"text\":\"{\\\"k\\\":[1,2]}\""));
  with_doc(0, [](backend::Document& d) {
    EXPECT_EQ(d.expanded.ids(), std::vector<std::uint32_t>{0});
    EXPECT_FALSE(d.source.is_mapped());
  });
  // update_text changes only the document in memory; the file on disk keeps its windows-1252
  // bytes.
  EXPECT_EQ(read_all(p), latin);
  EXPECT_EQ(err("update_text", id_args(7, ",\"text\":\"x\"")), "unknown document id");
  // The id must be a JSON number; a numeric string is rejected by argument decoding.
  EXPECT_EQ(err("update_text", "{\"id\":\"0\",\"text\":\"x\"}"),
            "invalid args `id` for command `update_text`: invalid type: string \"0\", expected u32");
}

TEST_F(Docs, UpdateTextOnJsonLines) {
  ok("open_text", "{\"name\":\"r.jsonl\",\"text\":\"{}\"}");
  // "{\n[" is 3 bytes on 2 lines, and as JSON lines it reports no parse error even though neither
  // line is complete.
  EXPECT_EQ(ok("update_text", id_args(0, ",\"text\":\"{\\n[\"")),
            "{\"id\":0,\"metadata\":" + meta("r.jsonl", 3, "UTF-8", "jsonl", 2, 0) + ",\"parse_error\":null}");
}

TEST_F(Docs, ReloadKeepsExpandedIdsThatStillExist) {
  std::string big = "[";
  // 1000 one-item arrays: 2001 nodes, so ids 5 and 900 both exist before the reload.
  for (int i = 0; i < 1000; ++i) big += i ? ",[0]" : "[0]";
  big += "]";
  auto p = dir.file("r.json", big);
  open(p);
  ok("set_node_expanded", id_args(0, ",\"nodeId\":5,\"expanded\":true"));
  ok("set_node_expanded", id_args(0, ",\"nodeId\":900,\"expanded\":true"));
  std::string small = "[";
  for (int i = 0; i < 99; ++i) small += i ? ",0" : "0";
  small += "]";
  dir.file("r.json", small);  // 100 nodes
  // The reloaded text has 100 nodes (the root and 99 zeros).
  EXPECT_EQ(ok("reload_document", id_args(0)),
            "{\"id\":0,\"metadata\":" + meta(p.string(), small.size(), "UTF-8", "json", 1, 100) + ",\"parse_error\":null}");
  // Expanded ids below the new node count survive by number and 900 is dropped; node 5 now names a
  // zero, as the ids are kept by their number alone.
  with_doc(0, [](backend::Document& d) { EXPECT_EQ(d.expanded.ids(), (std::vector<std::uint32_t>{0, 5})); });
}

TEST_F(Docs, ReloadSwitchesBetweenOneLineIndexAndTwo) {
  // An LF behind a backslash in a string is a raw line but no line of the
  // tree: the document then keeps a line index of its own, else it uses the
  // tree's. Each reload (and the windows it answers) follows the new text.
  struct Case {
    std::string text;
    std::string metadata_lines;  // "line_count" and "node_count"
    std::string raw;             // get_raw_lines from 0
    std::string window_total;
  };
  const Case cases[] = {
      {"[\"a\\\nb\",\n[1]]", "\"line_count\":2,\"node_count\":4",
       "{\"lines\":[\"[\\\"a\\\\\",\"b\\\",\",\"[1]]\"],\"start_line\":0,\"total_lines\":3}", "3}"},
      {"[\n1,\n2]", "\"line_count\":3,\"node_count\":3",
       "{\"lines\":[\"[\",\"1,\",\"2]\"],\"start_line\":0,\"total_lines\":3}", "3}"},
      {"[1,\n", "\"line_count\":2,\"node_count\":0",
       "{\"lines\":[\"[1,\",\"\"],\"start_line\":0,\"total_lines\":2}", ""},
      {"{\"k\":\"x\\\ny\"}", "\"line_count\":1,\"node_count\":2",
       "{\"lines\":[\"{\\\"k\\\":\\\"x\\\\\",\"y\\\"}\"],\"start_line\":0,\"total_lines\":2}", "2}"},
  };
  auto p = dir.file("s.json", "[0]");
  open(p);
  // Expands everything in the first text, so that each reload starts from whatever expanded ids
  // survived the previous one.
  ok("expand_to_depth", id_args(0, ",\"depth\":9"));
  for (const Case& c : cases) {
    dir.file("s.json", c.text);
    std::string answer = ok("reload_document", id_args(0));
    EXPECT_NE(answer.find(c.metadata_lines), std::string::npos) << answer;
    EXPECT_EQ(ok("get_raw_lines", id_args(0, ",\"startLine\":0,\"count\":9")), c.raw) << c.text;
    CallResult w = call("get_tree_window", id_args(0, ",\"offset\":0,\"limit\":9"));
    // An empty window_total marks the case whose text does not parse, where the tree window must
    // fail.
    if (c.window_total.empty()) {
      EXPECT_FALSE(w.ok) << w.text;
    } else {
      ASSERT_TRUE(w.ok) << w.text;
      // The window answer ends with its total, so the text after its last colon is the total and
      // the closing brace.
      EXPECT_EQ(w.text.substr(w.text.rfind(':') + 1), c.window_total) << c.text;
    }
  }
}

TEST_F(Docs, ReloadAfterEmptiedOrDeleted) {
  auto p = dir.file("e.json", "[1,2,3]");
  open(p);
  // The file is emptied in place; the reload still succeeds, with size 0 and an "empty input"
  // parse error.
  dir.file("e.json", "");
  EXPECT_EQ(ok("reload_document", id_args(0)),
            "{\"id\":0,\"metadata\":" + meta(p.string(), 0, "UTF-8", "json", 1, 0) +
                ",\"parse_error\":{\"message\":\"empty input\",\"line\":1,\"column\":1,\"byte_offset\":0}}");
  dir.file("e.json", "[4]");
  ok("reload_document", id_args(0));
  // Once the file is gone, the reload fails with the OS error text and leaves the document as the
  // last good reload made it.
  fs::remove(p);
  EXPECT_EQ(err("reload_document", id_args(0)), "cannot reopen file: No such file or directory");
  // The document still answers from its old text.
  EXPECT_EQ(ok("get_node_value", id_args(0, ",\"nodeId\":1")), "\"4\"");
  EXPECT_EQ(err("reload_document", id_args(9)), "unknown document id");
  // Pasted text has no file behind its name.
  ok("open_text", "{\"name\":\"no-such-file-here.json\",\"text\":\"[]\"}");
  // Reloading pasted text tries its name as a path, so it fails like a deleted file.
  EXPECT_EQ(err("reload_document", id_args(1)), "cannot reopen file: No such file or directory");
}

TEST_F(Docs, ReloadRefusesAFileGrownPast4GiB) {
  auto p = dir.file("g.json", "[1]");
  open(p);
  // The file grows to exactly 2^32 bytes on disk after it was opened.
  ASSERT_EQ(truncate(p.c_str(), 4294967296LL), 0);
  EXPECT_EQ(err("reload_document", id_args(0)), "file is larger than the 4 GiB limit");
  // The refused reload leaves the 3-byte metadata of the original text.
  EXPECT_EQ(ok("get_metadata", id_args(0)), meta(p.string(), 3, "UTF-8", "json", 1, 2));
}

TEST_F(Docs, TruncatedWhileOpenDoesNotCrash) {
  std::string text = "[\n";
  // 5000 strings on their own lines, well over 64 KiB, so the text spans many pages.
  for (int i = 0; i < 5000; ++i) text += (i ? ",\n" : "") + std::string("  \"value number ") + std::to_string(i) + "\"";
  text += "\n]\n";
  ASSERT_GT(text.size(), 65536u);
  auto p = dir.file("t.json", text);
  open(p);
  // The huge depth expands every node, so the windows below would reach the end of the text.
  ok("expand_to_depth", id_args(0, ",\"depth\":2000000000"));
  ASSERT_EQ(truncate(p.c_str(), 10), 0);
  // Every page past the new end now reads as zero bytes.
  {
    // Reads the mapping directly: it keeps its original length while the file is only 10 bytes
    // long now.
    auto docs = state.documents.lock();
    std::string_view mapped = (*docs).at(0).text();
    ASSERT_EQ(mapped.size(), text.size());
    EXPECT_EQ(mapped.substr(mapped.size() - 5), std::string(5, '\0'));
  }
  // The node table and the line index describe the old bytes: the views
  // refuse to read the text through them, and nothing crashes.
  const std::string changed = "the file has changed on disk since it was read; reload it first";
  EXPECT_EQ(err("get_raw_lines", id_args(0, ",\"startLine\":4990,\"count\":20")), changed);
  // Windows starting at the top, the middle and the end of the 5001 expanded rows all refuse
  // alike.
  for (std::uint64_t offset : {0u, 2500u, 4990u})
    EXPECT_EQ(err("get_tree_window", id_args(0, ",\"offset\":" + std::to_string(offset) + ",\"limit\":200")), changed);
  EXPECT_EQ(err("get_node_value", id_args(0, ",\"nodeId\":5000")), changed);
  EXPECT_EQ(err("get_node_path", id_args(0, ",\"nodeId\":5000")), changed);
  // A reload reads the file as it is now.
  EXPECT_NE(ok("reload_document", id_args(0)).find("\"size_bytes\":10"), std::string::npos);
}

TEST_F(Docs, CloseAndMetadata) {
  auto p = dir.file("c.json", "{}");
  open(p);
  EXPECT_EQ(ok("get_metadata", id_args(0)), meta(p.string(), 2, "UTF-8", "json", 1, 1));
  // Closing an id that is already closed answers null again rather than failing.
  EXPECT_EQ(ok("close_document", id_args(0)), "null");
  EXPECT_EQ(ok("close_document", id_args(0)), "null");
  EXPECT_EQ(err("get_metadata", id_args(0)), "unknown document id");
  // Closing also removes the document's path from the watched paths.
  EXPECT_TRUE(state.path_to_id.lock()->empty());
  // Ids are not given out again.
  EXPECT_EQ(open(p).substr(0, 7), "{\"id\":1");
}

// A text of `values` zeros in one array: a table of 40 bytes per zero.
std::string zeros(std::size_t values) {
  // zeros(0) and zeros(1) both give "[0]", since the first zero is always written; from then on
  // the text is 2·values+1 bytes.
  std::string t = "[0";
  t.reserve(values * 2 + 2);
  for (std::size_t i = 1; i < values; ++i) t += ",0";
  return t + "]";
}

// The system's reading of available memory replaced for one test.
struct AvailableMemory {
  // Replaces the system's reading of available memory until destruction, when nullopt puts the
  // real reading back; set changes the value in the middle of a test.
  explicit AvailableMemory(std::uint64_t bytes) { backend::set_available_memory_for_tests(bytes); }
  void set(std::uint64_t bytes) { backend::set_available_memory_for_tests(bytes); }
  ~AvailableMemory() { backend::set_available_memory_for_tests(std::nullopt); }
};

TEST_F(Docs, TableTooBigForTheMemoryLeftFailsTheCommand) {
  // 3 million values: a table of 120 MB, where the system reports 64 MiB
  // available. Each command refuses with its out-of-memory text before the
  // table is built, and the registry stays usable and as it was.
  const std::string big = zeros(3'000'000);
  const fs::path small_path = dir.file("small.json", "[1,\n[2,3]]");
  const fs::path big_path = dir.file("big.json", big);
  // The small document is expanded and its window and metadata are captured, so that each refusal
  // below can be shown to leave it untouched.
  open(small_path);  // id 0
  ok("expand_to_depth", id_args(0, ",\"depth\":2"));
  const std::string window = id_args(0, ",\"offset\":0,\"limit\":10");
  const std::string before_window = ok("get_tree_window", window);
  const std::string before_meta = ok("get_metadata", id_args(0));

  // 64 MiB stays in force until the override goes out of scope at the end of the test.
  AvailableMemory available(64u << 20);
  struct Row {
    const char* name;
    std::string args;
    const char* answer;
  };
  const Row rows[] = {
      {"open_document", "{\"path\":" + q(big_path) + "}", "not enough memory to open the file"},
      {"open_text", "{\"name\":\"big.json\",\"text\":" + q(big) + "}", "not enough memory to open the text"},
      {"update_text", id_args(0, ",\"text\":" + q(big)), "not enough memory to update the document"},
  };
  for (const Row& row : rows) {
    // Each command refuses with a text of its own, and the small document answers exactly as
    // before after each one.
    EXPECT_EQ(err(row.name, row.args), row.answer) << row.name;
    EXPECT_EQ(ok("get_tree_window", window), before_window) << row.name;
    EXPECT_EQ(ok("get_metadata", id_args(0)), before_meta) << row.name;
  }
  // The file changes to the big text on disk: the reload refuses the same way
  // and the document keeps its old table.
  fs::rename(big_path, small_path);
  EXPECT_EQ(err("reload_document", id_args(0)), "not enough memory to reload the document");
  EXPECT_EQ(ok("get_tree_window", window), before_window);
  EXPECT_EQ(ok("get_metadata", id_args(0)), before_meta);

  // With room for it, the same text opens (its fresh memory filled ahead of
  // the parser) into the table a plain parse gives; the failed opens took no
  // id.
  available.set(std::uint64_t{4} << 30);
  // This open gets id 1, so none of the refused opens consumed an id.
  std::string opened = open(small_path);
  EXPECT_EQ(opened.substr(0, 7), "{\"id\":1") << opened;
  EXPECT_NE(opened.find("\"node_count\":3000001"), std::string::npos) << opened;
  EXPECT_EQ(ok("get_metadata", id_args(0)), before_meta);
  // The table built with memory prepared ahead is compared with the result of a plain parse of the
  // same text.
  auto plain = brindle::parse_document(big);
  with_doc(1, [&](backend::Document& doc) {
    ASSERT_TRUE(doc.tree);
    EXPECT_TRUE(doc.tree->nodes == plain.value().nodes);
    EXPECT_TRUE(doc.tree->line_starts == plain.value().line_starts);
  });
}

TEST_F(Docs, ClosedTablesMemoryServesTheNextOpen) {
  // A closed document's table is kept for the next big open, which then
  // builds exactly the table a fresh parse builds; a small open leaves it.
  const std::string big = zeros(400'000);  // 16 MB of table
  // 400,000 zeros, a table of 16 MB.
  const fs::path a = dir.file("a.json", big);
  // 300,001 values plus a small object spread over several lines: a table smaller than the kept
  // one, so it fits in that memory.
  std::string other = "[\n" + zeros(300'000) + ",\n{\"k\": [true, null]}\n]\n";
  const fs::path b = dir.file("b.json", other);
  open(a);
  const void* kept = nullptr;
  // Records where the first table's nodes live, so that reuse can be told from a fresh allocation.
  with_doc(0, [&](backend::Document& doc) { kept = doc.tree->nodes.data(); });
  ok("close_document", id_args(0));
  open(dir.file("tiny.json", "[1]"));  // id 1: too small to take it
  open(b);                              // id 2: built in it
  // The tiny open got memory of its own, while the big one after it was built in the closed
  // document's buffer.
  with_doc(1, [&](backend::Document& doc) { EXPECT_NE(doc.tree->nodes.data(), kept); });
  with_doc(2, [&](backend::Document& doc) { EXPECT_EQ(doc.tree->nodes.data(), kept); });
  // Reuse must not change the result: nodes and line starts equal those of a fresh parse of the
  // same text.
  auto fresh = brindle::parse_document(other);
  ASSERT_TRUE(fresh.ok());
  with_doc(2, [&](backend::Document& doc) {
    ASSERT_TRUE(doc.tree);
    EXPECT_TRUE(doc.tree->nodes == fresh.value().nodes);
    EXPECT_TRUE(doc.tree->line_starts == fresh.value().line_starts);
  });
  // Releases any kept table, so that none carries into later tests.
  backend::drop_spare_table();
}

TEST_F(Docs, SaveText) {
  // A path made only of whitespace is refused before anything is written.
  EXPECT_EQ(err("save_text", "{\"path\":\"  \\t\",\"contents\":\"x\"}"), "empty path");
  auto p = dir.file("s.json", "[\"old\"]");
  open(p);
  // The contents are written exactly as given, CRLF included.
  EXPECT_EQ(ok("save_text", "{\"path\":" + q(p) + ",\"contents\":\"[\\\"new text\\\"]\\r\\n\"}"), "null");
  EXPECT_EQ(read_all(p), "[\"new text\"]\r\n");
  // The open document still shows what it had mapped.
  EXPECT_EQ(ok("get_node_value", id_args(0, ",\"nodeId\":1")), "\"\\\"old\\\"\"");
  // Saving empty contents to a new path creates an empty file.
  EXPECT_EQ(ok("save_text", "{\"path\":" + q(dir.path() / "made.json") + ",\"contents\":\"\"}"), "null");
  EXPECT_EQ(read_all(dir.path() / "made.json"), "");
  // A missing parent directory fails with the OS error text.
  EXPECT_EQ(err("save_text", "{\"path\":" + q(dir.path() / "no" / "x") + ",\"contents\":\"\"}"),
            "could not save file: No such file or directory");
}

TEST_F(Docs, TreeCommandFailuresInOrder) {
  ok("open_text", "{\"name\":\"a.json\",\"text\":\"{\\\"a\\\":[1,true],\\\"b\\\":null}\"}");  // id 0, 5 nodes
  ok("open_text", "{\"name\":\"r.jsonl\",\"text\":\"{}\"}");                                 // id 1, no tree
  struct Case {
    std::string command, more;
    bool needs_node;
  };
  // needs_node marks the commands that read a node and so must reject an id at or past the node
  // count.
  const Case cases[] = {
      {"get_tree_window", ",\"offset\":0,\"limit\":10", false},
      {"set_node_expanded", ",\"nodeId\":0,\"expanded\":true", false},
      {"set_subtree_expanded", ",\"nodeId\":0,\"expanded\":true", false},
      {"expand_to_depth", ",\"depth\":1", false},
      {"collapse_all", "", false},
      {"get_node_value", ",\"nodeId\":5", true},
      {"get_node_path", ",\"nodeId\":5", true},
      {"reveal_node", ",\"nodeId\":5", true},
      {"get_raw_lines", ",\"startLine\":0,\"count\":1", false},
  };
  for (const auto& c : cases) {
    // An unknown document id is reported before anything else, since id 9 is unknown.
    EXPECT_EQ(err(c.command, id_args(9, c.more)), "unknown document id") << c.command;
    if (c.command == "get_raw_lines") {
      // The raw view needs no tree, so it works for the JSON-lines document.
      ok(c.command, id_args(1, c.more));
    } else {
      EXPECT_EQ(err(c.command, id_args(1, c.more)), c.command == "get_tree_window"
                                                        ? "document has no parsed tree (open it in Raw view)"
                                                        : "document has no parsed tree")
          << c.command;
    }
    // Node 5 is one past the last of document 0's five nodes.
    if (c.needs_node)
      EXPECT_EQ(err(c.command, id_args(0, c.more)), "unknown node id") << c.command;
    else
      ok(c.command, id_args(0, c.more));
  }
  // Ids at or past the node count are ignored by the expansion commands.
  EXPECT_EQ(ok("set_node_expanded", id_args(0, ",\"nodeId\":5,\"expanded\":true")), "null");
  EXPECT_EQ(ok("set_subtree_expanded", id_args(0, ",\"nodeId\":4294967295,\"expanded\":true")), "null");
  // A poisoned registry fails every locking command first.
  state.documents.poison();
  for (const auto& c : cases) EXPECT_EQ(err(c.command, id_args(9, c.more)), "state lock poisoned") << c.command;
  for (const char* c : {"update_text", "reload_document", "close_document", "get_metadata"})
    EXPECT_EQ(err(c, id_args(0, std::string(c) == "update_text" ? ",\"text\":\"\"" : "")), "state lock poisoned");
  std::uint32_t before = state.next_id.load();
  EXPECT_EQ(err("open_text", "{\"name\":\"\",\"text\":\"1\"}"), "state lock poisoned");
  // open_text takes its id before locking the registry, so the poisoned failure still consumes
  // one.
  EXPECT_EQ(state.next_id.load(), before + 1);
}

TEST_F(Docs, TreeWindowsExpansionAndReveal) {
  ok("open_text", "{\"name\":\"a.json\",\"text\":\"{\\\"a\\\":[1,true],\\\"b\\\":null}\"}");
  // Returns the text after the last colon of the window answer: the total and the closing brace.
  auto total = [&](const std::string& more) {
    std::string w = ok("get_tree_window", id_args(0, more));
    return w.substr(w.rfind(":") + 1);
  };
  // At open only the root is expanded, so the rows are the object and its two members; a limit of
  // 0 and an offset at the end both return no rows but still report the total.
  EXPECT_EQ(ok("get_tree_window", id_args(0, ",\"offset\":0,\"limit\":0")), "{\"nodes\":[],\"total\":3}");
  EXPECT_EQ(ok("get_tree_window", id_args(0, ",\"offset\":3,\"limit\":9000")), "{\"nodes\":[],\"total\":3}");
  // Depth 0 collapses the root itself, leaving one row.
  ok("expand_to_depth", id_args(0, ",\"depth\":0"));
  EXPECT_EQ(total(",\"offset\":0,\"limit\":200"), "1}");
  ok("expand_to_depth", id_args(0, ",\"depth\":2000000000"));
  EXPECT_EQ(total(",\"offset\":0,\"limit\":200"), "5}");
  // collapse_all keeps the root open, so the total goes back to 3.
  ok("collapse_all", id_args(0));
  EXPECT_EQ(total(",\"offset\":0,\"limit\":200"), "3}");
  ok("set_node_expanded", id_args(0, ",\"nodeId\":0,\"expanded\":false"));
  EXPECT_EQ(total(",\"offset\":0,\"limit\":200"), "1}");
  // reveal_node answers the row index of the node after opening its ancestors: node 3, the true
  // inside "a", becomes row 3 after the root, the array and the 1.
  EXPECT_EQ(ok("reveal_node", id_args(0, ",\"nodeId\":0")), "0");
  EXPECT_EQ(ok("reveal_node", id_args(0, ",\"nodeId\":3")), "3");
  std::string w = ok("get_tree_window", id_args(0, ",\"offset\":3,\"limit\":1"));
  EXPECT_EQ(w.substr(0, 17), "{\"nodes\":[{\"id\":3");
  EXPECT_EQ(ok("get_node_path", id_args(0, ",\"nodeId\":3")), "{\"path\":\"$.a[1]\",\"pointer\":\"/a/1\"}");
  // A node's value is its source text, here the array of "a".
  EXPECT_EQ(ok("get_node_value", id_args(0, ",\"nodeId\":1")), "\"[1,true]\"");
}

TEST_F(Docs, NodeValuePrefixIsBoundedAndCutBeforeACharacter) {
  // ["éé", [1, 2, 3]]: node 1, "éé" with its quotes, is six bytes.
  std::string bytes = "[\"\xC3\xA9\xC3\xA9\", [1, 2, 3]]";
  open(dir.file("prefix.json", bytes));
  struct Case {
    const char* node;
    const char* max_bytes;
    std::string answer;
  } cases[] = {
      {"0", "4096", q(bytes)},                          // shorter than the bound: the whole text
      {"0", "9", q(bytes.substr(0, 9))},                // cut inside the array's source
      {"1", "2", q(std::string("\""))},                 // cut inside the first é: back to before it
      {"1", "3", q(std::string("\"\xC3\xA9"))},         // just after it
      {"1", "0", q(std::string(""))},                   // nothing asked, nothing given
      {"2", "null", q(std::string("[1, 2, 3]"))},       // null: no bound
  };
  // maxBytes is passed as written, so the "null" case sends a JSON null.
  for (const auto& c : cases)
    EXPECT_EQ(ok("get_node_value", id_args(0, std::string(",\"nodeId\":") + c.node + ",\"maxBytes\":" + c.max_bytes)),
              c.answer)
        << c.node << " " << c.max_bytes;
  // A negative bound is refused by argument decoding.
  EXPECT_EQ(err("get_node_value", id_args(0, ",\"nodeId\":1,\"maxBytes\":-1")),
            "invalid args `maxBytes` for command `get_node_value`: invalid value: integer `-1`, expected u64");
  // An unknown node is reported even when a bound is given.
  EXPECT_EQ(err("get_node_value", id_args(0, ",\"nodeId\":9,\"maxBytes\":4")), "unknown node id");
}

TEST(DocsThroughCmd, FailuresAndOneOpen) {
  TempDir dir;
  // The same commands go through a tessary-cmd process with its own config directory, and the
  // error texts must match those answered in-process.
  backend_test::CmdHost host(dir.path() / "cfg");
  fs::create_directory(dir.path() / "sub");
  int fd = ::open((dir.path() / "huge.json").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(ftruncate(fd, 4294967296LL), 0);
  close(fd);
  struct Case {
    std::string command, args, error;
  };
  const Case cases[] = {
      {"open_document", "{\"path\":" + q(dir.path() / "nope.json") + "}", "cannot open path: No such file or directory"},
      {"open_document", "{\"path\":" + q(dir.path() / "sub") + "}", "path is not a regular file"},
      {"open_document", "{\"path\":" + q(dir.path() / "huge.json") + "}", "file is larger than the 4 GiB limit"},
      {"open_text", "{\"name\":\"x\",\"text\":\"  \"}", "nothing to open: the text is empty"},
      {"get_metadata", "{\"id\":0}", "unknown document id"},
      {"save_text", "{\"path\":\" \",\"contents\":\"\"}", "empty path"},
  };
  for (const auto& c : cases) {
    auto a = host.call(c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command;
    EXPECT_EQ(a.text, c.error) << c.command;
  }
  // 10 bytes on 2 lines; the 3 nodes are the array and its two strings.
  std::ofstream(dir.path() / "d.json") << "[\"x\",\n\"y\"]";
  auto a = host.call("open_document", "{\"path\":" + q(dir.path() / "d.json") + "}");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, "{\"id\":0,\"metadata\":" + meta((dir.path() / "d.json").string(), 10, "UTF-8", "json", 2, 3) +
                        ",\"parse_error\":null}");
  auto raw = host.call("get_raw_lines", "{\"id\":0,\"startLine\":1,\"count\":5}");
  EXPECT_EQ(raw.text, "{\"lines\":[\"\\\"y\\\"]\"],\"start_line\":1,\"total_lines\":2}");
}

TEST_F(Docs, LineFeedAfterBackslashInStringStillStartsARawLine) {
  // The parser does not count the LF behind the backslash; the raw view does.
  std::string a = ok("open_text", "{\"name\":\"\",\"text\":\"[\\\"a\\\\\\nb\\\",\\n1]\"}");
  EXPECT_NE(a.find("\"line_count\":2,\"node_count\":3"), std::string::npos) << a;
  EXPECT_EQ(ok("get_raw_lines", id_args(0, ",\"startLine\":0,\"count\":9")),
            "{\"lines\":[\"[\\\"a\\\\\",\"b\\\",\",\"1]\"],\"start_line\":0,\"total_lines\":3}");
}

namespace {

// A document of `text` as the open builds it.
backend::Document indexed_document(const std::string& text,
                                   std::optional<brindle::TreeIndex> storage = std::nullopt) {
  // Indexes the text as an open would, but keeps the text in an owned buffer rather than a
  // mapping; when `storage` is given, the new table is built in that memory.
  backend::IndexedText indexed = backend::index_text(text, brindle::DocFormat::Json, std::move(storage));
  backend::Document doc;
  doc.source = backend::DocSource(backend::TextBuffer(text));
  doc.tree = std::move(indexed.tree);
  doc.line_starts = std::move(indexed.line_starts);
  doc.lines_settled = indexed.lines_settled;
  doc.expanded = std::move(indexed.expanded);
  return doc;
}

} // namespace

TEST(IndexText, LineIndexMatchesEveryLineFeed) {
  // Texts across the sizes where the line-feed count changes its stride,
  // with and without an LF that the parser does not see (behind a
  // backslash inside a string).
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 300u, 4080u, 4096u, 70000u}) {
    for (bool escaped : {false, true}) {
      std::string text = "[\n";
      while (text.size() < n) text += "1,\n";
      text += escaped ? "\"a\\\nb\"\n]" : "\"ab\"\n]";
      backend::Document doc = indexed_document(text);
      ASSERT_TRUE(doc.tree) << n;
      auto expected = brindle::line_starts(text);
      // line_index must list every LF of the text, whichever list it reads from.
      EXPECT_TRUE(std::ranges::equal(backend::line_index(doc), expected.span())) << n << " " << escaped;
      // An escaped LF is missing only from the tree's line starts, which then have one entry
      // fewer.
      EXPECT_EQ(doc.tree->line_starts.size() + (escaped ? 1 : 0), expected.size());
      // One list when the tree's line starts are the text's.
      EXPECT_EQ(doc.line_starts.empty(), !escaped) << n;
    }
  }
}

TEST(IndexText, BuiltInTheOldTablesMemory) {
  // A new text indexed in the memory of a bigger table, of a smaller one and
  // of one that then fails to parse gives what a fresh index gives.
  auto big_text = [](std::size_t n) {
    std::string t = "[\n";
    for (std::size_t i = 0; i < n; ++i) t += "{\"a\": [1, \"x\"]},\n";
    return t + "0\n]";
  };
  // A big text, then a smaller one, a medium one, one that fails to parse and one with an escaped
  // LF, each indexed in the memory left by the one before.
  const std::string texts[] = {big_text(200000), big_text(3), big_text(50000), "[1,", "{\"a\":\"b\\\nc\"}"};
  std::optional<brindle::TreeIndex> storage;
  for (const std::string& text : texts) {
    auto fresh = backend::index_text(text, brindle::DocFormat::Json);
    auto reused = backend::index_text(text, brindle::DocFormat::Json, std::move(storage));
    ASSERT_EQ(fresh.tree.has_value(), reused.tree.has_value());
    if (fresh.tree) {
      EXPECT_TRUE(fresh.tree->nodes == reused.tree->nodes);
      EXPECT_TRUE(fresh.tree->line_starts == reused.tree->line_starts);
    }
    EXPECT_EQ(fresh.parse_error, reused.parse_error);
    EXPECT_TRUE(fresh.line_starts == reused.line_starts);
    EXPECT_TRUE(fresh.expanded == reused.expanded);
    // Hands the table just built to the next text; after the text that fails to parse there is no
    // tree, so the next one is indexed without kept memory.
    storage = std::move(reused.tree);
  }
}

// tessary-cmd started under an address-space cap of `bytes` (the child
// keeps the cap; this process gets its own limit back at once).
std::unique_ptr<backend_test::CmdHost> host_under_address_cap(const fs::path& config_dir, rlim_t bytes) {
  // Only the soft limit is lowered, so the hard limit stays and this process can raise the limit
  // back once the child is started.
  rlimit saved{};
  getrlimit(RLIMIT_AS, &saved);
  rlimit capped = saved;
  capped.rlim_cur = bytes;
  setrlimit(RLIMIT_AS, &capped);
  auto host = std::make_unique<backend_test::CmdHost>(config_dir);
  setrlimit(RLIMIT_AS, &saved);
  return host;
}

TEST(DocsThroughCmd, OpenPastAnAddressSpaceCapFailsAndTheHostGoesOn) {
  // tessary-cmd under a 512 MiB address-space cap opens a file whose table
  // would take more than a gigabyte: the open refuses, the host answers on.
#ifdef TESSARY_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves terabytes up front: no address-space cap";
#endif
  TempDir dir;
  auto capped = host_under_address_cap(dir.path() / "cfg", rlim_t{512} << 20);
  backend_test::CmdHost& host = *capped;
  // 30 million zeros: about 60 MB of text and a table of more than a gigabyte, past the 512 MiB
  // cap.
  const fs::path big = dir.file("big.json", zeros(30'000'000));
  auto failed = host.call("open_document", "{\"path\":" + q(big) + "}");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, "not enough memory to open the file");
  // The host still answers, and the small file gets id 0, so the refused open consumed no id.
  auto small = host.call("open_document", "{\"path\":" + q(dir.file("s.json", "[1,2]")) + "}");
  ASSERT_TRUE(small.ok) << small.text;
  EXPECT_EQ(small.text.substr(0, 7), "{\"id\":0");
}

TEST(DocsThroughCmd, ReloadOutOfMemoryKeepsTheDocument) {
  // The new table is built in the old one's memory; when memory runs out
  // half way, the document gets its old table back and answers as before.
  // tessary-cmd runs under a 512 MiB address-space cap.
#ifdef TESSARY_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves terabytes up front: no address-space cap";
#endif
  TempDir dir;
  auto capped = host_under_address_cap(dir.path() / "cfg", rlim_t{512} << 20);
  backend_test::CmdHost& host = *capped;

  std::string small = "[\n";
  // 3000 small objects on their own lines, so the window at offset 2990 and the lines from 2995
  // reach the end of the text.
  for (int i = 0; i < 3000; ++i) small += (i ? ",\n" : "") + std::string("{\"a\": [") + std::to_string(i) + "]}";
  small += "\n]";
  const fs::path p = dir.file("m.json", small);
  ASSERT_TRUE(host.call("open_document", "{\"path\":" + q(p) + "}").ok);
  ASSERT_TRUE(host.call("expand_to_depth", "{\"id\":0,\"depth\":2}").ok);
  const std::string window = "{\"id\":0,\"offset\":2990,\"limit\":30}";
  const std::string lines = "{\"id\":0,\"startLine\":2995,\"count\":9}";
  const std::string before_window = host.call("get_tree_window", window).text;
  const std::string before_lines = host.call("get_raw_lines", lines).text;
  const std::string before_meta = host.call("get_metadata", "{\"id\":0}").text;

  // 30 million values: a table of more than a gigabyte. The new file takes
  // the old one's place (as editors that save by renaming do), so the old
  // view still shows the old text. (A file written over in place shows its
  // new bytes through the old view too; the table built again then follows
  // those.)
  std::string big = "[0";
  big.reserve(60u << 20);
  while (big.size() < (60u << 20)) big += ",0";
  big += "]";
  fs::rename(dir.file("new.json", big), p);
  // Frees this process's copy of the big text once it is on disk.
  big = std::string();
  auto failed = host.call("reload_document", "{\"id\":0}");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, "not enough memory to reload the document");
  // After the refused reload, the window, the raw lines and the metadata match the answers from
  // before it.
  EXPECT_EQ(host.call("get_tree_window", window).text, before_window);
  EXPECT_EQ(host.call("get_raw_lines", lines).text, before_lines);
  EXPECT_EQ(host.call("get_metadata", "{\"id\":0}").text, before_meta);

  // Written over in place with a small text; the next reload succeeds and answers for the new
  // text.
  dir.file("m.json", "[1,\n2]");
  auto again = host.call("reload_document", "{\"id\":0}");
  ASSERT_TRUE(again.ok) << again.text;
  EXPECT_NE(again.text.find("\"line_count\":2,\"node_count\":3"), std::string::npos) << again.text;
}
