// tessary-e2e: the window program as the end-to-end tests drive it.
//
// Differences from the product, all for the test harness:
// - WebKitWebDriver may drive the window (automation allowed);
// - the open and save dialogs answer from the JSON file named by
//   TESSARY_E2E_DIALOGS ({"open": [paths] or null, "save": path or null},
//   read at each dialog), and every dialog request is appended as one JSON
//   line to the file named by TESSARY_E2E_DIALOG_LOG;
// - the command e2e_big_answer {"bytes": n} answers a JSON string of n bytes;
// - the command e2e_startup_times answers {"first_command_ms": t}, the time
//   from the start of main to the page's first program command (printed on
//   standard error as well when TESSARY_E2E_PRINT_STARTUP is set).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "run_app.hpp"
#include "tjson/value.hpp"

namespace {

std::string filters_json(const std::vector<shell::DialogFilter>& filters) {
  std::string out = "[";
  for (std::size_t i = 0; i < filters.size(); ++i) {
    if (i) out += ',';
    out += "{\"name\":";
    tjson::append_json_string(out, filters[i].name);
    out += ",\"extensions\":[";
    for (std::size_t j = 0; j < filters[i].extensions.size(); ++j) {
      if (j) out += ',';
      tjson::append_json_string(out, filters[i].extensions[j]);
    }
    out += "]}";
  }
  return out + "]";
}

std::string opt_json(const std::optional<std::string>& s) {
  if (!s) return "null";
  std::string out;
  tjson::append_json_string(out, *s);
  return out;
}

class ScriptedDialogs final : public shell::DialogFacility {
 public:
  ScriptedDialogs() : native_(shell::native_dialogs()) {}

  void open(const shell::OpenRequest& r, GtkWindow*,
            std::function<void(std::optional<std::vector<std::string>>)> done) override {
    log("{\"kind\":\"open\",\"multiple\":" + std::string(r.multiple ? "true" : "false") +
        ",\"filters\":" + filters_json(r.filters) + ",\"title\":" + opt_json(r.title) + "}");
    std::optional<std::vector<std::string>> answer;
    with_script([&](const tjson::Value& root) {
      const tjson::Value* v = root.kind == tjson::Kind::Object ? root.find("open") : nullptr;
      if (v && v->kind == tjson::Kind::Array) {
        answer.emplace();
        for (const tjson::Value& p : v->array())
          if (p.kind == tjson::Kind::String) answer->emplace_back(p.text());
      }
    });
    done(std::move(answer));
  }

  void save(const shell::SaveRequest& r, GtkWindow*, std::function<void(std::optional<std::string>)> done) override {
    log("{\"kind\":\"save\",\"defaultPath\":" + opt_json(r.default_path) + ",\"filters\":" + filters_json(r.filters) +
        ",\"title\":" + opt_json(r.title) + "}");
    std::optional<std::string> answer;
    with_script([&](const tjson::Value& root) {
      const tjson::Value* v = root.kind == tjson::Kind::Object ? root.find("save") : nullptr;
      if (v && v->kind == tjson::Kind::String) answer.emplace(v->text());
    });
    done(std::move(answer));
  }

  void message(const shell::MessageRequest& r, GtkWindow* parent) override {
    log("{\"kind\":\"message\",\"text\":" + opt_json(r.text) + ",\"title\":" + opt_json(r.title) +
        ",\"level\":" + opt_json(r.kind) + "}");
    native_->message(r, parent);  // the real, non-blocking box
  }

 private:
  template <class F>
  void with_script(F f) {
    const char* path = std::getenv("TESSARY_E2E_DIALOGS");
    if (!path) return;
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    auto parsed = tjson::read(s.str());
    if (parsed) f(parsed->root());
  }
  void log(const std::string& line) {
    if (const char* path = std::getenv("TESSARY_E2E_DIALOG_LOG")) std::ofstream(path, std::ios::app) << line << "\n";
  }
  std::unique_ptr<shell::DialogFacility> native_;
};

const auto process_start = std::chrono::steady_clock::now();
std::optional<double> first_command_ms;

bool e2e_commands(shell::Invocation& inv) {
  if (!first_command_ms) {
    first_command_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - process_start).count();
    if (std::getenv("TESSARY_E2E_PRINT_STARTUP"))
      std::fprintf(stderr, "startup: first command %.0f ms after main\n", *first_command_ms);
  }
  if (inv.name == "e2e_startup_times") {
    inv.resolve("{\"first_command_ms\":" + std::to_string(*first_command_ms) + "}");
    return true;
  }
  if (inv.name != "e2e_big_answer") return false;
  const tjson::Value* bytes = nullptr;
  if (inv.arg("bytes", bytes) != shell::Invocation::Lookup::Found || bytes->kind != tjson::Kind::Number) {
    inv.reject("command e2e_big_answer missing required key bytes");
    return true;
  }
  std::size_t n = std::stoull(std::string(bytes->text()));
  std::string out;
  out.reserve(n);
  out.push_back('"');
  out.append(n > 2 ? n - 2 : 0, 'x');
  out.push_back('"');
  inv.resolve(std::move(out));
  return true;
}

} // namespace

int main() {
  tessary::RunOptions options;
  options.allow_automation = true;
  options.dialogs = std::make_unique<ScriptedDialogs>();
  options.extra_commands = e2e_commands;
  tessary::run_app(std::move(options));
}
