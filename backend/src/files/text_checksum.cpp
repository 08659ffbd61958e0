/*
 * Computes a 64-bit checksum in two stages. First, whole 1 KiB blocks go through blocks_avx2 or
 * blocks_plain, chosen at run time; both must leave identical lanes. Then finish takes the
 * remaining stripes and the zero-padded tail, mixes in the length and folds the eight lanes into
 * one value. The keys are built at compile time by make_keys. detail::text_checksum_plain always
 * takes the plain path, so the two forms can be compared.
 */
#include "files/text_checksum.hpp"

#include <array>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TESSARY_CHECKSUM_AVX2 1
#include <immintrin.h>
#endif

namespace backend {
namespace {

constexpr std::size_t kLanes = 8;
// 8 lanes of 8 bytes make a 64-byte stripe, and 16 stripes make a 1024-byte block.
constexpr std::size_t kStripe = kLanes * 8;    // bytes taken in one step
constexpr std::size_t kStripesPerBlock = 16;   // a block of 1 KiB
constexpr std::size_t kBlock = kStripe * kStripesPerBlock;

constexpr std::uint64_t kPrime32a = 0x9E3779B1u, kPrime32b = 0x85EBCA77u, kPrime32c = 0xC2B2AE3Du;
constexpr std::uint64_t kPrime64a = 0x9E3779B185EBCA87ull, kPrime64b = 0xC2B2AE3D27D4EB4Full,
                        kPrime64c = 0x165667B19E3779F9ull, kPrime64d = 0x85EBCA77C2B2AE63ull,
                        kPrime64e = 0x27D4EB2F165667C5ull;

// Keys: stripe n of a block mixes its words with kKeys[n .. n + 7]; the block
// scramble uses kKeys[kStripesPerBlock .. + 7], the end kKeys[24 .. 31].
constexpr std::size_t kKeyCount = 32;
// Stripe n reads keys n to n+7, and n is at most 15, so stripes reach key 22. The scramble uses
// keys 16 to 23 and the end uses keys 24 to 31, all within the 32 keys.
constexpr std::array<std::uint64_t, kKeyCount> make_keys() {
  std::array<std::uint64_t, kKeyCount> keys{};
  std::uint64_t x = 0x5445535341525931ull;  // any fixed seed
  for (std::uint64_t& k : keys) {  // splitmix64
    x += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    k = z ^ (z >> 31);
  }
  return keys;
}
alignas(64) constexpr std::array<std::uint64_t, kKeyCount> kKeys = make_keys();
constexpr std::size_t kScrambleKeys = kStripesPerBlock;
constexpr std::size_t kEndKeys = 24;

using Lanes = std::array<std::uint64_t, kLanes>;

constexpr Lanes kStart = {kPrime32c, kPrime64a, kPrime64b, kPrime64c, kPrime64d, kPrime32b, kPrime64e, kPrime32a};

std::uint64_t load64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // little-endian x86 and ARM alike; the sum is only compared in-process
}

// Each word is added raw to its neighbour lane (0↔1, 2↔3, and so on). The product of its keyed
// 32-bit halves goes into its own lane. Each product fits in 64 bits, and the sums wrap modulo
// 2^64.
void stripe_plain(Lanes& acc, const char* p, std::size_t n) {
  for (std::size_t i = 0; i < kLanes; ++i) {
    const std::uint64_t d = load64(p + 8 * i);
    const std::uint64_t dk = d ^ kKeys[n + i];
    acc[i ^ 1] += d;
    acc[i] += (dk & 0xFFFFFFFFu) * (dk >> 32);
  }
}

void scramble_plain(Lanes& acc) {
  for (std::size_t i = 0; i < kLanes; ++i) {
    std::uint64_t a = acc[i];
    a ^= a >> 47;
    a ^= kKeys[kScrambleKeys + i];
    acc[i] = a * kPrime32a;
  }
}

// Full blocks of 1 KiB, the way both forms take them; answers the bytes used.
std::size_t blocks_plain(Lanes& acc, const char* p, std::size_t size) {
  std::size_t used = 0;
  // used never exceeds size, so the subtraction cannot wrap. A 1500-byte text takes one block,
  // which leaves 476 bytes for finish.
  for (; size - used >= kBlock; used += kBlock) {
    for (std::size_t n = 0; n < kStripesPerBlock; ++n) stripe_plain(acc, p + used + n * kStripe, n);
    scramble_plain(acc);
  }
  return used;
}

#if TESSARY_CHECKSUM_AVX2
// acc[i ^ 1] += d[i]; acc[i] += lo32(d[i] ^ k) * hi32(d[i] ^ k)
__attribute__((target("avx2"))) inline __m256i step_avx2(__m256i acc, __m256i d, __m256i k) {
  const __m256i dk = _mm256_xor_si256(d, k);
  // _mm256_mul_epu32 multiplies the low 32 bits of each 64-bit element. The shifted operand
  // therefore supplies hi32(dk), which matches stripe_plain.
  const __m256i product = _mm256_mul_epu32(dk, _mm256_srli_epi64(dk, 32));
  // The 32-bit shuffle (1,0,3,2) swaps the two 64-bit words in each 128-bit half. Element j thus
  // receives d[j^1], which matches acc[i ^ 1] += d[i].
  const __m256i swapped = _mm256_shuffle_epi32(d, _MM_SHUFFLE(1, 0, 3, 2));
  return _mm256_add_epi64(acc, _mm256_add_epi64(product, swapped));
}

// a ^= a >> 47; a ^= key; a *= prime (a 64-bit product from two 32-bit ones)
__attribute__((target("avx2"))) inline __m256i scramble_avx2(__m256i a, __m256i key, __m256i prime) {
  a = _mm256_xor_si256(_mm256_xor_si256(a, _mm256_srli_epi64(a, 47)), key);
  const __m256i low = _mm256_mul_epu32(a, prime);
  // The prime fits in 32 bits, so lo32(a)·p plus (hi32(a)·p) shifted left by 32 equals a·p modulo
  // 2^64.
  const __m256i high = _mm256_slli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), prime), 32);
  return _mm256_add_epi64(low, high);
}

