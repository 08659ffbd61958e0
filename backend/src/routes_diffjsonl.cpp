// Registration of the diffjsonl commands: run_diff, jsonl_fields, jsonl_window.
#include "backend/dispatch.hpp"

namespace backend {

void register_diffjsonl_commands(CommandTable& table) {
  (void)table; // bodies are added here as they are built
}

} // namespace backend
