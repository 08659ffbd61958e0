#include "backend/files/file_watcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace backend {

namespace {

namespace fs = std::filesystem;

// A folder's own removal or move.
constexpr std::uint32_t kSelf = IN_DELETE_SELF | IN_MOVE_SELF;
// A watched directory: its entries and itself.
constexpr std::uint32_t kEntries = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                   IN_MOVED_TO | kSelf | IN_ONLYDIR;
// A folder above a watched directory, watched to hear of its own move and
// of a folder in it removed or replaced by another moved over it: a folder
// removed while a file that was in it is still open (a document's mapping)
// reports its own removal only once that file is closed. IN_MASK_ADD: a
// folder also watched for its entries keeps them.
constexpr std::uint32_t kGuard = kSelf | IN_DELETE | IN_MOVED_TO | IN_ONLYDIR | IN_MASK_ADD;
// The nearest existing folder above a watched directory that is gone: what
// is made in it (the next folder on the way down may be among that).
constexpr std::uint32_t kAwait = IN_CREATE | IN_MOVED_TO | IN_DELETE | kSelf | IN_ONLYDIR | IN_MASK_ADD;

std::string os_error(int e) { return std::error_code(e, std::generic_category()).message(); }

struct PathHash {
  std::size_t operator()(const fs::path& p) const noexcept { return fs::hash_value(p); }
};

// Whether `p` is `top` or lies below it (component by component).
bool within(const fs::path& p, const fs::path& top) {
  auto a = p.begin();
  for (auto b = top.begin(); b != top.end(); ++a, ++b)
    if (a == p.end() || *a != *b) return false;
  return true;
}

WatchEvent recheck(fs::path dir, bool missing_changed) {
  WatchEvent ev;
  ev.recheck = true;
  ev.missing_changed = missing_changed;
  if (!dir.empty()) ev.paths.push_back(std::move(dir));
  return ev;
}

} // namespace

struct FileWatcher::Impl {
  // One inotify watch: one folder (inode). Besides being a watched directory
  // it may be a folder above one, or the nearest existing folder above
  // directories that are gone (`awaited`).
  struct Watch {
    fs::path path;              // the folder's path when it was watched
    std::uint64_t dev = 0, ino = 0; // the folder then (0: unknown)
    bool entries = false;       // a watched directory: its entries are reported
    std::vector<fs::path> awaited; // gone directories waited for here
  };

  int inotify_fd = -1;
  int stop_fd = -1;
  int wake_fd = -1; // `pending` has events to deliver
  int mounts_fd = -1; // the mount table, which reports its changes
  Handler handler;
  mutable std::mutex mu; // guards everything below
  std::unordered_map<int, Watch> watches;
  // Watched directories that are gone, with the watch they wait at (-1: none;
  // the next `watch` of the directory tries again).
  std::unordered_map<fs::path, int, PathHash> gone;
  // Events made outside the watcher's thread, delivered on it.
  std::vector<WatchEvent> pending;
  std::thread thread;

  ~Impl() {
    if (thread.joinable()) {
      signal(stop_fd);
      thread.join();
    }
    for (int fd : {inotify_fd, stop_fd, wake_fd, mounts_fd})
      if (fd >= 0) ::close(fd);
  }

  static void signal(int fd) {
    std::uint64_t one = 1;
    ssize_t w;
    do w = ::write(fd, &one, sizeof one);
    while (w < 0 && errno == EINTR);
  }

  // ---- with `mu` held ------------------------------------------------------

  // Adds or widens the watch of `dir`: its watch descriptor, or -1 with
  // errno set. `*fresh`: whether the folder was not watched before.
  int add(const fs::path& dir, std::uint32_t mask, bool* fresh_out = nullptr) {
    int wd = ::inotify_add_watch(inotify_fd, dir.c_str(), mask);
    if (wd < 0) return -1;
    auto [it, fresh] = watches.try_emplace(wd);
    if (fresh_out != nullptr) *fresh_out = fresh;
    Watch& w = it->second;
    // A folder reached under two paths (a bind mount) is reported under the
    // last one asked for.
    if (fresh || (mask == kEntries && w.path != dir)) {
      w.path = dir;
      struct stat st;
      if (::stat(dir.c_str(), &st) == 0) {
        w.dev = static_cast<std::uint64_t>(st.st_dev);
        w.ino = static_cast<std::uint64_t>(st.st_ino);
      } else {
        w.dev = w.ino = 0;
      }
    }
    return wd;
  }

  // Whether the watch's path still names the folder it watches.
  static bool still_there(const Watch& w) {
    struct stat st;
    return ::stat(w.path.c_str(), &st) == 0 && w.ino != 0 && static_cast<std::uint64_t>(st.st_dev) == w.dev &&
           static_cast<std::uint64_t>(st.st_ino) == w.ino;
  }

