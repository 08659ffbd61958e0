// Why a text is not JSON, and where: the one record that both the JSON
// reader (tjson::read) and the document parser (brindle::parse_document)
// answer with.
#pragma once

#include <cstdint>
#include <string>

namespace tjson {

struct ParseError {
  // One of the caller's fixed descriptions ("expected `,` or `]`", ...).
  std::string message;
  // 1-based. Wide enough for any text the reader takes; the document
  // parser's texts are shorter than 4 GiB, so its values fit 32 bits.
  std::uint64_t line = 0;
  std::uint64_t column = 0;  // 1-based, in bytes from the start of the line
  std::uint64_t byte_offset = 0;  // 0-based

  // "{message} at line {line} column {column}"
  std::string located_message() const;

  friend bool operator==(const ParseError&, const ParseError&) = default;
};

}  // namespace tjson
