// What the four writers (settings_save, session_save, recent_add,
// save_text) leave on disk, and what they answer, for every kind of target:
// a regular file, links to a file, to nothing and to a device, a device, a
// FIFO, a file with two names, someone else's file, a file in a directory
// that takes no new entries and a file system with no room. Then the
// configuration readers, which read regular files of a sane size only.
//
// Device nodes are made inside each test's own temporary folder with the
// numbers of the null and zero devices; nothing here links to or writes a
// system device.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "files/recent.hpp"
#include "backend/documents/state.hpp"
#include "cmd_host.hpp"
#include "test_support.hpp"
#include "tjson/value.hpp"

namespace fs = std::filesystem;
using backend_test::CallResult;
using backend_test::TempDir;
using namespace std::chrono_literals;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void write_file(const fs::path& p, std::string_view s) { std::ofstream(p, std::ios::binary | std::ios::trunc) << s; }

std::string json_str(std::string_view s) {
  std::string out;
  tjson::write_string(s, out);
  return out;
}

// One of the four commands that write a file's whole content.
struct Writer {
  const char* command;
  const char* file;     // the target's name: in the configuration directory, or saved to
  const char* failure;  // the answer's text before the system's text
  // The command's arguments for writing `payload` to `target`.
  std::string (*args)(const fs::path& target, const std::string& payload);
  // Whether `bytes` is what the command writes for `payload`.
  bool (*wrote)(const std::string& bytes, const std::string& payload);
};

const std::vector<Writer>& writers() {
  static const std::vector<Writer> all = {
      {"settings_save", "settings.json", "cannot write settings.json: ",
       [](const fs::path&, const std::string& p) { return "{\"value\":" + json_str(p) + "}"; },
       [](const std::string& b, const std::string& p) { return b == json_str(p); }},
      {"session_save", "session.json", "cannot write session.json: ",
       [](const fs::path&, const std::string& p) { return "{\"value\":" + json_str(p) + "}"; },
       [](const std::string& b, const std::string& p) { return b == json_str(p); }},
      {"recent_add", "recent.json", "cannot write recent files: ",
       [](const fs::path&, const std::string& p) { return "{\"path\":" + json_str(p) + "}"; },
       [](const std::string& b, const std::string& p) {
         auto list = backend::parse_recent(b);
         return list.size() == 1 && list[0].path == p;
       }},
      {"save_text", "doc.json", "could not save file: ",
       [](const fs::path& t, const std::string& p) {
         return "{\"path\":" + json_str(t.string()) + ",\"contents\":" + json_str(p) + "}";
       },
       [](const std::string& b, const std::string& p) { return b == p; }},
  };
  return all;
}

// Runs the writer with `dir` as the configuration directory.
CallResult run_writer(const Writer& w, const fs::path& dir, const std::string& payload) {
  backend::AppState state;
  backend_test::RecordingApp app(dir);
  return backend_test::run_command(state, app, w.command, w.args(dir / w.file, payload));
}

// Runs `call`, which may block on the FIFO at `fifo` (the fault under
// test); a call still blocked after a long while is let go by opening the
// FIFO's other end, and reported.
CallResult without_blocking(const fs::path& fifo, std::function<CallResult()> call) {
  auto pending = std::async(std::launch::async, std::move(call));
  if (pending.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the command blocked on the FIFO";
    int r = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    CallResult res = pending.get();
    if (r >= 0) close(r);
    if (w >= 0) close(w);
    return res;
  }
  return pending.get();
}

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st;
}

// Names in `dir` other than the ones listed: temporary files left behind.
std::vector<std::string> others_in(const fs::path& dir, std::vector<std::string> known) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (std::find(known.begin(), known.end(), n) == known.end()) out.push_back(n);
  }
  return out;
}

