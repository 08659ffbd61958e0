#include "tjson/huge_pages.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>

namespace tjson {

namespace {

constexpr std::uintptr_t kHuge = kHugePageBytes;

int map_flags(bool reserve_only) {
  int flags = MAP_PRIVATE | MAP_ANONYMOUS;
  if (reserve_only) flags |= MAP_NORESERVE;
  return flags;
}

// The whole huge pages inside [p, p + bytes), as [lo, hi).
bool huge_span(void* p, std::size_t bytes, std::uintptr_t& lo, std::uintptr_t& hi) {
  auto b = reinterpret_cast<std::uintptr_t>(p);
  lo = (b + kHuge - 1) & ~(kHuge - 1);
  hi = (b + bytes) & ~(kHuge - 1);
  return hi > lo;
}

}  // namespace

void* map_huge(std::size_t bytes, bool reserve_only) {
  if (bytes < kHugePageBytes) {
    void* m = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, map_flags(reserve_only), -1, 0);
    return m == MAP_FAILED ? nullptr : m;
  }
  // Map one huge page more than asked and trim, so the block starts on a
  // huge-page boundary and all of it can be backed by huge pages.
  std::size_t padded = bytes + kHuge;
  if (padded < bytes) return nullptr;
  void* m = ::mmap(nullptr, padded, PROT_READ | PROT_WRITE, map_flags(reserve_only), -1, 0);
  if (m == MAP_FAILED) return nullptr;
  auto b = reinterpret_cast<std::uintptr_t>(m);
  std::uintptr_t start = (b + kHuge - 1) & ~(kHuge - 1);
  if (start > b) ::munmap(m, start - b);
  std::uintptr_t end = start + bytes;
  if (b + padded > end) ::munmap(reinterpret_cast<void*>(end), b + padded - end);
  advise_huge(reinterpret_cast<void*>(start), bytes);
  return reinterpret_cast<void*>(start);
}

void* remap_huge(void* p, std::size_t old_bytes, std::size_t new_bytes, bool reserve_only) {
  if (p == nullptr) return map_huge(new_bytes, reserve_only);
  // A fresh aligned range of the new size, then the old pages moved into its
  // start: the kernel moves page tables, never the memory behind them.
  void* fresh = map_huge(new_bytes, reserve_only);
  if (fresh == nullptr) return nullptr;
  void* moved = ::mremap(p, old_bytes, old_bytes, MREMAP_MAYMOVE | MREMAP_FIXED, fresh);
  if (moved == MAP_FAILED) {
    int saved = errno;
    ::munmap(fresh, new_bytes);
    errno = saved;
    return nullptr;
  }
  advise_huge(fresh, new_bytes);
  return fresh;
}

void unmap_huge(void* p, std::size_t bytes) noexcept {
  if (p != nullptr && bytes != 0) ::munmap(p, bytes);
}

void advise_huge(void* p, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
  std::uintptr_t lo, hi;
  if (huge_span(p, bytes, lo, hi)) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

void discard_huge(void* p, std::size_t bytes) noexcept {
  std::uintptr_t lo, hi;
  if (huge_span(p, bytes, lo, hi)) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
}

void lend_huge(void* p, std::size_t bytes) noexcept {
  std::uintptr_t lo, hi;
  if (!huge_span(p, bytes, lo, hi)) return;
#ifdef MADV_FREE
  if (::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_FREE) == 0) return;
#endif
  ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
}

}  // namespace tjson
