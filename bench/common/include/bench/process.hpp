// Facts about the benchmark's own process and machine, read from /proc, and
// the huge-page set-up every peer shares.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

// The three load averages of /proc/loadavg, as "1.00 2.00 3.00".
std::string load_average();

// A "Name: N kB" field of a /proc file (/proc/self/status,
// /proc/self/smaps_rollup), in bytes; 0 when absent.
std::uint64_t proc_kb_field(const char* file, const char* field);

// Huge pages for glibc's malloc as for our own tables: sets
// GLIBC_TUNABLES=glibc.malloc.hugetlb=1 and executes the program again
// (glibc reads it at start-up only; children inherit it). Does nothing when
// the tunable is set already or TESSARY_BENCH_SMALL_PAGES is; when the
// re-execution fails, says so under `program`'s name and returns.
void reexec_with_malloc_huge_pages(char** argv, const char* program);

}  // namespace bench
