/*
 * Finds the per-user configuration directory and reads and writes named JSON files inside it. Both
 * read_config_file and write_config_file go through config_file_path, which also creates the
 * directory. Reading uses read_whole_file and parses with tjson. Writing pretty-prints the value
 * and hands it to write_file_atomically, which writes a temporary file in the same directory,
 * syncs it, renames it over the target and then syncs the directory. Errors come back as message
 * strings in an optional, where nullopt means success.
 */
#include "backend/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <system_error>

namespace backend {

namespace fs = std::filesystem;

// An absolute XDG_CONFIG_HOME wins; one that is unset or relative falls back to HOME/.config.
// Example: HOME=/home/u and identifier "app" give /home/u/.config/app. An unset or relative HOME
// gives nullopt.
std::optional<fs::path> user_config_dir(std::string_view identifier) {
  fs::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return std::nullopt;
    base = fs::path(home) / ".config";
  }
  return base / fs::path(std::string(identifier));
}

// On success out holds the file path and nullopt is returned; on failure out is left untouched and
// the message is returned.
std::optional<std::string> config_file_path(const shell::AppHandle& app, std::string_view name, fs::path& out) {
  std::optional<fs::path> dir = app.config_dir();
  if (!dir || dir->empty()) return std::string("cannot resolve config dir: no per-user configuration directory is known");
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return "cannot create config dir: " + ec.message();
  // create_directories succeeds quietly on an existing non-directory too.
  if (!fs::is_directory(*dir, ec)) return "cannot create config dir: " + std::error_code(ENOTDIR, std::generic_category()).message();
  out = *dir / fs::path(std::string(name));
  return std::nullopt;
}

// Returns nullopt if open or read fails, so a missing file and an unreadable one look the same.
// The fstat size only reserves memory: reading always goes on until end of file, and EINTR is
// retried.
std::optional<std::string> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

std::optional<std::string> read_config_file(const shell::AppHandle& app, std::string_view name,
                                            std::optional<tjson::JsonValue>& out) {
  // out is reset first, so every early return leaves it empty.
  out.reset();
  fs::path path;
  if (auto e = config_file_path(app, name, path)) return e;
  std::optional<std::string> bytes = read_whole_file(path);
  // A missing file is not an error: out stays empty. Bytes that tjson cannot parse also leave it
  // empty without an error.
  if (!bytes) return std::nullopt;
  auto r = tjson::read(*bytes);
  if (auto* v = std::get_if<tjson::JsonValue>(&r)) out.emplace(std::move(*v));
  return std::nullopt;
}

namespace {

std::string os_error(int e) { return std::error_code(e, std::generic_category()).message(); }

// write may take fewer bytes than asked, so this loops until all are written. err is set only when
// false is returned.
bool write_all(int fd, std::string_view bytes, int& err) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

} // namespace

std::optional<std::string> write_file_atomically(const fs::path& link_or_path, std::string_view bytes) {
  // A symbolic link is written through: its target is the file replaced.
  fs::path path = link_or_path;
  std::error_code link_ec;
  // If canonical fails, path stays the link itself, and the rename then replaces the link with a
  // regular file.
  if (fs::is_symlink(link_or_path, link_ec)) {
    fs::path resolved = fs::canonical(link_or_path, link_ec);
    if (!link_ec) path = std::move(resolved);
  }
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  static thread_local std::mt19937_64 rng{std::random_device{}()};

  // A new file next to the target: same file system, so the rename is atomic.
  int fd = -1;
  fs::path tmp;
  // A random 64-bit suffix gives names like ".settings.json.tmp-" plus 16 hex digits. O_EXCL makes
  // a name clash fail with EEXIST, which is retried up to 16 times; any other error stops at once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".tmp-%016llx", static_cast<unsigned long long>(rng()));
    tmp = dir / ("." + path.filename().string() + suffix);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return os_error(errno);
  }
  if (fd < 0) return os_error(EEXIST);

  // Closes the descriptor if it is still open and removes the temporary file.
  auto fail = [&](int e) -> std::optional<std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return os_error(e);
  };

  // Keep the permissions of the file being replaced.
  struct stat st{};
  // The mode is copied only from an existing regular file; a new file keeps 0666 minus the umask.
  // A failing fchmod is ignored.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::fchmod(fd, st.st_mode & 07777);

  int err = 0;
  if (!write_all(fd, bytes, err)) return fail(err);
  if (::fsync(fd) != 0) return fail(errno);
  int c = ::close(fd);
  // fd is cleared before close's result is checked, so fail cannot close it a second time.
  fd = -1;
  if (c != 0) return fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);

  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failing to open or sync the directory is ignored: the new contents are already in place.
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return std::nullopt;
}

std::optional<std::string> write_config_file(const shell::AppHandle& app, std::string_view name,
                                             const tjson::Value& value) {
  fs::path path;
  if (auto e = config_file_path(app, name, path)) return e;
  std::string text;
  tjson::write_pretty(value, text);
  // The message names the file, for example "cannot write settings.json: " followed by the OS
  // error.
  if (auto e = write_file_atomically(path, text)) {
    std::string msg = "cannot write ";
    msg.append(name);
    msg.append(": ");
    msg.append(*e);
    return msg;
  }
  return std::nullopt;
}

} // namespace backend
