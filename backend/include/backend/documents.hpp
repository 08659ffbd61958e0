// Bringing documents into the registry and the facts reported about them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "backend/state.hpp"
#include "brindle/parse.hpp"

namespace backend {

struct DocumentMetadata {
  std::string path;
  std::uint64_t size_bytes = 0;
  std::string encoding;
  brindle::DocFormat format = brindle::DocFormat::Json;
  std::uint32_t line_count = 0;
  std::uint32_t node_count = 0;
};

struct OpenResult {
  std::uint32_t id = 0;
  DocumentMetadata metadata;
  std::optional<brindle::ParseError> parse_error;
};

// {"path":…,"size_bytes":…,"encoding":…,"format":…,"line_count":…,"node_count":…,"modified_on_disk":false}
void write_json(std::string& out, const DocumentMetadata& m);
// {"id":…,"metadata":{…},"parse_error":null or {…}}
void write_json(std::string& out, const OpenResult& r);

// Everything derived from a new text: its line index and, for JSON, its node
// table (or why it did not parse) and the expanded set of a fresh tree.
struct IndexedText {
  brindle::OffsetList line_starts;
  std::optional<brindle::TreeIndex> tree;
  std::optional<brindle::ParseError> parse_error;
  brindle::ExpandedSet expanded;
};
IndexedText index_text(std::string_view text, brindle::DocFormat format);

// The metadata of a stored document.
DocumentMetadata metadata_of(const Document& doc);

// Texts are indexed with 32-bit offsets: a longer text is refused with this.
inline constexpr std::string_view kTextTooLarge = "text is larger than the 4 GiB limit";

// Indexes the text of source, gives the document the next id and adds it to
// the registry. Fails only with "state lock poisoned" (the id is then used).
std::variant<OpenResult, std::string> register_document(AppState& state, std::string path, DocSource source,
                                                        std::uint64_t size_bytes, std::string encoding,
                                                        brindle::DocFormat format);

} // namespace backend
