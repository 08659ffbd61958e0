// File-system steps of the document commands: checking a path before it is
// opened, reading a file's text (mapped or decoded) and saving text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "backend/files/mapped_file.hpp"
#include "backend/files/text_buffer.hpp"
#include "shell/ipc.hpp"

namespace backend {

// Replaces "{}" in a failure text by detail.
std::string with_detail(std::string_view text, std::string_view detail);

// The system's text for an errno value.
std::string error_text(int err);

// Whether s holds nothing besides Unicode White_Space characters.
bool is_blank(std::string_view s);

// s with every invalid UTF-8 sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view s);

// A path that passed the tests made before a file is opened.
struct CheckedPath {
  std::filesystem::path canonical;
  std::string text;  // the canonical path as UTF-8 text
};

// Canonicalises path and makes the kind, emptiness and size tests, answering
// the first failure text ("cannot open path: {}", "cannot read file metadata:
// {}", "path is not a regular file", "file is empty", "file is larger than
// the 4 GiB limit").
std::variant<CheckedPath, std::string> check_path_for_open(std::string_view path);

// A file's text as read_file_text gives it: the mapped file itself when it is
// UTF-8, else the decoded text.
struct FileText {
  MappedFile mapped;
  TextBuffer decoded;
  bool is_mapped = false;
  std::string encoding;
  std::uint64_t size_bytes = 0;  // the file's size, also when decoded
  FileStamp stamp;               // the file as it was read
  std::string_view text() const { return is_mapped ? mapped.view() : decoded.view(); }
};

// Opens, maps, guesses the encoding of and if needed decodes the file at
// path. open_failure is the text answered when the file cannot be opened;
// its "{}" receives the system's text.
std::variant<FileText, std::string> read_file_text(const std::filesystem::path& path,
                                                   std::string_view open_failure);

// Writes contents as the whole new content of the file at path, through
// write_whole_file (file_write.hpp); where the file must be written in place
// and its folder takes no new entries, its crash copy goes to app's
// configuration directory. Answers an empty text on success, else "could not
// save file: {}".
std::string save_text_file(std::string_view path, std::string_view contents, const shell::AppHandle* app = nullptr);

} // namespace backend
