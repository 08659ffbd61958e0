#include "files/file_write.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace backend {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxLinks = 40;  // as the kernel follows at most

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
  // Closes the descriptor; false (errno set) when closing reported an error.
  bool close() {
    int f = fd;
    fd = -1;
    return ::close(f) == 0;
  }
};

// Writes all of data at the descriptor's position (or, with `at` set, from
// that offset on). False with errno set on failure.
bool write_all(int fd, std::string_view data, const off_t* at = nullptr) {
  off_t offset = at != nullptr ? *at : 0;
  while (!data.empty()) {
    std::size_t chunk = data.size() < (std::size_t{1} << 30) ? data.size() : (std::size_t{1} << 30);
    ssize_t n = at != nullptr ? ::pwrite(fd, data.data(), chunk, offset) : ::write(fd, data.data(), chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return true;
}

// Follows symbolic links from p to the path they end at, which need not
// exist. `via_link` tells whether p itself is a link. False when the links
// cannot be followed (a loop, an unreadable link): then only the kernel's
// own walk, opening p, is used.
bool follow_links(const fs::path& p, fs::path& final, bool& via_link) {
  final = p;
  via_link = false;
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (::lstat(final.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    if (hops == kMaxLinks) return false;
    via_link = true;
    std::string buf(PATH_MAX, '\0');
    ssize_t n = ::readlink(final.c_str(), buf.data(), buf.size());
    if (n < 0 || static_cast<std::size_t>(n) >= buf.size()) return false;
    buf.resize(static_cast<std::size_t>(n));
    fs::path next(buf);
    final = next.is_absolute() ? next : final.parent_path() / next;
  }
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Gives `to` the extended attributes of `from` (ACLs among them). False
// when one of them cannot be read or set.
bool copy_xattrs(int from, int to) {
  ssize_t n = ::flistxattr(from, nullptr, 0);
  if (n < 0) return errno == ENOTSUP || errno == ENOSYS;  // a file system without them
  if (n == 0) return true;
  std::string names(static_cast<std::size_t>(n), '\0');
  n = ::flistxattr(from, names.data(), names.size());
  if (n < 0) return false;
  names.resize(static_cast<std::size_t>(n));
  std::string value;
  for (std::size_t at = 0; at < names.size();) {
    const char* name = names.c_str() + at;
    at += std::char_traits<char>::length(name) + 1;
    ssize_t len = ::fgetxattr(from, name, nullptr, 0);
    if (len < 0) return false;
    value.assign(static_cast<std::size_t>(len), '\0');
    len = ::fgetxattr(from, name, value.data(), value.size());
    if (len < 0 || ::fsetxattr(to, name, value.data(), static_cast<std::size_t>(len), 0) != 0) return false;
  }
  return true;
}

// ---------------------------------------------------------------- temporary files

constexpr std::string_view kCopySuffix = ".tessary-backup";
constexpr std::string_view kTempMark = ".tessary-";
constexpr std::size_t kTempHexDigits = 16;

// ".NAME.tessary-" followed by 16 hexadecimal digits: a temporary file made
// for the file NAME.
std::string new_temp_name(std::string_view of) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
  std::string name = ".";
  name.append(of);
  name.append(kTempMark);
  name.append(suffix);
  return name;
}

bool is_temp_name_of(std::string_view entry, std::string_view of) {
  if (entry.size() != 1 + of.size() + kTempMark.size() + kTempHexDigits) return false;
  if (entry[0] != '.' || entry.substr(1, of.size()) != of || entry.substr(1 + of.size(), kTempMark.size()) != kTempMark)
    return false;
  for (char c : entry.substr(entry.size() - kTempHexDigits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

fs::path dir_of(const fs::path& p) {
  fs::path dir = p.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

void sync_dir(const fs::path& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd >= 0) (void)::fsync(d.fd);
}

// Removes the temporary files of `of` in dir that no live writer holds: each
// writer keeps its named temporary file locked until it is renamed, and the
// lock goes with the writer's process. Only this user's regular files are
// touched.
void remove_stale_temps(const fs::path& dir, std::string_view of) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  int dfd = ::dirfd(d);
  while (struct dirent* e = ::readdir(d)) {
    if (!is_temp_name_of(e->d_name, of)) continue;
    Fd f(::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (f.fd < 0) continue;
    struct stat st, at;
    if (::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        ::flock(f.fd, LOCK_EX | LOCK_NB) == 0 && ::fstatat(dfd, e->d_name, &at, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(st, at))
      (void)::unlinkat(dfd, e->d_name, 0);
  }
  ::closedir(d);
}

// Unnamed files can be given a name through /proc/self/fd.
bool can_link_unnamed() {
  static const bool ok = ::access("/proc/self/fd", X_OK) == 0;
  return ok;
}

// Gives the unnamed file open as fd the name `to` (nothing there may be
// replaced: EEXIST then).
int link_unnamed(int fd, const fs::path& to) {
  char proc[48];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  return ::linkat(AT_FDCWD, proc, AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// Renames `from` to `to` unless something is there already (EEXIST then).
int rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // A file system without the no-replace rename: a new link fails as well
  // when the name is taken.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  (void)::unlink(from.c_str());
  return 0;
}

// A file being written for `of` in dir: unnamed while the file system allows
// it, so that a crash leaves nothing; otherwise named ".of.tessary-…" and
// locked until it is renamed or removed.
struct Temp {
  Fd f;
  fs::path dir;
  std::string name;  // its name in dir; empty while it has none

  // Makes the file, empty, with `mode`. 0 or the errno value.
  int make(const fs::path& in, std::string_view of, mode_t mode) {
    dir = in;
    if (can_link_unnamed()) {
      f.fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
      if (f.fd >= 0) return 0;
      // Only a file system (or kernel) without unnamed files is worth a
      // named try; no room, no access or no such directory is the same
      // for both.
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::string n = new_temp_name(of);
      fs::path p = dir / n;
      int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        return errno;
      }
      // Locked before anyone could think it stale, and still under its name
      // (a cleaner may have taken it in between).
      struct stat st, at;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && ::lstat(p.c_str(), &at) == 0 &&
          same_file(st, at)) {
        f.fd = fd;
        name = std::move(n);
        return 0;
      }
      ::close(fd);
    }
    return EEXIST;
  }

  fs::path named() const { return dir / name; }

  // Gives the file the name `to`, which must be free (EEXIST otherwise).
  int settle_as(const fs::path& to) {
    int rc = name.empty() ? link_unnamed(f.fd, to) : rename_noreplace(named(), to);
    if (rc == 0) name.clear();
    return rc;
  }

  // Renames the file over `to`. An unnamed file first gets a temporary name
  // of its own (locked, so no other save takes it for stale).
  int replace(const fs::path& to) {
    if (name.empty()) {
      if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) return errno;
      for (int attempt = 0;; ++attempt) {
        std::string n = new_temp_name(to.filename().native());
        int rc = link_unnamed(f.fd, dir / n);
        if (rc == 0) {
          name = std::move(n);
          break;
        }
        if (rc != EEXIST || attempt == 15) return rc;
      }
    }
    if (::rename(named().c_str(), to.c_str()) != 0) return errno;
    name.clear();
    return 0;
  }

  // Takes the name away (the file lives on while it is open).
  void unname() {
    if (!name.empty()) (void)::unlink(named().c_str());
    name.clear();
  }

  ~Temp() { unname(); }
};

// ---------------------------------------------------------------- crash copies

// 64-bit FNV-1a, to tell apart files of one name in different folders.
std::uint64_t path_hash(std::string_view s) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The user's private folder, the last place for a crash copy:
// $XDG_RUNTIME_DIR when absolute, else tessary-UID in $TMPDIR (when
// absolute) or in /tmp, which a write makes when it is missing.
struct PrivateDir {
  fs::path path;
  bool ours_to_make = false;
};

PrivateDir private_dir() {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (run != nullptr && run[0] == '/') return {fs::path(run)};
  const char* tmp = std::getenv("TMPDIR");
  return {fs::path(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") / ("tessary-" + std::to_string(::geteuid())), true};
}

// Whether the private folder may hold a crash copy: a directory of this
// user's that nobody else may enter (never followed through a link).
bool private_dir_usable(const PrivateDir& dir) {
  if (dir.ours_to_make && ::mkdir(dir.path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  return ::lstat(dir.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

struct Place {
  fs::path path;
  bool in_private_dir = false;
};

// Where a crash copy of `final` goes, in the order tried: beside it as
// NAME.tessary-backup; then as NAME.<hash of its absolute path>.tessary-backup
// in the spare directory and in the user's private folder.
std::vector<Place> copy_places(const fs::path& final, const std::optional<fs::path>& spare) {
  std::vector<Place> places;
  std::string name = final.filename().string();
  places.push_back({dir_of(final) / (name + std::string(kCopySuffix))});
  std::error_code ec;
  fs::path whole = fs::absolute(final, ec).lexically_normal();
  if (ec) whole = final;
  char hex[24];
  std::snprintf(hex, sizeof hex, ".%016llx", static_cast<unsigned long long>(path_hash(whole.native())));
  const std::string hashed = name + hex + std::string(kCopySuffix);
  auto listed = [&](const fs::path& dir) {
    fs::path d = fs::absolute(dir, ec).lexically_normal();
    for (const Place& p : places)
      if (fs::absolute(dir_of(p.path), ec).lexically_normal() == d) return true;
    return false;
  };
  // A folder already listed takes no entry the second time either.
  if (spare && !spare->empty() && !listed(*spare)) places.push_back({*spare / hashed});
  PrivateDir priv = private_dir();
  if (!listed(priv.path)) places.push_back({priv.path / hashed, true});
  return places;
}

// A crash copy this user may read, replace or remove: a regular file of the
// user's own under the exact name (never followed through a link). A file
// of that name that is someone else's is no copy of ours.
bool own_copy(const fs::path& p, struct stat& st) {
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

// Whether a live writer holds the copy at p: a writer keeps its crash copy
// locked until it has removed it.
bool held(const fs::path& p) {
  Fd f(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  return f.fd >= 0 && ::flock(f.fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

enum class Holder { Anyone, LiveWriter, NoOne };

// The user's own crash copies at the places, newest first.
std::vector<fs::path> own_copies(const std::vector<Place>& places, Holder who) {
  std::vector<std::pair<fs::path, struct timespec>> found;
  for (const Place& p : places) {
    struct stat st;
    if (!own_copy(p.path, st)) continue;
    if (who != Holder::Anyone && held(p.path) != (who == Holder::LiveWriter)) continue;
    found.emplace_back(p.path, st.st_mtim);
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.second.tv_sec != b.second.tv_sec ? a.second.tv_sec > b.second.tv_sec : a.second.tv_nsec > b.second.tv_nsec;
  });
  std::vector<fs::path> out;
  for (auto& f : found) out.push_back(std::move(f.first));
  return out;
}

// Copies bytes [from, len) of src into dst at the same offsets; `copied`
// tells where the copy stopped (short of len when src is shorter now).
// False with errno set.
bool copy_bytes(int src, int dst, off_t from, off_t len, off_t& copied) {
  off_t in = from, out = from;
  bool plain = false;
  std::string buf;
  while (in < len) {
    std::size_t want = static_cast<std::size_t>(std::min<off_t>(len - in, off_t{1} << 30));
    if (!plain) {
      ssize_t n = ::copy_file_range(src, &in, dst, &out, want, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF) return false;
      plain = true;
    }
    if (buf.empty()) buf.resize(std::size_t{1} << 20);
    ssize_t n = ::pread(src, buf.data(), std::min(want, buf.size()), in);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    if (!write_all(dst, std::string_view(buf.data(), static_cast<std::size_t>(n)), &out)) return false;
    in += n;
    out += n;
  }
  copied = in;
  return true;
}

bool begins_cut(int fd) {
  char first = 1;
  ssize_t n;
  do n = ::pread(fd, &first, 1, 0);
  while (n < 0 && errno == EINTR);
  return n == 1 && first == kCutMark;
}

// Whether the regular file at p (the one st describes) begins with the cut
// mark: an in-place write of it was cut short.
bool file_is_cut(const fs::path& p, const struct stat& st) {
  Fd f(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat now;
  return f.fd >= 0 && ::fstat(f.fd, &now) == 0 && same_file(now, st) && begins_cut(f.fd);
}

void remove_copy(const fs::path& p) {
  if (!p.empty() && ::unlink(p.c_str()) == 0) sync_dir(dir_of(p));
}

enum class PutBack { Whole, Unflushed, Failed };

// The old bytes of a file about to be written in place, kept so that they
// can be put back after a failure and survive a crash.
struct OldBytes {
  Fd file;             // holds them from offset 0; or
  std::string memory;  // where no place takes a copy
  bool kept = false;
  off_t size = 0;
  fs::path made;                  // the crash copy made for this write
  std::vector<fs::path> earlier;  // left by an earlier write cut short, newest first

  // Copies the old bytes of the file open as st (through path, named
  // `final` after links). 0, or why the write must not go on. Called with
  // the file locked (lock_target), so no live writer's copy is met here.
  int keep(const fs::path& path, const fs::path& final, const struct stat& st, const SpareDir& spare) {
    size = st.st_size;
    std::optional<fs::path> spare_dir = spare ? spare() : std::nullopt;
    std::vector<Place> places = copy_places(final, spare_dir);
    Fd src(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat ss;
    // A file we may write but not read: written as before, with no way back.
    if (src.fd < 0 || ::fstat(src.fd, &ss) != 0 || !same_file(ss, st)) return 0;
    // A file that begins with the cut mark was being written when its writer
    // died: the copies it left hold the last whole text, and stay until this
    // write has made the file whole. Beside a whole file a copy proves
    // nothing and is left alone.
    if (begins_cut(src.fd)) earlier = own_copies(places, Holder::NoOne);

    for (const Place& place : places) {
      fs::path dir = dir_of(place.path);
      std::string name = place.path.filename().string();
      struct stat cs;
      // A name already taken (an earlier copy, someone else's file) is not
      // replaced; the next place is tried. With an earlier copy the file's
      // bytes are kept only to put them back, unnamed.
      if (earlier.empty() && ::lstat(place.path.c_str(), &cs) == 0) continue;
      if (place.in_private_dir && !private_dir_usable(private_dir())) continue;
      remove_stale_temps(dir, name);
      Temp t;
      if (t.make(dir, name, 0600) != 0) continue;  // this folder takes no new entry
      off_t copied = 0;
      if (!copy_bytes(src.fd, t.f.fd, 0, st.st_size, copied) || ::fsync(t.f.fd) != 0) continue;
      // Held until this write is done with it: a loader then knows a write
      // is in progress, another writer that it is no earlier one's.
      (void)::flock(t.f.fd, LOCK_EX | LOCK_NB);
      if (earlier.empty()) {
        if (t.settle_as(place.path) != 0) continue;
        made = place.path;
        sync_dir(dir);
      } else {
        t.unname();
      }
      file.fd = t.f.release();
      size = copied;
      kept = true;
      return 0;
    }
    // No place takes a copy: memory holds the old bytes, to put them back
    // on failure.
    try {
      memory.resize(static_cast<std::size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
      return ENOMEM;
    }
    std::size_t got = 0;
    while (got < memory.size()) {
      ssize_t n = ::pread(src.fd, memory.data() + got, memory.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    memory.resize(got);
    size = static_cast<off_t>(got);
    kept = true;
    return 0;
  }

  // The file that holds the last whole text while the target is cut; empty
  // when none does.
  const fs::path& holder() const { return earlier.empty() ? made : earlier.front(); }

  // Writes the old bytes back into fd, the first one last (as overwrite
  // does), and flushes them. The first byte is written back even where the
  // flush before it failed, so the file never keeps the cut mark when its
  // bytes could be written. Whole, Unflushed (every byte is back but a
  // flush failed) or Failed (a write failed: the file is still cut).
  // Whole drops the copy made for this write.
  PutBack put_back(int fd) {
    if (!kept) return PutBack::Failed;
    const char mark = kCutMark;
    off_t at = 0;
    bool written = size == 0 || write_all(fd, std::string_view(&mark, 1), &at);
    if (written && file.fd >= 0) {
      off_t copied = 0;
      written = copy_bytes(file.fd, fd, 1, size, copied) && (size == 0 || copied == size);
    } else if (written && !memory.empty()) {
      at = 1;
      written = write_all(fd, std::string_view(memory).substr(1), &at);
    }
    written = written && ::ftruncate(fd, size) == 0;
    if (!written) return PutBack::Failed;
    bool flushed = ::fsync(fd) == 0;
    if (size > 0) {
      char first = 0;
      if (file.fd >= 0) {
        written = ::pread(file.fd, &first, 1, 0) == 1;
      } else {
        first = memory[0];
      }
      at = 0;
      written = written && write_all(fd, std::string_view(&first, 1), &at);
      if (!written) return PutBack::Failed;
      flushed = ::fsync(fd) == 0 && flushed;
    }
    if (!flushed) return PutBack::Unflushed;
    // The file is as it was: the copy made for this write has done its
    // work (an earlier write's stays while the file is cut).
    drop_made();
    return PutBack::Whole;
  }

  void drop_made() {
    remove_copy(made);
    made.clear();
  }

  // The new text is whole on disk: no crash copy is needed any more.
  void done() {
    drop_made();
    for (const fs::path& p : earlier) remove_copy(p);
    earlier.clear();
  }
};

// Crash copies left by an in-place write cut short, once a new text is
// whole under the file's name.
void drop_crash_copies(const fs::path& final, const SpareDir& spare) {
  std::optional<fs::path> spare_dir = spare ? spare() : std::nullopt;
  for (const fs::path& p : own_copies(copy_places(final, spare_dir), Holder::NoOne)) remove_copy(p);
}

// In-place writers of one file exclude each other: each holds an exclusive
// lock on it from the copy of its old bytes to the copy's removal. Waits up
// to `wait` for another writer; false when it still holds the file then.
bool lock_target(int fd, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::chrono::milliseconds pause(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return true;  // a file system without locks: as before
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}


// ---------------------------------------------------------------- the two ways

enum class Outcome { Done, Failed, InPlace };
struct Result {
  Outcome outcome;
  int err = 0;
};

// Writes bytes to a new file beside `target` and renames it over the
// target. With `old` (the target as it is, open as old_fd) the new file gets
// its owner, group, mode and extended attributes, and InPlace is answered
// when it cannot have them; InPlace too when the directory takes no new
// entry or refuses the rename. Without `old` the target is new and made only
// if nothing has appeared under its name meanwhile.
Result replace_by_rename(const fs::path& target, const struct stat* old, int old_fd, std::string_view bytes) {
  fs::path dir = dir_of(target);
  std::string name = target.filename().string();
  remove_stale_temps(dir, name);
  Temp t;
  // No new entry here (no permission, an immutable or read-only directory,
  // no free inodes): the target is written in place instead.
  if (t.make(dir, name, old != nullptr ? 0600 : 0666) != 0) return {Outcome::InPlace};

  if (!write_all(t.f.fd, bytes)) return {Outcome::Failed, errno};
  if (old != nullptr) {
    // Owner and group first: changing them clears the set-id bits, which
    // the mode then restores. The mode also settles the ACL's mask entry.
    if ((old->st_uid != ::geteuid() || old->st_gid != ::getegid()) &&
        ::fchown(t.f.fd, old->st_uid, old->st_gid) != 0)
      return {Outcome::InPlace};
    if (!copy_xattrs(old_fd, t.f.fd)) return {Outcome::InPlace};
    if (::fchmod(t.f.fd, old->st_mode & 07777) != 0) return {Outcome::InPlace};
  }
  if (::fsync(t.f.fd) != 0) return {Outcome::Failed, errno};

  int rc;
  if (old != nullptr) {
    // The target must still be the file that was looked at.
    struct stat now;
    if (::lstat(target.c_str(), &now) != 0 || !same_file(now, *old)) return {Outcome::InPlace};
    rc = t.replace(target);
  } else {
    rc = t.settle_as(target);
  }
  if (rc != 0) {
    // Something appeared under the new name, or the directory does not let
    // us replace the file (a sticky directory and someone else's file, a
    // file mounted over): write in place.
    if (rc == EEXIST || rc == EPERM || rc == EACCES || rc == EBUSY || rc == EXDEV || rc == EROFS || rc == EMLINK)
      return {Outcome::InPlace};
    return {Outcome::Failed, rc};
  }
  // Make the rename itself durable.
  sync_dir(dir);
  return {Outcome::Done};
}

// Reserves room for `len` bytes in the regular file fd (as `st` describes
// it) without changing its content or size. 0, or why the new text would
// not fit.
int reserve(int fd, const struct stat& st, std::size_t len) {
  if (len == 0) return 0;
  struct rlimit limit;
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && len > limit.rlim_cur)
    return EFBIG;
  int rc;
  do rc = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(len));
  while (rc != 0 && errno == EINTR);
  if (rc == 0) return 0;
  int err = errno;
  if (err == EOPNOTSUPP || err == ENOSYS) {
    // A file system that cannot reserve space: go by its free space.
    struct statvfs fsinfo;
    if (::fstatvfs(fd, &fsinfo) != 0) return 0;
    std::uint64_t held = static_cast<std::uint64_t>(st.st_blocks) * 512;
    std::uint64_t need = len > held ? len - held : 0;
    std::uint64_t avail = static_cast<std::uint64_t>(fsinfo.f_bavail) * fsinfo.f_frsize;
    return need > avail ? ENOSPC : 0;
  }
  // A reservation that failed part of the way may hold blocks past the end
  // of the file: give them back (the content stays as it was).
  struct stat now;
  if (::fstat(fd, &now) == 0 && now.st_blocks > st.st_blocks) (void)::ftruncate(fd, now.st_size);
  return err;
}

// Overwrites the regular file fd (as st describes it) with bytes, cuts it to
// their length and flushes it. Until the very last write its first byte is
// NUL, which no JSON text begins with: a file cut short by a crash on the
// way never reads as a whole text, even where the new bytes and the old
// tail happen to fit together. 0 or the errno value; `touched` tells
// whether the file was changed before a failure.
int overwrite(int fd, const struct stat& st, std::string_view bytes, bool& touched) {
  touched = false;
  const off_t len = static_cast<off_t>(bytes.size());
  if (!bytes.empty()) {
    const char mark = kCutMark;
    off_t at = 0;
    if (!write_all(fd, std::string_view(&mark, 1), &at)) return errno;
    touched = true;
    at = 1;
    if (!write_all(fd, bytes.substr(1), &at)) return errno;
  }
  if (st.st_size > len) {
    if (::ftruncate(fd, len) != 0) return errno;
    touched = true;
  }
  if (::fsync(fd) != 0) return errno;
  if (bytes.empty()) return 0;
  off_t at = 0;
  if (!write_all(fd, bytes.substr(0, 1), &at)) return errno;
  return ::fsync(fd) == 0 ? 0 : errno;
}

// Why a write failed: an errno value (or kBusy), and what the answer adds
// after the system's text.
constexpr int kBusy = -1;  // another writer held the file all the while
struct Failure {
  int err = 0;
  std::string note;
};

// Writes bytes into the open target. A regular file (unless `fresh`, made
// empty by this call) is locked against other in-place writers, has its old
// bytes kept (OldBytes), then room for the new text reserved; it is
// overwritten (overwrite), and the old bytes are put back if that fails.
// Anything else just receives the bytes.
Failure write_in_place(Fd& f, const struct stat& st, std::string_view bytes, const fs::path& path,
                       const fs::path& final, bool fresh, const SpareDir& spare, std::chrono::milliseconds lock_wait) {
  if (S_ISREG(st.st_mode)) {
    struct stat now = st;
    OldBytes old;
    if (!fresh) {
      if (!lock_target(f.fd, lock_wait)) return {kBusy};
      // The file as the writer before this one left it.
      if (::fstat(f.fd, &now) != 0) return {errno};
      if (int err = old.keep(path, final, now, spare)) return {err};
    }
    if (int err = reserve(f.fd, now, bytes.size())) {
      old.drop_made();  // nothing was touched
      return {err};
    }
    bool touched = false;
    if (int err = overwrite(f.fd, now, bytes, touched)) {
      if (!touched) {
        old.drop_made();
        return {err};
      }
      // Back to the old text; where even that fails, its crash copy stays
      // and the answer names it.
      const PutBack back = old.put_back(f.fd);
      if (back == PutBack::Whole) return {err};
      if (back == PutBack::Unflushed) {
        // Every byte is back: the file reads as before, and its copy would
        // only be a stale one.
        old.drop_made();
        return {err, "; the old text is back in the file but could not be flushed to disk"};
      }
      const fs::path& copy = old.holder();
      return {err, copy.empty() ? "; the old text could not be put back, and no copy of it could be kept"
                                : "; the old text could not be put back and is kept whole in " + copy.string()};
    }
    old.done();
  } else if (!write_all(f.fd, bytes)) {
    return {errno};
  }
  return f.close() ? Failure{} : Failure{errno};
}

// write_whole_file, with the errno value of the step that failed.
Failure write_whole(const fs::path& path, std::string_view bytes, const SpareDir& spare,
                    std::chrono::milliseconds lock_wait) {
  if (path.native().find('\0') != std::string::npos) return {EINVAL};
  fs::path final;
  bool via_link = false;
  bool followed = follow_links(path, final, via_link);

  // What is there is opened as writing it in place would, through the name
  // as given, but neither created nor truncated yet. Without blocking: a
  // FIFO nobody reads fails at once.
  constexpr int kFlags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  Fd f(::open(path.c_str(), kFlags));
  bool fresh = false;  // made just now by this call, empty
  if (f.fd < 0) {
    if (errno != ENOENT) return {errno};
    // Nothing there yet. A new file appears whole, by rename; a dangling
    // link is followed by the kernel, which makes its target.
    if (followed && !via_link) {
      Result r = replace_by_rename(final, nullptr, -1, bytes);
      if (r.outcome != Outcome::InPlace) return {r.err};
    }
    f.fd = ::open(path.c_str(), kFlags | O_CREAT, 0666);
    if (f.fd < 0) return {errno};
    fresh = true;
  }
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return {errno};
  bool tried_rename = false;
  if (followed && !fresh && S_ISREG(st.st_mode) && st.st_nlink == 1) {
    struct stat at;
    if (::lstat(final.c_str(), &at) == 0 && same_file(at, st)) {
      tried_rename = true;
      // Only a file cut short by an in-place write proves its copies to be
      // crash copies, which the new text makes needless.
      const bool cut = file_is_cut(final, st);
      Result r = replace_by_rename(final, &st, f.fd, bytes);
      if (r.outcome == Outcome::Done && cut) drop_crash_copies(final, spare);
      if (r.outcome != Outcome::InPlace) return {r.err};
    }
  }
  // (A try by rename has already removed them.)
  if (S_ISREG(st.st_mode) && followed && !tried_rename) remove_stale_temps(dir_of(final), final.filename().native());
  return write_in_place(f, st, bytes, path, final, fresh, spare, lock_wait);
}

} // namespace

std::vector<fs::path> crash_copy_paths(const fs::path& path, const std::optional<fs::path>& spare_dir) {
  fs::path final;
  bool via_link = false;
  if (!follow_links(path, final, via_link)) final = path;
  std::vector<fs::path> out;
  for (Place& p : copy_places(final, spare_dir)) out.push_back(std::move(p.path));
  return out;
}

std::vector<fs::path> crash_copies_to_read(const fs::path& path, const std::optional<fs::path>& spare_dir,
                                           bool live_only) {
  fs::path final;
  bool via_link = false;
  if (!follow_links(path, final, via_link)) final = path;
  return own_copies(copy_places(final, spare_dir), live_only ? Holder::LiveWriter : Holder::Anyone);
}

tjson::Result<void> write_whole_file(const fs::path& path, std::string_view bytes, const SpareDir& spare,
                                     std::chrono::milliseconds lock_wait) {
  Failure failed = write_whole(path, bytes, spare, lock_wait);
  if (failed.err == 0) return {};
  if (failed.err == kBusy) return tjson::Error{std::string("another save of the same file is still in progress")};
  return tjson::Error{std::error_code(failed.err, std::generic_category()).message() + failed.note};
}

} // namespace backend
