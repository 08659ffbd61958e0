// The file watcher and "document-changed": real files in temporary
// directories, real inotify, bounded waits.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "backend/watch/watch.hpp"
#include "cmd_host.hpp"
#include "test_support.hpp"

using namespace backend;
using backend_test::CmdHost;
using backend_test::RecordingApp;
using backend_test::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void write_file(const fs::path& p, std::string_view s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
}

// A state with a running watcher, and "open" files in it.
//
// Negative checks use a sentinel: after the change under test, a fresh file
// in a watched directory of its own is written; every event of the earlier
// change is queued ahead of the sentinel's, so once its id arrives the ids
// seen before it are all the change produced.
struct Watched {
  RecordingApp app; // outlives the watcher thread, which emits into it
  AppState state;
  TempDir tmp;
  fs::path sentinel_dir;
  std::uint32_t round = 1000;

  Watched() {
    setup_app(state, app);
    fs::create_directory(tmp / "sentinel");
    sentinel_dir = fs::canonical(tmp / "sentinel");
    write_file(sentinel_dir / "first.json", "{}");
    watch_document_path(state, sentinel_dir / "first.json", 999);
  }
  fs::path file(std::string_view name, std::string_view content = "{}") {
    fs::path p = tmp / std::string(name);
    fs::create_directories(p.parent_path());
    write_file(p, content);
    return fs::canonical(p);
  }
  void open(const fs::path& p, std::uint32_t id) { watch_document_path(state, p, id); }
  void map_only(const fs::path& p, std::uint32_t id) { map_document_path(state, p, id); }

  // The ids sent for changes made since the last call.
  std::vector<std::string> ids_until_sentinel() {
    std::uint32_t id = ++round;
    fs::path s = sentinel_dir / ("s" + std::to_string(id) + ".json");
    map_document_path(state, s, id);
    write_file(s, "{}");
    const std::string want = std::to_string(id);
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      std::vector<RecordingApp::Event> evs = app.wait_for(seen_ + 1, 100ms);
      for (; seen_ < evs.size(); ++seen_) {
        const auto& e = evs[seen_];
        EXPECT_EQ(e.name, "document-changed");
        if (e.payload == want) {
          ++seen_;
          std::vector<std::string> ids = std::move(pending_);
          pending_.clear();
          return ids;
        }
        if (e.payload.size() == 4 && e.payload >= "1000") continue; // an older sentinel
        pending_.push_back(e.payload);
      }
    }
    ADD_FAILURE() << "the sentinel's change was never reported";
    return {};
  }
  void settle() { ids_until_sentinel(); }

 private:
  std::size_t seen_ = 0;
  std::vector<std::string> pending_;
};

std::vector<std::string> distinct(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

using Ids = std::vector<std::string>;

} // namespace

TEST(Watcher, ChangeToAnOpenFileSendsItsId) {
  Watched w;
  fs::path a = w.file("d/a.json");
  w.open(a, 0);
  w.settle();
  write_file(a, "[1]");
  Ids ids = w.ids_until_sentinel();
  EXPECT_FALSE(ids.empty());
  EXPECT_EQ(distinct(ids), Ids{"0"});
}

TEST(Watcher, OneWatchPerDirectory) {
  Watched w;
  fs::path a = w.file("d/a.json"), b = w.file("d/b.json"), c = w.file("d/c.json");
  w.open(a, 1);
  w.open(b, 2);
  {
    auto g = w.state.watcher.lock();
    EXPECT_EQ((*g)->watch_count(), 2u); // d and the sentinel's directory
  }
  EXPECT_EQ(w.state.watched_dirs.lock()->size(), 2u);
  w.settle();
  write_file(b, "1");
  EXPECT_EQ(distinct(w.ids_until_sentinel()), Ids{"2"});
  write_file(a, "1");
  EXPECT_EQ(distinct(w.ids_until_sentinel()), Ids{"1"});
  write_file(c, "1");
  EXPECT_EQ(w.ids_until_sentinel(), Ids{});
}

