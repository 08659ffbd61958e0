#include "backend/files/mapped_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "files/text_checksum.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using backend_test::TempDir;

namespace {

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

} // namespace

TEST(MappedFile, MapsWholeFileAndEmptyFile) {
  TempDir dir;
  write_file(dir.path() / "a", "hello");
  write_file(dir.path() / "e", "");
  int fd = open((dir.path() / "a").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  backend::MappedFile m;
  ASSERT_TRUE(m.map(fd, 5));
  close(fd);  // the mapping needs no descriptor
  EXPECT_EQ(m.view(), "hello");

  int efd = open((dir.path() / "e").c_str(), O_RDONLY);
  backend::MappedFile e;
  ASSERT_TRUE(e.map(efd, 0));
  close(efd);
  EXPECT_TRUE(e.empty());
  EXPECT_EQ(e.view(), "");

  backend::MappedFile moved = std::move(m);
  EXPECT_EQ(moved.view(), "hello");
  EXPECT_TRUE(m.empty());
}

TEST(MappedFile, MapFailureGivesSystemText) {
  backend::MappedFile m;
  auto mapped = m.map(-1, 10);
  ASSERT_FALSE(mapped);
  EXPECT_FALSE(mapped.error().empty());
}

TEST(MappedFile, TruncatedFileReadsZerosInsteadOfCrashing) {
  TempDir dir;
  long ps = sysconf(_SC_PAGESIZE);
  std::string bytes(static_cast<std::size_t>(ps) * 4, 'x');
  write_file(dir.path() / "t", bytes);
  int fd = open((dir.path() / "t").c_str(), O_RDONLY);
  backend::MappedFile m;
  ASSERT_TRUE(m.map(fd, bytes.size()));
  close(fd);
  ASSERT_EQ(truncate((dir.path() / "t").c_str(), ps + 10), 0);
  auto v = m.view();
  EXPECT_EQ(v[0], 'x');
  EXPECT_EQ(v[ps + 5], 'x');
  // Past the new end: zero bytes, read twice, from the last page backwards.
  volatile const char* p = v.data();
  EXPECT_EQ(p[v.size() - 1], '\0');
  EXPECT_EQ(p[2 * ps + 1], '\0');
  EXPECT_TRUE(m.lost_pages());
  std::size_t zeros = 0;
  for (std::size_t i = 0; i < v.size(); ++i) zeros += v[i] == '\0';
  EXPECT_EQ(zeros, v.size() - static_cast<std::size_t>(ps) - 10);
}

// The file behind a mapping changed on disk in each way a user or a program
// changes it; the mapping's bytes are as they were exactly when the change
// was an append or a touch. Dated back first, so that every write shows in
// the time stamps. A shorter file is judged without reading a page past its
// new end (no page is lost).
TEST(MappedFile, AppendAndTouchLeaveTheBytesRewritesChangeThem) {
  const long ps = sysconf(_SC_PAGESIZE);
  std::string bytes(static_cast<std::size_t>(ps) * 3 + 100, 'x');
  for (std::size_t i = 0; i < bytes.size(); i += 7) bytes[i] = static_cast<char>('a' + i % 26);
  auto put_at = [](const fs::path& p, std::size_t at, const std::string& s) {
    int fd = open(p.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, s.data(), s.size(), static_cast<off_t>(at)), static_cast<ssize_t>(s.size()));
    close(fd);
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool changed;
  };
  const std::string same = bytes;
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, false},
      {"touched", [](const fs::path& p) { ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), nullptr, 0), 0); }, false},
      {"appended to", [](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << "\n{\"more\":1}\n"; },
       false},
      {"made longer by a page", [&](const fs::path& p) { ASSERT_EQ(truncate(p.c_str(), static_cast<off_t>(bytes.size()) + ps), 0); },
       false},
      {"rewritten with the same bytes", [&](const fs::path& p) { put_at(p, 0, same); }, false},
      {"mode changed", [](const fs::path& p) { ASSERT_EQ(chmod(p.c_str(), 0600), 0); }, false},
      {"one byte changed in the last page", [&](const fs::path& p) { put_at(p, bytes.size() - 1, "!"); }, true},
      {"one byte changed in the first", [&](const fs::path& p) { put_at(p, 0, "!"); }, true},
      {"two words swapped", [&](const fs::path& p) { put_at(p, 64, bytes.substr(72, 8) + bytes.substr(64, 8)); }, true},
      {"rewritten, same size", [&](const fs::path& p) { put_at(p, 0, std::string(bytes.size(), 'y')); }, true},
      {"appended to after a change in place", [&](const fs::path& p) {
         put_at(p, 5, "?");
         std::ofstream(p, std::ios::binary | std::ios::app) << "more";
       }, true},
      {"cut to one page", [&](const fs::path& p) { ASSERT_EQ(truncate(p.c_str(), ps), 0); }, true},
      {"cut by one byte", [&](const fs::path& p) { ASSERT_EQ(truncate(p.c_str(), static_cast<off_t>(bytes.size()) - 1), 0); },
       true},
      {"emptied", [](const fs::path& p) { ASSERT_EQ(truncate(p.c_str(), 0), 0); }, true},
  };
  TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir.path() / ("f" + std::to_string(n++));
    write_file(p, bytes);
    const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), long_ago, 0), 0);
    int fd = open(p.c_str(), O_RDONLY);
    backend::MappedFile m;
    ASSERT_TRUE(m.map(fd, bytes.size()));
    close(fd);
    m.take_checksum();
    EXPECT_FALSE(m.may_have_changed(p.c_str()));
    c.change(p);
    EXPECT_EQ(m.may_have_changed(p.c_str()), c.changed);
    EXPECT_EQ(m.may_have_changed(p.c_str()), c.changed);  // the verdict kept for the stamp
    EXPECT_FALSE(m.lost_pages());
    if (!c.changed) {
      EXPECT_EQ(m.view(), bytes);
    }
  }
}

