// Values sent to the program come back in failure texts only as a short
// prefix, and what cannot name a file is not kept: a 16 MiB argument gives a
// failure text of a few hundred bytes, not 16 MiB.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "backend/documents/state.hpp"
#include "backend/protocol/dispatch.hpp"
#include "backend/protocol/json_out.hpp"
#include "cmd_host.hpp"
#include "test_support.hpp"

namespace {

using backend_test::CmdHost;
using backend_test::TempDir;

// Wraps a raw value as an escaped, quoted JSON string so it can be spliced into argument text; a
// 16 MiB value gives a literal of at least 16 MiB plus two quotes.
std::string js(std::string_view s) {
  std::string out;
  tjson::append_json_string(out, s);
  return out;
}

// 16 << 20 is 16,777,216 bytes; the second test also uses it as the extra address space granted to
// the host.
constexpr std::size_t k16MiB = std::size_t{16} << 20;
// The UTF-8 bytes of U+2026, which every expected answer places right after a cut prefix.
const std::string kEllipsis = "\xE2\x80\xA6";

// One failing command: a label for SCOPED_TRACE, the command, its JSON argument text, and the
// exact failure text expected back.
struct EchoCase {
  const char* name;
  const char* command;
  std::string args;
  std::string answer;
};

} // namespace

TEST(EchoBounds, FailureTextsQuoteAShortPrefix) {
  TempDir dir;
  backend::AppState state;
  backend_test::RecordingApp app(dir / "cfg");
  // Gives the state one open document before the failing commands run.
  backend_test::run_command(state, app, "open_text", R"({"name":"a.json","text":"[1]"})");

  const std::string big(k16MiB, 'x');
  const std::string digits(k16MiB, '9');
  std::string accents;
  // 300 two-byte characters make 600 bytes; the expected prefix keeps 200 characters, which is 400
  // bytes, so the cut never splits a character.
  for (int i = 0; i < 300; ++i) accents += "\xC3\xA9";  // é
  const std::string search_options =
      R"({"query":"a","in_keys":true,"in_values":true,"case_sensitive":true,"exact":false,"regex":false,"limit":)";

  // The bound is 200 characters: 200 x's, or "0." plus 198 nines. Recent paths are refused by
  // length instead: "/" plus 16 MiB is 16777217 bytes, and "/" plus 4095 is 4096, one over the
  // limit.
  const std::vector<EchoCase> cases = {
      {"a 16 MiB string where a number belongs", "get_metadata", "{\"id\":" + js(big) + "}",
       "invalid args `id` for command `get_metadata`: invalid type: string \"" + std::string(200, 'x') + kEllipsis +
           "\", expected u32"},
      {"a number of 16 Mi digits", "get_tree_window", "{\"id\":0,\"offset\":" + digits + ",\"limit\":1}",
       "invalid args `offset` for command `get_tree_window`: invalid value: integer `" + std::string(200, '9') +
           kEllipsis + "`, expected u64"},
      {"a fraction of 16 Mi digits", "get_tree_window", "{\"id\":0,\"offset\":0,\"limit\":0." + digits + "}",
       "invalid args `limit` for command `get_tree_window`: invalid type: floating point `0." +
           std::string(198, '9') + kEllipsis + "`, expected u64"},
      {"cut between whole characters", "get_metadata", "{\"id\":" + js(accents) + "}",
       "invalid args `id` for command `get_metadata`: invalid type: string \"" + accents.substr(0, 400) + kEllipsis +
           "\", expected u32"},
      {"inside an argument object", "run_search", "{\"id\":0,\"options\":" + search_options + js(big) + "}}",
       "invalid args `options` for command `run_search`: invalid type: string \"" + std::string(200, 'x') +
           kEllipsis + "\", expected u64"},
      {"an unknown variant", "run_diff", "{\"leftId\":0,\"rightId\":0,\"mode\":{\"mode\":" + js(big) + "}}",
       "invalid args `mode` for command `run_diff`: unknown variant `" + std::string(200, 'x') + kEllipsis +
           "`, expected `by_index` or `by_key`"},
      {"a name in a query", "run_query", "{\"id\":0,\"expr\":" + js("$[?" + big) + ",\"limit\":1}",
       "invalid JSONPath: unknown name '" + std::string(200, 'x') + kEllipsis +
           "': expected true, false, null or a function call at position 4"},
      {"a recent path of 16 MiB", "recent_add", "{\"path\":" + js("/" + big) + "}",
       "path is too long: 16777217 bytes, where the system's limit is 4095 bytes"},
      {"a recent path one byte over the system's limit", "recent_add",
       "{\"path\":" + js("/" + std::string(4095, 'p')) + "}",
       "path is too long: 4096 bytes, where the system's limit is 4095 bytes"},
  };
  for (const EchoCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = backend_test::run_command(state, app, c.command, c.args);
    EXPECT_FALSE(r.ok);
    // The size check still holds when the text differs, and the failure message prints only 500
    // bytes, so a mismatch does not flood the log with 16 MiB.
    EXPECT_LT(r.text.size(), 1000u);
    EXPECT_EQ(r.text, c.answer) << r.text.substr(0, 500);
  }
  // Nothing too long was kept; a path at the limit is.
  auto listed = backend_test::run_command(state, app, "recent_list", "{}");
  // Both refused recent_add calls left the list empty.
  EXPECT_EQ(listed.text, "[]");
  // "/" plus 4094 bytes is 4095, exactly the limit, so it must be kept and echoed back.
  const std::string longest = "/" + std::string(4094, 'p');
  auto added = backend_test::run_command(state, app, "recent_add", "{\"path\":" + js(longest) + "}");
  ASSERT_TRUE(added.ok) << added.text.substr(0, 200);
  EXPECT_NE(added.text.find(js(longest)), std::string::npos);

  // The shell's not-found text for a name sent by the page.
  EXPECT_EQ(backend::command_not_found(big), "Command " + std::string(200, 'x') + kEllipsis + " not found");
  // Up to the bound a value is quoted whole.
  EXPECT_EQ(backend::decode::echo(std::string(200, 'y')), std::string(200, 'y'));
  // 400 bytes of accents is 200 characters, right at the bound, so nothing is cut.
  EXPECT_EQ(backend::decode::echo(accents.substr(0, 400)), accents.substr(0, 400));
}