// A character device with the numbers of the null (1, 3) or zero (1, 5)
// device, made at p; false when this process may not make device nodes.
bool make_device(const fs::path& p, unsigned minor) {
  return mknod(p.c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0;
}

void expect_device(const fs::path& p, unsigned minor) {
  struct stat st = stat_of(p);
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << p << " is no longer a device";
  EXPECT_EQ(st.st_rdev, makedev(1, minor));
}

// Runs `body` in a child process as the unprivileged user nobody; the test
// fails unless the child exits with 0. Skips where that cannot be done.
#define AS_NOBODY(body)                                                                    \
  do {                                                                                     \
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";               \
    EXPECT_EXIT(                                                                           \
        {                                                                                  \
          if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)      \
            std::exit(2);                                                                  \
          body;                                                                            \
        },                                                                                 \
        ::testing::ExitedWithCode(0), "");                                                 \
  } while (0)

// In a child: exits 0 when the writer answered success.
[[noreturn]] void write_or_exit(const Writer& w, const fs::path& dir, const std::string& payload) {
  CallResult r = run_writer(w, dir, payload);
  if (!r.ok) std::fprintf(stderr, "%s answered: %s\n", w.command, r.text.c_str());
  std::exit(r.ok ? 0 : 1);
}

} // namespace

// A missing file is made with the new bytes; nothing else is left.
TEST(FileWrites, MissingFileIsCreated) {
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.command);
    TempDir tmp;
    CallResult r = run_writer(w, tmp.path(), "new");
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_TRUE(w.wrote(read_all(tmp / w.file), "new"));
    EXPECT_EQ(others_in(tmp.path(), {w.file}), std::vector<std::string>{});
  }
}

// A regular file is replaced whole and keeps its mode and extended
// attributes; no temporary file stays behind.
TEST(FileWrites, RegularFileIsReplacedKeepingModeAndAttributes) {
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.command);
    TempDir tmp;
    fs::path t = tmp / w.file;
    write_file(t, "old");
    chmod(t.c_str(), 0640);
    bool xattrs = setxattr(t.c_str(), "user.tessary", "kept", 4, 0) == 0;
    CallResult r = run_writer(w, tmp.path(), "new");
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_TRUE(w.wrote(read_all(t), "new"));
    struct stat st = stat_of(t);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (xattrs) {
      char value[16] = {};
      EXPECT_EQ(getxattr(t.c_str(), "user.tessary", value, sizeof value), 4);
      EXPECT_STREQ(value, "kept");
    }
    EXPECT_EQ(others_in(tmp.path(), {w.file}), std::vector<std::string>{});
  }
}

TEST(FileWrites, SymlinkToARegularFileWritesItsTarget) {
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.command);
    TempDir tmp;
    fs::create_directory(tmp / "cfg");
    fs::create_directory(tmp / "real");
    write_file(tmp / "real" / "file.json", "old");
    fs::create_symlink("../real/file.json", tmp / "cfg" / w.file);
    CallResult r = run_writer(w, tmp / "cfg", "new");
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_TRUE(fs::is_symlink(tmp / "cfg" / w.file));
    EXPECT_TRUE(w.wrote(read_all(tmp / "real" / "file.json"), "new"));
    EXPECT_EQ(others_in(tmp / "real", {"file.json"}), std::vector<std::string>{});
  }
}

TEST(FileWrites, DanglingSymlinkCreatesItsTarget) {
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.command);
    TempDir tmp;
    fs::create_directory(tmp / "cfg");
    fs::create_directory(tmp / "real");
    fs::create_symlink("../real/later.json", tmp / "cfg" / w.file);
    CallResult r = run_writer(w, tmp / "cfg", "new");
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_TRUE(fs::is_symlink(tmp / "cfg" / w.file));
    EXPECT_TRUE(fs::is_regular_file(tmp / "real" / "later.json"));
    EXPECT_TRUE(w.wrote(read_all(tmp / "real" / "later.json"), "new"));
  }
}

// The device stays a device: the bytes are written into it.
TEST(FileWrites, SymlinkToADeviceLeavesTheDevice) {
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.command);
    TempDir tmp;
    fs::create_directory(tmp / "cfg");
    // The node is made here, in the test's own folder; the link names it by
    // its full path inside that folder.
    const fs::path nodes = tmp / "nodes";
    fs::create_directory(nodes);
    if (!make_device(nodes / "char", 3)) GTEST_SKIP() << "cannot make device nodes here";
    fs::create_symlink(nodes / "char", tmp / "cfg" / w.file);
    CallResult r = run_writer(w, tmp / "cfg", "new");
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_TRUE(fs::is_symlink(tmp / "cfg" / w.file));
    expect_device(nodes / "char", 3);
    EXPECT_EQ(others_in(nodes, {"char"}), std::vector<std::string>{});
  }
}

