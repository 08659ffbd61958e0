#include "backend/files/file_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace backend {

namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::string os_error(int e) { return std::error_code(e, std::generic_category()).message(); }

} // namespace

struct FileWatcher::Impl {
  int inotify_fd = -1;
  int stop_fd = -1;
  Handler handler;
  mutable std::mutex mu; // guards `dirs`
  std::unordered_map<int, std::filesystem::path> dirs;
  std::thread thread;

  ~Impl() {
    if (thread.joinable()) {
      std::uint64_t one = 1;
      ssize_t w;
      do w = ::write(stop_fd, &one, sizeof one);
      while (w < 0 && errno == EINTR);
      thread.join();
    }
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  void emit(WatchEvent::Kind kind, std::filesystem::path path) {
    WatchEvent ev;
    ev.kind = kind;
    ev.paths.push_back(std::move(path));
    handler(ev);
  }

  void handle(const inotify_event& e) {
    if (e.mask & IN_Q_OVERFLOW) {
      WatchEvent ev;
      ev.error = "event queue overflowed";
      handler(ev);
      return;
    }
    std::filesystem::path dir;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = dirs.find(e.wd);
      if (it == dirs.end()) return;
      // The watched directory itself was removed, its file system unmounted
      // (the kernel then drops the watch), or it was moved away: a watch
      // that followed it would report its entries under the old name, so
      // it is dropped here. A directory made again under that name gets a
      // watch of its own from the next `watch`.
      if (e.mask & IN_MOVE_SELF) ::inotify_rm_watch(inotify_fd, e.wd);
      if (e.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        dirs.erase(it);
        return;
      }
      dir = it->second;
    }
    if (e.len == 0) return; // the watched directory itself, not an entry in it
    std::filesystem::path path = dir / std::string_view(e.name);
    if (e.mask & IN_CREATE) emit(WatchEvent::Kind::Create, path);
    if (e.mask & IN_DELETE) emit(WatchEvent::Kind::Remove, path);
    if (e.mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO))
      emit(WatchEvent::Kind::Modify, path);
  }

  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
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
        handle(*e);
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }
};

FileWatcher::FileWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileWatcher::~FileWatcher() = default;

std::variant<std::unique_ptr<FileWatcher>, std::string> FileWatcher::create(Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotify_fd < 0) return os_error(errno);
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->stop_fd < 0) return os_error(errno);
  try {
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& e) {
    return std::string(e.what());
  }
  return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(impl)));
}

std::optional<std::string> FileWatcher::watch(const std::filesystem::path& dir) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  int wd = ::inotify_add_watch(impl_->inotify_fd, dir.c_str(), kMask);
  if (wd < 0) return os_error(errno);
  impl_->dirs[wd] = dir;
  return std::nullopt;
}

std::size_t FileWatcher::watch_count() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->dirs.size();
}

} // namespace backend
