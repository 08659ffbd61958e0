// Storage of the node table and line starts: RawBuffer, the thread's memory
// guard, and the size estimate a table is expected to reach.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "brindle/parse.hpp"
#include "tjson/huge_pages.hpp"

namespace brindle::detail {

namespace {

thread_local MemoryGuard* t_guard = nullptr;

// Asks the thread's guard for `bytes` more.
void charge(std::size_t bytes) {
  if (t_guard != nullptr && bytes != 0 && !t_guard->allow(bytes)) throw std::bad_alloc();
}

}  // namespace

ScopedMemoryGuard::ScopedMemoryGuard(MemoryGuard& guard) : previous_(t_guard) { t_guard = &guard; }
ScopedMemoryGuard::~ScopedMemoryGuard() { t_guard = previous_; }

RawBuffer::~RawBuffer() { release(); }

void RawBuffer::release() noexcept {
  if (data_) {
    if (mapped_)
      tjson::unmap_huge(data_, held_);
    else
      std::free(data_);
  }
  data_ = nullptr;
  capacity_ = 0;
  held_ = 0;
  mapped_ = false;
}

bool RawBuffer::expect(std::size_t bytes, std::size_t used) noexcept {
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

Counts count(const unsigned char* p, std::size_t n) {
  Counts c;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i comma = _mm_set1_epi8(','), square = _mm_set1_epi8('['), curly = _mm_set1_epi8('{'),
                lf = _mm_set1_epi8('\n');
  for (; i + 16 <= n; i += 16) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i v = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, comma), _mm_cmpeq_epi8(b, square)),
                             _mm_cmpeq_epi8(b, curly));
    c.values += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(v))));
    c.lfs += static_cast<std::size_t>(
        __builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, lf)))));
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
  // Sixteen samples of 4 KiB spread over the text (all of a short one):
  // some microseconds, within a few percent on uniform text, and no worse
  // than a guess elsewhere.
  constexpr std::size_t kSamples = 16;
  constexpr std::size_t kSampleBytes = std::size_t{4} << 10;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  Counts c;
  std::size_t seen = 0;
  if (n <= kSamples * kSampleBytes) {
    c = count(p, n);
    seen = n;
  } else {
    const std::size_t gap = (n - kSampleBytes) / (kSamples - 1);
    for (std::size_t k = 0; k < kSamples; ++k) {
      Counts s = count(p + k * gap, kSampleBytes);
      c.values += s.values;
      c.lfs += s.lfs;
    }
    seen = kSamples * kSampleBytes;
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
