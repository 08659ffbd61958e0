#include "backend/files/mapped_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tessary-map-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

} // namespace

TEST(MappedFile, MapsWholeFileAndEmptyFile) {
  TempDir dir;
  write_file(dir.path / "a", "hello");
  write_file(dir.path / "e", "");
  int fd = open((dir.path / "a").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  backend::MappedFile m;
  std::string err;
  ASSERT_TRUE(m.map(fd, 5, err));
  close(fd);  // the mapping needs no descriptor
  EXPECT_EQ(m.view(), "hello");

  int efd = open((dir.path / "e").c_str(), O_RDONLY);
  backend::MappedFile e;
  ASSERT_TRUE(e.map(efd, 0, err));
  close(efd);
  EXPECT_TRUE(e.empty());
  EXPECT_EQ(e.view(), "");

  backend::MappedFile moved = std::move(m);
  EXPECT_EQ(moved.view(), "hello");
  EXPECT_TRUE(m.empty());
}

TEST(MappedFile, MapFailureGivesSystemText) {
  backend::MappedFile m;
  std::string err;
  EXPECT_FALSE(m.map(-1, 10, err));
  EXPECT_FALSE(err.empty());
}

TEST(MappedFile, TruncatedFileReadsZerosInsteadOfCrashing) {
  TempDir dir;
  long ps = sysconf(_SC_PAGESIZE);
  std::string bytes(static_cast<std::size_t>(ps) * 4, 'x');
  write_file(dir.path / "t", bytes);
  int fd = open((dir.path / "t").c_str(), O_RDONLY);
  backend::MappedFile m;
  std::string err;
  ASSERT_TRUE(m.map(fd, bytes.size(), err));
  close(fd);
  ASSERT_EQ(truncate((dir.path / "t").c_str(), ps + 10), 0);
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
    fs::path p = dir.path / std::to_string(i);
    write_file(p, bytes);
    int fd = open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string err;
    ASSERT_TRUE(maps[i].map(fd, bytes.size(), err)) << err;
    close(fd);
  }
  EXPECT_EQ(open_descriptors(), before);
  for (int i : {count - 1, count / 2, 0}) {
    SCOPED_TRACE(i);
    ASSERT_EQ(truncate((dir.path / std::to_string(i)).c_str(), 1), 0);
    volatile const char* p = maps[i].data();
    EXPECT_EQ(p[0], 'z');
    EXPECT_EQ(p[ps + 1], '\0');
    EXPECT_TRUE(maps[i].lost_pages());
  }
  EXPECT_FALSE(maps[1].lost_pages());
  // Unmapping in any order keeps the rest guarded.
  for (int i = 1; i < count; i += 2) maps[i].reset();
  ASSERT_EQ(truncate((dir.path / std::to_string(count - 2)).c_str(), 0), 0);
  volatile const char* p = maps[count - 2].data();
  EXPECT_EQ(p[ps], '\0');
  EXPECT_TRUE(maps[count - 2].lost_pages());
}

TEST(MappedFileDeathTest, FaultsOutsideMappingsStayFatal) {
  backend::install_mapping_guard();
  TempDir dir;
  long ps = sysconf(_SC_PAGESIZE);
  write_file(dir.path / "u", std::string(static_cast<std::size_t>(ps) * 2, 'y'));
  EXPECT_DEATH(
      {
        int fd = open((dir.path / "u").c_str(), O_RDONLY);
        // A mapping the guard does not know about.
        auto* p = static_cast<volatile char*>(mmap(nullptr, ps * 2, PROT_READ, MAP_SHARED, fd, 0));
        if (ftruncate(open((dir.path / "u").c_str(), O_WRONLY), 0) != 0) std::abort();
        std::exit(p[ps] == 0 ? 3 : 4);
      },
      "");
}
