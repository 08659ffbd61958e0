// The program's entry: assembles the application on the shell and gives the
// main thread to its event loop.
#pragma once

#include <memory>

#include "shell/app.hpp"

namespace tessary {

struct RunOptions {
  // Test builds only.
  bool allow_automation = false;
  std::unique_ptr<shell::DialogFacility> dialogs;  // default: the native dialogs
  // Asked before the program's dispatcher; returns false to pass the call on.
  shell::CommandHandler extra_commands;
};

// Does not return: the process ends with the event loop, or with exit code
// 101 when start-up fails.
[[noreturn]] void run_app();
[[noreturn]] void run_app(RunOptions options);

} // namespace tessary