__attribute__((target("avx2"))) std::size_t blocks_avx2(Lanes& lanes, const char* p, std::size_t size) {
  // a0 holds lanes 0 to 3 and a1 lanes 4 to 7, which is why every key load for a1 is offset by 4.
  __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes.data()));
  __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes.data() + 4));
  const __m256i prime = _mm256_set1_epi64x(static_cast<long long>(kPrime32a));
  // kKeys is 64-byte aligned and key 16 starts 128 bytes in, so the aligned load holds. Per-stripe
  // keys at n are not aligned, hence loadu.
  const __m256i s0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(kKeys.data() + kScrambleKeys));
  const __m256i s1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(kKeys.data() + kScrambleKeys + 4));
  std::size_t used = 0;
  for (; size - used >= kBlock; used += kBlock) {
    const char* block = p + used;
    for (std::size_t n = 0; n < kStripesPerBlock; ++n) {
      const char* s = block + n * kStripe;
      const __m256i k0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kKeys.data() + n));
      const __m256i k1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kKeys.data() + n + 4));
      a0 = step_avx2(a0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)), k0);
      a1 = step_avx2(a1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32)), k1);
    }
    a0 = scramble_avx2(a0, s0, prime);
    a1 = scramble_avx2(a1, s1, prime);
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes.data()), a0);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes.data() + 4), a1);
  return used;
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

__extension__ typedef unsigned __int128 Wide;

// The 128-bit product of a and b, its two halves folded together.
std::uint64_t fold(std::uint64_t a, std::uint64_t b) {
  const Wide product = static_cast<Wide>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// What follows the full blocks: whole stripes, then the last bytes padded
// with zeros; then the length and the lanes folded into one value.
std::uint64_t finish(Lanes& acc, const char* p, std::size_t used, std::size_t size) {
  std::size_t n = 0;
  // Leftover stripes continue the key index n from 0. For 476 bytes, seven stripes (448 bytes)
  // run, then 28 bytes are copied into a zeroed stripe with n = 7.
  for (; size - used >= kStripe; used += kStripe, ++n) stripe_plain(acc, p + used, n);
  if (used < size) {
    char last[kStripe] = {};
    std::memcpy(last, p + used, size - used);
    stripe_plain(acc, last, n);
  }
  // Mixing in the size keeps texts that differ only by trailing zero bytes apart, such as "a" and
  // "a\0", which pad to the same last stripe.
  std::uint64_t h = static_cast<std::uint64_t>(size) * kPrime64a;
  // Lanes are folded in pairs (0,1), (2,3), (4,5), (6,7), each pair XORed with its end keys.
  for (std::size_t i = 0; i < kLanes; i += 2)
    h += fold(acc[i] ^ kKeys[kEndKeys + i], acc[i + 1] ^ kKeys[kEndKeys + i + 1]);
  // The final shifts and multiply spread every bit of h across the result.
  h ^= h >> 37;
  h *= 0x165667919E3779F9ull;
  h ^= h >> 32;
  return h;
}

} // namespace

std::uint64_t text_checksum(std::string_view text) {
  Lanes acc = kStart;
  std::size_t used;
#if TESSARY_CHECKSUM_AVX2
  // AVX2 is used only when the running processor reports it; both paths leave the same used and
  // lanes for finish.
  if (has_avx2()) used = blocks_avx2(acc, text.data(), text.size());
  else
#endif
    used = blocks_plain(acc, text.data(), text.size());
  return finish(acc, text.data(), used, text.size());
}

namespace detail {
std::uint64_t text_checksum_plain(std::string_view text) {
  Lanes acc = kStart;
  const std::size_t used = blocks_plain(acc, text.data(), text.size());
  return finish(acc, text.data(), used, text.size());
}
} // namespace detail

} // namespace backend
