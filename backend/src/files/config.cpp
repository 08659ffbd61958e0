#include "backend/files/config.hpp"

#include "files/file_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <variant>

namespace backend {

namespace fs = std::filesystem;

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

tjson::Result<fs::path> config_file_path(const shell::AppHandle& app, std::string_view name) {
  std::optional<fs::path> dir = app.config_dir();
  if (!dir || dir->empty())
    return tjson::Error{"cannot resolve config dir: no per-user configuration directory is known"};
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return tjson::Error{"cannot create config dir: " + ec.message()};
  // create_directories succeeds quietly on an existing non-directory too.
  if (!fs::is_directory(*dir, ec))
    return tjson::Error{"cannot create config dir: " + std::error_code(ENOTDIR, std::generic_category()).message()};
  return *dir / fs::path(std::string(name));
}

std::optional<std::string> read_whole_file(const fs::path& path) {
  // Only a regular file of a sane size is read: a FIFO would block, a device
  // may never end. Looked at before it is opened, so that opening has no
  // effect on anything else, and again once open, in case it was swapped.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kConfigFileLimit)
    return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kConfigFileLimit) {
    ::close(fd);
    return std::nullopt;
  }
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    // A file that grows past the limit while it is read is not read either.
    if (data.size() + static_cast<std::size_t>(n) > kConfigFileLimit) {
      ::close(fd);
      return std::nullopt;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

namespace {

bool parses(const std::optional<std::string>& bytes) {
  return bytes && tjson::read(*bytes).ok();
}

} // namespace

std::optional<std::string> read_config_bytes(const fs::path& path) {
  std::optional<std::string> bytes = read_whole_file(path);
  // A file that begins with the cut mark was cut short while it was written
  // in place: its crash copy holds the text it had before. A missing file is
  // only taken from a copy that a live writer still holds. Any other file,
  // however malformed, is what the loader reads.
  const bool cut = bytes && !bytes->empty() && bytes->front() == kCutMark;
  struct stat st;
  const bool missing = !bytes && ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
  if (!cut && !missing) return bytes;
  for (const fs::path& copy : crash_copies_to_read(path, path.parent_path(), missing)) {
    std::optional<std::string> kept = read_whole_file(copy);
    if (parses(kept)) return kept;
  }
  return bytes;
}

tjson::Result<std::optional<tjson::JsonValue>> read_config_file(const shell::AppHandle& app, std::string_view name) {
  auto path = config_file_path(app, name);
  if (!path) return tjson::Error{std::move(path).error()};
  std::optional<tjson::JsonValue> value;
  std::optional<std::string> bytes = read_config_bytes(*path);
  if (!bytes) return value;
  auto r = tjson::read(*bytes);
  if (r) value.emplace(std::move(*r));
  return value;
}

tjson::Result<void> write_config_file(const shell::AppHandle& app, std::string_view name, const tjson::Value& value) {
  auto found = config_file_path(app, name);
  if (!found) return tjson::Error{std::move(found).error()};
  const fs::path& path = *found;
  std::string text;
  tjson::write_pretty(value, text);
  // Where the file must be written in place, its crash copy stays in the
  // configuration directory, beside it.
  if (auto written = write_whole_file(path, text, [dir = path.parent_path()] { return std::optional<fs::path>(dir); });
      !written) {
    std::string msg = "cannot write ";
    msg.append(name);
    msg.append(": ");
    msg.append(written.error());
    return tjson::Error{std::move(msg)};
  }
  return {};
}

} // namespace backend
