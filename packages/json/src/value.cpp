/*
 * Looks up object members by name and formats parse errors with their line and column.
 */
#include <cstring>
#include <string>

#include "tjson/value.hpp"

namespace tjson {

const Value* Value::find(std::string_view name) const {
  // A linear scan, so with duplicate names the first one wins.
  if (kind != Kind::Object) return nullptr;
  for (const Member& m : object()) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

std::string ParseError::located_message() const {
  std::string s = message;
  s += " at line ";
  s += std::to_string(line);
  s += " column ";
  s += std::to_string(column);
  return s;
}

}  // namespace tjson
