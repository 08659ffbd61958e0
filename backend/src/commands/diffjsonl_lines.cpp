/*
 * Resolves a JSON Pointer against one document's node table and maps the node it finds to that
 * node's line in the document.
 */
#include <string>
#include <vector>

#include "commands/diffjsonl.hpp"
#include "brindle/index.hpp"

namespace backend::diffjsonl {

// The pieces are owned by this local vector, and the views handed to the resolver point into it
// for the length of the call.
std::optional<std::uint32_t> PointerLines::resolve(std::string_view pointer) {
  const std::vector<std::string> pieces = brindle::pointer_pieces(pointer);
  return resolver_.resolve(std::vector<std::string_view>(pieces.begin(), pieces.end()));
}

// Returns nullopt when the pointer names no node.
std::optional<std::uint32_t> PointerLines::line(std::string_view pointer) {
  auto id = resolve(pointer);
  if (!id) return std::nullopt;
  return brindle::line_of(tree_, *id);
}

} // namespace backend::diffjsonl
