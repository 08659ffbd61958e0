// Settings, session and recent-files storage, through tessary-cmd and in-process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <thread>

#include "backend/files/config.hpp"
#include "files/file_write.hpp"
#include "files/recent.hpp"
#include "cmd_host.hpp"
#include "test_support.hpp"

using namespace backend;
using backend_test::CmdHost;
using backend_test::RecordingApp;
using backend_test::run_command;
using backend_test::TempDir;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
void spit(const fs::path& p, std::string_view s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
}

} // namespace

TEST(Settings, FirstStartCreatesTheDirectory) {
  TempDir tmp;
  fs::path cfg = tmp / "a" / "b" / "com.orvane.tessary";
  CmdHost host(cfg);
  auto a = host.call("settings_load");
  // The config directory and its missing parents are created on the first call, but a load with no
  // file present answers "null" and creates no file, so the directory stays empty.
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.text, "null");
  EXPECT_TRUE(fs::is_directory(cfg));
  EXPECT_TRUE(fs::is_empty(cfg));
  a = host.call("session_load");
  EXPECT_EQ(a.text, "null");
  EXPECT_TRUE(fs::is_empty(cfg));
}

TEST(Settings, RoundTripsInThePrettyForm) {
  TempDir tmp;
  CmdHost host(tmp.path());
  // The value mixes number spellings (1.0, 1e2, -0), key order b-before-a, empty containers and
  // escapes, to show the stored text keeps each token as given rather than re-encoding it.
  auto a = host.call("settings_save", R"({"value":{"b":{"x":[],"y":{}},"a":[1.0,1e2,-0,null,true,"t\"\n\u0001/é"]}})");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, "null");
  EXPECT_EQ(slurp(tmp / "settings.json"),
            "{\n"
            "  \"b\": {\n"
            "    \"x\": [],\n"
            "    \"y\": {}\n"
            "  },\n"
            "  \"a\": [\n"
            "    1.0,\n"
            "    1e2,\n"
            "    -0,\n"
            "    null,\n"
            "    true,\n"
            "    \"t\\\"\\n\\u0001/\xC3\xA9\"\n"
            "  ]\n"
            "}");
  a = host.call("settings_load");
  // The answer is the compact form with the same token spellings as the input.
  EXPECT_EQ(a.text, R"({"b":{"x":[],"y":{}},"a":[1.0,1e2,-0,null,true,"t\"\n\u0001/é"]})");

  ASSERT_TRUE(host.call("session_save", R"({"value":null})").ok);
  EXPECT_EQ(slurp(tmp / "session.json"), "null");
  EXPECT_EQ(host.call("session_load").text, "null");

  // Strings, numbers with trailing zeros ("12.50"), empty containers and nested records each load
  // back exactly as they were saved.
  for (const char* v : {R"("text")", "12.50", "[]", "{}", R"([{"paths":["/a"],"active":null}])"}) {
    ASSERT_TRUE(host.call("session_save", std::string(R"({"value":)") + v + "}").ok) << v;
    EXPECT_EQ(host.call("session_load").text, v);
  }
  // The value is written whole, nothing merged.
  ASSERT_TRUE(host.call("settings_save", R"({"value":{"c":1}})").ok);
  EXPECT_EQ(host.call("settings_load").text, R"({"c":1})");
  // A refused save writes nothing.
  EXPECT_FALSE(host.call("settings_save", R"({"val":1})").ok);
  EXPECT_EQ(host.call("settings_load").text, R"({"c":1})");
}

TEST(Settings, FilesHoldingNoSingleValueLoadAsNull) {
  TempDir tmp;
  CmdHost host(tmp.path());
  // Each content is not exactly one valid value: trailing text, nothing, a byte-order mark, two
  // values, a truncated array, whitespace only, or an invalid UTF-8 byte in a string. Each loads
  // as "null" with ok still true.
  for (const char* content : {"{} x", "", "\xEF\xBB\xBF{}", "{}{}", "[1,", " ", "\"\xFF\""}) {
    spit(tmp / "settings.json", content);
    auto a = host.call("settings_load");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.text, "null") << content;
    EXPECT_EQ(slurp(tmp / "settings.json"), content); // untouched
  }
  // Whitespace around the single value is accepted, and the answer drops the inner spaces.
  spit(tmp / "settings.json", " \t\r\n{\"k\": 1} \n");
  EXPECT_EQ(host.call("settings_load").text, R"({"k":1})");
}

