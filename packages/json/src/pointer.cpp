/*
 * Writes a name as a JSON Pointer token ("/" then the name, "~" as "~0", "/" as "~1") and reads a
 * token back into its name.
 */
#include "tjson/pointer.hpp"

namespace tjson {

void append_pointer_token(std::string& out, std::string_view name) {
  out.push_back('/');
  for (char c : name) {
    if (c == '~')
      out.append("~0");
    else if (c == '/')
      out.append("~1");
    else
      out.push_back(c);
  }
}

namespace {

// `s` with each "~" followed by `code` replaced by `to`, left to right.
std::string replace_escape(std::string_view s, char code, char to) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '~' && i + 1 < s.size() && s[i + 1] == code) {
      out.push_back(to);
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string pointer_token_name(std::string_view token) {
  // A token without "~" has no escapes and is its own name.
  if (token.find('~') == std::string_view::npos) return std::string(token);
  // "~1" goes first: "~01" stays "~01", then becomes "~1"; the other order would give "/".
  return replace_escape(replace_escape(token, '1', '/'), '0', '~');
}

}  // namespace tjson
