// JSON Pointer (RFC 6901) reference tokens, as every floor of the program
// writes and reads them.
#pragma once

#include <string>
#include <string_view>

namespace tjson {

// Appends "/" and `name` as a reference token: "~" becomes "~0", "/" "~1".
void append_pointer_token(std::string& out, std::string_view name);

// The name a reference token stands for: "~1" becomes "/", then "~0" "~"
// (so "~01" is "~1"); any other "~" stays as it is.
std::string pointer_token_name(std::string_view token);

}  // namespace tjson