TEST(Settings, DirectoryInPlaceOfTheFile) {
  TempDir tmp;
  fs::create_directory(tmp / "settings.json");
  CmdHost host(tmp.path());
  // A directory at the file's path loads as "null", like a missing file, while saving over it
  // fails with the system error text.
  EXPECT_EQ(host.call("settings_load").text, "null");
  auto a = host.call("settings_save", R"({"value":{}})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "cannot write settings.json: Is a directory");
  // No temporary file is left behind.
  std::size_t n = 0;
  // Every entry is counted; `(void)e` only silences the unused-variable warning.
  for (auto& e : fs::directory_iterator(tmp.path())) (void)e, ++n;
  EXPECT_EQ(n, 1u);
}

TEST(Settings, DirectoryErrors) {
  TempDir tmp;
  spit(tmp / "file", "x");
  {
    // The parent path is a regular file, so creating the directory fails with ENOTDIR. Settings
    // and recent-files commands report the same message.
    CmdHost host(tmp / "file" / "cfg");
    auto a = host.call("settings_load");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "cannot create config dir: Not a directory");
    EXPECT_EQ(host.call("recent_add", R"({"path":"/x"})").text, "cannot create config dir: Not a directory");
  }
  AppState state;
  // This app is built with std::nullopt instead of a path, and every storage command then fails
  // before touching any file.
  RecordingApp nowhere(std::nullopt);
  for (const char* cmd : {"settings_load", "session_save", "recent_list", "recent_clear"}) {
    auto r = run_command(state, nowhere, cmd, R"({"value":1})");
    EXPECT_FALSE(r.ok);
    // rfind with position 0 only matches at the start, so this checks that the message begins with
    // the prefix.
    EXPECT_EQ(r.text.rfind("cannot resolve config dir: ", 0), 0u) << r.text;
  }
}

// A write that fails midway (here: the file-size limit, as a full disk
// would) leaves the previous file whole.
TEST(Settings, FailedWriteKeepsTheOldFile) {
  TempDir tmp;
  RecordingApp app(tmp.path());
  AppState state;
  ASSERT_TRUE(run_command(state, app, "settings_save", R"({"value":{"theme":"dark"}})").ok);
  const std::string before = slurp(tmp / "settings.json");

  // SIGXFSZ is ignored so that writing past the size limit fails with EFBIG ("File too large")
  // instead of terminating the test process. The old handler is kept for restoring.
  struct sigaction ign{}, old{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ign, &old);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // A 64-byte cap is enough to fail both oversized writes below, which are over 4000 bytes each.
  small.rlim_cur = 64;
  setrlimit(RLIMIT_FSIZE, &small);
  std::string big = R"({"value":{"theme":")" + std::string(4096, 'x') + "\"}}";
  auto r = run_command(state, app, "settings_save", big);
  auto rr = run_command(state, app, "recent_add", R"({"path":")" + std::string(4000, 'p') + "\"}");
  // The limit and signal handler are restored right after the two calls and before any checks, so
  // later writes in this process are not capped.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old, nullptr);

  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "cannot write settings.json: File too large");
  EXPECT_FALSE(rr.ok);
  EXPECT_EQ(rr.text, "cannot write recent files: File too large");
  // The old file's bytes are unchanged, and loading still gives the earlier value.
  EXPECT_EQ(slurp(tmp / "settings.json"), before);
  EXPECT_EQ(run_command(state, app, "settings_load", "{}").text, R"({"theme":"dark"})");
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
  // Only settings.json remains, so the failed writes left no temporary files and the failed
  // recent_add created no recent.json.
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
}

