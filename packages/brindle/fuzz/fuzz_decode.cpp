// decode_string_token on arbitrary bytes: the result is always valid UTF-8.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "brindle/index.hpp"
#include "tjson/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view token(reinterpret_cast<const char*>(data), size);
  std::string out = brindle::decode_string_token(token);
  if (!tjson::is_valid_utf8(out)) {
    std::fprintf(stderr, "decoded text is not valid UTF-8\n");
    std::abort();
  }
  // Without a backslash, valid text decodes to itself.
  std::string_view body = token;
  if (body.size() >= 2 && body.front() == '"' && body.back() == '"') body = body.substr(1, body.size() - 2);
  if (body.find('\\') == std::string_view::npos && tjson::is_valid_utf8(body) && out != body) {
    std::fprintf(stderr, "plain text changed by decoding\n");
    std::abort();
  }
  return 0;
}