TEST(Watcher, SameFileOpenedTwiceReportsTheNewerId) {
  Watched w;
  fs::path a = w.file("d/a.json");
  w.open(a, 3);
  w.open(w.tmp / "d" / "." / "a.json", 4); // another form of the same path
  w.open(a, 4);
  w.settle();
  write_file(a, "1");
  EXPECT_EQ(distinct(w.ids_until_sentinel()), Ids{"4"});
  unmap_document_paths(w.state, 3);
  write_file(a, "2");
  EXPECT_EQ(distinct(w.ids_until_sentinel()), Ids{"4"});
  unmap_document_paths(w.state, 4);
  write_file(a, "3");
  EXPECT_EQ(w.ids_until_sentinel(), Ids{});
  // The directory stays watched; re-opening needs no new watch.
  std::size_t dirs = w.state.watched_dirs.lock()->size();
  w.open(a, 5);
  EXPECT_EQ(w.state.watched_dirs.lock()->size(), dirs);
  write_file(a, "4");
  EXPECT_EQ(distinct(w.ids_until_sentinel()), Ids{"5"});
}

TEST(Watcher, RenamesAndRemovals) {
  Watched w;
  fs::path a = w.file("d/a.json");
  fs::path other = w.file("d/other.json");
  w.open(a, 7);
  w.settle();
  fs::rename(a, w.tmp / "d" / "moved.json"); // rename away
  EXPECT_EQ(distinct(w.ids_until_sentinel()), Ids{"7"});
  fs::rename(other, a); // rename onto the name
  EXPECT_EQ(distinct(w.ids_until_sentinel()), Ids{"7"});
  fs::rename(a, w.tmp / "elsewhere.json"); // out of the watched directory
  EXPECT_EQ(distinct(w.ids_until_sentinel()), Ids{"7"});
  write_file(a, "new"); // created again
  EXPECT_EQ(distinct(w.ids_until_sentinel()), Ids{"7"});
  fs::remove(a);
  EXPECT_EQ(distinct(w.ids_until_sentinel()), Ids{"7"});
}

// The system drops the watch of a directory that is removed; once the
// directory is made again, the next open there watches it again.
TEST(Watcher, RecreatedDirectoryIsWatchedAgain) {
  Watched w;
  fs::path a = w.file("d/a.json");
  w.open(a, 1);
  w.settle();
  fs::remove_all(w.tmp / "d");
  EXPECT_EQ(distinct(w.ids_until_sentinel()), Ids{"1"});
  EXPECT_EQ((*w.state.watcher.lock())->watch_count(), 1u); // only the sentinel's directory

  a = w.file("d/a.json");
  w.open(a, 2);
  EXPECT_EQ((*w.state.watcher.lock())->watch_count(), 2u);
  EXPECT_EQ(w.state.watched_dirs.lock()->count(a.parent_path()), 1u);
  w.settle();
  write_file(a, "[2]");
  EXPECT_EQ(distinct(w.ids_until_sentinel()), Ids{"2"});
  // Opening again in a directory still watched keeps its one watch.
  w.open(w.file("d/b.json"), 3);
  EXPECT_EQ((*w.state.watcher.lock())->watch_count(), 2u);

  // Removed and made again before the open, with no time for the watcher to
  // hear of the removal first.
  fs::remove_all(w.tmp / "d");
  a = w.file("d/a.json");
  w.open(a, 4);
  w.settle();
  write_file(a, "[4]");
  EXPECT_EQ(distinct(w.ids_until_sentinel()), Ids{"4"});
}

// A watched directory moved away: its entries are no longer reported under
// the old name, and a new directory made under that name is watched from
// the next open there.
TEST(Watcher, DirectoryMovedAwayStopsReportingUnderItsOldName) {
  Watched w;
  fs::path a = w.file("d/a.json");
  w.open(a, 1);
  w.settle();
  fs::rename(w.tmp / "d", w.tmp / "e");
  w.settle();
  write_file(w.tmp / "e" / "a.json", "[1]");
  EXPECT_EQ(w.ids_until_sentinel(), Ids{});

  a = w.file("d/a.json");
  w.open(a, 2);
  w.settle();
  write_file(w.tmp / "e" / "a.json", "[2]");
  EXPECT_EQ(w.ids_until_sentinel(), Ids{});
  write_file(a, "[2]");
  EXPECT_EQ(distinct(w.ids_until_sentinel()), Ids{"2"});
}