TEST(Settings, ReplacedFileKeepsItsPermissions) {
  TempDir tmp;
  spit(tmp / "settings.json", "{}");
  fs::permissions(tmp / "settings.json", fs::perms::owner_read | fs::perms::owner_write);
  // write_whole_file returns 0 on success. It is called directly here, outside the command layer.
  ASSERT_EQ(write_whole_file(tmp / "settings.json", "[]"), 0);
  EXPECT_EQ(slurp(tmp / "settings.json"), "[]");
  // Masking with perms::all keeps only the permission bits, so this checks that the owner-only
  // read/write mode survived replacement.
  EXPECT_EQ(fs::status(tmp / "settings.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// A configuration file that is a symbolic link is written through the link
// (as writing the file in place would), not replaced by a plain file.
TEST(Settings, SymlinkedFileIsWrittenThroughTheLink) {
  TempDir tmp;
  fs::create_directories(tmp / "cfg");
  fs::create_directories(tmp / "dotfiles");
  spit(tmp / "dotfiles" / "settings.json", "{}");
  spit(tmp / "dotfiles" / "recent.json", "[]");
  // One link is relative, resolved against the link's own directory, and the other is absolute;
  // both must be followed.
  fs::create_symlink("../dotfiles/settings.json", tmp / "cfg" / "settings.json");
  fs::create_symlink(tmp / "dotfiles" / "recent.json", tmp / "cfg" / "recent.json");
  RecordingApp app(tmp / "cfg");
  AppState state;
  ASSERT_TRUE(run_command(state, app, "settings_save", R"({"value":[1]})").ok);
  // recent_clear writes "[]" through the link just as settings_save does.
  ASSERT_TRUE(run_command(state, app, "recent_clear", "{}").ok);
  for (const char* name : {"settings.json", "recent.json"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::is_symlink(tmp / "cfg" / name));
  }
  // The link targets receive the pretty form, and each link itself stays a symbolic link.
  EXPECT_EQ(slurp(tmp / "dotfiles" / "settings.json"), "[\n  1\n]");
  EXPECT_EQ(slurp(tmp / "dotfiles" / "recent.json"), "[]");
  EXPECT_EQ(run_command(state, app, "settings_load", "{}").text, "[1]");
}

// ---- recent files -----------------------------------------------------------

namespace {

// Builds one record in the compact wire form, with the name taken from recent_name so it matches
// what an add would store.
std::string entry(std::string_view path, bool pinned, std::uint64_t at) {
  return std::string(R"({"path":")") + std::string(path) + R"(","name":")" + recent_name(path) +
         R"(","pinned":)" + (pinned ? "true" : "false") + R"(,"opened_at":)" + std::to_string(at) + "}";
}

std::vector<RecentEntry> parse_answer(const std::string& json) {
  // The wire form is the compact form of the same records.
  return parse_recent(json);
}

} // namespace

TEST(Recent, StrictReader) {
  struct Case {
    const char* text;
    // A single bad record makes the whole text read as empty, so an expected count of 0 covers
    // both "[]" and rejection.
    std::size_t entries; // 0: reads as the empty list
  };
  // Records may be objects with keys in any order, or four-element arrays [path, name, pinned,
  // opened_at]. opened_at must be a plain non-negative integer up to 18446744073709551615, so -1,
  // -0, 1.5, 1e3 and 2^64 are rejected. Repeated known keys are rejected, even when one is spelled
  // with an escape, while unknown keys are ignored even when repeated.
  const Case cases[] = {
      {"[]", 0},
      {R"([{"path":"/a","name":"a","pinned":false,"opened_at":1}])", 1},
      {" \n[ {\"opened_at\" : 5 , \"pinned\":true,\"name\":\"n\",\"path\":\"/p\"} ,\t[\"/q\",\"q\",false,0] ]\r\n", 2},
      {R"([{"path":"/a","name":"a","pinned":false,"opened_at":18446744073709551615}])", 1},
      {R"([{"path":"/a","name":"a","pinned":false,"opened_at":1,"extra":{"path":[1,"}"]},"extra":2}])", 1},
      {R"([{"path":"/a","name":"a","pinned":false,"opened_at":1}, {"path":"/b","name":"b","pinned":false}])", 0},
      {R"([{"path":"/a","name":"a","pinned":false,"opened_at":-1}])", 0},
      {R"([{"path":"/a","name":"a","pinned":false,"opened_at":1.5}])", 0},
      {R"([{"path":"/a","name":"a","pinned":false,"opened_at":1e3}])", 0},
      {R"([{"path":"/a","name":"a","pinned":false,"opened_at":-0}])", 0},
      {R"([{"path":"/a","name":"a","pinned":false,"opened_at":18446744073709551616}])", 0},
      {R"([{"path":"/a","name":"a","pinned":1,"opened_at":1}])", 0},
      {R"([{"path":1,"name":"a","pinned":false,"opened_at":1}])", 0},
      {R"([{"path":"/a","name":null,"pinned":false,"opened_at":1}])", 0},
      {R"([{"path":"/a","path":"/b","name":"a","pinned":false,"opened_at":1}])", 0},
      {R"([{"p\u0061th":"/a","path":"/b","name":"a","pinned":false,"opened_at":1}])", 0},
      {R"([["/a","a",false]])", 0},
      {R"([["/a","a",false,1,2]])", 0},
      {R"(["/a"])", 0},
      {R"({"path":"/a","name":"a","pinned":false,"opened_at":1})", 0},
      {R"([{"path":"/a","name":"a","pinned":false,"opened_at":1}] [])", 0},
      {"\xEF\xBB\xBF[]", 0},
      {"[{\"path\":\"\xFF\",\"name\":\"a\",\"pinned\":false,\"opened_at\":1}]", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_recent(c.text).size(), c.entries) << c.text;
  // cases[2] mixes an object record, with its keys reordered, and an array record.
  auto two = parse_recent(cases[2].text);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], (RecentEntry{"/p", "n", true, 5}));
  EXPECT_EQ(two[1], (RecentEntry{"/q", "q", false, 0}));
}

