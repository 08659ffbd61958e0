// The parser must never crash or hang, and every refusal must say something.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "jsonpath/jsonpath.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = jsonpath::parse(text);
  if (!parsed) {
    if (parsed.error().empty()) std::abort();
    // Every description ends with where the fault is.
    if (parsed.error().find(" at position ") == std::string::npos) std::abort();
  } else if (parsed->text() != text) {
    std::abort();
  }
  return 0;
}
