// The x86 vector intrinsics where the compiler builds for x86-64 with GCC or
// Clang; BRINDLE_X86_INTRINSICS tells that they are there. Code that uses
// the wider sets carries its own target attribute and asks the processor
// first.
#pragma once

#if defined(__x86_64__) && defined(__SSE2__) && defined(__GNUC__)
// GCC 12 warns about the undefined registers inside its own AVX-512
// intrinsics (a known false positive), at the header's lines.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#define BRINDLE_X86_INTRINSICS 1
#endif