TEST(Recent, StoredAndWireForms) {
  // The second entry holds a backslash and a quote so that escaping is exercised in both output
  // forms.
  std::vector<RecentEntry> list = {{"/a/x.json", "x.json", true, 7}, {"C:\\q\"", "q\"", false, 0}};
  // An empty list is stored as "[]" with no inner newline.
  EXPECT_EQ(recent_stored_form({}), "[]");
  EXPECT_EQ(recent_stored_form(list),
            "[\n"
            "  {\n"
            "    \"path\": \"/a/x.json\",\n"
            "    \"name\": \"x.json\",\n"
            "    \"pinned\": true,\n"
            "    \"opened_at\": 7\n"
            "  },\n"
            "  {\n"
            "    \"path\": \"C:\\\\q\\\"\",\n"
            "    \"name\": \"q\\\"\",\n"
            "    \"pinned\": false,\n"
            "    \"opened_at\": 0\n"
            "  }\n"
            "]");
  // The stored form parses back to an equal list.
  EXPECT_EQ(parse_recent(recent_stored_form(list)), list);
  JsonOut out;
  write_recent(out, list);
  // write_recent emits the compact form used on the wire.
  EXPECT_EQ(out.str(), R"([{"path":"/a/x.json","name":"x.json","pinned":true,"opened_at":7},)"
                       R"({"path":"C:\\q\"","name":"q\"","pinned":false,"opened_at":0}])");
}

TEST(Recent, NormalizeIsStablePinnedFirstNewestFirst) {
  std::vector<RecentEntry> list;
  // Forty unpinned entries with times cycling 0,1,2,3, plus two pinned entries. Normalizing keeps
  // 32: both pinned entries plus the 30 newest unpinned ones.
  for (int i = 0; i < 40; ++i) list.push_back({"/u" + std::to_string(i), "", false, std::uint64_t(i % 4)});
  list.push_back({"/pinned-old", "", true, 0});
  list.push_back({"/pinned-new", "", true, 100});
  normalize_recent(list);
  ASSERT_EQ(list.size(), 32u);
  EXPECT_EQ(list[0].path, "/pinned-new");
  EXPECT_EQ(list[1].path, "/pinned-old");
  // Ten entries each have times 3, 2, 1, 0; equal ones keep their order.
  EXPECT_EQ(list[2].path, "/u3");
  EXPECT_EQ(list[3].path, "/u7");
  EXPECT_EQ(list[11].path, "/u39");
  EXPECT_EQ(list[12].path, "/u2");
  // Indices 22..31 hold the ten time-1 entries /u1, /u5, ..., /u37, and the whole time-0 group is
  // dropped.
  EXPECT_EQ(list[31].path, "/u37"); // the 30th unpinned: third of the time-1 group
  std::vector<RecentEntry> one = {{"/a", "", false, 1}};
  normalize_recent(one);
  EXPECT_EQ(one.size(), 1u);
}

