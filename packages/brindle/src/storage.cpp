// Storage of the node table and line starts: RawBuffer, the thread's memory
// guard, the storage freed lists leave for the next ones, and the size
// estimate a table is expected to reach.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include "x86_intrinsics.hpp"

#include "brindle/parse.hpp"
#include "tjson/huge_pages.hpp"

namespace brindle::detail {

namespace {

thread_local MemoryGuard* t_guard = nullptr;

// Asks the thread's guard for `bytes` more.
void charge(std::size_t bytes) {
  if (t_guard != nullptr && bytes != 0 && !t_guard->allow(bytes)) throw std::bad_alloc();
}

// Storage of freed lists, kept for the next lists of the process: a
// document opened again, or the next of a run of small ones, builds its
// table in memory it already has instead of in fresh pages the system must
// clear first (and instead of heap memory the allocator may have handed
// back meanwhile). Bounded in count and in bytes; the oldest goes first.
// Heap blocks and mappings stay as they are: lending a mapping's pages to
// the system would cost each release a system call and a flush of address
// translations on every processor, more than parsing a small table takes.
// (Where memory runs short, the backend's guard drops them all.)
struct Spare {
  void* data = nullptr;
  std::size_t bytes = 0;  // a heap block's capacity; a mapping's length
  bool mapped = false;
};

constexpr std::size_t kSpareCount = 16;
constexpr std::size_t kSpareBytes = std::size_t{64} << 20;  // in all
constexpr std::size_t kSpareLargest = std::size_t{32} << 20;

std::mutex g_spare_mu;
Spare g_spares[kSpareCount];  // oldest first
std::size_t g_spare_count = 0;
std::size_t g_spare_bytes = 0;

void free_spare(const Spare& s) noexcept {
  if (s.mapped)
    tjson::unmap_huge(s.data, s.bytes);
  else
    std::free(s.data);
}

// Takes out slot `i` (the lock held).
Spare take_slot(std::size_t i) noexcept {
  Spare s = g_spares[i];
  std::move(g_spares + i + 1, g_spares + g_spare_count, g_spares + i);
  --g_spare_count;
  g_spare_bytes -= s.bytes;
  return s;
}

// Keeps `s`, or frees it when it is too big to keep; the oldest spares make
// room for it.
void keep_spare(const Spare& s) noexcept {
  if (s.bytes > kSpareLargest) {
    free_spare(s);
    return;
  }
  Spare gone[kSpareCount];
  std::size_t gone_count = 0;
  {
    std::lock_guard<std::mutex> lock(g_spare_mu);
    while (g_spare_count && (g_spare_count == kSpareCount || g_spare_bytes + s.bytes > kSpareBytes))
      gone[gone_count++] = take_slot(0);
    g_spares[g_spare_count++] = s;
    g_spare_bytes += s.bytes;
  }
  for (std::size_t i = 0; i < gone_count; ++i) free_spare(gone[i]);
}

// The smallest spare of at least `bytes` and not so much bigger that it
// would be wasted, taken out: a heap block for a heap-sized request, a
// mapping for a bigger one. False when none fits.
bool take_spare(std::size_t bytes, bool mapped, Spare& out) noexcept {
  const std::size_t most = bytes > (SIZE_MAX - (std::size_t{64} << 10)) / 4 ? SIZE_MAX
                                                                             : bytes * 4 + (std::size_t{64} << 10);
  std::lock_guard<std::mutex> lock(g_spare_mu);
  std::size_t best = kSpareCount;
  for (std::size_t i = 0; i < g_spare_count; ++i) {
    const Spare& s = g_spares[i];
    if (s.mapped == mapped && s.bytes >= bytes && s.bytes <= most &&
        (best == kSpareCount || s.bytes < g_spares[best].bytes))
      best = i;
  }
  if (best == kSpareCount) return false;
  out = take_slot(best);
  return true;
}

}  // namespace

void drop_spare_storage() noexcept {
  Spare gone[kSpareCount];
  std::size_t gone_count = 0;
  {
    std::lock_guard<std::mutex> lock(g_spare_mu);
    while (g_spare_count) gone[gone_count++] = take_slot(0);
  }
  for (std::size_t i = 0; i < gone_count; ++i) free_spare(gone[i]);
}

std::size_t spare_storage_bytes() noexcept {
  std::lock_guard<std::mutex> lock(g_spare_mu);
  return g_spare_bytes;
}

ScopedMemoryGuard::ScopedMemoryGuard(MemoryGuard& guard) : previous_(t_guard) { t_guard = &guard; }
ScopedMemoryGuard::~ScopedMemoryGuard() { t_guard = previous_; }

RawBuffer::~RawBuffer() { release(); }

void RawBuffer::release() noexcept {
  if (data_) keep_spare({data_, held_, mapped_});
  data_ = nullptr;
  capacity_ = 0;
  held_ = 0;
  mapped_ = false;
}

bool RawBuffer::adopt_spare(std::size_t bytes) noexcept {
  Spare s;
  if (!take_spare(bytes, bytes >= kMapThreshold, s)) return false;
  data_ = s.data;
  held_ = s.bytes;
  mapped_ = s.mapped;
  // A mapping may have been lent before it was kept: growing into it is
  // asked of the guard as for fresh memory.
  capacity_ = s.mapped ? 0 : s.bytes;
  return true;
}

bool RawBuffer::expect(std::size_t bytes, std::size_t used) noexcept {
  if (!data_ && bytes != 0) adopt_spare(bytes);
  if (bytes < kMapThreshold || (mapped_ && bytes <= held_)) return true;
  std::size_t span = tjson::huge_size(bytes);
  if (span < bytes) return false;
  if (mapped_) {
    void* moved = tjson::remap_huge(data_, held_, span, true);
    if (!moved) return false;
    data_ = moved;
  } else {
    void* fresh = tjson::map_huge(span, true);
    if (!fresh) return false;
    if (used) std::memcpy(fresh, data_, used);
    std::free(data_);
    data_ = fresh;
    mapped_ = true;
  }
  held_ = span;
  return true;
}

void RawBuffer::grow(std::size_t bytes, std::size_t used) {
  if (bytes <= capacity_) return;
  if (!data_ && adopt_spare(bytes) && bytes <= capacity_) return;
  if (!mapped_ && bytes < kMapThreshold) {
    void* p = std::realloc(data_, bytes);
    if (!p) throw std::bad_alloc();
    data_ = p;
    capacity_ = held_ = bytes;
    return;
  }
  const std::size_t cap = tjson::huge_size(bytes);
  if (cap < bytes) throw std::bad_alloc();
  // Every page past the ones in use may be written from now on.
  charge(cap - std::min(used, cap));
  if (!mapped_ || cap > held_) {
    // Address space ahead of the capacity: as much again, so that a list
    // growing step by step moves rarely. Where so much cannot be had (an
    // address-space limit), just the capacity.
    std::size_t ahead = std::max(cap, held_ * 2);
    if (!expect(ahead, used) && !expect(cap, used)) throw std::bad_alloc();
  }
  capacity_ = cap;
}

void RawBuffer::trim(std::size_t used) noexcept {
  if (!mapped_ || used >= held_) return;
  auto* p = static_cast<char*>(data_);
  tjson::discard_huge(p + used, held_ - used);
  // Growing into those pages again takes fresh memory: it is asked for again.
  capacity_ = std::min(capacity_, std::max(tjson::huge_size(used), used));
}

void RawBuffer::recycle() noexcept {
  if (!mapped_) return;
  tjson::lend_huge(data_, held_);
  capacity_ = 0;
}

// ---------------------------------------------------------------- estimate

namespace {

struct Counts {
  std::size_t values = 0;  // commas and opening brackets
  std::size_t lfs = 0;
};

#if BRINDLE_X86_INTRINSICS
// The same tallies 32 bytes at a time, where the processor has AVX2.
__attribute__((target("avx2"))) std::size_t count_avx2(const unsigned char* p, std::size_t n, Counts& c) {
  const __m256i comma = _mm256_set1_epi8(','), curly = _mm256_set1_epi8('{'), bit20 = _mm256_set1_epi8(0x20),
                lf = _mm256_set1_epi8('\n'), zero = _mm256_setzero_si256();
  auto total = [&](__m256i tally) __attribute__((target("avx2"))) {
    const __m256i sums = _mm256_sad_epu8(tally, zero);
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    return static_cast<std::size_t>(_mm_cvtsi128_si64(s)) +
           static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s)));
  };
  std::size_t i = 0;
  while (i + 32 <= n) {
    __m256i values = zero, lfs = zero;
    for (int round = 0; round < 255 && i + 32 <= n; ++round, i += 32) {
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
      // '[' and '{' differ in bit 0x20 only, and no other byte has 0x7B with it set.
      const __m256i v = _mm256_or_si256(_mm256_cmpeq_epi8(b, comma),
                                        _mm256_cmpeq_epi8(_mm256_or_si256(b, bit20), curly));
      values = _mm256_sub_epi8(values, v);
      lfs = _mm256_sub_epi8(lfs, _mm256_cmpeq_epi8(b, lf));
    }
    c.values += total(values);
    c.lfs += total(lfs);
  }
  return i;
}

