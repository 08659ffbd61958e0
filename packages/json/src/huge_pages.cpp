#include "huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace tjson::detail {

namespace {
constexpr std::uintptr_t kHuge = 2u << 20;
}

void* map_huge(std::size_t bytes) {
  // Map 2 MiB more than asked and trim, so the block starts on a huge-page
  // boundary and all of it can be backed by huge pages.
  std::size_t padded = bytes + kHuge;
  void* m = ::mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  auto b = reinterpret_cast<std::uintptr_t>(m);
  std::uintptr_t start = (b + kHuge - 1) & ~(kHuge - 1);
  if (start > b) ::munmap(m, start - b);
  std::uintptr_t end = start + bytes;
  if (b + padded > end) ::munmap(reinterpret_cast<void*>(end), b + padded - end);
  advise_huge(reinterpret_cast<void*>(start), bytes);
  return reinterpret_cast<void*>(start);
}

void advise_huge(void* p, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  auto b = reinterpret_cast<std::uintptr_t>(p);
  std::uintptr_t lo = (b + kHuge - 1) & ~(kHuge - 1);
  std::uintptr_t hi = (b + bytes) & ~(kHuge - 1);
  if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace tjson::detail
