/*
 * Turns file bytes into UTF-8 text for the editor and writes text back to disk.
 * check_path_for_open resolves a path and rejects directories, empty files and files at or past
 * the size limit. read_file_text then opens the file, keeps a memory map when the encoding guess
 * is UTF-8, and otherwise decodes to a UTF-8 buffer. save_text_file hands the bytes to
 * write_whole_file, and every failure message is built with with_detail and error_text.
 */
#include "backend/files/files.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "backend/files/config.hpp"
#include "files/encoding.hpp"
#include "files/file_write.hpp"
#include "tjson/utf8.hpp"

namespace backend {
namespace {

// True for exactly the code points of the Unicode White_Space set: the C0 controls 0x09 to 0x0D,
// space, NEL, NBSP and the wider spaces and separators.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Owns a descriptor and closes it when it goes out of scope, so each early return in
// read_file_text releases it.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Wraps an errno value in the same message prefix that save_text_file uses for write_whole_file's
// own errors.
tjson::Error<std::string> save_failure(int err) {
  return tjson::Error{with_detail("could not save file: {}", error_text(err))};
}

} // namespace

// Fills only the first "{}", so with_detail("could not save file: {}", "No space left on device")
// gives "could not save file: No space left on device"; text with no "{}" comes back unchanged.
std::string with_detail(std::string_view text, std::string_view detail) {
  std::string out(text);
  auto at = out.find("{}");
  if (at != std::string::npos) out.replace(at, 2, detail);
  return out;
}

std::string error_text(int err) { return std::strerror(err); }

// An empty string counts as blank, but any invalid UTF-8 byte makes it not blank.
bool is_blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    tjson::Utf8Char c = tjson::decode_utf8(s.substr(i));
    if (c.status != tjson::Utf8Status::Valid || !is_white_space(c.code_point)) return false;
    i += c.length;
  }
  return true;
}

// Valid input is copied whole; otherwise each valid sequence is kept and each invalid stretch
// becomes one replacement character.
std::string sanitize_utf8(std::string_view s) {
  if (tjson::is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    tjson::Utf8Char c = tjson::decode_utf8(s.substr(i));
    // One replacement for the longest start of a valid sequence.
    if (c.status == tjson::Utf8Status::Valid)
      out.append(s.substr(i, c.length));
    else
      out.append(tjson::kReplacementCharacter);
    i += c.length;
  }
  return out;
}

tjson::Result<CheckedPath> check_path_for_open(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return tjson::Error{with_detail("cannot open path: {}", error_text(EINVAL))};
  std::unique_ptr<char, decltype(&free)> real(realpath(std::string(path).c_str(), nullptr), &free);
  if (!real) return tjson::Error{with_detail("cannot open path: {}", error_text(errno))};
  CheckedPath checked;
  checked.canonical = real.get();
  struct stat st;
  if (stat(real.get(), &st) != 0) return tjson::Error{with_detail("cannot read file metadata: {}", error_text(errno))};
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return tjson::Error{"path is not a regular file"};
  // A file of zero bytes is refused before it is read.
  if (st.st_size == 0) return tjson::Error{"file is empty"};
  if (static_cast<std::uint64_t>(st.st_size) >= encoding::kMaxTextBytes)
    return tjson::Error{with_detail("file is larger than the {} GiB limit", "4")};
  // text holds the canonical path, with any invalid UTF-8 in it replaced.
  checked.text = sanitize_utf8(real.get());
  return checked;
}

// open_failure is the caller's message, with a "{}" slot for the system's text.
tjson::Result<FileText> read_file_text(const std::filesystem::path& path, std::string_view open_failure) {
  Fd f;
  // Non-blocking so that a path that has become a FIFO cannot hang the call;
  // it makes no difference for regular files.
  f.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (f.fd < 0) return tjson::Error{with_detail(open_failure, error_text(errno))};
  struct stat st;
  if (fstat(f.fd, &st) != 0) return tjson::Error{with_detail("cannot stat file: {}", error_text(errno))};
  FileText out;
  out.size_bytes = static_cast<std::uint64_t>(st.st_size);
  out.stamp = FileStamp::of(st);
  // The file may have grown since it was checked (or is reloaded, which makes
  // no size test): its offsets would not fit the 32-bit index.
  if (out.size_bytes >= encoding::kMaxTextBytes)
    return tjson::Error{with_detail("file is larger than the {} GiB limit", "4")};
  if (auto mapped = out.mapped.map(f.fd, out.size_bytes); !mapped)
    return tjson::Error{with_detail("cannot memory-map file: {}", mapped.error())};
  std::string_view view = out.mapped.view();
  std::string_view sample = view.substr(0, encoding::kSampleSize);
  std::string guess = encoding::detect_encoding(sample, view.size() > sample.size());
  // Only UTF-8 keeps the mapping, so its text is read straight from the file and not copied.
  if (guess == "UTF-8") {
    out.is_mapped = true;
    out.encoding = std::move(guess);
    return out;
  }
  // The plan can skip leading bytes and can change the encoding the guess chose, and the decode
  // starts past the skipped bytes.
  encoding::DecodePlan plan = encoding::plan_decode(view, guess);
  tjson::Result<TextBuffer> decoded = encoding::decode_to_utf8(view.substr(plan.skip), plan.encoding);
  if (!decoded) return tjson::Error{std::move(decoded).error()};
  out.mapped.reset();  // the view is not needed after decoding
  out.decoded = std::move(decoded).value();
  out.encoding = std::move(plan.encoding);
  return out;
}

tjson::Result<void> save_text_file(std::string_view path, std::string_view contents, const shell::AppHandle* app) {
  if (path.find('\0') != std::string_view::npos) return save_failure(EINVAL);
  SpareDir spare;
  if (app != nullptr) {
    // The spare directory is looked up only when a write asks for it. It is the folder of the
    // configuration path that config_file_path gives, and a failed lookup means there is none.
    spare = [app]() -> std::optional<std::filesystem::path> {
      auto p = config_file_path(*app, "");
      if (!p) return std::nullopt;
      return p->parent_path();
    };
  }
  // The path is passed on as given; write_whole_file follows links itself.
  if (auto written = write_whole_file(std::filesystem::path(std::string(path)), contents, spare); !written)
    return tjson::Error{with_detail("could not save file: {}", written.error())};
  return {};
}

} // namespace backend
