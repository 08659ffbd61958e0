// The command channel between the page and the backend, free of any GUI
// toolkit: the window program (shell/gtk) and the headless command host both
// deliver page commands to a handler through this interface.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tjson/value.hpp"

namespace shell {

// What a command may ask of the running application.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // The per-user configuration directory of this application (not created
  // here); nullopt when it cannot be determined.
  virtual std::optional<std::filesystem::path> config_dir() const = 0;
  // Sends a named event with a JSON payload to every window. Callable from
  // any thread.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

// One call from the page.
struct Invocation {
  std::string_view name;
  // The argument value as sent (normally an object). nullptr when the call
  // carried a raw byte payload instead.
  const tjson::Value* args = nullptr;
  AppHandle* app = nullptr;
  // Answer exactly once: success with a JSON text, or failure with a text
  // (the shell delivers it to the page as a JSON string).
  std::function<void(std::string json_text)> resolve;
  std::function<void(std::string failure_text)> reject;

  enum class Lookup { Found, Missing, BytesPayload };
  // Looks an argument up by key. A non-object argument value has no keys.
  Lookup arg(std::string_view key, const tjson::Value*& out) const {
    if (args == nullptr) return Lookup::BytesPayload;
    if (args->kind != tjson::Kind::Object) return Lookup::Missing;
    out = args->find(key);
    return out ? Lookup::Found : Lookup::Missing;
  }
};

// The handler of application commands: returns false when it does not know
// the name (the shell then answers "Command {name} not found"), otherwise
// answers the invocation exactly once and returns true.
using CommandHandler = std::function<bool(Invocation&)>;

} // namespace shell
