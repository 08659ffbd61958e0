#include "brindle/jsonl.hpp"

#include <cstring>

namespace brindle {

namespace {

// TAB, LF, FF, CR, space. FF counts here although the parser rejects it.
inline bool blank_byte(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool is_blank(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!blank_byte(static_cast<unsigned char>(p[i]))) return false;
  return true;
}

}  // namespace

JsonlIndex index_lines(std::string_view text) {
  JsonlIndex out;
  const char* p = text.data();
  const std::size_t n = text.size();
  if (n == 0) return out;
  // One structural pass over the whole text checks the records and finds
  // the line ends. A line it is unsure of (an invalid record, a line with a
  // form feed, a string that runs into the LF) is looked at byte by byte:
  // the byte-at-a-time parser's answer holds, error text and position
  // included, and the scan starts again after that line.
  detail::LineScanner scanner(text);
  detail::RecordChecker checker;
  TreeIndex scratch;
  std::size_t start = 0;
  while ((start = scanner.scan(start, out.records)) < n) {
    const void* lf = std::memchr(p + start, '\n', n - start);
    const std::size_t e = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - p) : n;
    const std::size_t end = (e > start && p[e - 1] == '\r') ? e - 1 : e;
    if (!is_blank(p + start, end - start)) {
      JsonlRecord r;
      r.index = static_cast<std::uint32_t>(out.records.size());
      r.byte_start = static_cast<std::uint32_t>(start);
      r.byte_end = static_cast<std::uint32_t>(end);
      const std::string_view record = text.substr(start, end - start);
      if (!checker.valid(record)) {
        if (auto parsed = parse_document_into(record, scratch); !parsed) {
          r.error = static_cast<std::uint32_t>(out.errors.size());
          out.errors.push_back(std::move(parsed).error());
        }
      }
      out.records.push_back(r);
    }
    if (e >= n) break;
    start = e + 1;
  }
  return out;
}

}  // namespace brindle
