// Bringing documents into the registry and the facts reported about them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend/documents/state.hpp"
#include "brindle/parse.hpp"
#include "tjson/result.hpp"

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
  // The text's own line index; empty when there is a tree, whose line starts
  // serve until line_index() finds an LF the parser did not see.
  brindle::OffsetList line_starts;
  bool lines_settled = true;  // false when there is a tree
  std::optional<brindle::TreeIndex> tree;
  std::optional<brindle::ParseError> parse_error;
  brindle::ExpandedSet expanded;
};
// `storage`, when given, is a table no longer needed (the one of the text
// being replaced): the new table is built in its memory instead of in fresh
// memory, and what it does not use is given back.
IndexedText index_text(std::string_view text, brindle::DocFormat format,
                       std::optional<brindle::TreeIndex> storage = std::nullopt);

// The document's own line index: 0, then the offset after every LF of the
// text. One list with the tree's line starts when the parser saw every LF
// of the text as white space (none hides behind a backslash in a string),
// which is found out the first time the line index is needed; otherwise a
// list of its own.
std::span<const std::uint32_t> line_index(Document& doc);

// Replaces a document's text and everything derived from it with `source`
// and its index; nothing here can fail half way.
void install(Document& doc, DocSource source, std::uint64_t size_bytes, IndexedText indexed) noexcept;

// The metadata of a stored document.
DocumentMetadata metadata_of(const Document& doc);
// The metadata the document will have once `indexed`, the index of a new
// text of size_bytes bytes, replaces its own (before anything is replaced).
DocumentMetadata metadata_of(const Document& doc, const IndexedText& indexed, std::uint64_t size_bytes);

// Texts are indexed with 32-bit offsets: a longer text is refused with this.
inline constexpr std::string_view kTextTooLarge = "text is larger than the 4 GiB limit";

// Indexes the text of source, gives the document the next id and adds it to
// the registry. Fails only with "state lock poisoned" (the id is then used).
tjson::Result<OpenResult> register_document(AppState& state, std::string path, DocSource source,
                                            std::uint64_t size_bytes, std::string encoding, brindle::DocFormat format);

} // namespace backend
