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
#include <cstdint>
#include <cstdio>
#include <new>
#include <random>
#include <string>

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

std::vector<fs::path> copy_places(const fs::path& final, const std::optional<fs::path>& spare) {
  std::vector<fs::path> places;
  std::string name = final.filename().string();
  places.push_back(dir_of(final) / (name + std::string(kCopySuffix)));
  // A spare directory that is the file's own folder takes no entry either.
  if (spare && !spare->empty() && *spare != dir_of(final)) {
    std::error_code ec;
    fs::path whole = fs::absolute(final, ec).lexically_normal();
    if (ec) whole = final;
    char hex[24];
    std::snprintf(hex, sizeof hex, ".%016llx", static_cast<unsigned long long>(path_hash(whole.native())));
    places.push_back(*spare / (name + hex + std::string(kCopySuffix)));
  }
  return places;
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

// A file's first byte while it is being overwritten in place (overwrite):
// no JSON text begins with it, and a file that does is a cut one.
constexpr char kCutMark = '\0';

bool begins_cut(int fd) {
  char first = 1;
  ssize_t n;
  do n = ::pread(fd, &first, 1, 0);
  while (n < 0 && errno == EINTR);
  return n == 1 && first == kCutMark;
}

// The old bytes of a file about to be written in place, kept so that they
// can be put back after a failure and survive a crash.
struct OldBytes {
  Fd file;             // holds them from offset 0; or
  std::string memory;  // where no file could hold them
  bool kept = false;
  off_t size = 0;
  fs::path made;                  // the crash copy made for this write
  std::vector<fs::path> earlier;  // crash copies left by earlier writes
  bool earlier_needed = false;    // they hold the last whole text: the file is cut

  // Copies the old bytes of the file open as st (through path, named
  // `final` after links). 0, or why the write must not go on.
  int keep(const fs::path& path, const fs::path& final, const struct stat& st, const SpareDir& spare) {
    size = st.st_size;
    std::optional<fs::path> spare_dir = spare ? spare() : std::nullopt;
    std::vector<fs::path> places = copy_places(final, spare_dir);
    for (const fs::path& p : places) {
      struct stat cs;
      if (::lstat(p.c_str(), &cs) == 0 && S_ISREG(cs.st_mode)) earlier.push_back(p);
    }
    Fd src(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat ss;
    // A file we may write but not read: written as before, with no way back.
    if (src.fd < 0 || ::fstat(src.fd, &ss) != 0 || !same_file(ss, st)) {
      earlier_needed = true;
      return 0;
    }
    // A crash copy left by an earlier write is the one to keep while the
    // file is cut (that write was killed part of the way); when the file is
    // whole (killed after it finished, or written since), the file's own
    // bytes are the text to keep.
    earlier_needed = !earlier.empty() && begins_cut(src.fd);

    for (const fs::path& p : places) {
      fs::path dir = dir_of(p);
      std::string name = p.filename().string();
      remove_stale_temps(dir, name);
      Temp t;
      if (t.make(dir, name, 0600) != 0) continue;  // this folder takes no new entry
      off_t copied = 0;
      if (!copy_bytes(src.fd, t.f.fd, 0, st.st_size, copied) || ::fsync(t.f.fd) != 0) continue;
      if (!earlier_needed) {
        auto old = std::find(earlier.begin(), earlier.end(), p);
        if (old != earlier.end()) {
          if (t.replace(p) != 0) continue;
          earlier.erase(old);
        } else if (t.settle_as(p) != 0) {
          continue;
        }
        made = p;
        sync_dir(dir);
      } else {
        t.unname();  // only to put back what the file holds now
      }
      file.fd = t.f.release();
      size = copied;
      kept = true;
      return 0;
    }
    // No folder takes a copy: memory holds the old bytes, to put them back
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

  // Writes the old bytes back into fd, the first one last (as overwrite
  // does), and flushes them. True when the file holds them again.
  bool put_back(int fd) {
    if (!kept) return false;
    const char mark = kCutMark;
    off_t at = 0;
    bool ok = size == 0 || write_all(fd, std::string_view(&mark, 1), &at);
    if (ok && file.fd >= 0) {
      off_t copied = 0;
      ok = copy_bytes(file.fd, fd, 1, size, copied) && (size == 0 || copied == size);
    } else if (ok && !memory.empty()) {
      at = 1;
      ok = write_all(fd, std::string_view(memory).substr(1), &at);
    }
    ok = ok && ::ftruncate(fd, size) == 0 && ::fsync(fd) == 0;
    if (ok && size > 0) {
      char first = 0;
      if (file.fd >= 0) {
        ok = ::pread(file.fd, &first, 1, 0) == 1;
      } else {
        first = memory[0];
      }
      at = 0;
      ok = ok && write_all(fd, std::string_view(&first, 1), &at) && ::fsync(fd) == 0;
    }
    if (ok) {
      // The file is as it was: the copy made for this write has done its
      // work, and so have earlier ones unless the file was cut before.
      drop(made);
      if (!earlier_needed) drop_earlier();
    }
    return ok;
  }

  // The new text is whole on disk: no crash copy is needed any more.
  void done() {
    drop(made);
    drop_earlier();
  }

  void drop_earlier() {
    for (const fs::path& p : earlier) drop(p);
    earlier.clear();
  }

  static void drop(fs::path& p) {
    if (p.empty()) return;
    if (::unlink(p.c_str()) == 0) sync_dir(dir_of(p));
    p.clear();
  }
  static void drop(const fs::path& p) {
    fs::path copy = p;
    drop(copy);
  }
};

// Crash copies left by interrupted in-place writes of `final`, once a new
// text is whole under its name.
void drop_crash_copies(const fs::path& final, const SpareDir& spare) {
  std::optional<fs::path> spare_dir = spare ? spare() : std::nullopt;
  for (const fs::path& p : copy_places(final, spare_dir)) {
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) OldBytes::drop(p);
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
// tail happen to fit together. 0 or the errno value.
int overwrite(int fd, const struct stat& st, std::string_view bytes) {
  const off_t len = static_cast<off_t>(bytes.size());
  if (!bytes.empty()) {
    const char mark = kCutMark;
    off_t at = 0;
    if (!write_all(fd, std::string_view(&mark, 1), &at)) return errno;
    at = 1;
    if (!write_all(fd, bytes.substr(1), &at)) return errno;
  }
  if (st.st_size > len && ::ftruncate(fd, len) != 0) return errno;
  if (::fsync(fd) != 0) return errno;
  if (bytes.empty()) return 0;
  off_t at = 0;
  if (!write_all(fd, bytes.substr(0, 1), &at)) return errno;
  return ::fsync(fd) == 0 ? 0 : errno;
}

// Writes bytes into the open target. A regular file (unless `fresh`, made
// empty by this call) first has its old bytes kept (OldBytes), then room
// for the new text reserved; it is overwritten (overwrite), and the old
// bytes are put back if that fails. Anything else just receives the bytes.
int write_in_place(Fd& f, const struct stat& st, std::string_view bytes, const fs::path& path, const fs::path& final,
                   bool fresh, const SpareDir& spare) {
  if (S_ISREG(st.st_mode)) {
    OldBytes old;
    if (!fresh) {
      if (int err = old.keep(path, final, st, spare)) return err;
    }
    if (int err = reserve(f.fd, st, bytes.size())) {
      OldBytes::drop(old.made);  // nothing was touched
      return err;
    }
    int err = overwrite(f.fd, st, bytes);
    if (err != 0) {
      // Back to the old text; should even that fail, its crash copy stays.
      (void)old.put_back(f.fd);
      return err;
    }
    old.done();
  } else if (!write_all(f.fd, bytes)) {
    return errno;
  }
  return f.close() ? 0 : errno;
}

} // namespace

std::vector<fs::path> crash_copy_paths(const fs::path& path, const std::optional<fs::path>& spare_dir) {
  fs::path final;
  bool via_link = false;
  if (!follow_links(path, final, via_link)) final = path;
  return copy_places(final, spare_dir);
}

int write_whole_file(const fs::path& path, std::string_view bytes, const SpareDir& spare) {
  if (path.native().find('\0') != std::string::npos) return EINVAL;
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
    if (errno != ENOENT) return errno;
    // Nothing there yet. A new file appears whole, by rename; a dangling
    // link is followed by the kernel, which makes its target.
    if (followed && !via_link) {
      Result r = replace_by_rename(final, nullptr, -1, bytes);
      if (r.outcome != Outcome::InPlace) return r.err;
    }
    f.fd = ::open(path.c_str(), kFlags | O_CREAT, 0666);
    if (f.fd < 0) return errno;
    fresh = true;
  }
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return errno;
  bool tried_rename = false;
  if (followed && !fresh && S_ISREG(st.st_mode) && st.st_nlink == 1) {
    struct stat at;
    if (::lstat(final.c_str(), &at) == 0 && same_file(at, st)) {
      tried_rename = true;
      Result r = replace_by_rename(final, &st, f.fd, bytes);
      if (r.outcome == Outcome::Done) drop_crash_copies(final, spare);
      if (r.outcome != Outcome::InPlace) return r.err;
    }
  }
  // (A try by rename has already removed them.)
  if (S_ISREG(st.st_mode) && followed && !tried_rename) remove_stale_temps(dir_of(final), final.filename().native());
  return write_in_place(f, st, bytes, path, final, fresh, spare);
}

} // namespace backend
