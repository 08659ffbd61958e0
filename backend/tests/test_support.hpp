// In-process helpers for backend tests: a temporary folder, an application
// handle that records events, and a way to run one command through the
// dispatcher.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "backend/commands/commands.hpp"
#include "backend/documents/state.hpp"
#include "brindle/parse.hpp"
#include "shell/ipc.hpp"
#include "tjson/value.hpp"

// TESSARY_ASAN: built with AddressSanitizer (clang or GCC), which reserves
// terabytes of address space up front, so no address-space cap can work.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSARY_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TESSARY_ASAN 1
#endif

namespace backend_test {

// A fresh directory under /tmp, named by its canonical path (as the backend
// answers paths it opened), removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tessary-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    // Read-only leftovers of a test must not stop the clean-up.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / std::string(name); }
  // Writes `bytes` as the whole content of the file `name` inside; answers its path.
  std::filesystem::path file(std::string_view name, std::string_view bytes) const {
    std::filesystem::path p = *this / name;
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    return p;
  }

 private:
  std::filesystem::path path_;
};

class RecordingApp final : public shell::AppHandle {
 public:
  explicit RecordingApp(std::optional<std::filesystem::path> dir = std::nullopt) : dir_(std::move(dir)) {}

  std::optional<std::filesystem::path> config_dir() const override { return dir_; }
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back({std::string(event), std::move(payload_json)});
    cv_.notify_all();
  }

  struct Event {
    std::string name;
    std::string payload;
  };
  // Waits until at least `n` events have arrived (or the timeout passed).
  std::vector<Event> wait_for(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
    return events_;
  }
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    events_.clear();
  }

 private:
  std::optional<std::filesystem::path> dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

struct CallResult {
  bool handled = false;
  int answers = 0;
  bool ok = false;
  std::string text; // the JSON answer or the failure text
};

// Puts a document straight into the registry under `path`; `size_bytes`
// defaults to the text's length. Json documents get a node table, root
// expanded, when they parse.
inline std::uint32_t add_document(backend::AppState& state, const std::string& text, std::string path,
                                  brindle::DocFormat format, std::optional<std::uint64_t> size_bytes) {
  backend::Document d;
  d.path = std::move(path);
  d.source = backend::DocSource(backend::TextBuffer(text));
  d.encoding = "UTF-8";
  d.format = format;
  d.line_starts = brindle::line_starts(d.text());
  if (format == brindle::DocFormat::Json) {
    auto parsed = brindle::parse_document(d.text());
    if (parsed) {
      d.tree = std::move(*parsed);
      d.expanded.insert(0);
    }
  }
  d.size_bytes = size_bytes.value_or(text.size());
  const std::uint32_t id = state.next_id.fetch_add(1);
  (*state.documents.lock()).emplace(id, std::move(d));
  return id;
}

// An answer with the figures of its time members ("duration_ms",
// "execution_ms") replaced by T: they depend on the machine's speed and load,
// so answers are compared without them.
inline std::string without_time_fields(const std::string& answer) {
  static const std::regex time_member(R"re("(duration_ms|execution_ms)":[0-9]+)re");
  return std::regex_replace(answer, time_member, "\"$1\":T");
}

// Runs `name` with the arguments `args_json` (nullopt: a bytes payload).
inline CallResult run_command(backend::AppState& state, shell::AppHandle& app, std::string_view name,
                              std::optional<std::string_view> args_json,
                              std::span<const backend::Command> table = backend::command_table()) {
  std::optional<tjson::JsonValue> args;
  if (args_json) {
    auto r = tjson::read(*args_json);
    if (r) args.emplace(std::move(*r));
    else throw std::runtime_error("bad test arguments: " + std::string(*args_json));
  }
  CallResult res;
  shell::Invocation inv;
  inv.name = name;
  inv.args = args ? &args->root() : nullptr;
  inv.app = &app;
  inv.resolve = [&](std::string json) {
    ++res.answers;
    res.ok = true;
    res.text = std::move(json);
  };
  inv.reject = [&](std::string text) {
    ++res.answers;
    res.ok = false;
    res.text = std::move(text);
  };
  res.handled = backend::dispatch_command(state, inv, table);
  return res;
}

} // namespace backend_test