// A host whose address space is too small for a request line answers with a failure and then exits
// with status 1.
TEST(EchoBounds, HostAnswersARequestItCannotRead) {
#ifdef TESSARY_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space up front";
#else
  TempDir dir;
  CmdHost host(dir / "cfg");
  ASSERT_TRUE(host.call("recent_list").ok);
  // 16 MiB of address space more than the host holds now; the request line
  // is 64 MiB.
  std::ifstream status("/proc/" + std::to_string(host.pid()) + "/status");
  std::uint64_t held = 0;
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) held = std::stoull(line.substr(7)) * 1024;
  ASSERT_GT(held, 0u);
  // The cap is the current size plus 16 MiB, well short of the 64 MiB line sent below.
  rlimit cap{static_cast<rlim_t>(held + k16MiB), RLIM_INFINITY};
  rlimit old{};
  ASSERT_EQ(::prlimit(host.pid(), RLIMIT_AS, nullptr, &old), 0);
  // Keeps the host's existing hard limit, because raising it to infinity would need extra
  // privilege.
  cap.rlim_max = old.rlim_max;
  ASSERT_EQ(::prlimit(host.pid(), RLIMIT_AS, &cap, nullptr), 0);

  // The host stops reading when it gives up: the rest of the line meets a
  // closed pipe.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  // With SIGPIPE ignored, a write to the closed pipe fails with an error instead of killing the
  // test, and any runtime_error from send_line is swallowed.
  sigaction(SIGPIPE, &ignore, &previous);
  try {
    host.send_line("{\"cmd\":\"open_text\",\"args\":{\"name\":\"a.json\",\"text\":\"" + std::string(64u << 20, 'a') +
                   "\"}}");
  } catch (const std::runtime_error&) {
  }
  // Restores the earlier SIGPIPE action so later tests are unaffected.
  sigaction(SIGPIPE, &previous, nullptr);
  auto a = host.next_answer(std::chrono::seconds(60));
  EXPECT_FALSE(a.ok);
  // Only the prefix is checked, since the number of bytes that follows depends on the cap.
  EXPECT_EQ(a.text.rfind("invalid request: cannot read the request: not enough memory for a line of more than ", 0),
            0u)
      << a.text;
  // The host must exit by itself with status 1, not by a signal.
  ASSERT_TRUE(host.wait_exit(std::chrono::seconds(60)));
  EXPECT_TRUE(WIFEXITED(host.exit_status()));
  EXPECT_EQ(WEXITSTATUS(host.exit_status()), 1);
#endif
}