// A watched folder whose file system is unmounted and mounted again.
TEST(Watcher, RemountedFolderIsWatchedAgain) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  Watched w;
  fs::path m = w.tmp / "m";
  fs::create_directory(m);
  if (mount("tmpfs", m.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    fs::path at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); } // also after a failed check
  } unmount{m};
  fs::path a = m / "a.json";
  write_file(a, "{}");
  w.open(a, 1);
  w.settle();
  ASSERT_EQ(umount2(m.c_str(), 0), 0);
  w.settle();
  EXPECT_EQ((*w.state.watcher.lock())->watch_count(), 1u); // only the sentinel's directory
  ASSERT_EQ(mount("tmpfs", m.c_str(), "tmpfs", 0, "size=64k"), 0);
  write_file(a, "{}");
  w.open(a, 2);
  w.settle();
  write_file(a, "[2]");
  EXPECT_EQ(distinct(w.ids_until_sentinel()), Ids{"2"});
}

// A directory that cannot be watched any more (removed for good) leaves
// the set; the open still makes its path entry.
TEST(Watcher, DirectoryGoneForGoodLeavesTheSet) {
  Watched w;
  fs::path a = w.file("d/a.json");
  w.open(a, 1);
  fs::remove_all(w.tmp / "d");
  w.open(a, 2);
  EXPECT_EQ(w.state.watched_dirs.lock()->count(a.parent_path()), 0u);
  EXPECT_EQ(w.state.path_to_id.lock()->count(a), 1u);
}

TEST(Watcher, SubdirectoriesAreNotWatched) {
  Watched w;
  fs::path a = w.file("d/a.json");
  fs::path deep = w.file("d/sub/a.json");
  w.open(a, 1);
  w.map_only(deep, 2);
  w.settle();
  write_file(deep, "1");
  write_file(w.tmp / "d" / "sub" / "new.json", "1");
  EXPECT_EQ(w.ids_until_sentinel(), Ids{});
}

TEST(Watcher, NothingAfterClose) {
  Watched w;
  fs::path a = w.file("d/a.json");
  w.open(a, 1);
  w.settle();
  unmap_document_paths(w.state, 1);
  unmap_document_paths(w.state, 12345); // no such document: no failure
  write_file(a, "changed");
  fs::remove(a);
  EXPECT_EQ(w.ids_until_sentinel(), Ids{});
  EXPECT_EQ(w.state.watched_dirs.lock()->count(a.parent_path()), 1u);
}

TEST(Watcher, OneEventNamingAFileTwiceSendsOnce) {
  RecordingApp app; // outlives the watcher thread, which emits into it
  AppState state;
  TempDir tmp;
  write_file(tmp / "a.json", "{}");
  fs::path a = fs::canonical(tmp / "a.json");
  map_document_path(state, a, 5);
  WatchEvent ev;
  ev.kind = WatchEvent::Kind::Modify;
  ev.paths = {tmp.path() / "." / "a.json", a, tmp.path() / "gone.json"};
  on_watch_event(state, app, ev);
  auto evs = app.events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].name, "document-changed");
  EXPECT_EQ(evs[0].payload, "5");
  // Other kinds and error reports send nothing.
  for (auto kind : {WatchEvent::Kind::Access, WatchEvent::Kind::Other, WatchEvent::Kind::Any}) {
    ev.kind = kind;
    on_watch_event(state, app, ev);
  }
  WatchEvent err;
  err.error = "overflow";
  err.kind = WatchEvent::Kind::Modify;
  err.paths = {a};
  on_watch_event(state, app, err);
  EXPECT_EQ(app.events().size(), 1u);
  // A removed file is looked up as reported.
  fs::remove(a);
  ev.kind = WatchEvent::Kind::Remove;
  ev.paths = {a};
  on_watch_event(state, app, ev);
  EXPECT_EQ(app.events().size(), 2u);
}

