// Large anonymous mappings backed by transparent huge pages where the
// kernel allows it (first touch of 4 KiB pages is far slower).
#pragma once

#include <cstddef>

namespace tjson::detail {

// A fresh zeroed mapping of `bytes` (a multiple of the page size), advised
// for huge pages; nullptr on failure. Release with munmap.
void* map_huge(std::size_t bytes);

// Advises huge pages for the 2 MiB-aligned part of [p, p + bytes).
void advise_huge(void* p, std::size_t bytes);

}  // namespace tjson::detail
