// JSON Lines record index.
//
// `index_lines` splits a text into lines at every LF (one CR before the LF,
// or before the end of the text, is not part of the line), skips blank lines
// (only TAB, LF, FF, CR and space), numbers the others from 0 as records and
// checks each with `parse_document`. It keeps positions and the outcome of
// that check only; a record's content is read again from the text when it is
// needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "brindle/parse.hpp"

namespace brindle {

inline constexpr std::uint32_t kNoRecordError = 0xFFFFFFFFu;

// One non-blank line.
struct JsonlRecord {
  // Where the record's parse error is kept in `JsonlIndex::errors`, or
  // kNoRecordError when the line is exactly one JSON value.
  std::uint32_t error = kNoRecordError;
  std::uint32_t index = 0;       // counts records, not lines
  std::uint32_t byte_start = 0;  // the line's first byte
  std::uint32_t byte_end = 0;    // the LF or the text's end, less one CR before it

  bool has_error() const { return error != kNoRecordError; }
  friend bool operator==(const JsonlRecord&, const JsonlRecord&) = default;
};

// The records of a text in text order (position = index). Errors are kept
// out of line, so a record is 16 bytes.
struct JsonlIndex {
  PodList<JsonlRecord> records;
  // The error of each record that failed the check, in record order. Its
  // positions are relative to the record: line 1, column = byte_offset + 1.
  std::vector<ParseError> errors;

  std::size_t size() const { return records.size(); }
  bool empty() const { return records.empty(); }
  const JsonlRecord& operator[](std::size_t i) const { return records[i]; }
  const JsonlRecord* begin() const { return records.begin(); }
  const JsonlRecord* end() const { return records.end(); }
  // How many records failed the check.
  std::size_t invalid() const { return errors.size(); }
  // The record's error, or nullptr.
  const ParseError* error_of(const JsonlRecord& r) const { return r.has_error() ? &errors[r.error] : nullptr; }
};

// Never fails; a text without records gives an empty index. The text must be
// shorter than 4 GiB.
JsonlIndex index_lines(std::string_view text);

// The bytes of record `r` in `text`.
inline std::string_view record_text(std::string_view text, const JsonlRecord& r) {
  return text.substr(r.byte_start, r.byte_end - r.byte_start);
}

}  // namespace brindle
