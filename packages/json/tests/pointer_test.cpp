/*
 * Checks that appending a name as a pointer token escapes "~" and "/", and that decoding the token
 * gives the name back; a "~" outside the two escapes is kept as is.
 */
#include "tjson/pointer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Pointer, TokensEscapeAndUnescape) {
  struct Token {
    std::string name;
    std::string token;  // without the leading "/"
  };
  const Token tokens[] = {
      {"", ""},           {"a", "a"},         {"a/b", "a~1b"},  {"m~n", "m~0n"},
      {"~1", "~01"},      {"/~", "~1~0"},     {"~~//", "~0~0~1~1"},
      {"\xC3\xA9", "\xC3\xA9"},
  };
  for (const Token& t : tokens) {
    // Starting from "/x" checks that the token is added after a new "/" and that earlier text is
    // left alone.
    std::string out = "/x";
    tjson::append_pointer_token(out, t.name);
    EXPECT_EQ(out, "/x/" + t.token) << t.name;
    EXPECT_EQ(tjson::pointer_token_name(t.token), t.name) << t.token;
  }
  // Outside the two escapes a "~" is kept as it is.
  EXPECT_EQ(tjson::pointer_token_name("a~2b"), "a~2b");
  EXPECT_EQ(tjson::pointer_token_name("~"), "~");
}

}  // namespace