TEST(Watcher, WithoutAWatcherNothingIsWatched) {
  AppState state; // setup_app never ran
  TempDir tmp;
  write_file(tmp / "a.json", "{}");
  fs::path a = fs::canonical(tmp / "a.json");
  watch_document_path(state, a, 0);
  EXPECT_TRUE(state.watched_dirs.lock()->empty());
  EXPECT_EQ(state.path_to_id.lock()->count(a), 1u);
  unmap_document_paths(state, 0);
  EXPECT_TRUE(state.path_to_id.lock()->empty());
}

TEST(Watcher, PoisonedLocksSkipTheirSteps) {
  TempDir tmp;
  write_file(tmp / "a.json", "{}");
  fs::path a = fs::canonical(tmp / "a.json");
  {
    // watched_dirs poisoned: neither watch nor path entry.
    RecordingApp app; // outlives the watcher thread, which emits into it
    AppState state;
    setup_app(state, app);
    state.watched_dirs.poison();
    watch_document_path(state, a, 0);
    EXPECT_TRUE(state.path_to_id.lock()->empty());
    EXPECT_EQ((*state.watcher.lock())->watch_count(), 0u);
  }
  {
    // watcher poisoned: no watch, the path entry is made.
    RecordingApp app; // outlives the watcher thread, which emits into it
    AppState state;
    setup_app(state, app);
    state.watcher.poison();
    watch_document_path(state, a, 0);
    EXPECT_EQ(state.path_to_id.lock()->count(a), 1u);
    EXPECT_TRUE(state.watched_dirs.lock()->empty());
  }
  {
    // path_to_id poisoned: map, unmap and the handler do nothing.
    RecordingApp app; // outlives the watcher thread, which emits into it
    AppState state;
    state.path_to_id.poison();
    map_document_path(state, a, 1);
    EXPECT_TRUE(state.path_to_id.lock()->empty());
    (*state.path_to_id.lock())[a] = 1;
    unmap_document_paths(state, 1);
    EXPECT_EQ(state.path_to_id.lock()->size(), 1u);
    WatchEvent ev;
    ev.kind = WatchEvent::Kind::Modify;
    ev.paths = {a};
    on_watch_event(state, app, ev);
    EXPECT_TRUE(app.events().empty());
  }
  {
    // watcher poisoned at set-up: one line on standard error, no watcher.
    RecordingApp app; // outlives the watcher thread, which emits into it
    AppState state;
    state.watcher.poison();
    testing::internal::CaptureStderr();
    setup_app(state, app);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "file watcher init failed: watcher lock poisoned\n");
    EXPECT_EQ(*state.watcher.lock(), nullptr);
  }
}

TEST(Watcher, HostStartsItsWatcher) {
  TempDir tmp;
  CmdHost host(tmp / "cfg");
  auto a = host.call("recent_list");
  EXPECT_TRUE(a.ok);
  host.close_input();
  ASSERT_TRUE(host.wait_exit(10s));
  EXPECT_EQ(host.stderr_text(), ""); // no "file watcher init failed"
}

// Through tessary-cmd once the document commands are registered.
namespace {

struct HostDocs {
  TempDir tmp;
  CmdHost host{tmp / "cfg"};
  int round = 0;

  // Opens the file and answers its id, or "" when the open failed.
  std::string open(const fs::path& p) {
    std::string args = "{\"path\":";
    CmdHost::append_quoted(args, p.string());
    auto a = host.call("open_document", args + "}");
    if (!a.ok) {
      last_error = a.text;
      return "";
    }
    auto r = tjson::read(a.text);
    const tjson::Value* id = std::get<tjson::JsonValue>(r).root().find("id");
    return id ? std::string(id->text()) : "";
  }
  // The ids of the events sent before a fresh sentinel file's own event.
  std::vector<std::string> ids_until_sentinel() {
    fs::create_directories(tmp / "sentinel");
    fs::path s = tmp / "sentinel" / ("s" + std::to_string(++round) + ".json");
    write_file(s, "{}");
    std::string sid = open(s);
    EXPECT_NE(sid, "") << last_error;
    sentinels.push_back(sid);
    write_file(s, "[]");
    std::vector<std::string> ids;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      auto ev = host.wait_event(1s);
      if (!ev) continue;
      EXPECT_EQ(ev->name, "document-changed");
      if (ev->payload == sid) return ids;
      if (std::find(sentinels.begin(), sentinels.end(), ev->payload) == sentinels.end()) ids.push_back(ev->payload);
    }
    ADD_FAILURE() << "the sentinel's change was never reported";
    return ids;
  }
  std::string last_error;
  std::vector<std::string> sentinels;
};

} // namespace

