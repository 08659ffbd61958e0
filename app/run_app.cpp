#include "run_app.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "backend/commands/commands.hpp"
#include "backend/documents/state.hpp"
#include "backend/watch/watch.hpp"
#include "startup.hpp"
#include "tconfig/program_config.hpp"

namespace tessary {

void fail_startup(std::string_view report) {
  std::cerr << report << std::endl;
  std::fflush(nullptr);
  std::_Exit(kStartupFailureExit);
}

void run_app() { run_app(RunOptions{}); }

void run_app(RunOptions options) {
  // 1. The builder with its defaults.
  shell::Builder builder;
  builder.allow_automation(options.allow_automation);
  // 2. The native dialog facility.
  builder.plugin(options.dialogs ? std::move(options.dialogs) : shell::native_dialogs());
  // 3. One empty application state, kept by the shell for the whole run.
  auto owned = std::make_unique<backend::AppState>();
  backend::AppState* state = owned.get();
  builder.manage(std::move(owned));
  // 4. The setup hook: the file watcher.
  builder.setup([state](shell::App& app) { backend::setup_app(*state, app); });
  // 5. The command handler.
  builder.invoke_handler([state, extra = std::move(options.extra_commands)](shell::Invocation& inv) {
    if (extra && extra(inv)) return true;
    return backend::dispatch_command(*state, inv);
  });
  // 6. The compiled-in configuration, on a thread with an 8 MiB stack.
  auto config = run_on_thread<tconfig::CompiledConfig>(tconfig::build_compiled_config);
  if (auto* failure = std::get_if<std::string>(&config)) fail_startup(*failure);
  // 7. The application.
  auto app = builder.build(std::move(std::get<tconfig::CompiledConfig>(config)));
  if (auto* failure = std::get_if<std::string>(&app)) fail_startup(app_build_failure(*failure));
  // 8. The event loop; the process ends with it.
  int code = std::get<std::unique_ptr<shell::App>>(app)->run();
  std::fflush(nullptr);
  std::_Exit(code);
}

} // namespace tessary
