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

void check_error(std::string_view text, const tjson::ReadError& e) {
  bool known = false;
  for (const char* d : kDescriptions) known = known || e.description == d;
  if (!known) die("unknown description", e.description);
  if (e.offset > text.size()) die("offset past the end", e.message());
  std::uint64_t line = 1, start = 0;
  for (std::uint64_t i = 0; i < e.offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      start = i + 1;
    }
  }
  if (e.line != line || e.column != e.offset - start + 1) die("inconsistent position", e.message());
}

std::string compact_of(std::string_view text, bool borrow) {
  tjson::ReadOptions o;
  o.borrow_text = borrow;
  auto r = tjson::read(text, o);
  if (auto* e = std::get_if<tjson::ReadError>(&r)) die("written text does not read back", e->message());
  return tjson::to_compact(std::get<tjson::JsonValue>(r).root());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = tjson::read(text);
  if (auto* e = std::get_if<tjson::ReadError>(&r)) {
    check_error(text, *e);
    // A borrowing read fails the same way.
    auto b = tjson::read(text, tjson::ReadOptions{true, 127});
    auto* be = std::get_if<tjson::ReadError>(&b);
    if (be == nullptr || be->description != e->description || be->offset != e->offset)
      die("borrowing read differs", e->message());
    return 0;
  }
  const tjson::Value& root = std::get<tjson::JsonValue>(r).root();
  std::string compact = tjson::to_compact(root);
  if (compact_of(compact, false) != compact) die("compact text does not round-trip", compact);
  if (compact_of(tjson::to_pretty(root), false) != compact) die("pretty text reads differently", compact);
  if (compact_of(text, true) != compact) die("borrowing read differs", compact);
  return 0;
}
