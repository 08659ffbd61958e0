// Facts about the benchmark's own process and machine, read from /proc.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

// The three load averages of /proc/loadavg, as "1.00 2.00 3.00".
std::string load_average();

// A "Name: N kB" field of a /proc file (/proc/self/status,
// /proc/self/smaps_rollup), in bytes; 0 when absent.
std::uint64_t proc_kb_field(const char* file, const char* field);

}  // namespace bench
