// A preload library for the file-write tests: it lets writes to one file
// fail, or ends the process with SIGKILL, at a chosen byte or step. Loaded
// into tessary-cmd through LD_PRELOAD; without its variables it changes
// nothing.
//
//   TESSARY_SHIM_FILE    the file whose writes are counted: its path as
//                        /proc/self/fd shows it; a trailing '*' makes it a
//                        prefix; several may be given, separated by '|'
//   TESSARY_SHIM_AFTER   bytes that go through before the action (default 0)
//   TESSARY_SHIM_ACTION  "kill": SIGKILL as soon as that many bytes are
//                        written; "stop": SIGSTOP then (the process goes on
//                        when sent SIGCONT); a number: the next write past
//                        them fails once with that errno value
//   TESSARY_SHIM_LASTING=1        that failure repeats for every later write
//   TESSARY_SHIM_FSYNC   a number: every fsync of the file, once that many
//                        bytes are written, fails with that errno value
//   TESSARY_SHIM_NO_FALLOCATE=1   fallocate answers EOPNOTSUPP
//   TESSARY_SHIM_KILL_AT_UNLINK   SIGKILL (SIGSTOP with "stop") at the
//                                 removal of a name ending so
//   TESSARY_SHIM_KILL_AT_RENAME   the same at a rename to a name ending so
//   TESSARY_SHIM_LOCK_FILE, TESSARY_SHIM_BUSY_MARK   when a lock on that
//                        file (a path as TESSARY_SHIM_FILE gives it) is
//                        refused as held by another, the file BUSY_MARK is
//                        made (once)
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

struct Config {
  std::string files;
  long long after = 0;
  bool kill = false;
  bool stop = false;
  int err = 0;
  bool lasting = false;
  int fsync_err = 0;
  bool no_fallocate = false;
  std::string kill_unlink, kill_rename;
  std::string lock_file, busy_mark;
  long long written = 0;
  bool fired = false;

  Config() {
    auto env = [](const char* n) -> std::string {
      const char* v = std::getenv(n);
      return v ? v : "";
    };
    files = env("TESSARY_SHIM_FILE");
    after = std::atoll(env("TESSARY_SHIM_AFTER").c_str());
    std::string action = env("TESSARY_SHIM_ACTION");
    kill = action == "kill";
    stop = action == "stop";
    err = kill || stop ? 0 : std::atoi(action.c_str());
    lasting = env("TESSARY_SHIM_LASTING") == "1";
    fsync_err = std::atoi(env("TESSARY_SHIM_FSYNC").c_str());
    no_fallocate = env("TESSARY_SHIM_NO_FALLOCATE") == "1";
    kill_unlink = env("TESSARY_SHIM_KILL_AT_UNLINK");
    kill_rename = env("TESSARY_SHIM_KILL_AT_RENAME");
    lock_file = env("TESSARY_SHIM_LOCK_FILE");
    busy_mark = env("TESSARY_SHIM_BUSY_MARK");
  }
};

Config& config() {
  static Config c;
  return c;
}