bool has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

Counts count(const unsigned char* p, std::size_t n) {
  Counts c;
  std::size_t i = 0;
#if BRINDLE_X86_INTRINSICS
  if (has_avx2()) i = count_avx2(p, n, c);
#endif
#if defined(__SSE2__)
  // Byte-wide tallies (a match compares to -1, subtracted), summed into the
  // totals before any can pass 255: no bit count per block, which costs a
  // library call where the processor's own instruction may not be assumed.
  const __m128i comma = _mm_set1_epi8(','), square = _mm_set1_epi8('['), curly = _mm_set1_epi8('{'),
                lf = _mm_set1_epi8('\n'), zero = _mm_setzero_si128();
  auto total = [&](__m128i tally) {
    const __m128i sums = _mm_sad_epu8(tally, zero);
    return static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
           static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
  };
  while (i + 16 <= n) {
    __m128i values = zero, lfs = zero;
    for (int round = 0; round < 255 && i + 16 <= n; ++round, i += 16) {
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      __m128i v = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, comma), _mm_cmpeq_epi8(b, square)),
                               _mm_cmpeq_epi8(b, curly));
      values = _mm_sub_epi8(values, v);
      lfs = _mm_sub_epi8(lfs, _mm_cmpeq_epi8(b, lf));
    }
    c.values += total(values);
    c.lfs += total(lfs);
  }
