// Test helper: runs build/bin/tessary-cmd as a child process and talks to it
// line by line, with bounded waits.
//
//   CmdHost host(config_dir);                       // TESSARY_CONFIG_DIR
//   CmdHost::Answer a = host.call("recent_add", R"({"path":"/x/a.json"})");
//   ASSERT_TRUE(a.ok) << a.text;                    // a.text: the JSON answer
//   auto ev = host.wait_event(std::chrono::seconds(5));  // {"event":...} lines
//
// Answers and events are read from one stream; `call` returns the next
// answer line and keeps event lines that arrive meanwhile for `wait_event`.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_support.hpp"
#include "tjson/value.hpp"

#ifndef TESSARY_CMD_PATH
#error "TESSARY_CMD_PATH must name the tessary-cmd binary"
#endif

extern char** environ;

namespace backend_test {

class CmdHost {
 public:
  struct Answer {
    bool ok = false;
    // ok: the answer's JSON text as written; otherwise the failure text.
    std::string text;
    bool timed_out = false;
  };
  struct Event {
    std::string name;
    std::string payload; // compact JSON text
  };

  // Starts tessary-cmd with TESSARY_CONFIG_DIR = config_dir (unless empty)
  // and the extra environment entries ("NAME=value"). Standard error goes to
  // a file readable with `stderr_text()`.
  explicit CmdHost(const std::filesystem::path& config_dir, std::vector<std::string> extra_env = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    char tmpl[] = "/tmp/tessary-cmd-stderr-XXXXXX";
    int err = ::mkstemp(tmpl);
    if (err < 0) throw std::runtime_error("mkstemp failed");
    stderr_path_ = tmpl;

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "TESSARY_CONFIG_DIR=", 19) != 0) env.emplace_back(*e);
    if (!config_dir.empty()) env.push_back("TESSARY_CONFIG_DIR=" + config_dir.string());
    for (auto& e : extra_env) env.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err, 2);
    std::string path = TESSARY_CMD_PATH;
    char* argv[] = {path.data(), nullptr};
    int rc = ::posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err);
    if (rc != 0) throw std::runtime_error("cannot start " + path + ": " + std::strerror(rc));
    to_child_ = in[1];
    from_child_ = out[0];
  }

  CmdHost(const CmdHost&) = delete;
  CmdHost& operator=(const CmdHost&) = delete;

  ~CmdHost() {
    close_input();
    if (pid_ > 0 && !wait_exit(std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (from_child_ >= 0) ::close(from_child_);
    std::filesystem::remove(stderr_path_);
  }

  // Sends one raw input line (a line feed is added).
  void send_line(std::string_view line) {
    std::string s(line);
    s.push_back('\n');
    const char* p = s.data();
    std::size_t left = s.size();
    while (left > 0) {
      ssize_t n = ::write(to_child_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error("write to tessary-cmd failed");
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  // The next output line, or nullopt after `timeout` (or at the end of output).
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || eof_) return std::nullopt;
      pollfd p{from_child_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      char tmp[65536];
      ssize_t n = ::read(from_child_, tmp, sizeof tmp);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

  // Sends {"cmd":cmd,"args":args_json} and waits for its answer line.
  Answer call(std::string_view cmd, std::string_view args_json = "{}",
              std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::string line = "{\"cmd\":";
    append_quoted(line, cmd);
    line.append(",\"args\":");
    line.append(args_json);
    line.push_back('}');
    send_line(line);
    return next_answer(timeout);
  }

  // The next {"ok":...} or {"err":...} line; event lines met on the way are kept.
  Answer next_answer(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      std::optional<std::string> line = read_line(std::max(left, std::chrono::milliseconds(0)));
      if (!line) return Answer{false, "no answer from tessary-cmd", true};
      if (line->rfind("{\"ok\":", 0) == 0 && line->back() == '}') return Answer{true, line->substr(6, line->size() - 7)};
      if (line->rfind("{\"err\":", 0) == 0) {
        auto v = tjson::read(*line);
        if (v)
          if (const tjson::Value* e = v->root().find("err")) return Answer{false, std::string(e->text())};
        return Answer{false, "malformed err line: " + *line};
      }
      if (auto ev = parse_event(*line)) {
        events_.push_back(std::move(*ev));
        continue;
      }
      return Answer{false, "unexpected line: " + *line};
    }
  }

  // The next event (kept or newly read), or nullopt after `timeout`.
  std::optional<Event> wait_event(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (!events_.empty()) {
        Event e = std::move(events_.front());
        events_.pop_front();
        return e;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      std::optional<std::string> line = read_line(left);
      if (!line) return std::nullopt;
      if (auto ev = parse_event(*line)) events_.push_back(std::move(*ev));
      else unexpected_.push_back(std::move(*line));
    }
  }

  // Every event arriving within `quiet` (waiting again after each one).
  std::vector<Event> drain_events(std::chrono::milliseconds quiet) {
    std::vector<Event> all;
    while (auto e = wait_event(quiet)) all.push_back(std::move(*e));
    return all;
  }

  // Closes standard input: the host then ends.
  void close_input() {
    if (to_child_ >= 0) ::close(to_child_);
    to_child_ = -1;
  }

  // Waits for the process to end; its exit status is in `exit_status()`.
  bool wait_exit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return true;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        status_ = status;
        pid_ = -1;
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      ::usleep(5000);
    }
  }
  int exit_status() const { return status_; }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  std::string stderr_text() const {
    std::ifstream f(stderr_path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Output lines that were neither answers nor events.
  const std::vector<std::string>& unexpected_lines() const { return unexpected_; }

  static void append_quoted(std::string& out, std::string_view s) { tjson::append_json_string(out, s); }

 private:
  static std::optional<Event> parse_event(const std::string& line) {
    if (line.rfind("{\"event\":", 0) != 0) return std::nullopt;
    auto v = tjson::read(line);
    if (!v) return std::nullopt;
    const tjson::Value* name = v->root().find("event");
    const tjson::Value* payload = v->root().find("payload");
    if (name == nullptr || payload == nullptr || name->kind != tjson::Kind::String) return std::nullopt;
    return Event{std::string(name->text()), tjson::to_compact(*payload)};
  }

  pid_t pid_ = -1;
  int status_ = 0;
  int to_child_ = -1;
  int from_child_ = -1;
  bool eof_ = false;
  std::string buf_;
  std::deque<Event> events_;
  std::vector<std::string> unexpected_;
  std::string stderr_path_;
};

} // namespace backend_test
