// Registration of the analysis commands: run_search, run_query, format_document, export_query.
#include "backend/dispatch.hpp"

namespace backend {

void register_analysis_commands(CommandTable& table) {
  (void)table; // bodies are added here as they are built
}

} // namespace backend
