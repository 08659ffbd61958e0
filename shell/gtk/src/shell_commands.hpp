// The shell's own commands ("<facility>:<command>"), after the permission
// check has passed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "tjson/value.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace shell {

// One answer channel, answered at most once (later answers are ignored).
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void resolve(std::string json_text) = 0;
  virtual void reject(std::string failure_text) = 0;
};

struct ShellContext {
  const tconfig::CompiledConfig* config = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string label;
  DialogFacility* dialogs = nullptr;
  std::function<std::vector<std::string>()> all_labels;
  std::function<void(std::int64_t, std::string)> listen;
  std::function<void(std::int64_t)> unlisten;
  std::function<void(std::string event, std::string payload, std::optional<std::string> target)> emit;
};

// Returns false when this platform does not offer the command.
bool run_shell_command(ShellContext& ctx, std::string_view name, const tjson::Value& args,
                       std::shared_ptr<Reply> reply);

} // namespace shell
