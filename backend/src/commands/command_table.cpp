/*
 * Joins the four areas' commands into one table, built on the first call and shared after it, and
 * dispatches each invocation through that table.
 */
#include "backend/commands/commands.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "commands/areas.hpp"

namespace backend {

std::span<const Command> command_table() {
  static const std::vector<Command> table = [] {
    std::vector<Command> all;
    for (auto area : {workspace_commands(), document_commands(), analysis_commands(), diffjsonl_commands()})
      for (const Command& c : area) {
        // A name declared twice throws; the static's initializer then did not finish, so the next
        // call builds the table again.
        if (find_command(all, c.name) != nullptr)
          throw std::logic_error("command declared twice: " + std::string(c.name));
        all.push_back(c);
      }
    return all;
  }();
  return table;
}

bool dispatch_command(AppState& state, shell::Invocation& inv) {
  return dispatch_command(state, inv, command_table());
}

} // namespace backend
