// Each area's entries of the command table.
#pragma once

#include <span>

#include "backend/protocol/dispatch.hpp"

namespace backend {

std::span<const Command> workspace_commands();  // settings, session, recent, set_query_limit
std::span<const Command> document_commands();   // open, update, reload, close, save, metadata, tree, raw
std::span<const Command> analysis_commands();   // search, query, format, export
std::span<const Command> diffjsonl_commands();  // diff, JSON Lines tables

} // namespace backend