  // Watches the folders above `dir` for their own moves, up to one that is
  // watched under its path already (the folders above that one are too).
  void guard_above(const fs::path& dir) {
    for (fs::path p = dir; p.has_relative_path();) {
      p = p.parent_path();
      bool fresh = false;
      int wd = add(p, kGuard, &fresh);
      if (wd >= 0 && !fresh && watches[wd].path == p) break;
    }
  }

  // Forgets where the gone directory `dir` waited.
  void stop_waiting(const fs::path& dir) {
    auto g = gone.find(dir);
    if (g == gone.end() || g->second < 0) return;
    auto w = watches.find(g->second);
    if (w != watches.end()) std::erase(w->second.awaited, dir);
    g->second = -1;
  }

  // `dir` is watched (again) for its entries.
  void watched(int wd, const fs::path& dir) {
    watches[wd].entries = true;
    stop_waiting(dir);
    gone.erase(dir);
    guard_above(dir);
  }

  // Watches the gone directory `dir` again if it is there, else the nearest
  // folder above it that is. Whether it is watched again.
  bool follow(const fs::path& dir) {
    stop_waiting(dir);
    gone[dir] = -1;
    if (int wd = add(dir, kEntries); wd >= 0) {
      watched(wd, dir);
      return true;
    }
    fs::path at = dir;
    int wd = -1;
    while (wd < 0 && at.has_relative_path()) {
      at = at.parent_path();
      wd = add(at, kAwait);
    }
    if (wd < 0) return false;
    guard_above(at);
    // What was made below `at` since `dir` was found missing would not be
    // reported by the new watch: go down as far as the folders are there.
    while (at != dir) {
      fs::path next = at / *dir.lexically_relative(at).begin();
      int down = add(next, next == dir ? kEntries : kAwait);
      if (down < 0) break;
      if (next == dir) {
        watched(down, dir);
        return true;
      }
      at = std::move(next);
      wd = down;
    }
    watches[wd].awaited.push_back(dir);
    gone[dir] = wd;
    return false;
  }

  // The folder of watch `wd` left its path: removed (`removed`), moved away,
  // unmounted, or found elsewhere after an overflow. Drops its watch and
  // those of the folders below it that left their paths with it; the
  // watched directories among them are followed, and a recheck of each is
  // added to `out` (not for `wd` itself when it was removed: the removals
  // of its entries were reported). With `quiet` no rechecks are added.
  void left(int wd, bool removed, bool quiet, std::vector<WatchEvent>& out) {
    auto it = watches.find(wd);
    if (it == watches.end()) return;
    const fs::path top = it->second.path;
    std::vector<std::pair<fs::path, bool>> lost; // a watched directory, whether to recheck it
    std::vector<fs::path> waiting;
    for (auto w = watches.begin(); w != watches.end();) {
      if (!within(w->second.path, top) || (w->first != wd && still_there(w->second))) {
        ++w;
        continue;
      }
      ::inotify_rm_watch(inotify_fd, w->first); // the system may have dropped it already
      if (w->second.entries) lost.emplace_back(w->second.path, !(removed && w->first == wd));
      waiting.insert(waiting.end(), w->second.awaited.begin(), w->second.awaited.end());
      for (const fs::path& d : w->second.awaited) gone[d] = -1;
      w = watches.erase(w);
    }
    for (auto& [dir, check] : lost) {
      bool back = follow(dir);
      if (quiet) continue;
      if (check) out.push_back(recheck(dir, true));
      else if (back) out.push_back(recheck(dir, false)); // made again already
    }
    for (const fs::path& dir : waiting)
      if (follow(dir) && !quiet) out.push_back(recheck(dir, false));
  }

  // Checks every watch against the folder its path names now, and looks
  // for every gone directory (rechecks as `left` adds them, unless `quiet`).
  void verify(bool quiet, std::vector<WatchEvent>& out) {
    std::vector<int> moved;
    for (const auto& [wd, w] : watches)
      if (!still_there(w)) moved.push_back(wd);
    for (int wd : moved) left(wd, false, quiet, out);
    std::vector<fs::path> missing;
    for (const auto& [dir, wd] : gone) missing.push_back(dir);
    for (const fs::path& dir : missing)
      if (follow(dir) && !quiet) out.push_back(recheck(dir, false));
  }

  // Events were lost: the watches are put right, and every open file is to
  // be compared with what was read from it.
  void overflowed(std::vector<WatchEvent>& out) {
    verify(true, out);
    out.push_back(recheck({}, true));
  }

