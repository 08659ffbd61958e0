// Big anonymous memory backed by transparent huge pages where the kernel
// grants them. The first touch of fresh memory costs far more than most work
// done on it, and a 2 MiB page is filled in one go where 512 small ones take
// a fault each; every package that keeps large buffers maps them here.
#pragma once

#include <cstddef>

namespace tjson {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Rounds up to whole huge pages.
constexpr std::size_t huge_size(std::size_t bytes) {
  return (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
}

// A fresh zero-filled read-write mapping of `bytes` (a multiple of the
// system page size). From one huge page up it starts on a huge-page boundary
// and is advised for huge pages, so that all of it can be backed by them.
// With `reserve_only` it takes address space only: no memory is set aside
// until a page is first written (the system may then fail to provide it).
// nullptr on failure. Release with unmap_huge(p, bytes).
void* map_huge(std::size_t bytes, bool reserve_only = false);

// Grows a mapping of map_huge (or of remap_huge) from `old_bytes` to
// `new_bytes` by moving its pages, not copying them, keeping its start on a
// huge-page boundary; the rest is fresh as for map_huge. nullptr on failure,
// the old mapping then unchanged.
void* remap_huge(void* p, std::size_t old_bytes, std::size_t new_bytes, bool reserve_only = false);

// Gives a mapping of map_huge back.
void unmap_huge(void* p, std::size_t bytes) noexcept;

// Advises huge pages for the 2 MiB-aligned part of [p, p + bytes) (for
// memory from elsewhere, such as a std::string's buffer).
void advise_huge(void* p, std::size_t bytes) noexcept;

// Gives back the memory of the whole huge pages inside [p, p + bytes) of a
// mapping; they read as zero afterwards and cost fresh memory when written
// again. Pages are never split.
void discard_huge(void* p, std::size_t bytes) noexcept;

// Lets the system take the memory of the whole huge pages inside
// [p, p + bytes) when it runs short; until it does, writing to them costs
// nothing new (what they held may read as anything then). Where it cannot,
// the memory is given back at once as by discard_huge.
void lend_huge(void* p, std::size_t bytes) noexcept;

}  // namespace tjson