TEST(FileWrites, DeviceReceivesTheBytes) {
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.command);
    TempDir tmp;
    if (!make_device(tmp / w.file, 3)) GTEST_SKIP() << "cannot make device nodes here";
    CallResult r = run_writer(w, tmp.path(), "new");
    EXPECT_TRUE(r.ok) << r.text;
    expect_device(tmp / w.file, 3);
    EXPECT_EQ(others_in(tmp.path(), {w.file}), std::vector<std::string>{});
  }
}

// Nobody reads the FIFO: the write fails at once with the system's text and
// the FIFO stays.
TEST(FileWrites, FifoWithoutAReaderFailsAtOnce) {
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.command);
    TempDir tmp;
    fs::path t = tmp / w.file;
    ASSERT_EQ(mkfifo(t.c_str(), 0666), 0);
    CallResult r = without_blocking(t, [&] { return run_writer(w, tmp.path(), "new"); });
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, std::string(w.failure) + "No such device or address");
    EXPECT_TRUE(S_ISFIFO(stat_of(t).st_mode));
  }
}

// Both names show the new text: the file is written in place.
TEST(FileWrites, FileWithTwoHardLinksIsWrittenInPlace) {
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.command);
    TempDir tmp;
    fs::path t = tmp / w.file;
    write_file(t, std::string(10000, 'o'));
    fs::create_hard_link(t, tmp / "other-name");
    ino_t ino = stat_of(t).st_ino;
    CallResult r = run_writer(w, tmp.path(), "new");
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_TRUE(w.wrote(read_all(t), "new"));
    EXPECT_TRUE(w.wrote(read_all(tmp / "other-name"), "new"));
    EXPECT_EQ(stat_of(t).st_ino, ino);
    EXPECT_EQ(stat_of(t).st_nlink, 2u);
    EXPECT_EQ(others_in(tmp.path(), {w.file, "other-name"}), std::vector<std::string>{});
  }
}

// Saved by root: the file keeps its owner, group and mode.
TEST(FileWrites, AnotherUsersFileKeepsItsOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.command);
    TempDir tmp;
    fs::path t = tmp / w.file;
    write_file(t, "old");
    ASSERT_EQ(chown(t.c_str(), 12345, 12346), 0);
    chmod(t.c_str(), 0640);
    CallResult r = run_writer(w, tmp.path(), "new");
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_TRUE(w.wrote(read_all(t), "new"));
    struct stat st = stat_of(t);
    EXPECT_EQ(st.st_uid, 12345u);
    EXPECT_EQ(st.st_gid, 12346u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
}

// Saved by an ordinary user who may write the file but cannot give a new
// file its owner: it is written in place and stays the owner's.
TEST(FileWritesDeathTest, AnotherUsersWritableFileSavedByAnOrdinaryUser) {
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.command);
    TempDir tmp;
    chmod(tmp.path().c_str(), 0777);
    fs::path t = tmp / w.file;
    write_file(t, "old");
    chmod(t.c_str(), 0666);
    uid_t owner = stat_of(t).st_uid;
    ino_t ino = stat_of(t).st_ino;
    AS_NOBODY(write_or_exit(w, tmp.path(), "new"));
    EXPECT_TRUE(w.wrote(read_all(t), "new"));
    EXPECT_EQ(stat_of(t).st_uid, owner);
    EXPECT_EQ(stat_of(t).st_ino, ino);
    EXPECT_EQ(others_in(tmp.path(), {w.file}), std::vector<std::string>{});
  }
}

// A directory the saver may not add to, holding a file the saver may write.
TEST(FileWritesDeathTest, ReadOnlyDirectoryHoldingAWritableFile) {
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.command);
    TempDir tmp;
    chmod(tmp.path().c_str(), 0755);
    fs::create_directory(tmp / "ro");
    chmod((tmp / "ro").c_str(), 0755);  // root's: nobody may add entries
    fs::path t = tmp / "ro" / w.file;
    write_file(t, std::string(10000, 'o'));
    chmod(t.c_str(), 0666);
    AS_NOBODY(write_or_exit(w, tmp / "ro", "new"));
    EXPECT_TRUE(w.wrote(read_all(t), "new"));
  }
}

namespace {

// Sets the immutable flag of a directory for the guard's life.
struct Immutable {
  fs::path dir;
  bool set = false;
  explicit Immutable(fs::path d) : dir(std::move(d)) { set = change(true); }
  ~Immutable() {
    if (set) change(false);
  }
  bool change(bool on) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return ok;
  }
};

} // namespace

