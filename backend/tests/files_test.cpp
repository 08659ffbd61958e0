/*
 * Tests the backend file layer: the blank and UTF-8 repair helpers, the ordered checks of
 * check_path_for_open, whether read_file_text maps or decodes a file, and how save_text_file
 * replaces files. Each test builds its inputs in a fresh TempDir, which is removed when the test
 * ends. check_error and read_ok turn the variant results into either an error string or a
 * FileText. The save tests check the written bytes, the kept mode, symlink handling and that no
 * extra directory entry remains. Death tests run a save in a child process, so a lowered rlimit or
 * dropped privileges never reach the rest of the run.
 */
#include "backend/files/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using backend::CheckedPath;
using backend::FileText;

namespace {

// A unique directory made by mkdtemp; the destructor removes it with an error_code, so a failed
// cleanup never throws from a destructor.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tessary-files-XXXXXX").string();
    // The path is canonical so that paths built from it compare equal to resolved paths, such as
    // the CheckedPath text in SymlinkResolvesToTarget.
    path = fs::canonical(mkdtemp(tmpl.data()));
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path file(const std::string& name, const std::string& bytes) const {
    // The temporary ofstream is flushed and closed at the end of this full expression, so the file
    // is complete before its path is returned.
    std::ofstream(path / name, std::ios::binary) << bytes;
    return path / name;
  }
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An empty result means the path passed, which works because every failure text checked here is
// non-empty.
std::string check_error(const std::string& path) {
  auto r = backend::check_path_for_open(path);
  return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "";
}

// Reports a failure without stopping the test and returns an empty FileText, so the following
// checks still run.
FileText read_ok(const fs::path& p) {
  auto r = backend::read_file_text(p, "cannot open file: {}");
  if (auto* e = std::get_if<std::string>(&r)) ADD_FAILURE() << *e;
  return std::holds_alternative<FileText>(r) ? std::move(std::get<FileText>(r)) : FileText{};
}

} // namespace

