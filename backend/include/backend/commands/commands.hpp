// The command table: every command the page can call, each declared once by
// its area beside its body (see backend/protocol/dispatch.hpp for an entry's
// parts).
#pragma once

#include <span>

#include "backend/protocol/dispatch.hpp"

namespace backend {

// Every command, built once on first use.
std::span<const Command> command_table();

// The handler of the page's application commands.
bool dispatch_command(AppState& state, shell::Invocation& inv);

} // namespace backend
