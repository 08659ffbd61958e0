#pragma once

#include <cstdint>

namespace brindle {

// Bit i of the result: the parity of the set bits of x up to and including bit i.
// With x the quotes of a 64-byte block, the set bits are the bytes inside strings.
constexpr std::uint64_t prefix_xor(std::uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

}  // namespace brindle
