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
// per-user one. The host ends at the end of input (status 0), or, when a
// request cannot be read (no memory for the line, a read error), after an
// {"err":...} line saying so, with status 1.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <stdexcept>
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
    // An empty part may have no data pointer, which fwrite must not be given.
    for (std::string_view part : {a, b, c})
      if (!part.empty()) std::fwrite(part.data(), 1, part.size(), stdout);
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
    tjson::append_json_string(s, event);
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
  tjson::append_json_string(s, text);
  s.push_back('}');
  return s;
}

// The request lines of standard input, each without its line feed (a last
// line without one counts as well).
class RequestReader {
 public:
  enum class Status { Line, End, Failed };

  Status next(std::string& line, std::string& failure) {
    line.clear();
    for (;;) {
      if (pos_ < len_) {
        const char* start = buf_ + pos_;
        const void* lf = std::memchr(start, '\n', len_ - pos_);
        const std::size_t n = lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) : len_ - pos_;
        try {
          line.append(start, n);
        } catch (const std::exception&) {  // std::bad_alloc, std::length_error
          const std::size_t had = line.size();
          std::string().swap(line);
          failure = "invalid request: cannot read the request: not enough memory for a line of more than " +
                    std::to_string(had) + " bytes";
          return Status::Failed;
        }
        pos_ += n;
        if (lf != nullptr) {
          ++pos_;
          return Status::Line;
        }
      }
      pos_ = 0;
      len_ = 0;
      ssize_t got = 0;
      do {
        got = ::read(STDIN_FILENO, buf_, sizeof buf_);  // what has arrived, not a full buffer
      } while (got < 0 && errno == EINTR);
      if (got < 0) {
        failure = std::string("invalid request: cannot read the request: ") + std::strerror(errno);
        return Status::Failed;
      }
      if (got == 0) return line.empty() ? Status::End : Status::Line;
      len_ = static_cast<std::size_t>(got);
    }
  }

 private:
  char buf_[65536];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

void handle_line(backend::AppState& state, HostApp& app, Output& out, const std::string& line) {
  tjson::ReadOptions options;
  options.borrow_text = true; // `line` outlives the call
  auto parsed = tjson::read(line, options);
  if (!parsed) {
    out.line(err_line("invalid request: " + parsed.error().located_message()));
    return;
  }
  const tjson::Value& root = parsed.value().root();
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
    tjson::recycle_text(std::move(*ok));  // a big answer's memory serves the next one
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

  static RequestReader requests;
  std::string line;
  std::string failure;
  for (;;) {
    switch (requests.next(line, failure)) {
      case RequestReader::Status::End:
        return 0;
      case RequestReader::Status::Failed:
        out.line(err_line(failure));
        return 1;
      case RequestReader::Status::Line:
        break;
    }
    try {
      handle_line(state, app, out, line);
    } catch (const std::exception&) {
      // Reading the request as JSON ran out of memory (a command's own
      // failures are answered by the dispatcher).
      out.line("{\"err\":\"invalid request: not enough memory to read the request\"}");
    }
  }
}
