#include "files/file_write.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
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
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  fs::path tmp;
  Fd f;
  for (int attempt = 0; attempt < 16 && f.fd < 0; ++attempt) {
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, ".tessary-%016llx", static_cast<unsigned long long>(rng()));
    tmp = dir / ("." + target.filename().string() + suffix);
    f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, old != nullptr ? 0600 : 0666);
    if (f.fd < 0 && errno != EEXIST) break;
  }
  // No new entry here (no permission, an immutable or read-only directory,
  // no free inodes): the target is written in place instead.
  if (f.fd < 0) return {Outcome::InPlace};

  auto give_up = [&](Outcome outcome, int err) {
    if (f.fd >= 0) f.close();
    ::unlink(tmp.c_str());
    return Result{outcome, err};
  };
  if (!write_all(f.fd, bytes)) return give_up(Outcome::Failed, errno);
  if (old != nullptr) {
    // Owner and group first: changing them clears the set-id bits, which
    // the mode then restores. The mode also settles the ACL's mask entry.
    if ((old->st_uid != ::geteuid() || old->st_gid != ::getegid()) &&
        ::fchown(f.fd, old->st_uid, old->st_gid) != 0)
      return give_up(Outcome::InPlace, 0);
    if (!copy_xattrs(old_fd, f.fd)) return give_up(Outcome::InPlace, 0);
    if (::fchmod(f.fd, old->st_mode & 07777) != 0) return give_up(Outcome::InPlace, 0);
  }
  if (::fsync(f.fd) != 0) return give_up(Outcome::Failed, errno);
  if (!f.close()) return give_up(Outcome::Failed, errno);

  int rc;
  if (old != nullptr) {
    // The target must still be the file that was looked at.
    struct stat now;
    if (::lstat(target.c_str(), &now) != 0 || !same_file(now, *old)) return give_up(Outcome::InPlace, 0);
    rc = ::rename(tmp.c_str(), target.c_str());
  } else {
    rc = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) rc = ::rename(tmp.c_str(), target.c_str());
  }
  if (rc != 0) {
    int err = errno;
    // Something appeared under the new name, or the directory does not let
    // us replace the file (a sticky directory and someone else's file, a
    // file mounted over): write in place.
    if (err == EEXIST || err == EPERM || err == EACCES || err == EBUSY || err == EXDEV || err == EROFS)
      return give_up(Outcome::InPlace, 0);
    return give_up(Outcome::Failed, err);
  }
  // Make the rename itself durable.
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd >= 0) (void)::fsync(d.fd);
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

// Writes bytes into the open target: a regular file is overwritten from the
// start after room for the new text was reserved and cut to its length
// afterwards; anything else just receives the bytes.
int write_in_place(Fd& f, const struct stat& st, std::string_view bytes) {
  if (S_ISREG(st.st_mode)) {
    if (int err = reserve(f.fd, st, bytes.size())) return err;
    off_t start = 0;
    if (!write_all(f.fd, bytes, &start)) return errno;
    if (st.st_size > static_cast<off_t>(bytes.size())) {
      if (::ftruncate(f.fd, static_cast<off_t>(bytes.size())) != 0) return errno;
    }
  } else if (!write_all(f.fd, bytes)) {
    return errno;
  }
  return f.close() ? 0 : errno;
}

} // namespace

int write_whole_file(const fs::path& path, std::string_view bytes) {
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
  if (followed && !fresh && S_ISREG(st.st_mode) && st.st_nlink == 1) {
    struct stat at;
    if (::lstat(final.c_str(), &at) == 0 && same_file(at, st)) {
      Result r = replace_by_rename(final, &st, f.fd, bytes);
      if (r.outcome != Outcome::InPlace) return r.err;
    }
  }
  return write_in_place(f, st, bytes);
}

} // namespace backend
