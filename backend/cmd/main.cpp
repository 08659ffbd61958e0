// tessary-cmd: the backend's state and command dispatcher over standard input
// and output, for tests and scripting.
//
// Input: one JSON object per line, {"cmd": name, "args": value} ("args" may
// be left out). Output, one line each:
//   {"ok":<the answer's JSON text>}      a command that succeeded
//   {"err":"<failure text>"}             a refused or failed command, or a
//                                        line that is no such object
//   {"event":"<name>","payload":<JSON>}  an event the backend emitted
// TESSARY_CONFIG_DIR, when set, is the configuration directory; otherwise the
// per-user one. The host ends at the end of input.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/files/config.hpp"
#include "backend/commands/commands.hpp"
#include "backend/protocol/json_out.hpp"
#include "backend/documents/state.hpp"
#include "backend/watch/watch.hpp"
#include "shell/ipc.hpp"
#include "tjson/value.hpp"

namespace {

class Output {
 public:
  void line(std::string_view text) { line(text, {}, {}); }
  // One line made of three parts, written without joining them first (an
  // answer can be as large as a whole document).
  void line(std::string_view a, std::string_view b, std::string_view c) {
    std::lock_guard<std::mutex> lock(mu_);
    std::fwrite(a.data(), 1, a.size(), stdout);
    std::fwrite(b.data(), 1, b.size(), stdout);
    std::fwrite(c.data(), 1, c.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;
};

class HostApp final : public shell::AppHandle {
 public:
  explicit HostApp(Output& out) : out_(out) {}

  std::optional<std::filesystem::path> config_dir() const override {
    const char* dir = std::getenv("TESSARY_CONFIG_DIR");
    if (dir != nullptr && dir[0] != '\0') return std::filesystem::path(dir);
    return backend::user_config_dir();
  }

  void emit(std::string_view event, std::string payload_json) override {
    std::string s = "{\"event\":";
    backend::append_json_string(s, event);
    s.append(",\"payload\":");
    s.append(payload_json);
    s.push_back('}');
    out_.line(s);
  }

 private:
  Output& out_;
};

std::string err_line(std::string_view text) {
  std::string s = "{\"err\":";
  backend::append_json_string(s, text);
  s.push_back('}');
  return s;
}

void handle_line(backend::AppState& state, HostApp& app, Output& out, const std::string& line) {
  tjson::ReadOptions options;
  options.borrow_text = true; // `line` outlives the call
  auto parsed = tjson::read(line, options);
  if (auto* e = std::get_if<tjson::ReadError>(&parsed)) {
    out.line(err_line("invalid request: " + e->message()));
    return;
  }
  const tjson::Value& root = std::get<tjson::JsonValue>(parsed).root();
  const tjson::Value* cmd = root.kind == tjson::Kind::Object ? root.find("cmd") : nullptr;
  if (cmd == nullptr || cmd->kind != tjson::Kind::String) {
    out.line(err_line("invalid request: expected an object with a \"cmd\" string"));
    return;
  }
  static const tjson::Value no_args = tjson::Value::null();
  const tjson::Value* args = root.find("args");

  std::optional<std::string> ok;
  std::optional<std::string> err;
  shell::Invocation inv;
  inv.name = cmd->text();
  inv.args = args != nullptr ? args : &no_args;
  inv.app = &app;
  inv.resolve = [&](std::string json) { ok = std::move(json); };
  inv.reject = [&](std::string text) { err = std::move(text); };
  if (!backend::dispatch_command(state, inv)) err = backend::command_not_found(inv.name);
  if (ok) {
    out.line("{\"ok\":", *ok, "}");
  } else {
    out.line(err_line(err ? *err : "command gave no answer"));
  }
}

} // namespace

int main() {
  // A write past the file-size limit fails with "File too large" for the
  // command that made it; the host lives on.
  ::signal(SIGXFSZ, SIG_IGN);
  std::ios::sync_with_stdio(false);
  Output out;
  HostApp app(out);
  backend::AppState state; // destroyed first: stops the watcher before `app` goes
  backend::setup_app(state, app);

  std::string line;
  while (std::getline(std::cin, line)) handle_line(state, app, out, line);
  return 0;
}
