// The file watcher and "document-changed": real files in temporary
// directories, real inotify, bounded waits.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>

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
  // Waits (bounded) until `id` is sent; the other ids sent meanwhile are
  // kept for the next ids_until_sentinel.
  bool wait_for_id(const std::string& id) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      std::vector<RecordingApp::Event> evs = app.wait_for(seen_ + 1, 100ms);
      for (; seen_ < evs.size(); ++seen_) {
        if (evs[seen_].payload == id) {
          ++seen_;
          return true;
        }
        if (!(evs[seen_].payload.size() == 4 && evs[seen_].payload >= "1000")) pending_.push_back(evs[seen_].payload);
      }
    }
    return false;
  }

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

// A watched folder whose file system is unmounted and mounted again: the
// document opened before hears its file again, with no new open.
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
  // The file is gone with the file system; the folder under the mount
  // point is watched in its place.
  EXPECT_EQ(distinct(w.ids_until_sentinel()), Ids{"1"});
  EXPECT_EQ((*w.state.watcher.lock())->watch_count(), 2u);
  ASSERT_EQ(mount("tmpfs", m.c_str(), "tmpfs", 0, "size=64k"), 0);
  write_file(a, "{}");
  // The mount table's change and the sentinel's write reach the watcher by
  // different ways: wait for the id itself.
  EXPECT_TRUE(w.wait_for_id("1"));
  w.settle();
  write_file(a, "[1]");
  EXPECT_EQ(distinct(w.ids_until_sentinel()), Ids{"1"});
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