  void handle(const inotify_event& e, std::vector<WatchEvent>& out) {
    if (e.mask & IN_Q_OVERFLOW) {
      overflowed(out);
      return;
    }
    auto it = watches.find(e.wd);
    if (it == watches.end()) return;
    if (e.mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_UNMOUNT | IN_IGNORED)) {
      left(e.wd, (e.mask & IN_DELETE_SELF) != 0, false, out);
      return;
    }
    if (e.len == 0) return; // the folder itself, not an entry in it
    const Watch& w = it->second;
    std::string_view name(e.name);
    if (w.entries) {
      fs::path path = w.path / name;
      auto emit = [&](WatchEvent::Kind kind) {
        WatchEvent ev;
        ev.kind = kind;
        ev.paths.push_back(path);
        out.push_back(std::move(ev));
      };
      if (e.mask & IN_CREATE) emit(WatchEvent::Kind::Create);
      if (e.mask & IN_DELETE) emit(WatchEvent::Kind::Remove);
      if (e.mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO))
        emit(WatchEvent::Kind::Modify);
    }
    const fs::path here = w.path; // `w` does not outlive changes to `watches`
    if (e.mask & (IN_DELETE | IN_MOVED_TO)) {
      // A folder in it, or a link to a folder, was removed or replaced by
      // another entry moved over it: one watched under that path is gone
      // (unless the one there now is watched already). A removed folder's
      // entries were reported removed one by one; a removed link's were not.
      const fs::path child = here / name;
      std::vector<int> replaced;
      for (const auto& [wd, other] : watches)
        if (other.path == child && !still_there(other)) replaced.push_back(wd);
      const bool folder_removed = (e.mask & IN_DELETE) && (e.mask & IN_ISDIR);
      for (int wd : replaced) left(wd, folder_removed, false, out);
    }
    if (e.mask & (IN_CREATE | IN_MOVED_TO)) {
      // A folder on the way down to gone directories was made or moved in.
      auto at = watches.find(e.wd);
      if (at == watches.end()) return;
      std::vector<fs::path> due;
      for (const fs::path& dir : at->second.awaited)
        if (*dir.lexically_relative(here).begin() == name) due.push_back(dir);
      for (const fs::path& dir : due)
        if (follow(dir)) out.push_back(recheck(dir, false));
    }
  }

  // ---- on the watcher's thread -------------------------------------------

  void deliver(std::vector<WatchEvent>& events) {
    for (const WatchEvent& ev : events) handler(ev);
    events.clear();
  }

  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    // A negative descriptor (no mount table to follow) is left out by poll.
    pollfd fds[4] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}, {mounts_fd, POLLPRI, 0}};
    std::vector<WatchEvent> out;
    for (;;) {
      int n = ::poll(fds, 4, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[2].revents & POLLIN) {
        std::uint64_t count;
        (void)!::read(wake_fd, &count, sizeof count);
        {
          std::lock_guard<std::mutex> lock(mu);
          out.swap(pending);
        }
        deliver(out);
      }
      if (fds[3].revents & (POLLPRI | POLLERR)) {
        {
          std::lock_guard<std::mutex> lock(mu);
          verify(false, out); // a folder mounted over a watched one, or uncovered
        }
        deliver(out);
      }
      if ((fds[0].revents & POLLIN) == 0) continue;
      ssize_t len = ::read(inotify_fd, buf, sizeof buf);
      if (len < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        WatchEvent ev;
        ev.error = os_error(errno);
        handler(ev);
        continue;
      }
      for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= len;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
        {
          std::lock_guard<std::mutex> lock(mu);
          handle(*e, out);
        }
        deliver(out); // outside the lock: the handler may take its own locks
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }
};

FileWatcher::FileWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileWatcher::~FileWatcher() = default;

tjson::Result<std::unique_ptr<FileWatcher>> FileWatcher::create(Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotify_fd < 0) return tjson::Error{os_error(errno)};
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->stop_fd < 0) return tjson::Error{os_error(errno)};
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return tjson::Error{os_error(errno)};
  // Without it, a file system mounted again over a watched folder goes
  // unnoticed until the folder is asked for again.
  impl->mounts_fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  try {
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& e) {
    return tjson::Error{std::string(e.what())};
  }
  return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(impl)));
}

tjson::Result<void> FileWatcher::watch(const std::filesystem::path& dir) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  int wd = impl_->add(dir, kEntries);
  if (wd < 0) return tjson::Error{os_error(errno)};
  const bool was_gone = impl_->gone.count(dir) != 0;
  impl_->watched(wd, dir);
  if (was_gone) {
    // Back before the watcher's thread saw it: what changed there meanwhile
    // is found by the recheck.
    impl_->pending.push_back(recheck(dir, false));
    Impl::signal(impl_->wake_fd);
  }
  return {};
}

std::size_t FileWatcher::watch_count() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return static_cast<std::size_t>(
      std::count_if(impl_->watches.begin(), impl_->watches.end(), [](const auto& w) { return w.second.entries; }));
}

} // namespace backend
