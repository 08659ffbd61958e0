#include "huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace tjson::detail {

void* map_huge(std::size_t bytes) {
  void* m = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  advise_huge(m, bytes);
  return m;
}

void advise_huge(void* p, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = 2u << 20;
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
