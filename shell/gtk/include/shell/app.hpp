// The window program's shell on GTK 3 and WebKitGTK 4.1: one native window
// per configured window, the embedded assets served under the compiled-in
// policy, the page's command channel, events, native dialogs, drag and drop
// and the close request.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "shell/ipc.hpp"
#include "tconfig/compiled_config.hpp"
#include "tjson/result.hpp"

typedef struct _GtkWindow GtkWindow;

namespace shell {

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" is every file
};

struct OpenRequest {
  bool multiple = false;
  std::vector<DialogFilter> filters;
  std::optional<std::string> title;
  std::optional<std::string> default_path;
};

struct SaveRequest {
  std::optional<std::string> default_path;  // a name or a full path
  std::vector<DialogFilter> filters;
  std::optional<std::string> title;
};

struct MessageRequest {
  std::string text;
  std::optional<std::string> title;
  std::string kind = "info";  // "info", "warning" or "error"
};

// The native dialog facility. Open and save answer through `done` on the main
// thread (nullopt: cancelled); a message box is shown and not waited for.
class DialogFacility {
 public:
  virtual ~DialogFacility() = default;
  virtual void open(const OpenRequest& request, GtkWindow* parent,
                    std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
  virtual void save(const SaveRequest& request, GtkWindow* parent,
                    std::function<void(std::optional<std::string>)> done) = 0;
  virtual void message(const MessageRequest& request, GtkWindow* parent) = 0;
};

// GTK's file choosers and message dialogs.
std::unique_ptr<DialogFacility> native_dialogs();

class App;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // In this order at start-up: the dialog facility, the managed state, the
  // setup hook and the command handler.
  Builder& plugin(std::unique_ptr<DialogFacility> dialogs);
  template <class T>
  Builder& manage(std::unique_ptr<T> state) {
    std::shared_ptr<void> p(state.release(), [](void* q) { delete static_cast<T*>(q); });
    return manage_erased(typeid(T), std::move(p));
  }
  Builder& setup(std::function<void(App&)> hook);
  Builder& invoke_handler(CommandHandler handler);
  // Test builds only: lets WebKitWebDriver drive the window.
  Builder& allow_automation(bool allowed);

  // Opens the configured windows and loads their pages. Fails with the text
  // describing why.
  tjson::Result<std::unique_ptr<App>> build(tconfig::CompiledConfig config);

 private:
  Builder& manage_erased(std::type_index type, std::shared_ptr<void> state);
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

class App : public AppHandle {
 public:
  ~App() override;
  // Runs the GTK main loop on the calling thread until every window is gone.
  int run();

  std::optional<std::filesystem::path> config_dir() const override;
  void emit(std::string_view event, std::string payload_json) override;
  // Sends an event to the windows with this label only.
  void emit_to(std::string_view label, std::string_view event, std::string payload_json);

  template <class T>
  T* state() {
    return static_cast<T*>(state_erased(typeid(T)));
  }
  const tconfig::CompiledConfig& config() const;

  struct Impl;

 private:
  friend class Builder;
  explicit App(std::unique_ptr<Impl> impl);
  void* state_erased(std::type_index type);
  std::unique_ptr<Impl> impl_;
};

} // namespace shell