// An immutable directory takes no new entries, even from root; the file in
// it can still be written.
TEST(FileWrites, ImmutableDirectoryHoldingAWritableFile) {
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.command);
    TempDir tmp;
    fs::create_directory(tmp / "locked");
    fs::path t = tmp / "locked" / w.file;
    write_file(t, std::string(10000, 'o'));
    ino_t ino = stat_of(t).st_ino;
    CallResult r;
    {
      Immutable lock(tmp / "locked");
      if (!lock.set) GTEST_SKIP() << "cannot make a directory immutable here";
      r = run_writer(w, tmp / "locked", "new");
    }
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_TRUE(w.wrote(read_all(t), "new"));
    EXPECT_EQ(stat_of(t).st_ino, ino);
  }
}

namespace {

// A small tmpfs mounted for the guard's life: room for `inodes` entries
// besides its root and `size` bytes.
struct SmallFileSystem {
  fs::path at;
  bool mounted = false;
  SmallFileSystem(fs::path where, int inodes, const char* size) : at(std::move(where)) {
    fs::create_directory(at);
    std::string options = "size=" + std::string(size) + ",nr_inodes=" + std::to_string(inodes + 1) + ",mode=0755";
    mounted = mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted) umount2(at.c_str(), MNT_DETACH);
  }
};

} // namespace

// No inode left for a temporary file, and not enough room for the new text:
// the write fails with the system's text before the old text is touched.
// A text that fits is written in place.
TEST(FileWrites, FullFileSystemFailsBeforeTouchingTheOldText) {
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.command);
    TempDir tmp;
    // A recent path is at most 4,095 bytes: its file system is smaller.
    const bool recent = std::string_view(w.command) == "recent_add";
    SmallFileSystem small(tmp / "small", 1, recent ? "4k" : "256k");
    if (!small.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
    fs::path t = small.at / w.file;
    const std::string old = "[\"" + std::string(recent ? 2000 : 20000, 'o') + "\"]";
    write_file(t, old);
    ASSERT_EQ(read_all(t), old);
    CallResult r = run_writer(w, small.at, std::string(recent ? 4000 : 1 << 20, 'n'));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, std::string(w.failure) + "No space left on device");
    EXPECT_EQ(read_all(t), old);
    r = run_writer(w, small.at, "new");
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_TRUE(w.wrote(read_all(t), "new"));
  }
}

// The configuration readers take regular files only, of at most 64 MiB:
// a FIFO, a device and a file too large all read as missing, at once.
TEST(ConfigReads, OnlyRegularFilesOfASaneSize) {
  struct Reader {
    const char* command;
    const char* file;
    const char* missing;  // the answer for a missing file
  };
  const Reader readers[] = {
      {"settings_load", "settings.json", "null"},
      {"session_load", "session.json", "null"},
      {"recent_list", "recent.json", "[]"},
  };
  for (const Reader& rd : readers) {
    SCOPED_TRACE(rd.command);
    TempDir tmp;
    auto load = [&] {
      backend::AppState state;
      backend_test::RecordingApp app(tmp / "cfg");
      return backend_test::run_command(state, app, rd.command, "{}");
    };
    fs::create_directory(tmp / "cfg");
    fs::path t = tmp / "cfg" / rd.file;

    ASSERT_EQ(mkfifo(t.c_str(), 0666), 0);
    CallResult r = without_blocking(t, load);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, rd.missing);
    fs::remove(t);

    // An endless device, through a link and as the file itself.
    if (make_device(tmp / "zero", 5)) {
      fs::create_symlink(tmp / "zero", t);
      r = load();
      EXPECT_EQ(r.text, rd.missing);
      fs::remove(t);
      ASSERT_TRUE(make_device(t, 5));
      r = load();
      EXPECT_EQ(r.text, rd.missing);
      fs::remove(t);
    }
  }
  // A valid file of exactly 64 MiB is read; one byte more is not.
  TempDir tmp;
  fs::path t = tmp / "settings.json";
  const std::size_t limit = std::size_t{64} << 20;
  std::string text = "[1]" + std::string(limit - 3, ' ');
  write_file(t, text);
  backend::AppState state;
  backend_test::RecordingApp app(tmp.path());
  EXPECT_EQ(backend_test::run_command(state, app, "settings_load", "{}").text, "[1]");
  std::ofstream(t, std::ios::binary | std::ios::app) << ' ';
  EXPECT_EQ(backend_test::run_command(state, app, "settings_load", "{}").text, "null");
}
