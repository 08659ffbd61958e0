/*
 * Reads Linux /proc text: the first three load averages, and a named kilobyte field converted to
 * bytes.
 */
#include "bench/process.hpp"

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace bench {

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::uint64_t proc_kb_field(const char* file, const char* field) {
  std::ifstream in(file);
  std::string line;
  const std::size_t n = std::strlen(field);
  // Takes the first line whose name is exactly the field followed by a colon, e.g. "VmRSS:  512
  // kB" gives 524288; a missing field or unreadable file gives 0.
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
      return std::strtoull(line.c_str() + n + 1, nullptr, 10) * 1024;
  return 0;
}

}  // namespace bench
