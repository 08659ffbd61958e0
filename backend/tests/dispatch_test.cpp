/*
 * Tests the command dispatcher, its argument reader, the JSON writer and the poison mark on the
 * state locks. EchoTable copies the real command table and swaps some bodies for ones that read
 * each entry's declared arguments and echo what they decoded, so routing and decoding are checked
 * without real documents. run_command runs one name and its arguments against a table and reports
 * whether the name was handled, how many answers were sent, and whether the answer is ok along
 * with its text. Poisonable tests pin down when a lock's mark is set: only by unwinding through a
 * held guard, and never inside a NoChangeScope. CmdHost tests drive a separate backend process
 * line by line over its standard input.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <new>
#include <stdexcept>
#include <vector>

#include "backend/commands/commands.hpp"
#include "backend/protocol/json_out.hpp"
#include "backend/documents/state.hpp"
#include "cmd_host.hpp"
#include "test_support.hpp"

using namespace backend;
using backend_test::CmdHost;
using backend_test::RecordingApp;
using backend_test::run_command;
using backend_test::TempDir;

namespace {

// The replaced bodies are captureless lambdas, so they count their runs through this shared
// counter; each EchoTable resets it to 0.
int echo_runs = 0;

// The real command table with some bodies replaced: they take the real
// commands' arguments (by the real entries' keys) and echo what they decoded.
struct EchoTable {
  // A copy, so replacing bodies never touches the real table used by other tests.
  std::vector<Command> table{command_table().begin(), command_table().end()};
  // Refers to the shared counter, so a test can read runs through the table that set it.
  int& runs = echo_runs;

  // Replaces the body of the entry with that name and keeps its declared keys; an unknown name
  // leaves the table as it was.
  void set(std::string_view name, CommandBody body) {
    for (Command& c : table)
      if (c.name == name) c.body = body;
  }

  EchoTable() {
    echo_runs = 0;
    set("get_tree_window", [](AppState&, shell::AppHandle&, ArgReader& a) -> Reply {
      std::uint32_t id = 0;
      std::uint64_t offset = 0, limit = 0;
      if (!a.u32(id) || !a.u64(offset) || !a.u64(limit)) return a.refused();
      ++echo_runs;
      JsonOut out;
      out.begin_array().u64(id).u64(offset).u64(limit).end_array();
      return Reply::json(out.take());
    });
    set("update_text", [](AppState&, shell::AppHandle&, ArgReader& a) -> Reply {
      std::uint32_t id = 0;
      std::string_view text;
      if (!a.u32(id) || !a.text(text)) return a.refused();
      ++echo_runs;
      JsonOut out;
      // The decoded text is written back through JsonOut, so the answer shows both the unescaping
      // on input and the escaping on output.
      out.string(text);
      return Reply::json(out.take());
    });
    set("set_node_expanded", [](AppState&, shell::AppHandle&, ArgReader& a) -> Reply {
      std::uint32_t id = 0, node = 0;
      bool expanded = false;
      if (!a.u32(id) || !a.u32(node) || !a.boolean(expanded)) return a.refused();
      ++echo_runs;
      return Reply::null();
    });
    set("jsonl_window", [](AppState&, shell::AppHandle&, ArgReader& a) -> Reply {
      std::uint32_t id = 0;
      std::vector<std::string> cols;
      // Reads a whole array of strings; one element of another type refuses the key.
      if (!a.u32(id) || !a.texts(cols)) return a.refused();
      ++echo_runs;
      JsonOut out;
      out.begin_array();
      for (auto& c : cols) out.string(c);
      out.end_array();
      return Reply::json(out.take());
    });
    set("settings_save", [](AppState&, shell::AppHandle&, ArgReader& a) -> Reply {
      const tjson::Value* v = nullptr;
      // Takes the raw value, which out.value writes back with its numbers as written, such as 1.0,
      // 1e2 and -0.
      if (!a.any(v)) return a.refused();
      ++echo_runs;
      JsonOut out;
      out.value(*v);
      return Reply::json(out.take());
    });
    set("run_diff", [](AppState&, shell::AppHandle&, ArgReader& a) -> Reply {
      std::uint32_t l = 0, r = 0;
      std::string mode;
      // The custom decoder returns an error instead of throwing; the dispatcher puts its own
      // prefix naming the key and command before the message.
      if (!a.u32(l) || !a.u32(r) ||
          !a.custom(mode, [](const tjson::Value& v) -> tjson::Result<std::string> {
            const tjson::Value* m = v.kind == tjson::Kind::Object ? v.find("mode") : nullptr;
            if (m == nullptr) return tjson::Error{decode::missing_field("mode")};
            auto t = decode::text(*m);
            if (!t) return tjson::Error{std::move(t).error()};
            return std::string(*t);
          }))
        return a.refused();
      ++echo_runs;
      return Reply::null();
    });
    // A body that forgets to stop after a refusal still gets the refusal answered.
    set("reveal_node", [](AppState&, shell::AppHandle&, ArgReader& a) -> Reply {
      std::uint32_t id = 0;
      a.u32(id);
      ++echo_runs;
      return Reply::json("1");
    });
    set("close_document", [](AppState& state, shell::AppHandle&, ArgReader& a) -> Reply {
      std::uint32_t id = 0;
      if (!a.u32(id)) return a.refused();
      // lock_documents gives an empty result when the registry is poisoned, so this body answers
      // with kStateLockPoisoned; erasing an id that is not present still succeeds.
      auto docs = lock_documents(state);
      if (!docs) return Reply::fail(std::string(kStateLockPoisoned));
      (*docs)->erase(id);
      return Reply::null();
    });
    // Holders that fail with the lock held: one that changes documents, and
    // two that only read.
    set("collapse_all", [](AppState& state, shell::AppHandle&, ArgReader&) -> Reply {
      auto docs = state.documents.lock();
      throw std::runtime_error("holder failed");
    });
    set("get_metadata", [](AppState& state, shell::AppHandle&, ArgReader&) -> Reply {
      auto docs = state.documents.lock();
      throw std::runtime_error("reader failed");
    });
    set("run_query", [](AppState& state, shell::AppHandle&, ArgReader&) -> Reply {
      auto docs = state.documents.lock();
      throw std::bad_alloc();
    });
    set("export_query", [](AppState& state, shell::AppHandle&, ArgReader&) -> Reply {
      auto docs = state.documents.lock();
      std::vector<char> huge;
      // Asking for more than max_size makes reserve throw std::length_error, which the dispatcher
      // answers like running out of memory.
      huge.reserve(huge.max_size() + 1);  // throws std::length_error
      return Reply::null();
    });
  }
};

} // namespace

TEST(Dispatch, OnlyExactNamesAreHandled) {
  AppState state;
  RecordingApp app;
  EchoTable echo;
  // Case, surrounding spaces, dashes, a plural, the empty name and an unknown word are all
  // unhandled and get no answer at all.
  for (const char* name : {"Get_tree_window", "get_tree_window ", " get_tree_window", "get-tree-window",
                           "GET_TREE_WINDOW", "get_tree_windows", "", "nothing"}) {
    auto r = run_command(state, app, name, "{}", echo.table);
    EXPECT_FALSE(r.handled) << name;
    EXPECT_EQ(r.answers, 0) << name;
  }
  // The text used when a name is not found.
  EXPECT_EQ(command_not_found("get-tree-window"), "Command get-tree-window not found");
  // A name that is not in the table is not routed either.
  EXPECT_FALSE(run_command(state, app, "get_tree_window", "{}", std::span<const Command>{}).handled);
}

// Every entry of the table, however many there are, is reached by its own
// name and by no other.
TEST(Dispatch, EveryEntryIsRoutedByItsName) {
  AppState state;
  RecordingApp app;
  std::vector<Command> table{command_table().begin(), command_table().end()};
  ASSERT_FALSE(table.empty());
  for (Command& c : table)
    c.body = [](AppState&, shell::AppHandle&, ArgReader& a) -> Reply {
      JsonOut out;
      out.string(a.entry().name);
      return Reply::json(out.take());
    };
  for (const Command& c : table) {
    // "{}" is enough, since the replaced bodies read no arguments.
    auto r = run_command(state, app, c.name, "{}", table);
    EXPECT_TRUE(r.handled) << c.name;
    EXPECT_EQ(r.text, "\"" + std::string(c.name) + "\"") << c.name;
  }
}

// A body that reads its arguments otherwise than its entry declares them is
// caught by the first call that runs it.
TEST(Dispatch, BodiesReadTheKeysTheirEntriesDeclare) {
  AppState state;
  RecordingApp app;
  EchoTable echo;
  // recent_clear declares fewer arguments than this body reads.
  echo.set("recent_clear", [](AppState&, shell::AppHandle&, ArgReader& a) -> Reply {
    std::string_view path;
    if (!a.text(path)) return a.refused();
    return Reply::null();
  });
  // get_node_value declares maxBytes as optional, marked with "?", so reading it with a plain u64
  // counts as reading it as required.
  echo.set("get_node_value", [](AppState&, shell::AppHandle&, ArgReader& a) -> Reply {
    std::uint32_t id = 0, node = 0;
    std::uint64_t max = 0;
    if (!a.u32(id) || !a.u32(node) || !a.u64(max)) return a.refused();
    return Reply::null();
  });
  // Both mismatches are reported as the answer of the first call itself.
  auto extra = run_command(state, app, "recent_clear", R"({"path":"x"})", echo.table);
  EXPECT_EQ(extra.text, "command recent_clear reads more arguments than it declares");
  auto optional = run_command(state, app, "get_node_value", R"({"id":0,"nodeId":0,"maxBytes":1})", echo.table);
  EXPECT_EQ(optional.text, "command get_node_value reads argument maxBytes? as required");
}

TEST(Dispatch, RefusalsAndDecoding) {
  struct Case {
    const char* cmd;
    // Without text, run_command sends a bytes payload in place of JSON arguments.
    std::optional<const char*> args; // nullopt: bytes payload
    bool ok;
    const char* text;
  };
  // Key order and unknown keys are ignored; the u32 and u64 maxima pass and one more fails; -0,
  // 1e0 and 1.0 are floating point and not integers; an array or null as the whole argument set
  // reads as a missing first key; the first failing key in declared order is the one reported.
  const Case cases[] = {
      {"get_tree_window", R"({"id":1,"offset":2,"limit":3})", true, "[1,2,3]"},
      {"get_tree_window", R"({"limit":3,"offset":2,"id":1,"nodeId":9})", true, "[1,2,3]"},
      {"get_tree_window", R"({"id":4294967295,"offset":18446744073709551615,"limit":0})", true,
       "[4294967295,18446744073709551615,0]"},
      {"get_tree_window", R"({"id":0,"offset":0,"limit":2.5})", false,
       "invalid args `limit` for command `get_tree_window`: invalid type: floating point `2.5`, expected u64"},
      {"get_tree_window", R"({"id":0,"offset":0})", false, "command get_tree_window missing required key limit"},
      {"get_tree_window", R"({"id":"3","offset":-1})", false,
       "invalid args `id` for command `get_tree_window`: invalid type: string \"3\", expected u32"},
      {"get_tree_window", R"({"offset":-1})", false, "command get_tree_window missing required key id"},
      {"get_tree_window", R"({"id":-1})", false,
       "invalid args `id` for command `get_tree_window`: invalid value: integer `-1`, expected u32"},
      {"get_tree_window", R"({"id":-0})", false,
       "invalid args `id` for command `get_tree_window`: invalid type: floating point `-0`, expected u32"},
      {"get_tree_window", R"({"id":4294967296})", false,
       "invalid args `id` for command `get_tree_window`: invalid value: integer `4294967296`, expected u32"},
      {"get_tree_window", R"({"id":1,"offset":18446744073709551616})", false,
       "invalid args `offset` for command `get_tree_window`: invalid value: integer `18446744073709551616`, "
       "expected u64"},
      {"get_tree_window", R"({"id":1e0})", false,
       "invalid args `id` for command `get_tree_window`: invalid type: floating point `1e0`, expected u32"},
      {"get_tree_window", R"({"id":1.0})", false,
       "invalid args `id` for command `get_tree_window`: invalid type: floating point `1.0`, expected u32"},
      {"get_tree_window", R"({"id":null})", false,
       "invalid args `id` for command `get_tree_window`: invalid type: null, expected u32"},
      {"get_tree_window", R"({"id":true})", false,
       "invalid args `id` for command `get_tree_window`: invalid type: boolean `true`, expected u32"},
      {"get_tree_window", R"({"id":[1]})", false,
       "invalid args `id` for command `get_tree_window`: invalid type: sequence, expected u32"},
      {"get_tree_window", R"({"id":{}})", false,
       "invalid args `id` for command `get_tree_window`: invalid type: map, expected u32"},
      {"get_tree_window", "[1,2,3]", false, "command get_tree_window missing required key id"},
      {"get_tree_window", "null", false, "command get_tree_window missing required key id"},
      {"get_tree_window", std::nullopt, false,
       "command get_tree_window expected a value for key id but the IPC call used a bytes payload"},
      {"update_text", R"({"id":"3","text":"x"})", false,
       "invalid args `id` for command `update_text`: invalid type: string \"3\", expected u32"},
      {"update_text", R"({"id":3,"text":5})", false,
       "invalid args `text` for command `update_text`: invalid type: integer `5`, expected a string"},
      {"update_text", R"({"id":3,"text":""})", true, R"("")"},
      {"set_node_expanded", R"({"id":3,"nodeId":1,"expanded":"true"})", false,
       "invalid args `expanded` for command `set_node_expanded`: invalid type: string \"true\", expected a boolean"},
      {"set_node_expanded", R"({"id":3,"nodeId":1,"expanded":0})", false,
       "invalid args `expanded` for command `set_node_expanded`: invalid type: integer `0`, expected a boolean"},
      {"set_node_expanded", R"({"id":3,"nodeId":1,"expanded":false})", true, "null"},
      {"jsonl_window", R"({"id":0,"columns":["a","",""]})", true, R"(["a","",""])"},
      {"jsonl_window", R"({"id":0,"columns":[]})", true, "[]"},
      {"jsonl_window", R"({"id":0,"columns":["a",1]})", false,
       "invalid args `columns` for command `jsonl_window`: invalid type: integer `1`, expected a string"},
      {"jsonl_window", R"({"id":0,"columns":"a"})", false,
       "invalid args `columns` for command `jsonl_window`: invalid type: string \"a\", expected a sequence"},
      {"settings_save", R"({"value":null})", true, "null"},
      {"settings_save", R"({"value":{"b":1.0,"a":[1e2,-0]}})", true, R"({"b":1.0,"a":[1e2,-0]})"},
      {"settings_save", "{}", false, "command settings_save missing required key value"},
      {"run_diff", R"({"leftId":0,"rightId":1,"mode":{"mode":"by_index"}})", true, "null"},
      {"run_diff", R"({"leftId":0,"rightId":1,"mode":{}})", false,
       "invalid args `mode` for command `run_diff`: missing field `mode`"},
      {"run_diff", R"({"leftId":0,"rightId":1,"mode":{"mode":7}})", false,
       "invalid args `mode` for command `run_diff`: invalid type: integer `7`, expected a string"},
      {"reveal_node", R"({"id":"x"})", false,
       "invalid args `id` for command `reveal_node`: invalid type: string \"x\", expected u32"},
  };
  AppState state;
  RecordingApp app;
  for (const Case& c : cases) {
    // A fresh EchoTable per case resets the run counter, so echo.runs counts only this case.
    EchoTable echo;
    auto r = run_command(state, app, c.cmd, c.args ? std::optional<std::string_view>(*c.args) : std::nullopt,
                         echo.table);
    std::string what = std::string(c.cmd) + " " + (c.args ? *c.args : "<bytes>");
    EXPECT_TRUE(r.handled) << what;
    EXPECT_EQ(r.answers, 1) << what;
    EXPECT_EQ(r.ok, c.ok) << what;
    EXPECT_EQ(r.text, c.text) << what;
    // A refused call never runs the body (the forgetful one aside).
    if (!c.ok && std::string_view(c.cmd) != "reveal_node") {
      EXPECT_EQ(echo.runs, 0) << what;
    }
  }
}

TEST(Dispatch, StringEscaping) {
  AppState state;
  RecordingApp app;
  EchoTable echo;
  // The text arrives decoded from these escapes and goes back out.
  auto r = run_command(state, app, "update_text",
                       R"({"id":1,"text":"q\"l\nu\u001f/s\u00e9\\b\bt\tf\fr\rz\u0000d\u007f"})", echo.table);
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "\"q\\\"l\\nu\\u001f/s\xC3\xA9\\\\b\\bt\\tf\\fr\\rz\\u0000d\x7F\"");

  JsonOut out;
  // Calls chain, each returning the writer; keys are escaped like strings and raw() inserts its
  // text unchanged, with commas placed between elements.
  out.begin_object()
      .key("a")
      .u64(0)
      .key("k\"")
      .i64(-5)
      .key("c")
      .begin_array()
      .boolean(true)
      .null()
      .begin_object()
      .end_object()
      .begin_array()
      .end_array()
      .raw("{\"x\":1}")
      .end_array()
      .key("d")
      .string("")
      .end_object();
  EXPECT_EQ(out.str(), R"({"a":0,"k\"":-5,"c":[true,null,{},[],{"x":1}],"d":""})");
  // A new JsonOut already holds a buffer of at least 128 bytes.
  EXPECT_GE(JsonOut().str().capacity(), 128u);
}

TEST(Dispatch, ReadersThatFailLeaveTheRegistryClean) {
  AppState state;
  RecordingApp app;
  EchoTable echo;
  struct FailCase {
    const char* command;
    const char* text;
  };
  // The reader's runtime_error answers with its own message, while bad_alloc and length_error
  // answer with the command's out-of-memory text.
  const FailCase cases[] = {
      {"get_metadata", "reader failed"},
      {"run_query", "not enough memory to run the query"},
      {"export_query", "not enough memory to export the matches"},
  };
  for (const FailCase& c : cases) {
    auto r = run_command(state, app, c.command, "{}", echo.table);
    EXPECT_EQ(r.answers, 1) << c.command;
    EXPECT_FALSE(r.ok) << c.command;
    EXPECT_EQ(r.text, c.text);
    // These commands only read, so their failure leaves the registry mark clear.
    EXPECT_FALSE(state.documents.is_poisoned()) << c.command;
    // close_document still takes the registry lock after each failure.
    EXPECT_TRUE(run_command(state, app, "close_document", R"({"id":0})", echo.table).ok) << c.command;
  }
}

TEST(Dispatch, CommandTraits) {
  // Each command is declared either as reading documents or as changing them; this effect is what
  // decides whether a failure with the lock held poisons the registry.
  for (const char* reader : {"get_metadata", "get_tree_window", "get_node_value", "get_node_path", "get_raw_lines",
                             "run_search", "run_query", "format_document", "export_query", "run_diff",
                             "jsonl_fields", "jsonl_window"})
    EXPECT_EQ(find_command(command_table(), reader)->effect, Reads) << reader;
  for (const char* writer : {"open_document", "open_text", "update_text", "close_document", "reload_document",
                             "set_node_expanded", "set_subtree_expanded", "expand_to_depth", "collapse_all",
                             "reveal_node"})
    EXPECT_EQ(find_command(command_table(), writer)->effect, ChangesDocuments) << writer;
  // Every command has its own out-of-memory text: the common prefix followed by something more.
  for (const Command& c : command_table()) {
    const std::string text = out_of_memory_text(c);
    EXPECT_EQ(text.rfind("not enough memory to ", 0), 0u) << c.name;
    EXPECT_GT(text.size(), std::string_view("not enough memory to ").size()) << c.name;
  }
}

TEST(Dispatch, ThrowingHolderPoisonsTheRegistry) {
  AppState state;
  RecordingApp app;
  EchoTable echo;
  // Before the failure the registry lock works.
  EXPECT_TRUE(run_command(state, app, "close_document", R"({"id":0})", echo.table).ok);
  // collapse_all throws with the guard held, and it is declared as changing documents, so its
  // failure poisons the registry.
  auto r = run_command(state, app, "collapse_all", R"({"id":0})", echo.table);
  EXPECT_TRUE(r.handled);
  EXPECT_EQ(r.answers, 1);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "holder failed");
  EXPECT_TRUE(state.documents.is_poisoned());
  // The mark stays, so every later try answers the same way.
  for (int i = 0; i < 2; ++i) {
    auto p = run_command(state, app, "close_document", R"({"id":0})", echo.table);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.text, "state lock poisoned");
  }
  // The other locks are independent.
  EXPECT_FALSE(state.path_to_id.is_poisoned());
  EXPECT_FALSE(state.watched_dirs.is_poisoned());
  EXPECT_FALSE(state.watcher.is_poisoned());
}

TEST(Poisonable, NoChangeScopeKeepsTheMarkClear) {
  Poisonable<int> p(1);
  // While a NoChangeScope lives, unwinding through a held guard leaves the mark clear; the nested
  // scope ending inside it does not end the outer scope's effect.
  EXPECT_THROW(
      {
        NoChangeScope reading;
        {
          NoChangeScope nested;
        }
        auto g = p.lock();
        throw std::bad_alloc();
      },
      std::bad_alloc);
  EXPECT_FALSE(p.is_poisoned());
  // Outside the scope unwinding poisons again.
  EXPECT_THROW(
      {
        auto g = p.lock();
        throw std::bad_alloc();
      },
      std::bad_alloc);
  EXPECT_TRUE(p.is_poisoned());
}

// Only a guard destroyed while an exception passes through it sets the mark.
TEST(Poisonable, MarkSetOnlyByUnwinding) {
  Poisonable<int> p(1);
  {
    auto g = p.lock();
    EXPECT_FALSE(g.poisoned());
    *g = 2;
  }
  EXPECT_FALSE(p.is_poisoned());
  // An exception thrown and caught inside the region does not poison it.
  {
    auto g = p.lock();
    try {
      // Thrown and caught before the guard ends, so the guard is destroyed normally and the mark
      // stays clear.
      throw 1;
    } catch (int) {
    }
  }
  EXPECT_FALSE(p.is_poisoned());
  EXPECT_THROW(
      {
        auto g = p.lock();
        *g = 3;
        throw std::runtime_error("x");
      },
      std::runtime_error);
  // The write of 3 made before the throw stays in place.
  EXPECT_TRUE(p.is_poisoned());
  {
    // A poisoned lock can still be taken; the guard reports the mark and gives the value.
    auto g = p.lock(); // still succeeds and reports the mark
    EXPECT_TRUE(g.poisoned());
    EXPECT_EQ(*g, 3);
  }
  // lock_if_clean refuses while the mark is set and does not hold the lock afterwards.
  EXPECT_FALSE(p.lock_if_clean().has_value());
  EXPECT_TRUE(p.is_poisoned()); // never cleared
  // lock_if_clean released the lock again.
  EXPECT_EQ(*p.lock(), 3);
}

TEST(Dispatch, SetQueryLimit) {
  AppState state;
  RecordingApp app;
  // The stored value starts at 0, which query_limit turns into 64 MiB.
  EXPECT_EQ(query_limit(state), 64u * 1024 * 1024);
  auto r = run_command(state, app, "set_query_limit", R"({"bytes":1})");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "null");
  EXPECT_EQ(query_limit(state), 1u);
  // A negative or fractional value is refused and leaves the stored limit at 1.
  EXPECT_FALSE(run_command(state, app, "set_query_limit", R"({"bytes":-1})").ok);
  EXPECT_FALSE(run_command(state, app, "set_query_limit", R"({"bytes":0.5})").ok);
  EXPECT_EQ(state.query_limit_bytes.load(), 1u);
  // The largest u64 is accepted and used as it is.
  EXPECT_TRUE(run_command(state, app, "set_query_limit", R"({"bytes":18446744073709551615})").ok);
  EXPECT_EQ(query_limit(state), ~std::uint64_t{0});
  // Setting 0 stores 0, which brings back the 64 MiB default.
  EXPECT_TRUE(run_command(state, app, "set_query_limit", R"({"bytes":0})").ok);
  EXPECT_EQ(state.query_limit_bytes.load(), 0u);
  EXPECT_EQ(query_limit(state), 64u * 1024 * 1024);
}

TEST(CmdHostProtocol, LinesAnswersAndMalformedInput) {
  TempDir dir;
  // Starts a backend process whose config directory is under a fresh temporary directory; each
  // line sent gets one answer line.
  CmdHost host(dir / "cfg");
  host.send_line("not json");
  auto a = host.next_answer();
  EXPECT_FALSE(a.ok);
  EXPECT_FALSE(a.timed_out);
  EXPECT_NE(a.text.find("invalid request"), std::string::npos) << a.text;
  // An array, a request without a cmd, a numeric cmd, an empty line and trailing text after the
  // request each get a failed answer and never time out.
  for (const char* bad : {"[1,2]", R"({"args":{}})", R"({"cmd":5})", "", "{\"cmd\":\"recent_list\"} x"}) {
    host.send_line(bad);
    auto b = host.next_answer();
    EXPECT_FALSE(b.ok) << bad;
    EXPECT_FALSE(b.timed_out) << bad;
  }
  // The name is matched exactly, so a capital letter makes it unknown.
  a = host.call("Recent_list");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "Command Recent_list not found");
  a = host.call("set_query_limit", R"({"bytes":"3"})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "invalid args `bytes` for command `set_query_limit`: invalid type: string \"3\", expected u64");
  a = host.call("set_query_limit", R"({"bytes":3})");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.text, "null");
  // "args" may be left out; a command without arguments ignores it anyway.
  host.send_line(R"({"cmd":"recent_list"})");
  a = host.next_answer();
  EXPECT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, "[]");
  // Closing the input makes the process exit with status 0 and write nothing to stderr.
  host.close_input();
  ASSERT_TRUE(host.wait_exit(std::chrono::seconds(10)));
  EXPECT_TRUE(WIFEXITED(host.exit_status()));
  EXPECT_EQ(WEXITSTATUS(host.exit_status()), 0);
  EXPECT_EQ(host.stderr_text(), "");
}

// Every registered command that takes the document registry answers
// "state lock poisoned" once that lock is poisoned; opens still use up an id.
TEST(Dispatch, PoisonedRegistryFailsEveryDocumentCommand) {
  TempDir tmp;
  {
    // The stream is a temporary, so the file is written and closed before it is opened.
    std::ofstream(tmp / "a.json") << R"({"k":[1,2]})";
  }
  std::string path_arg;
  // The path is quoted and escaped as a JSON string for the arguments.
  backend_test::CmdHost::append_quoted(path_arg, (tmp / "a.json").string());
  AppState state;
  RecordingApp app(tmp / "cfg");
  auto opened = run_command(state, app, "open_document", "{\"path\":" + path_arg + "}");
  ASSERT_TRUE(opened.handled);
  ASSERT_TRUE(opened.ok) << opened.text;
  // Sets the mark directly, without a throwing holder.
  state.documents.poison();

  const std::pair<const char*, std::string> calls[] = {
      {"open_document", "{\"path\":" + path_arg + "}"},
      {"open_text", R"({"name":"p.json","text":"{}"})"},
      {"update_text", R"({"id":0,"text":"[]"})"},
      {"close_document", R"({"id":0})"},
      {"get_metadata", R"({"id":0})"},
      {"get_tree_window", R"({"id":0,"offset":0,"limit":10})"},
      {"set_node_expanded", R"({"id":0,"nodeId":0,"expanded":true})"},
      {"set_subtree_expanded", R"({"id":0,"nodeId":0,"expanded":true})"},
      {"expand_to_depth", R"({"id":0,"depth":2})"},
      {"collapse_all", R"({"id":0})"},
      {"get_node_value", R"({"id":0,"nodeId":0})"},
      {"get_node_path", R"({"id":0,"nodeId":0})"},
      {"reveal_node", R"({"id":0,"nodeId":0})"},
      {"get_raw_lines", R"({"id":0,"startLine":0,"count":1})"},
      {"run_search", R"({"id":0,"options":{"query":"k","in_keys":true,"in_values":true,"case_sensitive":false,)"
                     R"("exact":false,"regex":false,"subtree_root":null,"limit":10}})"},
      {"run_query", R"({"id":0,"expr":"$","limit":10})"},
      {"format_document", R"({"id":0,"pretty":true})"},
      {"export_query", R"({"id":0,"expr":"$","format":"json"})"},
      {"reload_document", R"({"id":0})"},
      {"run_diff", R"({"leftId":0,"rightId":0,"mode":{"mode":"by_index"}})"},
      {"jsonl_fields", R"({"id":0})"},
      {"jsonl_window", R"({"id":0,"columns":[],"offset":0,"limit":1})"},
  };
  int opens = 0;
  for (const auto& [cmd, args] : calls) {
    auto r = run_command(state, app, cmd, args);
    // A command that is not handled is skipped and not counted as a failure.
    if (!r.handled) continue; // body not built yet
    EXPECT_EQ(r.answers, 1) << cmd;
    EXPECT_FALSE(r.ok) << cmd;
    EXPECT_EQ(r.text, "state lock poisoned") << cmd;
    // Counts open_document and open_text, the commands whose names start with "open_".
    if (std::string_view(cmd).rfind("open_", 0) == 0) ++opens;
  }
  // The open before poisoning took id 0, leaving the counter at 1, and each open answered since
  // then still moved it on by one.
  EXPECT_EQ(state.next_id.load(), 1u + opens);
  // Commands that do not use the registry still work.
  EXPECT_TRUE(run_command(state, app, "recent_list", "{}").ok);
  EXPECT_TRUE(run_command(state, app, "set_query_limit", R"({"bytes":5})").ok);
}