TEST(Recent, Names) {
  // The name is the text after the last '/' or '\', whichever comes later. A trailing separator
  // gives "", and a path with no separator is its own name.
  EXPECT_EQ(recent_name("/home/u/a.json"), "a.json");
  EXPECT_EQ(recent_name("C:\\data\\b.json"), "b.json");
  EXPECT_EQ(recent_name("C:\\data\\"), "");
  EXPECT_EQ(recent_name("dir/"), "");
  EXPECT_EQ(recent_name("plain.json"), "plain.json");
  EXPECT_EQ(recent_name("a\\b/c"), "c");
}

TEST(Recent, CommandsThroughTheHost) {
  TempDir tmp;
  CmdHost host(tmp.path());
  // Checks that the call succeeded, then parses the answered list.
  auto list_of = [&](const CmdHost::Answer& a) {
    EXPECT_TRUE(a.ok) << a.text;
    return parse_answer(a.text);
  };
  // recent_clear on a first start writes [].
  EXPECT_EQ(host.call("recent_clear").text, "[]");
  EXPECT_EQ(slurp(tmp / "recent.json"), "[]");

  // 31 adds, each in a later millisecond: the 30 newest remain, newest first.
  std::vector<RecentEntry> l;
  // The 2 ms sleep gives each add a later opened_at. After 31 adds the oldest, f0, is dropped, so
  // f30 is first and f1 is last.
  for (int i = 0; i < 31; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    l = list_of(host.call("recent_add", R"({"path":"/d/f)" + std::to_string(i) + R"(.json"})"));
  }
  ASSERT_EQ(l.size(), 30u);
  EXPECT_EQ(l.front().path, "/d/f30.json");
  EXPECT_EQ(l.front().name, "f30.json");
  EXPECT_EQ(l.back().path, "/d/f1.json");
  // The answer and the stored file hold the same list.
  EXPECT_EQ(parse_recent(slurp(tmp / "recent.json")), l);

  // Pin the oldest: it goes first and survives any number of adds.
  l = list_of(host.call("recent_toggle_pin", R"({"path":"/d/f1.json"})"));
  EXPECT_EQ(l.front().path, "/d/f1.json");
  EXPECT_TRUE(l.front().pinned);
  // 31 more unpinned adds leave 31 entries: the pinned f1 plus the 30 newest unpinned ones.
  for (int i = 0; i < 31; ++i) l = list_of(host.call("recent_add", R"({"path":"/e/g)" + std::to_string(i) + R"("})"));
  ASSERT_EQ(l.size(), 31u);
  EXPECT_EQ(l.front().path, "/d/f1.json");

  // Re-adding moves to the front of its group and keeps name and pin.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The new g5 lands at index 1 because the pinned entry keeps index 0. Its refreshed opened_at is
  // newer than every other unpinned entry.
  l = list_of(host.call("recent_add", R"({"path":"/e/g5"})"));
  EXPECT_EQ(l[1].path, "/e/g5");
  EXPECT_EQ(l[1].name, "g5");
  EXPECT_GT(l[1].opened_at, l[2].opened_at);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Re-adding a pinned path keeps it pinned and keeps its stored name.
  l = list_of(host.call("recent_add", R"({"path":"/d/f1.json"})"));
  EXPECT_TRUE(l.front().pinned);
  EXPECT_EQ(l.front().name, "f1.json");

  // Names and letter case. A new entry is appended, so within one
  // millisecond of the previous add it would sort after it: step the clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The JSON text decodes to C:\x\, whose trailing backslash gives an empty name.
  l = list_of(host.call("recent_add", R"({"path":"C:\\x\\"})"));
  EXPECT_EQ(l[1].name, "");
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  l = list_of(host.call("recent_add", R"({"path":"bare"})"));
  EXPECT_EQ(l[1].name, "bare");
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Paths compare case-sensitively, so BARE becomes a separate entry ahead of bare.
  l = list_of(host.call("recent_add", R"({"path":"BARE"})"));
  EXPECT_EQ(l[1].path, "BARE");
  EXPECT_EQ(l[2].path, "bare");

  // A refused call reads and writes nothing.
  std::string before = slurp(tmp / "recent.json");
  // A null path and a missing path are both refused, and the file's bytes stay identical.
  EXPECT_FALSE(host.call("recent_add", R"({"path":null})").ok);
  EXPECT_FALSE(host.call("recent_remove", "{}").ok);
  EXPECT_EQ(slurp(tmp / "recent.json"), before);

  EXPECT_EQ(host.call("recent_clear").text, "[]");
  EXPECT_EQ(host.call("recent_list").text, "[]");
}