TEST(Text, BlankAndSanitize) {
  EXPECT_TRUE(backend::is_blank(""));
  EXPECT_TRUE(backend::is_blank(" \t\n\r\v\f\xC2\x85\xC2\xA0\xE2\x80\xA8\xE3\x80\x80"));
  EXPECT_FALSE(backend::is_blank(" x "));
  EXPECT_FALSE(backend::is_blank("\xE2\x80\x8B"));  // zero width space is not white space
  EXPECT_FALSE(backend::is_blank("\xFF"));
  // Each bad byte or cut-off sequence becomes the three-byte replacement character, and the valid
  // bytes around it pass through unchanged.
  EXPECT_EQ(backend::sanitize_utf8("a\xFF" "b\xE2\x82" "c"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c");
  EXPECT_EQ(backend::sanitize_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  // One U+FFFD for each longest start of a valid sequence, else for each byte.
  EXPECT_EQ(backend::sanitize_utf8("\xF0\x9F\x98x\xF0\x9F"), "\xEF\xBF\xBDx\xEF\xBF\xBD");
  std::string five;
  for (int k = 0; k < 5; ++k) five += "\xEF\xBF\xBD";
  // Two plus three bytes give five replacements, one for each byte, because no byte here starts a
  // valid prefix.
  EXPECT_EQ(backend::sanitize_utf8("\xE0\x80\xED\xA0\x80"), five);  // overlong, surrogate
}

TEST(CheckPath, FailuresInOrder) {
  TempDir dir;
  dir.file("empty.json", "");
  fs::create_directory(dir.path / "sub");
  fs::create_symlink(dir.path / "sub", dir.path / "link-to-dir");
  dir.file("plain", "x");
  struct Case {
    std::string path;
    std::string error;
  };
  // The cases follow the order of the checks: open errors carry the system text, then the
  // regular-file test runs, then the empty test. An empty path and a path with an embedded NUL
  // both fail as open errors.
  const Case cases[] = {
      {(dir.path / "missing.json").string(), "cannot open path: No such file or directory"},
      {(dir.path / "plain" / "below").string(), "cannot open path: Not a directory"},
      {"", "cannot open path: No such file or directory"},
      {std::string("a\0b", 3), "cannot open path: Invalid argument"},
      {(dir.path / "sub").string(), "path is not a regular file"},
      {(dir.path / "link-to-dir").string(), "path is not a regular file"},
      {(dir.path / "empty.json").string(), "file is empty"},
      {(dir.path / "plain").string(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(check_error(c.path), c.error) << c.path;
}

TEST(CheckPath, FourGiBBoundaryWithSparseFiles) {
  TempDir dir;
  // ftruncate sets the size without writing data, so the 4 GiB files take almost no disk space.
  auto sparse = [&](const char* name, off_t size) {
    auto p = dir.path / name;
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(ftruncate(fd, size), 0);
    close(fd);
    return p.string();
  };
  // 4294967295 is 2^32 − 1: it is accepted, and 2^32 exactly is refused.
  EXPECT_EQ(check_error(sparse("below.json", 4294967295LL)), "");
  EXPECT_EQ(check_error(sparse("at.json", 4294967296LL)), "file is larger than the 4 GiB limit");
}

TEST(CheckPath, SymlinkResolvesToTarget) {
  TempDir dir;
  auto target = dir.file("data.json", "{}");
  // The link's name differs from the target's, and the result must be the target's path, so
  // callers see the resolved path.
  fs::create_symlink(target, dir.path / "data.jsonl");
  auto r = backend::check_path_for_open((dir.path / "data.jsonl").string());
  ASSERT_TRUE(std::holds_alternative<CheckedPath>(r));
  EXPECT_EQ(std::get<CheckedPath>(r).text, target.string());
}

TEST(ReadFileText, Utf8StaysMappedWithItsMark) {
  TempDir dir;
  // The byte order mark is kept, both in text() and in size_bytes: 3 + 7 = 10.
  auto text = read_ok(dir.file("bom.json", "\xEF\xBB\xBF{\"a\":1}"));
  EXPECT_TRUE(text.is_mapped);
  EXPECT_EQ(text.encoding, "UTF-8");
  EXPECT_EQ(text.text(), "\xEF\xBB\xBF{\"a\":1}");
  EXPECT_EQ(text.size_bytes, 10u);
}

TEST(ReadFileText, DecodesOtherEncodings) {
  TempDir dir;
  struct Case {
    std::string name, bytes, encoding, text;
  };
  // Decoded files are not mapped. size_bytes stays the on-disk count, for example 16 for the first
  // case, not the UTF-8 length.
  const Case cases[] = {
      {"le.json", std::string("\xFF\xFE{\0\"\0\xE9\0\"\0:\0" "1\0}\0", 16), "UTF-16LE", "{\"\xC3\xA9\":1}"},
      {"be.json", std::string("\xFE\xFF\0[\0" "1\0]", 8), "UTF-16BE", "[1]"},
      {"cp1252.json",
       "{\"name\": \"Jos\xE9 M\xFCller\", \"city\": \"K\xF6ln\", \"note\": \"caf\xE9 cr\xE8me br\xFBl\xE9" "e\"}",
       "windows-1252",
       "{\"name\": \"Jos\xC3\xA9 M\xC3\xBCller\", \"city\": \"K\xC3\xB6ln\", \"note\": \"caf\xC3\xA9 cr\xC3\xA8me "
       "br\xC3\xBBl\xC3\xA9" "e\"}"},
      {"sjis.json",
       "{\"text\": \"\x93\xfa\x96\x7b\x8c\xea\x82\xcc\x83\x65\x83\x4c\x83\x58\x83\x67\x82\xc5\x82\xb7\x81\x42"
       "\x93\x8c\x8b\x9e\x93\x73\x82\xcc\x92\x6e\x90\x7d\x82\xc5\x82\xb7\x81\x42\"}",
       "Shift_JIS",
       "{\"text\": \"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9"
       "\xE3\x83\x88\xE3\x81\xA7\xE3\x81\x99\xE3\x80\x82\xE6\x9D\xB1\xE4\xBA\xAC\xE9\x83\xBD\xE3\x81\xAE"
       "\xE5\x9C\xB0\xE5\x9B\xB3\xE3\x81\xA7\xE3\x81\x99\xE3\x80\x82\"}"},
  };
  for (const auto& c : cases) {
    auto text = read_ok(dir.file(c.name, c.bytes));
    EXPECT_FALSE(text.is_mapped) << c.name;
    EXPECT_EQ(text.encoding, c.encoding) << c.name;
    EXPECT_EQ(text.text(), c.text) << c.name;
    EXPECT_EQ(text.size_bytes, c.bytes.size()) << c.name;
  }
}

TEST(ReadFileText, CharacterAcrossTheSampleEndStaysUtf8) {
  TempDir dir;
  // "é" occupies bytes 65,535 and 65,536: the sample ends inside it.
  std::string bytes = "[\"" + std::string(65533, 'a') + "\xC3\xA9\"]";
  ASSERT_EQ(bytes.substr(65535, 2), "\xC3\xA9");
  auto text = read_ok(dir.file("cut.json", bytes));
  EXPECT_TRUE(text.is_mapped);
  EXPECT_EQ(text.encoding, "UTF-8");
  EXPECT_EQ(text.text(), bytes);
}

TEST(ReadFileText, Failures) {
  TempDir dir;
  // The caller's format supplies the prefix for open failures.
  EXPECT_EQ(std::get<std::string>(backend::read_file_text(dir.path / "gone.json", "cannot reopen file: {}")),
            "cannot reopen file: No such file or directory");
  // A directory opens but cannot be mapped, and that error has its own fixed prefix, not the
  // caller's format.
  EXPECT_EQ(std::get<std::string>(backend::read_file_text(dir.path, "cannot open file: {}")),
            "cannot memory-map file: No such device");
  // An empty file gives an empty mapped text.
  auto empty = read_ok(dir.file("e.json", ""));
  EXPECT_TRUE(empty.is_mapped);
  EXPECT_EQ(empty.text(), "");
  EXPECT_EQ(empty.encoding, "UTF-8");
}

TEST(SaveText, WritesAndReplacesKeepingMode) {
  TempDir dir;
  auto p = dir.path / "out.json";
  EXPECT_EQ(backend::save_text_file(p.string(), "{\"a\":1}\r\n"), "");
  EXPECT_EQ(read_all(p), "{\"a\":1}\r\n");
  // The mode changes between the two saves, so the check below shows the replacement keeps the
  // existing file's permission bits.
  chmod(p.c_str(), 0640);
  EXPECT_EQ(backend::save_text_file(p.string(), ""), "");
  EXPECT_EQ(read_all(p), "");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // No temporary file is left behind.
  std::size_t entries = 0;
  // Counts every entry other than the saved file, so any leftover temporary file makes this
  // non-zero.
  for (auto& e : fs::directory_iterator(dir.path)) entries += e.path() == p ? 0 : 1;
  EXPECT_EQ(entries, 0u);
}

TEST(SaveText, ThroughSymlinkReplacesTarget) {
  TempDir dir;
  auto target = dir.file("real.json", "old");
  // The relative target resolves against the link's directory; after the save the link must still
  // be a link.
  fs::create_symlink("real.json", dir.path / "link.json");
  EXPECT_EQ(backend::save_text_file((dir.path / "link.json").string(), "new"), "");
  EXPECT_TRUE(fs::is_symlink(dir.path / "link.json"));
  EXPECT_EQ(read_all(target), "new");
  // A dangling link: its target is created.
  fs::create_symlink("later.json", dir.path / "dangling.json");
  EXPECT_EQ(backend::save_text_file((dir.path / "dangling.json").string(), "x"), "");
  EXPECT_EQ(read_all(dir.path / "later.json"), "x");
}

TEST(SaveText, MappedReaderKeepsOldBytes) {
  TempDir dir;
  // The mapping still shows the old 100,000 bytes after the save, so the save does not shrink the
  // mapped file in place.
  auto p = dir.file("open.json", std::string(100000, 'a'));
  auto text = read_ok(p);
  ASSERT_TRUE(text.is_mapped);
  EXPECT_EQ(backend::save_text_file(p.string(), "short"), "");
  EXPECT_EQ(read_all(p), "short");
  EXPECT_EQ(text.text(), std::string(100000, 'a'));
}

TEST(SaveText, Failures) {
  TempDir dir;
  EXPECT_EQ(backend::save_text_file((dir.path / "no" / "x.json").string(), "x"),
            "could not save file: No such file or directory");
  EXPECT_EQ(backend::save_text_file(dir.path.string(), "x"), "could not save file: Is a directory");
  // A leading space is part of the name.
  EXPECT_EQ(backend::save_text_file((dir.path / " lead.json").string(), "y"), "");
  EXPECT_EQ(read_all(dir.path / " lead.json"), "y");
}

TEST(SaveText, WritesInPlaceWhenNoTemporaryFileCanBeMade) {
  TempDir dir;
  fs::create_directory(dir.path / "locked");
  auto p = dir.file("locked/f.json", "old");
  // An immutable directory takes no new entries, even from root.
  if (std::system(("chattr +i '" + (dir.path / "locked").string() + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "chattr not available here";
  // The results are taken before the flag is cleared, so the directory is always made mutable
  // again and TempDir can remove it.
  std::string err = backend::save_text_file(p.string(), "new contents");
  std::string got = read_all(p);
  std::string cmd = "chattr -i '" + (dir.path / "locked").string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(err, "");
  EXPECT_EQ(got, "new contents");
}

namespace {

// Saves 100 bytes where files may not grow past 16; exits 0 when the save
// failed with the system's text.
[[noreturn]] void save_with_small_file_limit(const fs::path& p) {
  // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the process,
  // so the error text can be compared.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit;
  limit.rlim_cur = limit.rlim_max = 16;
  setrlimit(RLIMIT_FSIZE, &limit);
  std::string err = backend::save_text_file(p.string(), std::string(100, 'x'));
  // The verdict reaches the parent only through the exit code.
  std::exit(err == "could not save file: File too large" ? 0 : 1);
}

} // namespace

TEST(SaveTextDeathTest, FailedWriteLeavesTheOldFile) {
  TempDir dir;
  auto p = dir.file("keep.json", "old contents");
  // Runs in a child so that the 16-byte file-size limit never applies to the test process.
  EXPECT_EXIT(save_with_small_file_limit(p), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_all(p), "old contents");
  std::size_t entries = 0;
  for (auto& e : fs::directory_iterator(dir.path)) entries += e.path() == p ? 0 : 1;
  EXPECT_EQ(entries, 0u);
}

TEST(SaveText, SymlinkLoopIsRefusedAndLeftAlone) {
  TempDir dir;
  fs::create_symlink("b.json", dir.path / "a.json");
  fs::create_symlink("a.json", dir.path / "b.json");
  // The loop is refused with the system's ELOOP text, and both links stay as they were.
  EXPECT_EQ(backend::save_text_file((dir.path / "a.json").string(), "x"),
            "could not save file: Too many levels of symbolic links");
  EXPECT_TRUE(fs::is_symlink(dir.path / "a.json"));
  EXPECT_TRUE(fs::is_symlink(dir.path / "b.json"));
}

namespace {

// Runs save_text_file(p, "new") as an unprivileged user (nobody, when the
// tests run as root) and exits 0 when its answer is `expected`.
[[noreturn]] void save_unprivileged(const fs::path& p, const std::string& expected) {
  // The group is changed first, because after setuid a process that is no longer root cannot call
  // setgid. Exit code 2 marks a failure to drop privileges, kept apart from a wrong answer.
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) std::exit(2);
  std::exit(backend::save_text_file(p.string(), "new") == expected ? 0 : 1);
}

} // namespace

TEST(SaveTextDeathTest, ReadOnlyFileIsNotReplaced) {
  TempDir dir;
  // The directory is opened to everyone, so the refusal comes from the file's 0444 mode and not
  // from the directory.
  chmod(dir.path.c_str(), 0777);
  auto p = dir.file("ro.json", "old");
  chmod(p.c_str(), 0444);
  EXPECT_EXIT(save_unprivileged(p, "could not save file: Permission denied"), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_all(p), "old");
}

TEST(SaveTextDeathTest, WritableFileInStickyDirectoryIsSaved) {
  // Root is needed so the file belongs to root while the save runs as another user.
  if (geteuid() != 0) GTEST_SKIP() << "needs a file owned by another user";
  TempDir dir;
  // With the sticky bit set, the other user may not rename over this file, but mode 0666 lets it
  // write the file; the save must succeed and leave no other entry.
  chmod(dir.path.c_str(), 01777);
  auto p = dir.file("shared.json", "old");
  chmod(p.c_str(), 0666);
  // Another user's file in a sticky directory cannot be renamed over, but
  // it can be written.
  EXPECT_EXIT(save_unprivileged(p, ""), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_all(p), "new");
  std::size_t entries = 0;
  for (auto& e : fs::directory_iterator(dir.path)) entries += e.path() == p ? 0 : 1;
  EXPECT_EQ(entries, 0u);
}
