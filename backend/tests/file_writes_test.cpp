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
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files/file_write.hpp"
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

// ---------------------------------------------------------------------------
// Failures, crashes and file-size limits in the middle of a write, through
// tessary-cmd with the preload library of write_shim.cpp (which fails a
// write, or kills the host with SIGKILL, at a chosen byte or step).

namespace {

#ifdef TESSARY_ASAN
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

#define SKIP_WITHOUT_PRELOAD() \
  if (kSanitized) GTEST_SKIP() << "the preload library cannot go before the sanitizer's runtime"

std::vector<std::string> shimmed(std::vector<std::string> vars) {
  vars.push_back(std::string("LD_PRELOAD=") + TESSARY_WRITE_SHIM_PATH);
  return vars;
}

// The bytes a writer leaves for `payload` when it succeeds, for the writers
// whose stored form is known from the payload alone.
std::string stored(const Writer& w, const std::string& payload) {
  return std::string(w.command) == "save_text" ? payload : json_str(payload);
}

// A recent.json of 30 entries, each path ending in `tag`.
std::string recent_file(char tag) {
  std::vector<backend::RecentEntry> list;
  for (int i = 0; i < 30; ++i) {
    std::string path = "/data/" + std::string(60, tag) + "/file-" + std::to_string(i) + ".json";
    list.push_back({path, backend::recent_name(path), false, 1000u + static_cast<unsigned>(i)});
  }
  return backend::recent_stored_form(list);
}

// What the loader of a configuration writer answers afterwards (a fresh host).
std::string load_after(const Writer& w, const fs::path& dir) {
  std::string cmd = w.command;
  const char* loader = cmd == "settings_save" ? "settings_load" : cmd == "session_save" ? "session_load" : "recent_list";
  backend_test::CmdHost host(dir);
  backend_test::CmdHost::Answer a = host.call(loader);
  EXPECT_TRUE(a.ok) << a.text;
  return a.text;
}

// Sends the writer's command and tells whether the host died of SIGKILL
// before answering.
bool killed_by(backend_test::CmdHost& host, const Writer& w, const fs::path& target, const std::string& payload) {
  host.send_line("{\"cmd\":\"" + std::string(w.command) + "\",\"args\":" + w.args(target, payload) + "}");
  backend_test::CmdHost::Answer a = host.next_answer(std::chrono::seconds(60));
  if (!a.timed_out) return false;  // it answered
  if (!host.wait_exit(std::chrono::seconds(30))) return false;
  int st = host.exit_status();
  return WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
}

const Writer& writer_named(std::string_view name) {
  return *std::find_if(writers().begin(), writers().end(), [&](const Writer& x) { return x.command == name; });
}

bool is_recent(const Writer& w) { return std::string_view(w.command) == "recent_add"; }

// The command line that writes payload to target.
std::string command_line(const Writer& w, const fs::path& target, const std::string& payload) {
  return "{\"cmd\":\"" + std::string(w.command) + "\",\"args\":" + w.args(target, payload) + "}";
}

// What the writer's loader answers for the stored bytes `bytes`.
std::string loaded_form(const Writer& w, const std::string& bytes) {
  if (!is_recent(w)) return bytes;  // a JSON string, the same compact and pretty
  backend::JsonOut out;
  backend::write_recent(out, backend::parse_recent(bytes));
  return out.take();
}

// Whether the writer left the text it writes for payload.
bool holds_new(const Writer& w, const std::string& bytes, const std::string& payload) {
  if (!is_recent(w)) return w.wrote(bytes, payload);
  for (const auto& e : backend::parse_recent(bytes))
    if (e.path == payload) return true;
  return false;
}

// Sets (or, with nullopt, removes) an environment variable of this process
// for the guard's life; hosts started meanwhile inherit it.
struct EnvVar {
  std::string name;
  std::optional<std::string> saved;
  EnvVar(std::string n, const std::optional<std::string>& value) : name(std::move(n)) {
    if (const char* v = getenv(name.c_str())) saved = v;
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  ~EnvVar() {
    if (saved) {
      setenv(name.c_str(), saved->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
};

// Points $XDG_RUNTIME_DIR, the user's private folder and the last place for
// a crash copy, at a folder of its own inside the test's temporary folder.
struct PrivateDir {
  fs::path dir;
  EnvVar var;
  explicit PrivateDir(const fs::path& in) : dir(make(in / "run")), var("XDG_RUNTIME_DIR", dir.string()) {}
  static fs::path make(const fs::path& d) {
    fs::create_directory(d);
    chmod(d.c_str(), 0700);
    return d;
  }
  std::vector<std::string> entries() const { return others_in(dir, {}); }
};

// Waits (up to a minute) until the process is stopped by a signal.
bool wait_stopped(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
    std::size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T') return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

} // namespace

// A write in place that fails part of the way (no room, an I/O error) puts
// the old text back whole, its first byte included, also when the flushes
// fail from then on (the answer says the old text is not safely on disk),
// and answers the system's text; no copy or temporary file stays. Where
// every later write fails too, the file stays cut, its crash copy beside
// it holds the old text, the answer names it and a loader answers the old
// value. The target has a second name, so it is written in place; with and
// without a file system that reserves space.
TEST(InPlaceWrites, AFailedWritePutsTheOldTextBack) {
  SKIP_WITHOUT_PRELOAD();
  struct Row {
    const char* writer;
    std::size_t fail_after;  // bytes of the new text that reach the file
    int err;
    bool fallocate;
    const char* text;
    bool lasting = false;    // every later write fails too
    bool flushes_fail = false;  // every flush from then on fails (EIO)
  };
  const Row rows[] = {
      {"save_text", 65536, ENOSPC, true, "No space left on device"},
      {"save_text", 65536, ENOSPC, false, "No space left on device"},
      {"save_text", 65536, EIO, true, "Input/output error"},
      {"save_text", 300000, ENOSPC, true, "No space left on device"},  // past the old text's end
      {"settings_save", 65536, ENOSPC, true, "No space left on device"},
      {"session_save", 65536, EIO, false, "Input/output error"},
      {"recent_add", 100, ENOSPC, true, "No space left on device"},
      {"save_text", 65536, ENOSPC, true, "No space left on device", false, true},
      {"settings_save", 65536, ENOSPC, false, "No space left on device", false, true},
      {"recent_add", 100, ENOSPC, true, "No space left on device", false, true},
      {"save_text", 65536, EIO, true, "Input/output error", true},
      {"session_save", 65536, ENOSPC, true, "No space left on device", true},
      {"recent_add", 100, EIO, true, "Input/output error", true},
  };
  for (const Row& row : rows) {
    const Writer& w = writer_named(row.writer);
    SCOPED_TRACE(std::string(row.writer) + " failing after " + std::to_string(row.fail_after) + " bytes, " + row.text +
                 (row.fallocate ? "" : ", no fallocate") + (row.lasting ? ", every later write failing" : "") +
                 (row.flushes_fail ? ", every flush failing" : ""));
    TempDir tmp;
    const fs::path dir = fs::canonical(tmp.path());
    const fs::path t = dir / w.file;
    const bool recent = is_recent(w);
    const std::string old = recent ? recent_file('o') : stored(w, std::string(200000, 'o'));
    const std::string payload = recent ? "/data/new.json" : std::string(400000, 'n');
    write_file(t, old);
    fs::create_hard_link(t, dir / "other-name");
    std::vector<std::string> env = {"TESSARY_SHIM_FILE=" + t.string(), "TESSARY_SHIM_AFTER=" + std::to_string(row.fail_after),
                                    "TESSARY_SHIM_ACTION=" + std::to_string(row.err)};
    if (!row.fallocate) env.push_back("TESSARY_SHIM_NO_FALLOCATE=1");
    if (row.lasting) env.push_back("TESSARY_SHIM_LASTING=1");
    if (row.flushes_fail) env.push_back("TESSARY_SHIM_FSYNC=5");
    const std::string copy_name = std::string(w.file) + ".tessary-backup";
    {
      backend_test::CmdHost host(dir, shimmed(env));
      backend_test::CmdHost::Answer a = host.call(w.command, w.args(t, payload));
      EXPECT_FALSE(a.ok);
      std::string text = std::string(w.failure) + row.text;
      if (row.flushes_fail) text += "; the old text is back in the file but could not be flushed to disk";
      if (row.lasting) text += "; the old text could not be put back and is kept whole in " + (dir / copy_name).string();
      EXPECT_EQ(a.text, text);
    }
    std::string now = read_all(t);
    if (row.lasting) {
      EXPECT_TRUE(!now.empty() && now[0] == '\0') << "the file is not cut";
      EXPECT_TRUE(read_all(dir / copy_name) == old) << "the copy does not hold the old text";
      EXPECT_EQ(others_in(dir, {w.file, "other-name", copy_name}), std::vector<std::string>{});
      if (std::string_view(w.command) != "save_text") {
        EXPECT_EQ(load_after(w, dir), loaded_form(w, old));
      }
    } else {
      EXPECT_EQ(now.size(), old.size());
      EXPECT_TRUE(now == old) << "the file holds neither text";
      EXPECT_EQ(others_in(dir, {w.file, "other-name"}), std::vector<std::string>{});
    }
  }
}

// kill -9 at each moment of a write in place: afterwards the old text or the
// new one is whole on disk, under the file's name or in its crash copy
// beside it (NAME.tessary-backup); a loader answers the old or the new value
// (never null); the next save leaves only the new text, no copy and no
// temporary file.
TEST(InPlaceWrites, AKillAtAnyMomentLeavesOneTextWhole) {
  SKIP_WITHOUT_PRELOAD();
  enum Expect { Old, CopyHoldsOld, New };
  enum Hook { CopyBytes, TargetBytes, CopyRemoval };
  struct Row {
    const char* writer;
    const char* moment;
    Hook hook;
    long long after;  // bytes written before the kill; -1: the whole new text
    Expect expect;
  };
  const Row rows[] = {
      {"save_text", "copying the old text", CopyBytes, 1 << 20, Old},
      {"save_text", "after 64 KiB of the new text", TargetBytes, 65536, CopyHoldsOld},
      {"save_text", "half way through the new text", TargetBytes, 3 << 20, CopyHoldsOld},
      {"save_text", "after the whole new text, before the cut", TargetBytes, -1, CopyHoldsOld},
      {"save_text", "removing the crash copy", CopyRemoval, 0, New},
      {"settings_save", "after 64 KiB of the new text", TargetBytes, 65536, CopyHoldsOld},
      {"settings_save", "after the whole new text, before the cut", TargetBytes, -1, CopyHoldsOld},
      {"session_save", "half way through the new text", TargetBytes, 100000, CopyHoldsOld},
      {"recent_add", "after 100 bytes of the new list", TargetBytes, 100, CopyHoldsOld},
      {"recent_add", "removing the crash copy", CopyRemoval, 0, New},
  };
  for (const Row& row : rows) {
    const Writer& w = *std::find_if(writers().begin(), writers().end(),
                                    [&](const Writer& x) { return std::string(x.command) == row.writer; });
    SCOPED_TRACE(std::string(row.writer) + ", killed " + row.moment);
    TempDir tmp;
    const fs::path dir = fs::canonical(tmp.path());
    const fs::path t = dir / w.file;
    const std::string copy_name = std::string(w.file) + ".tessary-backup";
    const bool recent = std::string(row.writer) == "recent_add";
    const bool big = std::string(row.writer) == "save_text";
    // The new text is shorter than the old one, so the old tail must be cut.
    const std::string old = recent ? recent_file('o') : stored(w, std::string(big ? 8 << 20 : 300000, 'o'));
    const std::string payload = recent ? "/data/new.json" : std::string(big ? 6 << 20 : 200000, 'n');
    write_file(t, old);
    fs::create_hard_link(t, dir / "other-name");
    TempDir home;
    PrivateDir priv(home.path());

    std::vector<std::string> env = {"TESSARY_SHIM_ACTION=kill"};
    if (row.hook == CopyBytes) {
      env.push_back("TESSARY_SHIM_FILE=" + dir.string() + "/#*|" + dir.string() + "/." + copy_name + ".tessary-*");
      env.push_back("TESSARY_SHIM_AFTER=" + std::to_string(row.after));
    } else if (row.hook == TargetBytes) {
      long long after = row.after;
      if (after < 0) after = static_cast<long long>(recent ? 1 : stored(w, payload).size());
      env.push_back("TESSARY_SHIM_FILE=" + t.string());
      env.push_back("TESSARY_SHIM_AFTER=" + std::to_string(after));
    } else {
      env.push_back("TESSARY_SHIM_KILL_AT_UNLINK=.tessary-backup");
    }
    {
      backend_test::CmdHost host(dir, shimmed(env));
      if (!killed_by(host, w, t, payload)) {
        ADD_FAILURE() << "the write never reached that moment";
        continue;
      }
    }
    const std::string now = read_all(t);
    EXPECT_EQ(read_all(dir / "other-name"), now);
    const bool target_old = now == old;
    auto is_new = [&](const std::string& bytes) {
      if (!recent) return w.wrote(bytes, payload);
      for (const auto& e : backend::parse_recent(bytes))
        if (e.path == payload) return true;
      return false;
    };
    const bool target_new = is_new(now);
    const bool copy_old = fs::exists(dir / copy_name) && read_all(dir / copy_name) == old;
    EXPECT_TRUE(target_old || target_new || copy_old) << "neither text is whole";
    switch (row.expect) {
      case Old: EXPECT_TRUE(target_old); break;
      case CopyHoldsOld: EXPECT_TRUE(copy_old); break;
      case New: EXPECT_TRUE(target_new); break;
    }
    EXPECT_EQ(others_in(dir, {w.file, "other-name", copy_name.c_str()}), std::vector<std::string>{});
    if (!big) {
      // The user's settings, session or recent files are not reset.
      std::string loaded = load_after(w, dir);
      if (recent) {
        EXPECT_NE(loaded, "[]");
      } else {
        EXPECT_TRUE(loaded == old || loaded == json_str(payload)) << loaded.substr(0, 40);
      }
    }
    // The next save, with nothing in the way, leaves the new text alone.
    backend_test::CmdHost host(dir);
    backend_test::CmdHost::Answer a = host.call(w.command, w.args(t, recent ? "/data/third.json" : "third"));
    EXPECT_TRUE(a.ok) << a.text;
    if (recent) {
      EXPECT_NE(read_all(t).find("/data/third.json"), std::string::npos);
    } else {
      EXPECT_TRUE(w.wrote(read_all(t), "third"));
    }
    // A copy left beside a whole file proves no write cut short, so no
    // later save takes it for its own; its copy went to the next place.
    std::vector<std::string> known = {w.file, "other-name"};
    if (row.hook == CopyRemoval) known.push_back(copy_name);
    EXPECT_EQ(others_in(dir, known), std::vector<std::string>{});
    EXPECT_EQ(priv.entries(), std::vector<std::string>{});
  }
}

// A crash copy left by an earlier write is kept while the file is cut (its
// first byte still the NUL an in-place write puts there first), and left
// alone when the file is whole: this write's copy then goes to the next
// place. A failed write leaves the file as it found it.
TEST(InPlaceWrites, ACrashCopyLeftByAnEarlierWrite) {
  SKIP_WITHOUT_PRELOAD();
  struct Row {
    const char* situation;
    bool file_cut;
    const char* action;  // "kill" or an errno value
    bool own_copy_left;  // this write's, in the private folder
  };
  const Row rows[] = {
      {"the earlier write finished, this one is killed", false, "kill", true},
      {"the earlier write was cut short, this one is killed", true, "kill", false},
      {"the earlier write finished, this one fails", false, "28", false},
      {"the earlier write was cut short, this one fails", true, "28", false},
  };
  const std::string t0 = "[\"" + std::string(300000, '0') + "\"]";  // the text before the earlier write
  const std::string whole = "[\"" + std::string(300000, 'a') + "\"]";
  const std::string cut = std::string(1, '\0') + std::string(150000, 'a') + std::string(150003, '0');
  for (const Row& row : rows) {
    SCOPED_TRACE(row.situation);
    TempDir tmp;
    const fs::path dir = fs::canonical(tmp.path());
    const fs::path t = dir / "doc.json";
    const fs::path copy = dir / "doc.json.tessary-backup";
    const std::string before = row.file_cut ? cut : whole;
    write_file(t, before);
    fs::create_hard_link(t, dir / "other-name");
    write_file(copy, t0);
    TempDir home;
    PrivateDir priv(home.path());
    const std::string payload = "[\"" + std::string(200000, 'b') + "\"]";
    backend_test::CmdHost host(dir, shimmed({"TESSARY_SHIM_FILE=" + t.string(), "TESSARY_SHIM_AFTER=65536",
                                             std::string("TESSARY_SHIM_ACTION=") + row.action}));
    if (std::string(row.action) == "kill") {
      ASSERT_TRUE(killed_by(host, writers().back(), t, payload));
    } else {
      backend_test::CmdHost::Answer a = host.call("save_text", writers().back().args(t, payload));
      EXPECT_EQ(a.text, "could not save file: No space left on device");
      EXPECT_TRUE(read_all(t) == before) << "the file is not as it was";
    }
    EXPECT_TRUE(read_all(copy) == t0) << "the earlier copy was changed";
    // This write's copy holds the file's own text when that was whole.
    const std::vector<std::string> own = priv.entries();
    ASSERT_EQ(own.size(), row.own_copy_left ? 1u : 0u);
    if (row.own_copy_left) {
      EXPECT_TRUE(read_all(priv.dir / own[0]) == whole);
    }
  }
}

// kill -9 from outside, at moments spread over a whole 20 MB save to a file
// with two names: after each, one text is whole (as above). The outcomes
// are printed.
TEST(InPlaceWrites, KillsFromOutsideAtSpreadMoments) {
  TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  const fs::path t = dir / "doc.json";
  const std::string old(20 << 20, 'o');
  const std::string payload(18 << 20, 'n');
  const Writer& w = writers().back();
  ASSERT_STREQ(w.command, "save_text");
  const std::string line = "{\"cmd\":\"save_text\",\"args\":" + w.args(t, payload) + "}";
  auto fresh = [&] {
    fs::remove(dir / "doc.json.tessary-backup");
    write_file(t, old);
    fs::remove(dir / "other-name");
    fs::create_hard_link(t, dir / "other-name");
  };
  // How long one save takes here, from the request to the answer (the
  // shortest of three).
  std::chrono::nanoseconds full = std::chrono::hours(1);
  for (int i = 0; i < 3; ++i) {
    fresh();
    backend_test::CmdHost host(dir);
    ASSERT_TRUE(host.call("recent_list").ok);  // started
    auto t0 = std::chrono::steady_clock::now();
    host.send_line(line);
    ASSERT_TRUE(host.next_answer(std::chrono::seconds(120)).ok);
    full = std::min<std::chrono::nanoseconds>(full, std::chrono::steady_clock::now() - t0);
  }
  int old_whole = 0, copy_whole = 0, new_whole = 0, answered = 0;
  const int kills = 16;
  for (int i = 1; i <= kills; ++i) {
    SCOPED_TRACE("kill " + std::to_string(i));
    fresh();
    {
      backend_test::CmdHost host(dir);
      ASSERT_TRUE(host.call("recent_list").ok);
      host.send_line(line);
      std::this_thread::sleep_for(full * i / (kills + 1));
      ::kill(host.pid(), SIGKILL);
      if (host.next_answer(std::chrono::seconds(120)).ok) ++answered;
    }
    const std::string now = read_all(t);
    const bool copy_old = fs::exists(dir / "doc.json.tessary-backup") && read_all(dir / "doc.json.tessary-backup") == old;
    EXPECT_TRUE(now == old || now == payload || copy_old) << "neither text is whole";
    if (now == old) ++old_whole;
    else if (now == payload) ++new_whole;
    else if (copy_old) ++copy_whole;
    EXPECT_EQ(others_in(dir, {"doc.json", "other-name", "doc.json.tessary-backup"}), std::vector<std::string>{});
  }
  std::printf("kill -9 during a 20 MB in-place save (%d kills spread over %lld ms): old text under its name %d, "
              "cut file with the old text whole in its crash copy %d, new text whole %d (answered before the kill %d)\n",
              kills, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(full).count()),
              old_whole, copy_whole, new_whole, answered);
}

// Where the file's folder takes no new entries, its crash copy goes to the
// configuration directory, under the file's name, a hash of its path and
// ".tessary-backup"; a kill in the middle leaves the old text whole there.
TEST(InPlaceWrites, CrashCopyInTheConfigurationDirectoryWhenTheFolderTakesNoEntries) {
  SKIP_WITHOUT_PRELOAD();
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  fs::create_directory(root / "cfg");
  fs::create_directory(root / "locked");
  const fs::path t = root / "locked" / "doc.json";
  const std::string old(2 << 20, 'o');
  write_file(t, old);
  Immutable lock(root / "locked");
  if (!lock.set) GTEST_SKIP() << "cannot make a directory immutable here";
  const std::string args = "{\"path\":" + json_str(t.string()) + ",\"contents\":" + json_str(std::string(1 << 20, 'n')) + "}";
  {
    backend_test::CmdHost host(root / "cfg", shimmed({"TESSARY_SHIM_FILE=" + t.string(), "TESSARY_SHIM_AFTER=65536",
                                                      "TESSARY_SHIM_ACTION=kill"}));
    ASSERT_TRUE(killed_by(host, writers().back(), t, std::string(1 << 20, 'n')));
  }
  std::vector<std::string> copies = others_in(root / "cfg", {});
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(copies[0].starts_with("doc.json.") && copies[0].ends_with(".tessary-backup")) << copies[0];
  EXPECT_EQ(read_all(root / "cfg" / copies[0]), old);
  // The next save finishes and removes the copy.
  backend_test::CmdHost host(root / "cfg");
  EXPECT_TRUE(host.call("save_text", args).ok);
  EXPECT_EQ(read_all(t), std::string(1 << 20, 'n'));
  EXPECT_EQ(others_in(root / "cfg", {}), std::vector<std::string>{});
}

// A save through a temporary file that is killed leaves no temporary file,
// or one that the next save of the same file removes.
TEST(RenameWrites, AKillLeavesNoTemporaryFileBehind) {
  SKIP_WITHOUT_PRELOAD();
  for (const Writer& w : writers()) {
    for (bool at_rename : {false, true}) {
      SCOPED_TRACE(std::string(w.command) + (at_rename ? ", killed at the rename" : ", killed writing the new text"));
      TempDir tmp;
      const fs::path dir = fs::canonical(tmp.path());
      const fs::path t = dir / w.file;
      const bool recent = std::string(w.command) == "recent_add";
      const std::string old = recent ? recent_file('o') : stored(w, "old");
      write_file(t, old);
      const std::string payload = recent ? "/data/new.json" : std::string(1 << 20, 'n');
      std::vector<std::string> env = {"TESSARY_SHIM_ACTION=kill"};
      if (at_rename) {
        env.push_back("TESSARY_SHIM_KILL_AT_RENAME=/" + std::string(w.file));
      } else {
        env.push_back("TESSARY_SHIM_FILE=" + dir.string() + "/#*|" + dir.string() + "/." + w.file + ".tessary-*");
        env.push_back(std::string("TESSARY_SHIM_AFTER=") + (recent ? "100" : "65536"));
      }
      {
        backend_test::CmdHost host(dir, shimmed(env));
        if (!killed_by(host, w, t, payload)) {
          ADD_FAILURE() << "the write never reached that moment";
          continue;
        }
      }
      EXPECT_EQ(read_all(t), old);
      if (!at_rename) {
        EXPECT_EQ(others_in(dir, {w.file}), std::vector<std::string>{});
      }
      backend_test::CmdHost host(dir);
      EXPECT_TRUE(host.call(w.command, w.args(t, recent ? "/data/third.json" : "third")).ok);
      EXPECT_EQ(others_in(dir, {w.file}), std::vector<std::string>{});
    }
  }
}

// Temporary files of the same target left by earlier saves are removed by
// the next one, through a temporary file or in place; one that a live
// writer holds, and everything that only looks alike, stays.
TEST(RenameWrites, StaleTemporaryFilesOfTheTargetAreRemoved) {
  for (const Writer& w : writers()) {
    for (bool in_place : {false, true}) {
      SCOPED_TRACE(std::string(w.command) + (in_place ? ", in place" : ", through a temporary file"));
      TempDir tmp;
      const fs::path dir = tmp.path();
      const std::string f = w.file;
      write_file(dir / f, std::string(w.command) == "recent_add" ? "[]" : stored(w, "old"));
      if (in_place) fs::create_hard_link(dir / f, dir / "other-name");
      const std::vector<std::string> stale = {"." + f + ".tessary-0123456789abcdef", "." + f + ".tessary-00000000deadbeef"};
      for (const auto& n : stale) write_file(dir / n, std::string(100000, 'x'));
      const std::string held = "." + f + ".tessary-fedcba9876543210";
      write_file(dir / held, "a live writer's");
      int fd = open((dir / held).c_str(), O_RDONLY);
      ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
      const std::vector<std::string> alike = {"." + f + ".tessary-notahexnumber00", "." + f + ".tessary-0123",
                                              ".other.json.tessary-0123456789abcdef", f + ".tessary-0123456789abcdef"};
      for (const auto& n : alike) write_file(dir / n, "not ours to remove");
      const std::string link = "." + f + ".tessary-aaaaaaaaaaaaaaaa";
      fs::create_symlink(dir / "elsewhere", dir / link);

      CallResult r = run_writer(w, dir, std::string(w.command) == "recent_add" ? "/data/new.json" : "new");
      EXPECT_TRUE(r.ok) << r.text;
      close(fd);
      for (const auto& n : stale) EXPECT_FALSE(fs::exists(dir / n)) << n;
      std::vector<std::string> kept = alike;
      kept.push_back(held);
      kept.push_back(link);
      kept.push_back(f);
      if (in_place) kept.push_back("other-name");
      std::vector<std::string> left = others_in(dir, {});
      std::sort(left.begin(), left.end());
      std::sort(kept.begin(), kept.end());
      EXPECT_EQ(left, kept);
    }
  }
}

// Under a file-size limit a write past it fails with the system's text: the
// host lives on (SIGXFSZ is ignored), the old file is whole and no temporary
// file is left.
TEST(RenameWrites, AFileSizeLimitIsAnOrdinaryFailure) {
  ::signal(SIGPIPE, SIG_IGN);  // a host that died must not end the test
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.command);
    TempDir tmp;
    const fs::path dir = tmp.path();
    const fs::path t = dir / w.file;
    const bool recent = std::string(w.command) == "recent_add";
    const std::string old = recent ? "[]" : stored(w, "old");
    write_file(t, old);
    // The limit is the host's own: set for this process just while the host
    // starts, which inherits it.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit limit = saved;
    limit.rlim_cur = recent ? 200 : 1 << 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    std::optional<backend_test::CmdHost> host;
    host.emplace(dir);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    const std::string payload = recent ? "/data/" + std::string(200, 'p') + ".json" : std::string(2 << 20, 'n');
    backend_test::CmdHost::Answer a = host->call(w.command, w.args(t, payload));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, std::string(w.failure) + "File too large");
    EXPECT_EQ(read_all(t), old);
    EXPECT_EQ(others_in(dir, {w.file}), std::vector<std::string>{});
    if (a.timed_out) {
      ADD_FAILURE() << "the host is gone";
      continue;
    }
    // Still there, and a write within the limit works.
    a = host->call(w.command, w.args(t, recent ? "/x.json" : "small"));
    EXPECT_TRUE(a.ok) << a.text;
  }
}

// A loader takes a crash copy only for a file that begins with the cut mark
// of an in-place write, or is missing while a live writer holds the copy: a
// malformed or empty file is read as it is, whatever copy lies beside it.
// Only the user's own copies count, newest first, in every place a write
// puts them (beside the file, the user's private folder).
TEST(ConfigReads, ACrashCopyIsReadOnlyForACutFile) {
  enum FileIs { Cut, Typo, Empty, Whole, Missing };
  enum Copies { Beside, InPrivateDir, StaleBesideNewerInPrivateDir, ForeignBeside, BesideHeld };
  enum Answer { CopysValue, NewerCopysValue, FilesValue, NoValue };
  struct Row {
    const char* situation;
    FileIs file;
    Copies copies;
    Answer answer;
  };
  const Row rows[] = {
      {"cut by a write, an old copy beside", Cut, Beside, CopysValue},
      {"cut, the copy in the private folder", Cut, InPrivateDir, CopysValue},
      {"cut, a stale copy beside and a newer one in the private folder", Cut, StaleBesideNewerInPrivateDir,
       NewerCopysValue},
      {"cut, someone else's look-alike beside", Cut, ForeignBeside, NoValue},
      {"a typo, an old copy beside", Typo, Beside, NoValue},
      {"empty, an old copy beside", Empty, Beside, NoValue},
      {"whole, an old copy beside", Whole, Beside, FilesValue},
      {"missing, an old copy beside", Missing, Beside, NoValue},
      {"missing, a live writer holds its copy", Missing, BesideHeld, CopysValue},
  };
  struct Reader {
    const char* command;
    const char* file;
    std::string whole, copy, newer, typo;  // stored texts
    const char* missing;                   // the answer without a value
  };
  const std::string copy_list = recent_file('o');
  const Reader readers[] = {
      {"settings_load", "settings.json", "{\"mine\": true}", "{\n  \"theme\": \"dark\",\n  \"fontSize\": 14\n}",
       "{\"theme\": \"light\"}", "{\"theme\": \"dark\", \"fontSize\": 14,}", "null"},
      {"session_load", "session.json", "[3]", "[\n  1,\n  2\n]", "[9]", "[1, 2,]", "null"},
      {"recent_list", "recent.json", recent_file('w'), copy_list, recent_file('n'),
       copy_list.substr(0, copy_list.size() - 2) + ",\n]", "[]"},
  };
  auto answer_of = [](const Reader& rd, const std::string& text) {
    if (std::string_view(rd.command) == "recent_list") return loaded_form(writer_named("recent_add"), text);
    auto v = tjson::read(text);
    std::string out;
    tjson::write_compact(v->root(), out);
    return out;
  };
  for (const Reader& rd : readers) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(rd.command) + ": " + row.situation);
      if (row.copies == ForeignBeside && geteuid() != 0) continue;  // needs root to give a file away
      TempDir tmp;
      PrivateDir priv(tmp.path());
      const fs::path t = tmp / rd.file;
      const std::vector<fs::path> places = backend::crash_copy_paths(t, tmp.path());
      ASSERT_EQ(places.size(), 2u);
      ASSERT_EQ(places[1].parent_path(), priv.dir);
      std::string file_text;
      switch (row.file) {
        case Cut: file_text = std::string(1, '\0') + rd.newer.substr(1) + rd.copy.substr(rd.newer.size()); break;
        case Typo: file_text = rd.typo; break;
        case Empty: file_text = ""; break;
        case Whole: file_text = rd.whole; break;
        case Missing: break;
      }
      if (row.file != Missing) write_file(t, file_text);
      const fs::path& beside = places[0];
      int held = -1;
      switch (row.copies) {
        case Beside: write_file(beside, rd.copy); break;
        case InPrivateDir: write_file(places[1], rd.copy); break;
        case StaleBesideNewerInPrivateDir: {
          write_file(beside, rd.copy);
          const struct timespec hour_ago[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
          ASSERT_EQ(utimensat(AT_FDCWD, beside.c_str(), hour_ago, 0), 0);
          write_file(places[1], rd.newer);
          break;
        }
        case ForeignBeside:
          write_file(beside, rd.copy);
          ASSERT_EQ(chown(beside.c_str(), 12345, 12345), 0);
          break;
        case BesideHeld:
          write_file(beside, rd.copy);
          held = open(beside.c_str(), O_RDONLY);
          ASSERT_EQ(flock(held, LOCK_EX), 0);
          break;
      }
      backend::AppState state;
      backend_test::RecordingApp app(tmp.path());
      CallResult r = backend_test::run_command(state, app, rd.command, "{}");
      if (held >= 0) close(held);
      EXPECT_TRUE(r.ok) << r.text;
      switch (row.answer) {
        case CopysValue: EXPECT_EQ(r.text, answer_of(rd, rd.copy)); break;
        case NewerCopysValue: EXPECT_EQ(r.text, answer_of(rd, rd.newer)); break;
        case FilesValue: EXPECT_EQ(r.text, answer_of(rd, rd.whole)); break;
        case NoValue: EXPECT_EQ(r.text, rd.missing); break;
      }
      // Loading writes nothing.
      if (row.file != Missing) {
        EXPECT_TRUE(read_all(t) == file_text);
      }
      EXPECT_FALSE(row.file == Missing && fs::exists(t));
    }
  }
}

