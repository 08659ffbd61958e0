/*
 * Decodes the "mode" argument of the diff command and shapes the diffjsonl error messages and
 * table cell texts. decode_array_mode accepts an object or an array form and answers errors in a
 * fixed wording. cell_text renders one value for a table cell. Arrays and objects become a count
 * preview, and numbers and strings are cut at kCellChars.
 */
#include <string>

#include "commands/diffjsonl.hpp"
#include "backend/protocol/dispatch.hpp"
#include "brindle/index.hpp"
#include "tjson/utf8.hpp"

namespace backend::diffjsonl {

namespace {

// The tag is passed through decode::echo before it is put inside the backticks.
std::string unknown_variant(std::string_view tag) {
  std::string s = "unknown variant `";
  s.append(decode::echo(tag));
  s.append("`, expected `by_index` or `by_key`");
  return s;
}

} // namespace

// Examples: {"mode":"by_key","key":"id"} and ["by_key","id"] give by_key("id"), and ["by_index"]
// gives by_index. ["by_key"] gives the invalid length message, while {"mode":"by_key"} gives
// missing field `key`. Array items after the second are ignored.
tjson::Result<brindle::ArrayMode> decode_array_mode(const tjson::Value& v) {
  // The tag, then (for by_key) the key, from either form.
  const tjson::Value* tag = nullptr;
  const tjson::Value* key = nullptr;
  // The two forms report a missing key differently, so this flag records that the array stopped
  // after the tag.
  bool key_missing_in_array = false;
  if (v.kind == tjson::Kind::Object) {
    tag = v.find("mode");
    if (tag == nullptr) return tjson::Error{decode::missing_field("mode")};
    key = v.find("key");
  } else if (v.kind == tjson::Kind::Array) {
    auto items = v.array();
    // An empty array is reported like an object without "mode".
    if (items.empty()) return tjson::Error{decode::missing_field("mode")};
    tag = &items[0];
    if (items.size() > 1)
      key = &items[1];
    else
      key_missing_in_array = true;
  } else {
    return tjson::Error{decode::invalid_type(v, "internally tagged enum ArrayMode")};
  }
  // The tag's kind is checked only after the form has been chosen, so ["x"] reaches the variant
  // check and [1] does not.
  if (tag->kind != tjson::Kind::String) return tjson::Error{decode::invalid_type(*tag, "variant identifier")};
  const std::string_view name = tag->text();
  if (name == "by_index") return brindle::ArrayMode::by_index();
  if (name != "by_key") return tjson::Error{unknown_variant(name)};
  if (key == nullptr) {
    if (key_missing_in_array)
      return tjson::Error{"invalid length 0, expected struct variant ArrayMode::ByKey with 1 element"};
    return tjson::Error{decode::missing_field("key")};
  }
  // A key of any other kind, such as ["by_key",3], is refused here.
  if (key->kind != tjson::Kind::String) return tjson::Error{decode::invalid_type(*key, "a string")};
  return brindle::ArrayMode::by_key(std::string(key->text()));
}

std::string window_too_large(std::uint64_t columns, std::uint64_t rows) {
  return "a table window holds at most " + std::to_string(kWindowCellCap) + " cells; this one asks for " +
         std::to_string(columns) + " columns \u00d7 " + std::to_string(rows) + " rows";
}

// Null and booleans always get their fixed literal. Numbers and strings fall through to the cut
// below.
std::string cell_text(const tjson::Value& v) {
  switch (v.kind) {
    case tjson::Kind::Array:
    case tjson::Kind::Object:
      return brindle::count_preview(v);
    case tjson::Kind::Null:
      return "null";
    case tjson::Kind::Bool:
      return v.boolean ? "true" : "false";
    case tjson::Kind::Number:
    case tjson::Kind::String:
      break;
  }
  // The cut counts Unicode scalar values, not bytes, so a multi-byte character is never split.
  return tjson::truncate_chars(v.text(), kCellChars);
}

} // namespace backend::diffjsonl