#endif
  for (; i < n; ++i) {
    unsigned char b = p[i];
    c.values += (b == ',') | (b == '[') | (b == '{');
    c.lfs += b == '\n';
  }
  return c;
}

}  // namespace

TableEstimate estimate_table(std::string_view text) {
  // Sixteen samples spread over the text, each a sixty-fourth of it up to
  // 4 KiB (all of a text up to 16 KiB): some microseconds, within a few
  // percent on uniform text, and no worse than a guess elsewhere. A short
  // text's table gets a few thousand records more than it shows, so a
  // quarter of it is read for the estimate rather than all of it again.
  constexpr std::size_t kSamples = 16;
  constexpr std::size_t kSampleBytes = std::size_t{4} << 10;
  constexpr std::size_t kWhole = std::size_t{16} << 10;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  Counts c;
  std::size_t seen = 0;
  if (n <= kWhole) {
    c = count(p, n);
    seen = n;
  } else {
    const std::size_t sample = std::min(kSampleBytes, n / 64 / 64 * 64);
    const std::size_t gap = (n - sample) / (kSamples - 1);
    for (std::size_t k = 0; k < kSamples; ++k) {
      Counts s = count(p + k * gap, sample);
      c.values += s.values;
      c.lfs += s.lfs;
    }
    seen = kSamples * sample;
  }
  auto scale = [&](std::size_t v) {
    // An eighth more than the samples show, and room for a few thousand.
    double whole = static_cast<double>(v) * static_cast<double>(n) / static_cast<double>(seen ? seen : 1);
    return static_cast<std::size_t>(whole * 1.125) + 4096;
  };
  TableEstimate e;
  e.nodes = scale(c.values);
  e.lines = scale(c.lfs);
  return e;
}

}  // namespace brindle::detail