// Two in-place saves of one file at once: the first is paused at a chosen
// moment (SIGSTOP, from the preload library); the second, started then,
// finds the file held and waits instead of taking the first one's crash
// copy for an earlier write's. Both answer success, the file holds the
// second text whole, and no copy is left.
TEST(InPlaceWrites, TwoWritersOfOneFileTakeTurns) {
  SKIP_WITHOUT_PRELOAD();
  enum Hook { CopyBytes, TargetBytes, CopyRemoval };
  struct Row {
    const char* writer;
    const char* moment;
    Hook hook;
    long long after;
  };
  const Row rows[] = {
      {"save_text", "copying the old text", CopyBytes, 65536},
      {"save_text", "after 64 KiB of the new text", TargetBytes, 65536},
      {"save_text", "before removing its crash copy", CopyRemoval, 0},
      {"settings_save", "after 64 KiB of the new text", TargetBytes, 65536},
      {"session_save", "before removing its crash copy", CopyRemoval, 0},
      {"recent_add", "after 100 bytes of the new list", TargetBytes, 100},
  };
  for (const Row& row : rows) {
    const Writer& w = writer_named(row.writer);
    SCOPED_TRACE(std::string(row.writer) + ", the first paused " + row.moment);
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    const fs::path dir = root / "d";
    fs::create_directory(dir);
    PrivateDir priv(root);
    const fs::path t = dir / w.file;
    const bool recent = is_recent(w);
    const std::string old = recent ? recent_file('o') : stored(w, std::string(300000, 'o'));
    const std::string first = recent ? "/data/first.json" : std::string(200000, 'a');
    const std::string second = recent ? "/data/second.json" : std::string(250000, 'b');
    write_file(t, old);
    fs::create_hard_link(t, dir / "other-name");

    std::vector<std::string> env = {"TESSARY_SHIM_ACTION=stop"};
    const std::string copy_name = std::string(w.file) + ".tessary-backup";
    if (row.hook == CopyBytes) {
      env.push_back("TESSARY_SHIM_FILE=" + dir.string() + "/#*|" + dir.string() + "/." + copy_name + ".tessary-*");
      env.push_back("TESSARY_SHIM_AFTER=" + std::to_string(row.after));
    } else if (row.hook == TargetBytes) {
      env.push_back("TESSARY_SHIM_FILE=" + t.string());
      env.push_back("TESSARY_SHIM_AFTER=" + std::to_string(row.after));
    } else {
      env.push_back("TESSARY_SHIM_KILL_AT_UNLINK=.tessary-backup");
    }
    backend_test::CmdHost a(dir, shimmed(env));
    a.send_line(command_line(w, t, first));
    ASSERT_TRUE(wait_stopped(a.pid())) << "the first writer never reached that moment";

    const fs::path mark = root / "second-found-the-file-held";
    backend_test::CmdHost b(dir, shimmed({"TESSARY_SHIM_LOCK_FILE=" + t.string(), "TESSARY_SHIM_BUSY_MARK=" + mark.string()}));
    b.send_line(command_line(w, t, second));
    // The second writer finds the file held, or (the fault) answers at once.
    std::optional<backend_test::CmdHost::Answer> early;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(mark) && std::chrono::steady_clock::now() < deadline) {
      backend_test::CmdHost::Answer ans = b.next_answer(20ms);
      if (!ans.timed_out) {
        early = ans;
        break;
      }
    }
    EXPECT_FALSE(early.has_value()) << "the second writer did not wait for the first";
    ::kill(a.pid(), SIGCONT);
    backend_test::CmdHost::Answer first_answer = a.next_answer(60s);
    backend_test::CmdHost::Answer second_answer = early ? *early : b.next_answer(60s);
    EXPECT_TRUE(first_answer.ok) << first_answer.text;
    EXPECT_TRUE(second_answer.ok) << second_answer.text;
    const std::string now = read_all(t);
    EXPECT_TRUE(now == read_all(dir / "other-name"));
    EXPECT_TRUE(holds_new(w, now, second)) << "the file does not hold the second text whole";
    if (!recent) {
      EXPECT_EQ(now.size(), stored(w, second).size());
    }
    EXPECT_EQ(others_in(dir, {w.file, "other-name"}), std::vector<std::string>{});
    EXPECT_EQ(priv.entries(), std::vector<std::string>{});
  }
}

