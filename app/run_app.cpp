#include "run_app.hpp"

#include <signal.h>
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
  // A write past the file-size limit is an ordinary failure ("File too
  // large") for the write that met it, not the end of the program.
  ::signal(SIGXFSZ, SIG_IGN);
  // Start-up order: dialogs, the managed state, the setup hook and the
  // command handler are given to the builder before the configuration is
  // built, so the application is complete when it is built.
  shell::Builder builder;
  builder.allow_automation(options.allow_automation);
  builder.plugin(options.dialogs ? std::move(options.dialogs) : shell::native_dialogs());
  // Kept by the shell for the whole run.
  auto owned = std::make_unique<backend::AppState>();
  backend::AppState* state = owned.get();
  builder.manage(std::move(owned));
  builder.setup([state](shell::App& app) { backend::setup_app(*state, app); });
  builder.invoke_handler([state, extra = std::move(options.extra_commands)](shell::Invocation& inv) {
    if (extra && extra(inv)) return true;
    return backend::dispatch_command(*state, inv);
  });
  // Built on a thread with an 8 MiB stack.
  auto config = run_on_thread<tconfig::CompiledConfig>(tconfig::build_compiled_config);
  if (!config) fail_startup(config.error());
  auto app = builder.build(std::move(config).value());
  if (!app) fail_startup(app_build_failure(app.error()));
  // The process ends with the event loop.
  int code = app.value()->run();
  std::fflush(nullptr);
  std::_Exit(code);
}

} // namespace tessary
