// JSON text made compact straight from its source: every byte kept but the
// white space between tokens (space, tab, line feed, carriage return outside
// strings). Blocks of 64 bytes are classified at once and their kept bytes
// packed (a whole block at once with AVX-512 VBMI2, else eight at a time); a
// block with an escape the writer writes another way goes byte by byte.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tjson/value.hpp"

namespace backend::analysis {

enum class Escapes : unsigned char {
  AsWritten,  // string contents and escapes copied as written
  // Every escape written as the JSON value writer writes the character it
  // stands for: the short escapes for the quote, the backslash, b, f, n, r
  // and t, u00xx in lower-case hex for the other control characters, every
  // other character as its UTF-8 bytes. The text is then what writing its
  // value compactly gives, provided no object repeats a member name.
  Writers,
};

// Appends the compact form of `text` to `out`, as text or as string content
// (WriteAs::String: escaped as tjson::append_json_string_content would, no
// quotation marks around). Inside a string a backslash takes the byte after
// it along, so an escaped quote never ends the string. With Escapes::Writers
// it stops at an escape that is not valid JSON and answers false; what it
// appended until then stays in `out`.
bool append_compact(std::string& out, std::string_view text, tjson::WriteAs as, Escapes escapes);

// The block loops: each gives the same bytes; the fastest the CPU runs is
// the one append_compact takes.
enum class CompactKernel : unsigned char { Bytes, Avx2, Avx512 };

// The kernels this CPU runs, the fastest last.
const std::vector<CompactKernel>& compact_kernels();

// append_compact through the given kernel (one of compact_kernels()).
bool append_compact(std::string& out, std::string_view text, tjson::WriteAs as, Escapes escapes,
                    CompactKernel kernel);

// The length append_compact gives as text (Escapes::AsWritten).
std::size_t compact_length(std::string_view text);

}  // namespace backend::analysis
