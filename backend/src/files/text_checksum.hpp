// A fast 64-bit checksum of a text, to tell whether the bytes of a mapped
// file are still those it held when it was read.
//
// Eight 64-bit lanes take the text 64 bytes at a time: each 8-byte word is
// mixed with a key that depends on its place in a 1 KiB block (so moving,
// swapping or repeating words changes the sum) and the lanes are scrambled
// after every block; the length and all lanes are folded together at the
// end. Not a cryptographic hash: two different texts share a checksum with
// a chance of about 2^-64. It runs at the speed memory is read (AVX2 where
// the processor has it, else the plain form, with the same result).
#pragma once

#include <cstdint>
#include <string_view>

namespace backend {

std::uint64_t text_checksum(std::string_view text);

namespace detail {
// The plain form, whatever the processor: the reference of the fast one.
std::uint64_t text_checksum_plain(std::string_view text);
} // namespace detail

} // namespace backend
