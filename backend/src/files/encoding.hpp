// Text encodings of opened files: guessing a file's encoding from its first
// bytes and decoding it into UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/files/text_buffer.hpp"
#include "tjson/result.hpp"

namespace backend::encoding {

// How many leading bytes of a file the guess looks at.
inline constexpr std::size_t kSampleSize = 65536;

// Texts are indexed with 32-bit offsets: they must be shorter than this.
inline constexpr std::uint64_t kMaxTextBytes = std::uint64_t{1} << 32;

// The WHATWG Encoding Standard name of the encoding of a file whose first
// bytes are sample; sample_is_cut tells that the file goes on after them.
// A sample that is valid UTF-8 (plain ASCII included) gives "UTF-8".
std::string detect_encoding(std::string_view sample, bool sample_is_cut);

// The WHATWG Encoding Standard name under which a guess of the encoding
// detector (any case) is reported and decoded: the standard's name of that
// encoding, or "windows-1252" for one the standard does not have (and for no
// guess).
std::string standard_name(std::string_view detector_name);

// What to decode once a file was judged not to be UTF-8: a byte-order mark
// decides the encoding and is skipped, otherwise the guess holds.
struct DecodePlan {
  std::size_t skip = 0;
  std::string encoding;
};
DecodePlan plan_decode(std::string_view bytes, std::string_view guess);

// Decodes bytes in the named encoding into UTF-8, each malformed sequence
// becoming one U+FFFD. Fails when the encoding is unknown or when the text
// would reach max_bytes, with why the bytes could not be decoded.
tjson::Result<TextBuffer> decode_to_utf8(std::string_view bytes, std::string_view encoding,
                                         std::uint64_t max_bytes = kMaxTextBytes);

} // namespace backend::encoding