// A writer still held up by another one after the wait is refused with its
// own text, and nothing is touched; once the file is free the save goes on.
TEST(InPlaceWrites, AFileHeldByAnotherWriterIsRefusedAfterTheWait) {
  TempDir tmp;
  const fs::path t = tmp / "doc.json";
  write_file(t, "old text");
  fs::create_hard_link(t, tmp / "other-name");
  int fd = open(t.c_str(), O_RDONLY);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  auto r = backend::write_whole_file(t, "new text", {}, std::chrono::milliseconds(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "another save of the same file is still in progress");
  r = backend::write_whole_file(t, "new text", {}, std::chrono::milliseconds(100));
  ASSERT_FALSE(r);
  EXPECT_EQ(read_all(t), "old text");
  EXPECT_EQ(others_in(tmp.path(), {"doc.json", "other-name"}), std::vector<std::string>{});
  close(fd);
  r = backend::write_whole_file(t, "new text", {}, std::chrono::milliseconds(0));
  EXPECT_TRUE(r) << r.error();
  EXPECT_EQ(read_all(tmp / "other-name"), "new text");
}

// With the configuration folder closed to new entries (immutable, which
// holds for root too), every in-place write keeps its crash copy in the
// user's private folder. Killed, or met by lasting write failures (the
// file stays cut), the old text is whole there, the answer names it and the
// loaders answer the old value; where only the flushes fail, the old text
// is back whole in the file. The next save leaves no copy.
TEST(InPlaceWrites, ConfigurationFolderClosedToNewEntries) {
  SKIP_WITHOUT_PRELOAD();
  enum Fault { Kill, LastingNoSpace, LastingIoError, FlushesFail };
  const char* fault_names[] = {"killed", "every write failing with ENOSPC", "every write failing with EIO",
                               "every flush failing with EIO"};
  for (const Writer& w : writers()) {
    for (Fault fault : {Kill, LastingNoSpace, LastingIoError, FlushesFail}) {
      SCOPED_TRACE(std::string(w.command) + ", " + fault_names[fault]);
      TempDir tmp;
      const fs::path root = fs::canonical(tmp.path());
      const fs::path cfg = root / "cfg";
      fs::create_directory(cfg);
      const bool save = std::string_view(w.command) == "save_text";
      const fs::path folder = save ? root / "locked" : cfg;
      fs::create_directory(folder);
      const fs::path t = folder / w.file;
      PrivateDir priv(root);
      const bool recent = is_recent(w);
      const std::string old = recent ? recent_file('o') : stored(w, std::string(300000, 'o'));
      const std::string payload = recent ? "/data/new.json" : std::string(200000, 'n');
      write_file(t, old);
      Immutable closed_cfg(cfg);
      if (!closed_cfg.set) GTEST_SKIP() << "cannot make a directory immutable here";
      std::optional<Immutable> closed_folder;
      if (save) {
        closed_folder.emplace(folder);
        ASSERT_TRUE(closed_folder->set);
      }
      std::vector<std::string> env = {"TESSARY_SHIM_FILE=" + t.string(),
                                      std::string("TESSARY_SHIM_AFTER=") + (recent ? "100" : "65536")};
      switch (fault) {
        case Kill: env.push_back("TESSARY_SHIM_ACTION=kill"); break;
        case LastingNoSpace: env.insert(env.end(), {"TESSARY_SHIM_ACTION=28", "TESSARY_SHIM_LASTING=1"}); break;
        case LastingIoError: env.insert(env.end(), {"TESSARY_SHIM_ACTION=5", "TESSARY_SHIM_LASTING=1"}); break;
        case FlushesFail: env.push_back("TESSARY_SHIM_FSYNC=5"); break;
      }
      backend_test::CmdHost::Answer a;
      {
        backend_test::CmdHost host(cfg, shimmed(env));
        if (fault == Kill) {
          ASSERT_TRUE(killed_by(host, w, t, payload));
        } else {
          a = host.call(w.command, w.args(t, payload));
          EXPECT_FALSE(a.ok);
        }
      }
      const std::vector<std::string> copies = priv.entries();
      const std::string now = read_all(t);
      if (fault == FlushesFail) {
        EXPECT_EQ(a.text, std::string(w.failure) +
                              "Input/output error; the old text is back in the file but could not be flushed to disk");
        EXPECT_TRUE(now == old) << "the old text is not back whole";
        EXPECT_EQ(copies, std::vector<std::string>{});
      } else {
        ASSERT_EQ(copies.size(), 1u) << "no crash copy in the private folder";
        EXPECT_TRUE(copies[0].starts_with(std::string(w.file) + ".") && copies[0].ends_with(".tessary-backup"))
            << copies[0];
        EXPECT_TRUE(read_all(priv.dir / copies[0]) == old);
        EXPECT_TRUE(!now.empty() && now[0] == '\0') << "the file is not cut";
        if (fault != Kill) {
          EXPECT_EQ(a.text, std::string(w.failure) +
                                (fault == LastingNoSpace ? "No space left on device" : "Input/output error") +
                                "; the old text could not be put back and is kept whole in " +
                                (priv.dir / copies[0]).string());
        }
      }
      EXPECT_EQ(others_in(cfg, save ? std::vector<std::string>{} : std::vector<std::string>{w.file}),
                std::vector<std::string>{});
      if (!save) {
        EXPECT_EQ(load_after(w, cfg), loaded_form(w, old));
      }
      // The next save, with nothing in the way, finishes and removes the copy.
      backend_test::CmdHost host(cfg);
      backend_test::CmdHost::Answer next = host.call(w.command, w.args(t, recent ? "/data/third.json" : "third"));
      EXPECT_TRUE(next.ok) << next.text;
      EXPECT_TRUE(holds_new(w, read_all(t), recent ? "/data/third.json" : "third"));
      EXPECT_EQ(priv.entries(), std::vector<std::string>{});
    }
  }
}

// Someone else's file under the crash copy's name in a shared folder is no
// copy of ours: saves by rename and in place leave it as it is, the copy
// going to the next place (here the user's private folder), and the loaders
// never read it. (Root gives the file to another user.)
TEST(CrashCopies, AnotherUsersLookAlikeIsLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  SKIP_WITHOUT_PRELOAD();
  for (const Writer& w : writers()) {
    for (const char* how : {"by rename", "in place", "killed in place"}) {
      SCOPED_TRACE(std::string(w.command) + ", " + how);
      TempDir tmp;
      const fs::path root = fs::canonical(tmp.path());
      const fs::path dir = root / "shared";
      fs::create_directory(dir);
      chmod(dir.c_str(), 01777);
      PrivateDir priv(root);
      const fs::path t = dir / w.file;
      const bool recent = is_recent(w);
      const std::string old = recent ? recent_file('o') : stored(w, std::string(300000, 'o'));
      const std::string payload = recent ? "/data/new.json" : std::string(200000, 'n');
      write_file(t, old);
      const bool in_place = std::string_view(how) != "by rename";
      if (in_place) fs::create_hard_link(t, dir / "other-name");
      const std::string look_alike = std::string(w.file) + ".tessary-backup";
      const std::string theirs = recent ? recent_file('t') : stored(w, "someone else's notes");
      write_file(dir / look_alike, theirs);
      ASSERT_EQ(chown((dir / look_alike).c_str(), 12345, 12345), 0);
      chmod((dir / look_alike).c_str(), 0644);
      if (std::string_view(how) == "killed in place") {
        {
          backend_test::CmdHost host(dir, shimmed({"TESSARY_SHIM_FILE=" + t.string(), "TESSARY_SHIM_ACTION=kill",
                                                    std::string("TESSARY_SHIM_AFTER=") + (recent ? "100" : "65536")}));
          ASSERT_TRUE(killed_by(host, w, t, payload));
        }
        const std::vector<std::string> copies = priv.entries();
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_TRUE(read_all(priv.dir / copies[0]) == old);
        if (std::string_view(w.command) != "save_text") {
          EXPECT_EQ(load_after(w, dir), loaded_form(w, old));
        }
        backend_test::CmdHost host(dir);
        EXPECT_TRUE(host.call(w.command, w.args(t, payload)).ok);
      } else {
        CallResult r = run_writer(w, dir, payload);
        EXPECT_TRUE(r.ok) << r.text;
      }
      EXPECT_TRUE(holds_new(w, read_all(t), payload));
      EXPECT_TRUE(read_all(dir / look_alike) == theirs) << "someone else's file was changed";
      EXPECT_EQ(stat_of(dir / look_alike).st_uid, 12345u);
      std::vector<std::string> known = {w.file, look_alike};
      if (in_place) known.push_back("other-name");
      EXPECT_EQ(others_in(dir, known), std::vector<std::string>{});
      EXPECT_EQ(priv.entries(), std::vector<std::string>{});
    }
  }
}

// Without a runtime folder the private folder is tessary-UID in the
// temporary folder, made for this user alone; one that others may enter,
// or that is someone else's, takes no copy (the old text is then held in
// memory only).
TEST(InPlaceWrites, WithoutARuntimeFolderTheCopyGoesToTheTemporaryFolder) {
  SKIP_WITHOUT_PRELOAD();
  enum Folder { Missing, OpenToOthers, SomeoneElses };
  for (Folder folder : {Missing, OpenToOthers, SomeoneElses}) {
    SCOPED_TRACE(folder == Missing        ? "no tessary-UID folder yet"
                 : folder == OpenToOthers ? "a tessary-UID folder others may enter"
                                          : "someone else's tessary-UID folder");
    if (folder == SomeoneElses && geteuid() != 0) continue;
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    const fs::path cfg = root / "cfg";
    const fs::path temp = root / "tmp";
    fs::create_directory(cfg);
    fs::create_directory(temp);
    const fs::path mine = temp / ("tessary-" + std::to_string(geteuid()));
    if (folder != Missing) {
      fs::create_directory(mine);
      chmod(mine.c_str(), folder == OpenToOthers ? 0777 : 0700);
      if (folder == SomeoneElses) {
        ASSERT_EQ(chown(mine.c_str(), 12345, 12345), 0);
      }
    }
    EnvVar no_runtime("XDG_RUNTIME_DIR", std::nullopt);
    EnvVar tmpdir("TMPDIR", temp.string());
    const Writer& w = writer_named("settings_save");
    const fs::path t = cfg / w.file;
    const std::string old = stored(w, std::string(300000, 'o'));
    write_file(t, old);
    Immutable closed(cfg);
    if (!closed.set) GTEST_SKIP() << "cannot make a directory immutable here";
    if (folder == Missing) {
      {
        backend_test::CmdHost host(cfg, shimmed({"TESSARY_SHIM_FILE=" + t.string(), "TESSARY_SHIM_AFTER=65536",
                                                  "TESSARY_SHIM_ACTION=kill"}));
        ASSERT_TRUE(killed_by(host, w, t, std::string(200000, 'n')));
      }
      struct stat st = stat_of(mine);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      const std::vector<std::string> copies = others_in(mine, {});
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_TRUE(read_all(mine / copies[0]) == old);
      EXPECT_EQ(load_after(w, cfg), old);
    } else {
      CallResult r = run_writer(w, cfg, "new");
      EXPECT_TRUE(r.ok) << r.text;
      EXPECT_EQ(others_in(mine, {}), std::vector<std::string>{});
    }
    backend_test::CmdHost host(cfg);
    EXPECT_TRUE(host.call(w.command, w.args(t, "third")).ok);
    EXPECT_EQ(read_all(t), json_str("third"));
    if (fs::exists(mine)) {
      EXPECT_EQ(others_in(mine, {}), std::vector<std::string>{});
    }
  }
}

// Two hosts saving one file with two names at nearly the same moment, the
// second started at moments spread over the first one's save: every time
// both answer, the file holds one of the two texts whole and no copy is
// left. How often the second had to wait is printed.
TEST(InPlaceWrites, TwoWritersStartedCloseTogether) {
  TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  const fs::path t = dir / "doc.json";
  write_file(t, std::string(6 << 20, 'o'));
  fs::create_hard_link(t, dir / "other-name");
  const Writer& w = writer_named("save_text");
  const std::string first(5 << 20, 'a'), second(4 << 20, 'b');
  // How long one save takes here (the shortest of three).
  std::chrono::nanoseconds full = std::chrono::hours(1);
  for (int i = 0; i < 3; ++i) {
    backend_test::CmdHost host(dir);
    ASSERT_TRUE(host.call("recent_list").ok);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(host.call(w.command, w.args(t, first), 120s).ok);
    full = std::min<std::chrono::nanoseconds>(full, std::chrono::steady_clock::now() - t0);
  }
  const int runs = 12;
  int first_last = 0, second_last = 0;
  for (int i = 0; i < runs; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    write_file(t, std::string(6 << 20, 'o'));
    backend_test::CmdHost a(dir), b(dir);
    ASSERT_TRUE(a.call("recent_list").ok);
    ASSERT_TRUE(b.call("recent_list").ok);
    a.send_line(command_line(w, t, first));
    std::this_thread::sleep_for(full * i / runs);
    b.send_line(command_line(w, t, second));
    backend_test::CmdHost::Answer ra = a.next_answer(120s), rb = b.next_answer(120s);
    EXPECT_TRUE(ra.ok) << ra.text;
    EXPECT_TRUE(rb.ok) << rb.text;
    const std::string now = read_all(t);
    EXPECT_TRUE(now == first || now == second) << "neither text is whole";
    if (now == first) ++first_last;
    if (now == second) ++second_last;
    EXPECT_EQ(others_in(dir, {"doc.json", "other-name"}), std::vector<std::string>{});
  }
  std::printf("two in-place saves of one file, the second started 0-%lld ms after the first (%d runs): the first's "
              "text last %d, the second's %d\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(full).count()), runs,
              first_last, second_last);
}
