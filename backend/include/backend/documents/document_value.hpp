// The whole-document value used by queries, formatting, exports and diffs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "backend/documents/state.hpp"
#include "brindle/index.hpp"
#include "tjson/result.hpp"
#include "tjson/value.hpp"

namespace backend {

// "document is {size MB} MB; in-memory query/diff is limited to {limit MB} MB
// (raise it in Settings)", both numbers divided by 1,048,576 and rounded down.
std::string memory_limit_message(std::uint64_t size_bytes, std::uint64_t limit_bytes);

inline constexpr std::string_view kChangedOnDisk = "the file has changed on disk since it was read; reload it first";

// Whether the document's text is a mapped file that may have been written
// over in place since it was read (MappedFile::may_have_changed: the bytes
// that were read no longer give their checksum, the file is shorter, or
// pages were lost to a truncation; an append or a touch changes nothing).
// Its node table and line index then describe other bytes than the mapping
// shows: whatever reads the text through them answers kChangedOnDisk
// instead. One stat() call, and a pass over the text when the file's size
// or time stamps changed since the last look; owned texts never change.
bool text_changed_on_disk(Document& doc);

// The document's `value`, read from its whole text on first need. A cached
// value is used as it is (no size test). Otherwise a document whose
// `size_bytes` is above `limit_bytes` (the effective limit, read by the
// caller before it took the `documents` lock) is refused with
// memory_limit_message, and a text that is not exactly one JSON value with
// "could not parse document for query: ..."; the value then stays absent.
// For a mapped file the value is read from a copy of the text it keeps (see
// DocumentValue), and a file that may have changed on disk since it was
// read is refused with kChangedOnDisk: its node table no longer matches the
// bytes. Use the value with `doc.value->text`. Whoever replaces the text
// empties `value` at the same time. The caller holds the `documents` lock.
tjson::Result<const tjson::Value*> ensure_document_value(Document& doc, std::uint64_t limit_bytes);

// Whether every node of the table still starts and ends on the bytes of its
// kind in `text` (brackets, quotes, the letters of a literal, the digits of
// a number) and every member name is still a quoted token. A rewrite in the
// same clock tick as the file was read leaves its time stamps as they were;
// this finds such a rewrite when it moved the structure. One that keeps the
// structure keeps every node's bytes whole, so the table still fits.
bool node_table_fits(const brindle::TreeIndex& tree, std::string_view text);

} // namespace backend