// A recheck compares each open file in the directories it names (or
// anywhere) with what its document read: another size or time stamp, another
// file under the name, or (where the recheck says so) no file at all.
TEST(Watcher, RecheckReportsTheFilesThatDifferFromWhatWasRead) {
  RecordingApp app;
  AppState state;
  TempDir tmp;
  fs::create_directories(tmp / "d");
  fs::create_directories(tmp / "e");
  const fs::path d = fs::canonical(tmp / "d"), e = fs::canonical(tmp / "e");
  auto open = [&](const fs::path& p, std::uint32_t id) {
    write_file(p, "{}");
    map_document_path(state, p, id);
  };
  open(d / "same.json", 1);
  open(d / "written.json", 2);
  open(d / "removed.json", 3);
  open(d / "replaced.json", 4);
  open(e / "written.json", 5);
  open(d / "reloaded.json", 6);
  write_file(d / "written.json", "[1]");
  fs::remove(d / "removed.json");
  write_file(d / "new.json", "{}");
  fs::rename(d / "new.json", d / "replaced.json");
  write_file(e / "written.json", "[1]");
  write_file(d / "reloaded.json", "[1]");
  note_file_read(state, 6, *FileStamp::at((d / "reloaded.json").c_str()));

  auto sent = [&](std::vector<fs::path> dirs, bool missing_changed) {
    app.clear();
    WatchEvent ev;
    ev.recheck = true;
    ev.missing_changed = missing_changed;
    ev.paths = std::move(dirs);
    on_watch_event(state, app, ev);
    Ids ids;
    for (const auto& got : app.events()) {
      EXPECT_EQ(got.name, "document-changed");
      ids.push_back(got.payload);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  EXPECT_EQ(sent({d}, false), (Ids{"2", "4"}));
  EXPECT_EQ(sent({d}, true), (Ids{"2", "3", "4"}));
  EXPECT_EQ(sent({e}, true), (Ids{"5"}));
  EXPECT_EQ(sent({}, true), (Ids{"2", "3", "4", "5"}));
  // A closed document is not looked at.
  unmap_document_paths(state, 2);
  EXPECT_EQ(sent({d}, true), (Ids{"3", "4"}));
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
    (*state.path_to_id.lock())[a] = PathEntry{1, std::nullopt};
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

// Through tessary-cmd.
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
    const tjson::Value* id = r.value().root().find("id");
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
  // The ids reported until each of `want` was (sentinels left out), then
  // those reported before a fresh sentinel's change.
  std::vector<std::string> ids_including(const Ids& want) {
    std::vector<std::string> ids;
    std::set<std::string> missing(want.begin(), want.end());
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         !missing.empty() && std::chrono::steady_clock::now() < deadline;) {
      auto ev = host.wait_event(1s);
      if (!ev || std::find(sentinels.begin(), sentinels.end(), ev->payload) != sentinels.end()) continue;
      ids.push_back(ev->payload);
      missing.erase(ev->payload);
    }
    for (std::string& id : ids_until_sentinel()) ids.push_back(std::move(id));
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

// Through tessary-cmd: whatever becomes of the folder of an open file, the
// document that the open answered keeps hearing of its file. Each row opens
// ROOT/<file> and then takes its steps; after each step the open document's
// id is reported, or nothing is.
TEST(Watcher, HostFollowsTheFolderOfAnOpenFile) {
  using Act = std::function<void(const fs::path& root)>;
  struct Step {
    const char* what;
    Act act;
    bool reported;
  };
  struct Row {
    const char* name;
    const char* file;
    std::vector<Step> steps;
  };
  auto mv = [](const char* from, const char* to) {
    return [=](const fs::path& r) {
      fs::create_directories((r / to).parent_path());
      fs::rename(r / from, r / to);
    };
  };
  auto rm = [](const char* what) { return [=](const fs::path& r) { fs::remove_all(r / what); }; };
  auto put = [](const char* file, const char* text) {
    return [=](const fs::path& r) {
      fs::create_directories((r / file).parent_path());
      write_file(r / file, text);
    };
  };
  auto ln = [](const char* target, const char* link) {
    return [=](const fs::path& r) { fs::create_directory_symlink(target, r / link); };
  };
  HostDocs h;
  std::string id;  // the open document of the row in progress
  auto reload_then = [&](Act then) {
    return [&h, &id, then](const fs::path& r) {
      auto a = h.host.call("reload_document", "{\"id\":" + id + "}");
      EXPECT_TRUE(a.ok) << a.text;
      then(r);
    };
  };
  const Row rows[] = {
      {"folder removed and made again",
       "d/a.json",
       {{"rm -r d", rm("d"), true},
        {"mkdir d, write d/a.json", put("d/a.json", "[2]"), true},
        {"write d/a.json again", put("d/a.json", "[3, 3]"), true},
        {"write d/other.json", put("d/other.json", "[]"), false}}},
      {"folder and its parent removed and made again",
       "p/d/a.json",
       {{"rm -r p", rm("p"), true},
        {"mkdir -p p/d", [](const fs::path& r) { fs::create_directories(r / "p" / "d"); }, false},
        {"write p/d/a.json", put("p/d/a.json", "[2]"), true},
        {"write p/d/a.json again", put("p/d/a.json", "[3, 3]"), true}}},
      {"folder renamed away and back",
       "d/a.json",
       {{"mv d d2 (the file is gone from its path)", mv("d", "d2"), true},
        {"write d2/a.json (not the document's path)", put("d2/a.json", "[2]"), false},
        {"mv d2 d (back, changed meanwhile)", mv("d2", "d"), true},
        {"write d/a.json", put("d/a.json", "[3, 3]"), true}}},
      {"folder renamed away and back unchanged",
       "d/a.json",
       {{"mv d d2", mv("d", "d2"), true},
        {"mv d2 d (the same file back)", mv("d2", "d"), false},
        {"write d/a.json", put("d/a.json", "[2]"), true}}},
      {"folder moved elsewhere",
       "d/a.json",
       {{"mv d far/d", mv("d", "far/d"), true},
        {"write far/d/a.json", put("far/d/a.json", "[2]"), false},
        {"mkdir d, write d/a.json", put("d/a.json", "[3]"), true},
        {"write d/a.json again", put("d/a.json", "[4, 4]"), true}}},
      {"folder emptied and replaced by another moved over it",
       "d/a.json",
       {{"rm d/a.json", rm("d/a.json"), true},
        {"mv new d (new/a.json over the empty d)",
         [&](const fs::path& r) {
           put("new/a.json", "[2]")(r);
           fs::rename(r / "new", r / "d");
         },
         true},
        {"write d/a.json", put("d/a.json", "[3, 3]"), true}}},
      {"parent folder moved elsewhere",
       "p/d/a.json",
       {{"mv p q", mv("p", "q"), true},
        {"write q/d/a.json", put("q/d/a.json", "[2]"), false},
        {"mv q p", mv("q", "p"), true},
        {"write p/d/a.json", put("p/d/a.json", "[3, 3]"), true}}},
      {"folder moved and a link to it put in its place",
       "d/a.json",
       {{"mv d d2", mv("d", "d2"), true},
        {"ln -s d2 d (the same file back)", ln("d2", "d"), false},
        {"write d/a.json", put("d/a.json", "[2]"), true},
        {"write d2/a.json (the same file)", put("d2/a.json", "[3, 3]"), true},
        {"reload, write d/a.json", reload_then(put("d/a.json", "[4]")), true},
        {"rm d (the link: the file is gone from its path)", rm("d"), true},
        {"write d2/a.json (not the document's path)", put("d2/a.json", "[5]"), false},
        {"mkdir d, write d/a.json", put("d/a.json", "[6]"), true}}},
      {"parent folder moved and a link to it put in its place",
       "p/d/a.json",
       {{"mv p q", mv("p", "q"), true},
        {"ln -s q p", ln("q", "p"), false},
        {"write p/d/a.json", put("p/d/a.json", "[2]"), true},
        {"write q/d/a.json (the same file)", put("q/d/a.json", "[3, 3]"), true}}},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::path root = h.tmp / ("row" + std::to_string(++n));
    put(row.file, "{\"a\":1}")(root);
    id = h.open(root / row.file);
    ASSERT_NE(id, "") << h.last_error;
    h.ids_until_sentinel();
    for (const Step& step : row.steps) {
      SCOPED_TRACE(step.what);
      step.act(root);
      EXPECT_EQ(distinct(h.ids_until_sentinel()), step.reported ? Ids{id} : Ids{});
    }
  }
}

// Through tessary-cmd: changes lost when the system's event queue overflows.
// The host is stopped while more events than the queue holds are made in the
// test's folder, so the changes to the open files that follow are dropped by
// the system; the host then compares every open file with what it read.
TEST(Watcher, HostRechecksOpenFilesAfterAQueueOverflow) {
  long queue = 16384;
  {
    std::ifstream f("/proc/sys/fs/inotify/max_queued_events");
    f >> queue;
  }
  ASSERT_GT(queue, 0);
  HostDocs h;
  fs::create_directory(h.tmp / "d");
  const char* names[] = {"changed.json", "same.json", "removed.json", "replaced.json", "reloaded.json"};
  std::map<std::string, std::string> id;
  for (const char* name : names) {
    write_file(h.tmp / "d" / name, "{\"a\":1}");
    id[name] = h.open(h.tmp / "d" / name);
    ASSERT_NE(id[name], "") << h.last_error;
  }
  h.ids_until_sentinel();
  // Changed and reloaded before the overflow: the document holds what the
  // file holds.
  write_file(h.tmp / "d" / "reloaded.json", "{\"a\":333}");
  EXPECT_EQ(distinct(h.ids_until_sentinel()), Ids{id["reloaded.json"]});
  auto reloaded = h.host.call("reload_document", "{\"id\":" + id["reloaded.json"] + "}");
  ASSERT_TRUE(reloaded.ok) << reloaded.text;

  pid_t pid = h.host.pid();
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(status));
  // Two events per round (an entry made, an entry removed), which the system
  // cannot merge: the queue is full long before the last round. (Links are
  // made and removed much faster than folders.)
  const fs::path noise = h.tmp / "d" / "noise";
  for (long i = 0; i < queue / 2 + 64; ++i) {
    ASSERT_EQ(::symlink("nowhere", noise.c_str()), 0);
    ASSERT_EQ(::unlink(noise.c_str()), 0);
  }
  write_file(h.tmp / "d" / "changed.json", "{\"a\":22}");
  fs::remove(h.tmp / "d" / "removed.json");
  write_file(h.tmp / "d" / "new.json", "{\"a\":1}");
  fs::rename(h.tmp / "d" / "new.json", h.tmp / "d" / "replaced.json");
  ASSERT_EQ(::kill(pid, SIGCONT), 0);

  // Every document whose file differs from what it read, and only those (the
  // events of the sentinels, whose files changed too, are left out).
  const Ids want = distinct({id["changed.json"], id["removed.json"], id["replaced.json"]});
  EXPECT_EQ(distinct(h.ids_including(want)), want);
  // Watching goes on as before.
  write_file(h.tmp / "d" / "same.json", "[]");
  EXPECT_EQ(distinct(h.ids_until_sentinel()), Ids{id["same.json"]});
}