bool ends_with(std::string_view s, std::string_view end) {
  return !end.empty() && s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

bool matches(int fd, const std::string& files) {
  if (files.empty()) return false;
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  std::string_view t(target, static_cast<std::size_t>(n));
  std::string_view all(files);
  while (!all.empty()) {
    std::size_t bar = all.find('|');
    std::string_view one = all.substr(0, bar);
    all = bar == std::string_view::npos ? std::string_view() : all.substr(bar + 1);
    if (!one.empty() && one.back() == '*') {
      if (t.substr(0, one.size() - 1) == one.substr(0, one.size() - 1)) return true;
    } else if (t == one) {
      return true;
    }
  }
  return false;
}

bool matches(int fd) { return matches(fd, config().files); }

[[noreturn]] void die() {
  ::raise(SIGKILL);
  std::_Exit(137);
}

// At a step that ends the process: SIGKILL, or with "stop" SIGSTOP.
void act() {
  if (config().stop) {
    ::raise(SIGSTOP);
    return;
  }
  die();
}

template <class F>
ssize_t guarded(int fd, size_t len, F real) {
  Config& c = config();
  if (len == 0 || !matches(fd)) return real(len);
  const bool acts = c.kill || c.stop || c.err != 0;
  if (c.fired || !acts) {
    ssize_t r = real(len);
    if (r > 0) c.written += r;
    return r;
  }
  if (c.written >= c.after) {
    if (c.kill) die();
    if (c.stop) {
      c.fired = true;
      ::raise(SIGSTOP);
      return real(len);
    }
    c.fired = !c.lasting;
    errno = c.err;
    return -1;
  }
  size_t n = static_cast<size_t>(std::min<long long>(static_cast<long long>(len), c.after - c.written));
  ssize_t r = real(n);
  if (r > 0) c.written += r;
  if (c.written >= c.after) {
    if (c.kill) die();
    if (c.stop) {
      c.fired = true;
      ::raise(SIGSTOP);
    }
  }
  return r;
}

template <class F>
int flushed(int fd, F real) {
  Config& c = config();
  if (c.fsync_err != 0 && c.written >= c.after && matches(fd)) {
    errno = c.fsync_err;
    return -1;
  }
  return real();
}

template <class T>
T next(const char* name) {
  return reinterpret_cast<T>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

ssize_t write(int fd, const void* buf, size_t len) {
  static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  return guarded(fd, len, [&](size_t n) { return real(fd, buf, n); });
}

ssize_t pwrite(int fd, const void* buf, size_t len, off_t at) {
  static auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return guarded(fd, len, [&](size_t n) { return real(fd, buf, n, at); });
}

ssize_t pwrite64(int fd, const void* buf, size_t len, off_t at) {
  static auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
  return guarded(fd, len, [&](size_t n) { return real(fd, buf, n, at); });
}

ssize_t copy_file_range(int in, off_t* in_at, int out, off_t* out_at, size_t len, unsigned flags) {
  static auto real = next<ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned)>("copy_file_range");
  return guarded(out, len, [&](size_t n) { return real(in, in_at, out, out_at, n, flags); });
}

int fallocate(int fd, int mode, off_t at, off_t len) {
  static auto real = next<int (*)(int, int, off_t, off_t)>("fallocate");
  if (config().no_fallocate) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return real(fd, mode, at, len);
}

int fallocate64(int fd, int mode, off_t at, off_t len) {
  static auto real = next<int (*)(int, int, off_t, off_t)>("fallocate64");
  if (config().no_fallocate) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return real(fd, mode, at, len);
}

int fsync(int fd) {
  static auto real = next<int (*)(int)>("fsync");
  return flushed(fd, [&] { return real(fd); });
}

int fdatasync(int fd) {
  static auto real = next<int (*)(int)>("fdatasync");
  return flushed(fd, [&] { return real(fd); });
}

int unlink(const char* path) noexcept {
  static auto real = next<int (*)(const char*)>("unlink");
  if (ends_with(path, config().kill_unlink)) act();
  return real(path);
}

int unlinkat(int dir, const char* path, int flags) noexcept {
  static auto real = next<int (*)(int, const char*, int)>("unlinkat");
  if (ends_with(path, config().kill_unlink)) act();
  return real(dir, path, flags);
}

int rename(const char* from, const char* to) noexcept {
  static auto real = next<int (*)(const char*, const char*)>("rename");
  if (ends_with(to, config().kill_rename)) act();
  return real(from, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) noexcept {
  static auto real = next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  if (ends_with(to, config().kill_rename)) act();
  return real(from_dir, from, to_dir, to, flags);
}

int flock(int fd, int op) noexcept {
  static auto real = next<int (*)(int, int)>("flock");
  int r = real(fd, op);
  Config& c = config();
  if (r != 0 && errno == EWOULDBLOCK && !c.busy_mark.empty() && matches(fd, c.lock_file)) {
    int saved = errno;
    int m = ::open(c.busy_mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (m >= 0) ::close(m);
    c.busy_mark.clear();
    errno = saved;
  }
  return r;
}

} // extern "C"