TEST(Recent, HandWrittenFiles) {
  TempDir tmp;
  CmdHost host(tmp.path());
  std::string forty = "[";
  // Times run 1000..1039, so the file lists the oldest entry first.
  for (int i = 0; i < 40; ++i) forty += (i ? "," : "") + entry("/h/" + std::to_string(i), false, 1000 + i);
  forty += "]";

  // recent_list answers the file's order, neither sorted nor trimmed, and writes nothing.
  spit(tmp / "recent.json", forty);
  // /h/0 comes first even though it is the oldest, and the file is left byte-for-byte unchanged.
  auto l = parse_answer(host.call("recent_list").text);
  ASSERT_EQ(l.size(), 40u);
  EXPECT_EQ(l[0].path, "/h/0");
  EXPECT_EQ(slurp(tmp / "recent.json"), forty);

  // An add normalizes before saving: 40 stored plus 1 new, trimmed to 30.
  l = parse_answer(host.call("recent_add", R"({"path":"/new"})").text);
  EXPECT_EQ(l.size(), 30u);
  spit(tmp / "recent.json", forty);
  // Toggling a path that is not listed adds nothing, yet still normalizes and saves: 30 entries,
  // newest /h/39 first.
  l = parse_answer(host.call("recent_toggle_pin", R"({"path":"/absent"})").text);
  EXPECT_EQ(l.size(), 30u);
  EXPECT_EQ(l[0].path, "/h/39");
  EXPECT_EQ(parse_recent(slurp(tmp / "recent.json")), l);
  spit(tmp / "recent.json", forty);
  // A remove does not re-sort or trim. 39 entries remain in file order, so /h/4 moves up to index
  // 3.
  l = parse_answer(host.call("recent_remove", R"({"path":"/h/3"})").text);
  EXPECT_EQ(l.size(), 39u);
  EXPECT_EQ(l[3].path, "/h/4"); // order kept

  // A path listed twice is removed twice.
  spit(tmp / "recent.json", "[" + entry("/t", false, 1) + "," + entry("/o", false, 2) + "," + entry("/t", true, 3) + "]");
  l = parse_answer(host.call("recent_remove", R"({"path":"/t"})").text);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].path, "/o");

  // An extra member loads and is gone after the next save.
  spit(tmp / "recent.json", R"([{"path":"/x","name":"custom","pinned":false,"opened_at":4,"color":"red"}])");
  // The unknown "color" member is dropped from the answer.
  EXPECT_EQ(host.call("recent_list").text, R"([{"path":"/x","name":"custom","pinned":false,"opened_at":4}])");
  // Even a remove that matches nothing rewrites the file, and that rewrite drops the member on
  // disk.
  host.call("recent_remove", R"({"path":"/none"})");
  EXPECT_EQ(slurp(tmp / "recent.json").find("color"), std::string::npos);

  // One bad entry: the whole file reads as empty; the next add keeps only the new entry.
  spit(tmp / "recent.json", "[" + entry("/a", false, 1) + R"(,{"path":"/b","name":"b","pinned":false}])");
  EXPECT_EQ(host.call("recent_list").text, "[]");
  l = parse_answer(host.call("recent_add", R"({"path":"/c"})").text);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].path, "/c");
  EXPECT_EQ(parse_recent(slurp(tmp / "recent.json")), l);
}