TEST(Watcher, HostSendsDocumentChangedEvents) {
  HostDocs h;
  fs::create_directory(h.tmp / "d");
  fs::path a = h.tmp / "d" / "a.json", b = h.tmp / "d" / "b.json", c = h.tmp / "d" / "c.json";
  write_file(a, "{\"a\":1}");
  write_file(b, "[]");
  write_file(c, "[]");
  auto probe = h.host.call("open_document", R"({"path":""})");
  if (!probe.ok && probe.text == "Command open_document not found") GTEST_SKIP() << "open_document is not registered yet";

  std::string first = h.open(a);
  ASSERT_NE(first, "") << h.last_error;
  std::string idb = h.open(b);
  ASSERT_NE(idb, "") << h.last_error;
  h.ids_until_sentinel();

  write_file(a, "{\"a\":2}");
  EXPECT_EQ(distinct(h.ids_until_sentinel()), Ids{first});
  write_file(b, "[1]");
  EXPECT_EQ(distinct(h.ids_until_sentinel()), Ids{idb});
  write_file(c, "[1]");
  EXPECT_EQ(h.ids_until_sentinel(), Ids{});

  // Opened again: the newer id hears the changes; closing the older changes nothing.
  std::string second = h.open(a);
  ASSERT_NE(second, "") << h.last_error;
  write_file(a, "{\"a\":3}");
  EXPECT_EQ(distinct(h.ids_until_sentinel()), Ids{second});
  ASSERT_TRUE(h.host.call("close_document", "{\"id\":" + first + "}").ok);
  fs::rename(a, h.tmp / "d" / "a2.json");
  EXPECT_EQ(distinct(h.ids_until_sentinel()), Ids{second});
  fs::rename(h.tmp / "d" / "a2.json", a);
  EXPECT_EQ(distinct(h.ids_until_sentinel()), Ids{second});
  ASSERT_TRUE(h.host.call("close_document", "{\"id\":" + second + "}").ok);
  write_file(a, "{\"a\":4}");
  fs::remove(a);
  EXPECT_EQ(h.ids_until_sentinel(), Ids{});

  // Pasted text is never watched.
  auto t = h.host.call("open_text", R"({"name":"b.json","text":"[]"})");
  ASSERT_TRUE(t.ok) << t.text;
  fs::remove(b);
  EXPECT_EQ(distinct(h.ids_until_sentinel()), Ids{idb});
}

// Through tessary-cmd: a folder removed and made again while one of its files
// was open. The next open there hears its changes again.
TEST(Watcher, HostHearsChangesInARecreatedFolder) {
  HostDocs h;
  fs::create_directory(h.tmp / "d");
  fs::path a = h.tmp / "d" / "a.json";
  write_file(a, "{\"a\":1}");
  auto probe = h.host.call("open_document", R"({"path":""})");
  if (!probe.ok && probe.text == "Command open_document not found") GTEST_SKIP() << "open_document is not registered yet";
  std::string first = h.open(a);
  ASSERT_NE(first, "") << h.last_error;
  h.ids_until_sentinel();

  fs::remove_all(h.tmp / "d");
  EXPECT_EQ(distinct(h.ids_until_sentinel()), Ids{first});
  fs::create_directory(h.tmp / "d");
  write_file(a, "{\"a\":2}");
  std::string second = h.open(a);
  ASSERT_NE(second, "") << h.last_error;
  h.ids_until_sentinel();
  write_file(a, "{\"a\":3}");
  EXPECT_EQ(distinct(h.ids_until_sentinel()), Ids{second});
}
