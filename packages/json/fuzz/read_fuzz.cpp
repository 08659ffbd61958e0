// Fuzz target: the reader never crashes or hangs, every refusal carries one
// of the fixed descriptions with a sane position, and every accepted value
// writes out compactly to a text that reads back to the same compact text
// (also from the pretty form and from a borrowing read).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>

#include "tjson/value.hpp"

namespace {

const char* const kDescriptions[] = {
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "EOF while parsing a value",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "invalid escape",
    "invalid number",
    "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "key must be a string",
    "lone leading surrogate in hex escape",
    "trailing comma",
    "trailing characters",
    "unexpected end of hex escape",
    "recursion limit exceeded",
};

[[noreturn]] void die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void check_error(std::string_view text, const tjson::ParseError& e) {
  bool known = false;
  for (const char* d : kDescriptions) known = known || e.message == d;
  if (!known) die("unknown description", e.message);
  if (e.byte_offset > text.size()) die("offset past the end", e.located_message());
  std::uint64_t line = 1, start = 0;
  for (std::uint64_t i = 0; i < e.byte_offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      start = i + 1;
    }
  }
  if (e.line != line || e.column != e.byte_offset - start + 1)
    die("inconsistent position", e.located_message());
}

std::string compact_of(std::string_view text, bool borrow) {
  tjson::ReadOptions o;
  o.borrow_text = borrow;
  auto r = tjson::read(text, o);
  if (!r) die("written text does not read back", r.error().located_message());
  return tjson::to_compact(r.value().root());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = tjson::read(text);
  if (!r) {
    check_error(text, r.error());
    // A borrowing read fails the same way.
    auto b = tjson::read(text, tjson::ReadOptions{true, 127});
    if (b || b.error().message != r.error().message || b.error().byte_offset != r.error().byte_offset)
      die("borrowing read differs", r.error().located_message());
    return 0;
  }
  const tjson::Value& root = r.value().root();
  std::string compact = tjson::to_compact(root);
  if (compact_of(compact, false) != compact) die("compact text does not round-trip", compact);
  if (compact_of(tjson::to_pretty(root), false) != compact) die("pretty text reads differently", compact);
  if (compact_of(text, true) != compact) die("borrowing read differs", compact);
  // Either text written as one string equals that text escaped.
  for (const bool pretty : {false, true}) {
    std::string literal;
    tjson::append_json_string(literal, pretty ? tjson::to_pretty(root) : compact);
    std::string direct;
    if (pretty)
      tjson::write_pretty(direct, root, tjson::WriteAs::String);
    else
      tjson::write_compact(direct, root, tjson::WriteAs::String);
    if (direct != literal) die("text written as a string differs", compact);
  }
  return 0;
}
