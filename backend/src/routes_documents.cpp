// Registration of the document commands: open_document, open_text, update_text, reload_document, close_document, save_text, get_metadata, the tree and raw view commands.
#include "backend/dispatch.hpp"

namespace backend {

void register_document_commands(CommandTable& table) {
  (void)table; // bodies are added here as they are built
}

} // namespace backend
