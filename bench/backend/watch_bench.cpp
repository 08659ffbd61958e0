// Prints two figures of the file watcher:
//  1. the time from a write to an open file to the "document-changed" line
//     of tessary-cmd (median, 95th percentile and maximum over many writes);
//  2. 1,000 files opened in 1,000 directories: the inotify watches held and
//     whether a change to the last and to the first file is still reported.
//  3. With those files open, the system's event queue overflowed while the
//     host is stopped and 10 of the files changed meanwhile: the time from
//     the host going on to the last of their "document-changed" lines (the
//     recheck of every open file), beside the time to take in as many events
//     without an overflow and one change reported the ordinary way.
// Usage: watch_bench [writes=200] [dirs=1000]
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "cmd_host.hpp"

using backend_test::CmdHost;
using backend_test::TempDir;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void write_file(const fs::path& p, std::string_view s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
}

std::string open_args(const fs::path& p) {
  std::string a = "{\"path\":";
  CmdHost::append_quoted(a, p.string());
  return a + "}";
}

std::string id_of(const std::string& open_answer) {
  auto r = tjson::read(open_answer);
  if (r)
    if (const tjson::Value* id = r->root().find("id")) return std::string(id->text());
  return {};
}

// inotify watches of a process, from /proc/<pid>/fdinfo.
long inotify_watches(pid_t pid) {
  long count = 0;
  fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (auto& e : fs::directory_iterator(fds, ec)) {
    if (fs::read_symlink(e.path(), ec).string() != "anon_inode:inotify") continue;
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + e.path().filename().string());
    std::string line;
    while (std::getline(info, line))
      if (line.rfind("inotify wd:", 0) == 0) ++count;
  }
  return count;
}

long max_queued_events() {
  std::ifstream f("/proc/sys/fs/inotify/max_queued_events");
  long n = 16384;
  f >> n;
  return n;
}

// Stops the host, makes `events` entry events in `noise_dir` and the
// changes of `change`, goes on and answers the milliseconds until every id
// of `want` was reported (negative when one never was).
double stopped_round(CmdHost& host, const fs::path& noise_dir, long events, const std::vector<fs::path>& change,
                     std::set<std::string> want) {
  pid_t pid = host.pid();
  int status = 0;
  if (::kill(pid, SIGSTOP) != 0 || ::waitpid(pid, &status, WUNTRACED) != pid) return -1;
  fs::path noise = noise_dir / "noise";
  for (long i = 0; i < events / 2; ++i) {
    if (::symlink("nowhere", noise.c_str()) != 0) break;
    ::unlink(noise.c_str());
  }
  for (const fs::path& f : change) write_file(f, "[\"changed while stopped\"]");
  auto t0 = Clock::now();
  ::kill(pid, SIGCONT);
  auto deadline = t0 + std::chrono::seconds(30);
  while (!want.empty() && Clock::now() < deadline) {
    auto ev = host.wait_event(std::chrono::milliseconds(500));
    if (ev) want.erase(ev->payload);
  }
  if (!want.empty()) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

long max_user_watches() {
  std::ifstream f("/proc/sys/fs/inotify/max_user_watches");
  long n = -1;
  f >> n;
  return n;
}

bool event_for(CmdHost& host, const std::string& id, std::chrono::milliseconds timeout, double* ms = nullptr) {
  auto start = Clock::now();
  auto deadline = start + timeout;
  while (Clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto ev = host.wait_event(left);
    if (!ev) return false;
    if (ev->name == "document-changed" && ev->payload == id) {
      if (ms) *ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      return true;
    }
  }
  return false;
}

} // namespace

int main(int argc, char** argv) {
  int writes = argc > 1 ? std::atoi(argv[1]) : 200;
  int dirs = argc > 2 ? std::atoi(argv[2]) : 1000;
  TempDir tmp;
  CmdHost host(tmp / "cfg");

  // 1. Latency.
  fs::create_directory(tmp / "lat");
  fs::path file = tmp / "lat" / "doc.json";
  write_file(file, "{\"n\":0}");
  auto a = host.call("open_document", open_args(file));
  if (!a.ok) {
    std::printf("open_document failed: %s\n", a.text.c_str());
    return 1;
  }
  std::string id = id_of(a.text);
  std::vector<double> lat;
  int missed = 0;
  for (int i = 0; i < writes; ++i) {
    host.drain_events(std::chrono::milliseconds(5));
    auto t0 = Clock::now();
    write_file(file, "{\"n\":" + std::to_string(i + 1) + "}");
    double ms = 0;
    if (event_for(host, id, std::chrono::seconds(2), &ms)) {
      lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    } else {
      ++missed;
    }
  }
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    std::printf("write -> document-changed line: %zu writes, median %.3f ms, p95 %.3f ms, max %.3f ms, missed %d\n",
                lat.size(), lat[lat.size() / 2], lat[lat.size() * 95 / 100], lat.back(), missed);
  } else {
    std::printf("write -> document-changed line: no event in %d writes\n", writes);
  }
  host.drain_events(std::chrono::milliseconds(50));

  // 2. Many directories.
  std::vector<std::string> ids;
  std::vector<fs::path> files;
  int failed = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < dirs; ++i) {
    fs::path d = tmp / "many" / ("d" + std::to_string(i));
    fs::create_directories(d);
    fs::path f = d / "f.json";
    write_file(f, "[" + std::to_string(i) + "]");
    auto r = host.call("open_document", open_args(f));
    if (!r.ok) {
      ++failed;
      continue;
    }
    ids.push_back(id_of(r.text));
    files.push_back(f);
  }
  double open_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  long watches = inotify_watches(host.pid());
  std::printf("%d opens in %d directories: %.1f ms, %d failed, inotify watches held %ld (max_user_watches %ld)\n",
              dirs, dirs, open_ms, failed, watches, max_user_watches());
  host.drain_events(std::chrono::milliseconds(100));
  if (!files.empty()) {
    write_file(files.back(), "[\"last\"]");
    bool last = event_for(host, ids.back(), std::chrono::seconds(2));
    host.drain_events(std::chrono::milliseconds(50));
    write_file(files.front(), "[\"first\"]");
    bool first = event_for(host, ids.front(), std::chrono::seconds(2));
    std::printf("after %zu opens: change to the last file reported: %s, to the first: %s\n", files.size(),
                last ? "yes" : "no", first ? "yes" : "no");
  }

  // 3. Overflow.
  if (files.size() >= 10) {
    long queue = max_queued_events();
    host.drain_events(std::chrono::milliseconds(100));
    // Peer: as many events as the queue holds, less a margin, and one change.
    double plain = stopped_round(host, files.front().parent_path(), queue - 64, {files.front()}, {ids.front()});
    host.drain_events(std::chrono::milliseconds(100));
    std::vector<fs::path> changed;
    std::set<std::string> want;
    for (std::size_t i = 0; i < 10; ++i) {
      std::size_t k = i * (files.size() - 1) / 9;
      changed.push_back(files[k]);
      want.insert(ids[k]);
    }
    double over = stopped_round(host, files.front().parent_path(), queue + 256, changed, want);
    std::printf("host stopped, then %ld events taken in and 1 change reported: %.1f ms; %ld events (overflow) and "
                "10 of %zu open files changed, all reported after the recheck: %.1f ms (%.2fx)\n",
                queue - 64, plain, queue + 256, files.size(), over, plain > 0 && over > 0 ? over / plain : 0.0);
  }
  return 0;
}