// Without a checksum, any change of the stamp counts (the mapping cannot
// tell a touch from a rewrite).
TEST(MappedFile, WithoutAChecksumAnyNewStampCounts) {
  TempDir dir;
  const fs::path p = dir.path() / "f";
  write_file(p, "[1,2,3]");
  const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), long_ago, 0), 0);
  int fd = open(p.c_str(), O_RDONLY);
  backend::MappedFile m;
  ASSERT_TRUE(m.map(fd, 7));
  close(fd);
  EXPECT_FALSE(m.may_have_changed(p.c_str()));
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), nullptr, 0), 0);
  EXPECT_TRUE(m.may_have_changed(p.c_str()));
}

// The fast checksum gives the plain form's value at every length around the
// block and stripe edges, and every one-bit change, moved word or added zero
// byte gives another value.
TEST(TextChecksum, FastFormMatchesThePlainOneAndSeesEveryChange) {
  std::string text(5000, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (char& c : text) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  for (std::size_t len : {0, 1, 7, 8, 63, 64, 65, 1023, 1024, 1025, 2048, 2111, 4999, 5000}) {
    std::string_view t(text.data(), len);
    EXPECT_EQ(backend::text_checksum(t), backend::detail::text_checksum_plain(t)) << len;
  }
  std::string_view whole(text.data(), 3000);
  const std::uint64_t sum = backend::text_checksum(whole);
  std::set<std::uint64_t> seen{sum};
  std::size_t variants = 1;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    for (int bit : {0, 7}) {
      std::string t(whole);
      t[i] = static_cast<char>(t[i] ^ (1 << bit));
      seen.insert(backend::text_checksum(t));
      ++variants;
    }
  }
  for (std::size_t i = 0; i + 16 <= whole.size(); i += 40) {  // two neighbouring words swapped
    std::string t(whole);
    std::swap_ranges(t.begin() + static_cast<std::ptrdiff_t>(i), t.begin() + static_cast<std::ptrdiff_t>(i + 8),
                     t.begin() + static_cast<std::ptrdiff_t>(i + 8));
    if (t == whole) continue;
    seen.insert(backend::text_checksum(t));
    ++variants;
  }
  // Two stripes of two blocks swapped, and the text with a zero byte added.
  std::string t(whole);
  std::swap_ranges(t.begin(), t.begin() + 64, t.begin() + 1024);
  seen.insert(backend::text_checksum(t));
  seen.insert(backend::text_checksum(std::string(whole) + '\0'));
  variants += 2;
  EXPECT_EQ(seen.size(), variants);
}

namespace {

std::size_t open_descriptors() {
  std::size_t n = 0;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) n += e.path().filename() != "." ? 1 : 0;
  return n;
}

} // namespace

// Thousands of mappings at once: none holds a descriptor, and every one is
// guarded, the last one made as well as one in the middle.
TEST(MappedFile, ManyMappingsHoldNoDescriptorsAndAreAllGuarded) {
  TempDir dir;
  const std::size_t ps = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const int count = 4200;
  std::string bytes(ps * 2, 'z');
  std::size_t before = open_descriptors();
  std::vector<backend::MappedFile> maps(count);
  for (int i = 0; i < count; ++i) {
    fs::path p = dir.path() / std::to_string(i);
    write_file(p, bytes);
    int fd = open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto mapped = maps[i].map(fd, bytes.size());
    ASSERT_TRUE(mapped) << mapped.error();
    close(fd);
  }
  EXPECT_EQ(open_descriptors(), before);
  for (int i : {count - 1, count / 2, 0}) {
    SCOPED_TRACE(i);
    ASSERT_EQ(truncate((dir.path() / std::to_string(i)).c_str(), 1), 0);
    volatile const char* p = maps[i].data();
    EXPECT_EQ(p[0], 'z');
    EXPECT_EQ(p[ps + 1], '\0');
    EXPECT_TRUE(maps[i].lost_pages());
  }
  EXPECT_FALSE(maps[1].lost_pages());
  // Unmapping in any order keeps the rest guarded.
  for (int i = 1; i < count; i += 2) maps[i].reset();
  ASSERT_EQ(truncate((dir.path() / std::to_string(count - 2)).c_str(), 0), 0);
  volatile const char* p = maps[count - 2].data();
  EXPECT_EQ(p[ps], '\0');
  EXPECT_TRUE(maps[count - 2].lost_pages());
}

TEST(MappedFileDeathTest, FaultsOutsideMappingsStayFatal) {
  backend::install_mapping_guard();
  TempDir dir;
  long ps = sysconf(_SC_PAGESIZE);
  write_file(dir.path() / "u", std::string(static_cast<std::size_t>(ps) * 2, 'y'));
  EXPECT_DEATH(
      {
        int fd = open((dir.path() / "u").c_str(), O_RDONLY);
        // A mapping the guard does not know about.
        auto* p = static_cast<volatile char*>(mmap(nullptr, ps * 2, PROT_READ, MAP_SHARED, fd, 0));
        if (ftruncate(open((dir.path() / "u").c_str(), O_WRONLY), 0) != 0) std::abort();
        std::exit(p[ps] == 0 ? 3 : 4);
      },
      "");
}
