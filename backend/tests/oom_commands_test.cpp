// Running out of memory in the middle of a command. Every command either
// completes or leaves every document exactly as it was and answers "not
// enough memory to ..."; the registry lock is never poisoned, so the next
// commands work.
//
// In process: an allocation-failure hook (operator new, on this thread)
// makes the n-th allocation of one command throw std::bad_alloc, for every
// n until the command runs through without reaching it. Through the
// headless host: the four expansion commands under an address-space cap
// just above what the program already holds.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "backend/commands/commands.hpp"
#include "backend/documents/state.hpp"
#include "backend/protocol/dispatch.hpp"
#include "backend/protocol/json_out.hpp"
#include "cmd_host.hpp"
#include "documents/documents.hpp"
#include "documents/tree_commands.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

// ---- the allocation-failure hook ------------------------------------------------
//
// AddressSanitizer brings its own operator new; the hook is left out there.
#ifndef TESSARY_ASAN
namespace {
thread_local long t_fail_in = -1;   // allocations on this thread until one fails; -1: none
thread_local bool t_failed = false;  // the armed failure happened
} // namespace

void* operator new(std::size_t size) {
  if (t_fail_in >= 0 && t_fail_in-- == 0) {
    t_failed = true;
    throw std::bad_alloc();
  }
  if (size == 0) size = 1;
  for (;;) {
    if (void* p = std::malloc(size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}
// The replaced operator new allocates with malloc: its delete frees.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

namespace {

using backend_test::CmdHost;
using backend_test::TempDir;

#ifndef TESSARY_ASAN
// The n-th allocation from now on (0: the next one) on this thread fails.
void fail_allocation(long n) {
  t_failed = false;
  t_fail_in = n;
}
// Ends the failure; true when it happened.
bool stop_failing() {
  t_fail_in = -1;
  return t_failed;
}
#endif

std::string js(std::string_view s) {
  std::string out;
  backend::append_json_string(out, s);
  return out;
}

// Everything the commands can show of every document: its facts, text,
// node table seen through a tree window, expanded set and lines. The window
// is built both with the document's own record of its visible rows and with
// a fresh one; they must agree.
std::string observe(backend::AppState& state) {
  auto docs = state.documents.lock();
  std::vector<std::uint32_t> ids;
  for (auto& [id, doc] : *docs) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  std::string out;
  for (std::uint32_t id : ids) {
    backend::Document& doc = docs->at(id);
    out += "#" + std::to_string(id) + " ";
    backend::write_json(out, backend::metadata_of(doc));
    out += " encoding=" + doc.encoding + " text=" + js(doc.text());
    if (doc.tree) {
      backend::VisibleRows fresh;
      const std::string window =
          backend::views::tree_window_json(*doc.tree, doc.expanded, fresh, doc.text(), 0, 5000);
      EXPECT_EQ(backend::views::tree_window_json(*doc.tree, doc.expanded, doc.visible, doc.text(), 0, 5000), window)
          << "the record of visible rows no longer fits the expanded set of document " << id;
      out += " window=" + window + " expanded=";
      for (std::uint32_t e : doc.expanded.ids()) out += std::to_string(e) + ",";
    }
    out += " lines=" + backend::views::raw_lines_json(doc.text(), backend::line_index(doc), 0, 5000) + "\n";
  }
  return out;
}

// A JSON text of about 400 nodes, containers at many depths and ids.
std::string nested_text() {
  std::string t = "{";
  for (int i = 0; i < 60; ++i) {
    t += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":[{\"x\":[" + std::to_string(i) + ",{\"y\":[true]}]},\"s" +
         std::to_string(i) + "\"]";
  }
  t += "}";
  return t;
}

struct OomCase {
  const char* name;
  const char* command;
  std::string args;
};

} // namespace

TEST(OutOfMemory, EveryCommandCompletesOrChangesNothing) {
#ifdef TESSARY_ASAN
  GTEST_SKIP() << "the allocation-failure hook is left out under AddressSanitizer";
#else
  TempDir dir;
  const std::string text = nested_text();
  const fs::path file = dir / "f.json";
  const fs::path replacement = dir / "next.json";
  const std::string records = "{\"a\":1,\"b\":\"x\"}\n{\"a\":2,\"c\":[1]}\n";

  // Document 0: pasted text, a few containers open. 1: a file, replaced on
  // disk by a rename (its mapping keeps the old bytes). 2: JSON Lines.
  auto setup = [&](backend::AppState& state, backend_test::RecordingApp& app) {
    auto run = [&](std::string_view cmd, const std::string& args) {
      auto r = backend_test::run_command(state, app, cmd, args);
      ASSERT_TRUE(r.ok) << cmd << ": " << r.text;
    };
    run("open_text", "{\"name\":\"p.json\",\"text\":" + js(text) + "}");
    run("set_node_expanded", R"({"id":0,"nodeId":1,"expanded":true})");
    run("set_node_expanded", R"({"id":0,"nodeId":2,"expanded":true})");
    run("get_tree_window", R"({"id":0,"offset":0,"limit":50})");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "[1,[2,3],{\"a\":4}]";
    run("open_document", "{\"path\":" + js(file.string()) + "}");
    std::ofstream(replacement, std::ios::binary | std::ios::trunc) << "{\"new\":[" + text + "]}";
    fs::rename(replacement, file);
    run("open_text", "{\"name\":\"r.jsonl\",\"text\":" + js(records) + "}");
  };

  const std::string search_options =
      R"("options":{"query":"s5","in_keys":true,"in_values":true,"case_sensitive":false,"exact":false,)"
      R"("regex":false,"limit":100})";
  const std::vector<OomCase> cases = {
      // Each of these poisoned the registry lock, left a half-changed
      // document, or ended the program.
      {"open a container far down", "set_node_expanded", R"({"id":0,"nodeId":380,"expanded":true})"},
      {"open a whole subtree", "set_subtree_expanded", R"({"id":0,"nodeId":0,"expanded":true})"},
      {"expand all", "expand_to_depth", R"({"id":0,"depth":2000000000})"},
      {"expand to depth 3", "expand_to_depth", R"({"id":0,"depth":3})"},
      {"reveal the last node", "reveal_node", R"({"id":0,"nodeId":395})"},
      {"update to a longer text", "update_text", "{\"id\":0,\"text\":" + js("[" + text + "," + text + "]") + "}"},
      {"update to a text that does not parse", "update_text", R"({"id":0,"text":"[1,"})"},
      {"reload a file replaced on disk", "reload_document", R"({"id":1})"},
      {"open pasted text", "open_text", "{\"name\":\"q.json\",\"text\":" + js(text) + "}"},
      {"open a file", "open_document", "{\"path\":" + js(file.string()) + "}"},
      {"close a mapped file", "close_document", R"({"id":1})"},
      // These held already; they fill or drop caches of the documents (the
      // visible rows, the line index, the whole value, the record index)
      // or change them otherwise.
      {"close all", "collapse_all", R"({"id":0})"},
      {"close a subtree", "set_subtree_expanded", R"({"id":0,"nodeId":1,"expanded":false})"},
      {"a tree window", "get_tree_window", R"({"id":0,"offset":10,"limit":40})"},
      {"raw lines", "get_raw_lines", R"({"id":1,"startLine":0,"count":5})"},
      {"search", "run_search", "{\"id\":0," + search_options + "}"},
      {"query", "run_query", R"({"id":0,"expr":"$..y","limit":100})"},
      {"table window", "jsonl_window", R"({"id":2,"columns":["a","c"],"offset":0,"limit":10})"},
      {"compare two documents", "run_diff", R"({"leftId":0,"rightId":1,"mode":{"mode":"by_index"}})"},
  };

  for (const OomCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The command's answer and effect when memory does not run out.
    std::string clean_answer, clean_after;
    bool clean_ok = false;
    {
      backend::AppState state;
      backend_test::RecordingApp app;
      setup(state, app);
      auto r = backend_test::run_command(state, app, c.command, c.args);
      clean_ok = r.ok;
      clean_answer = r.text;
      clean_after = observe(state);
    }
    const backend::Command* entry = backend::find_command(backend::command_table(), c.command);
    ASSERT_NE(entry, nullptr);
    const std::string oom_text = backend::out_of_memory_text(*entry);
    int failures = 0;
    for (long n = 0;; ++n) {
      backend::AppState state;
      backend_test::RecordingApp app;
      setup(state, app);
      const std::string before = observe(state);
      auto parsed = tjson::read(c.args);
      ASSERT_TRUE(parsed.ok());
      const tjson::JsonValue& args = parsed.value();
      std::optional<std::string> ok, err;
      shell::Invocation inv;
      inv.name = c.command;
      inv.args = &args.root();
      inv.app = &app;
      inv.resolve = [&](std::string json) { ok = std::move(json); };
      inv.reject = [&](std::string failure) { err = std::move(failure); };
      fail_allocation(n);
      backend::dispatch_command(state, inv);
      const bool failed = stop_failing();
      ASSERT_NE(ok.has_value(), err.has_value());
      const std::string answer = ok ? *ok : *err;
      if (state.documents.is_poisoned()) {
        ADD_FAILURE() << "a failure at allocation " << n << " poisoned the registry lock; answer: " << answer;
        break;
      }
      if (!failed) {
        // Ran through: the sweep is over.
        EXPECT_EQ(ok.has_value(), clean_ok);
        EXPECT_EQ(backend_test::without_time_fields(answer), backend_test::without_time_fields(clean_answer));
        EXPECT_EQ(observe(state), clean_after);
        break;
      }
      ++failures;
      const std::string after = observe(state);
      if (err && *err == oom_text) {
        if (after != before) {
          ADD_FAILURE() << "failed at allocation " << n << " and changed the documents:\n" << before << "became\n"
                        << after;
          break;
        }
      } else if (ok.has_value() != clean_ok ||
                 backend_test::without_time_fields(answer) != backend_test::without_time_fields(clean_answer) ||
                 after != clean_after) {
        // Only a failure the command recovered from may answer otherwise,
        // and then with its full effect.
        ADD_FAILURE() << "allocation " << n << " answered " << answer;
        break;
      }
      // The next command works.
      auto next = backend_test::run_command(state, app, "get_metadata", R"({"id":0})");
      if (!next.ok) {
        ADD_FAILURE() << "after a failure at allocation " << n << ": " << next.text;
        break;
      }
    }
    EXPECT_GT(failures, 0) << "the command allocated nothing";
  }
#endif
}

namespace {

// The address space the process holds now, in bytes (VmSize).
std::uint64_t address_space_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

} // namespace

TEST(OutOfMemory, ExpansionUnderAnAddressSpaceCapThroughTheHost) {
#ifdef TESSARY_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space up front";
#else
  // 1,000,000 small arrays: 2,000,001 nodes, so opening containers far down
  // needs a set of 250 KB, for which a cap at the program's present size
  // leaves no room.
  TempDir dir;
  const fs::path file = dir / "many.json";
  {
    std::string text = "[";
    text.reserve(4u << 20);
    for (int i = 0; i < 1000000; ++i) text += i ? ",[0]" : "[0]";
    text += "]";
    std::ofstream(file, std::ios::binary) << text;
  }
  struct Row {
    const char* command;
    const char* args;
    const char* answer;
  };
  const Row rows[] = {
      {"set_node_expanded", R"({"id":0,"nodeId":1999999,"expanded":true})",
       "not enough memory to expand or collapse the node"},
      {"set_subtree_expanded", R"({"id":0,"nodeId":0,"expanded":true})",
       "not enough memory to expand or collapse the subtree"},
      {"expand_to_depth", R"({"id":0,"depth":2000000000})", "not enough memory to expand the tree"},
      {"reveal_node", R"({"id":0,"nodeId":2000000})", "not enough memory to reveal the node"},
  };
  const std::string window = R"({"id":0,"offset":999990,"limit":20})";
  for (const Row& r : rows) {
    SCOPED_TRACE(r.command);
    // One arena: a failed allocation is otherwise retried in another
    // thread's arena (the open's helper thread leaves one behind), whose
    // reserved address space the cap does not stop.
    CmdHost host(dir / "cfg", {"GLIBC_TUNABLES=glibc.malloc.arena_max=1"});
    auto opened = host.call("open_document", "{\"path\":" + js(file.string()) + "}", std::chrono::seconds(60));
    ASSERT_TRUE(opened.ok) << opened.text;
    ASSERT_TRUE(host.call("set_node_expanded", R"({"id":0,"nodeId":3,"expanded":true})").ok);
    const std::string before = host.call("get_tree_window", window).text;
    ASSERT_NE(before.find("\"total\":1000002}"), std::string::npos) << before;

    // No more address space than the program holds now.
    rlimit old{};
    ASSERT_EQ(::prlimit(host.pid(), RLIMIT_AS, nullptr, &old), 0);
    rlimit cap{static_cast<rlim_t>(address_space_of(host.pid())), old.rlim_max};
    ASSERT_GT(cap.rlim_cur, 0u);
    ASSERT_EQ(::prlimit(host.pid(), RLIMIT_AS, &cap, nullptr), 0);
    auto a = host.call(r.command, r.args, std::chrono::seconds(60));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, r.answer);
    // The next commands work, under the cap still, and the document is as
    // it was.
    auto w = host.call("get_tree_window", window);
    EXPECT_TRUE(w.ok && w.text == before) << w.text.substr(0, 300);
    auto meta = host.call("get_metadata", R"({"id":0})");
    EXPECT_TRUE(meta.ok) << meta.text;

    // With the memory back, the command goes through.
    ASSERT_EQ(::prlimit(host.pid(), RLIMIT_AS, &old, nullptr), 0);
    w = host.call("get_tree_window", window);
    EXPECT_TRUE(w.ok && w.text == before) << w.text.substr(0, 300);
    auto again = host.call(r.command, r.args, std::chrono::seconds(60));
    EXPECT_TRUE(again.ok) << again.text;
  }
#endif
}
