// parse_document on arbitrary bytes: every success satisfies the table's
// invariants, every failure is one of the fixed messages at a sane position.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "brindle/index.hpp"
#include "brindle/jsonl.hpp"
#include "brindle/parse.hpp"
#include "reference_parser.hpp"

using namespace brindle;

// Prints the failed expression and aborts so the fuzzer records a crash. The do-while(0) wrapper
// makes it one statement, so it can follow a bare if, as in check_jsonl.
#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      std::fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__); \
      std::abort();                                                   \
    }                                                                 \
  } while (0)

namespace {

// Accepts only the parser's fixed error messages, or the "unexpected character" form whose
// character is one byte, as produced by the reference parser.
bool known_message(const std::string& m) {
  static const char* const fixed[] = {
      "empty input",
      "unexpected end of input",
      "invalid literal, expected `true`",
      "invalid literal, expected `false`",
      "invalid literal, expected `null`",
      "invalid number",
      "invalid number: expected digit after '.'",
      "invalid number: expected digit in exponent",
      "unterminated string",
      "unterminated escape in string",
      "control character must be escaped in string",
      "trailing characters after top-level value",
      "unexpected end of input inside container",
      "expected object key",
      "expected string key",
      "expected `:` after object key",
      "expected `,` or `]`",
      "expected `,` or `}`",
  };
  for (const char* f : fixed)
    if (m == f) return true;
  // "unexpected character `c`": c is one byte below 0x80 or its two-byte
  // UTF-8 form (U+0080..U+00FF).
  const std::string_view prefix = "unexpected character `";
  // The shortest valid form is the prefix, one character and the closing backtick, hence
  // prefix.size() + 2.
  if (m.size() < prefix.size() + 2 || m.compare(0, prefix.size(), prefix) != 0 || m.back() != '`')
    return false;
  std::string_view ch(m.data() + prefix.size(), m.size() - prefix.size() - 1);
  if (ch.size() == 1) return static_cast<unsigned char>(ch[0]) < 0x80;
  // A byte 0x80..0xFF is written as 0xC0|(c>>6) then 0x80|(c&0x3F), so the lead byte is 0xC2 or
  // 0xC3. For example, 0xE9 gives 0xC3 0xA9.
  return ch.size() == 2 && (static_cast<unsigned char>(ch[0]) == 0xC2 || static_cast<unsigned char>(ch[0]) == 0xC3) &&
         (static_cast<unsigned char>(ch[1]) & 0xC0) == 0x80;
}

void check_tree(std::string_view text, const TreeIndex& t) {
  const std::size_t n = t.nodes.size();
  CHECK(n >= 1);
  CHECK(t.line_starts.size() >= 1 && t.line_starts[0] == 0);
  for (std::size_t i = 1; i < t.line_starts.size(); ++i) {
    CHECK(t.line_starts[i - 1] < t.line_starts[i]);
    // Each recorded line start must follow a newline byte, and the starts must be strictly
    // increasing and inside the text.
    CHECK(t.line_starts[i] <= text.size() && text[t.line_starts[i] - 1] == '\n');
  }
  CHECK(t.line_starts.size() <= line_starts(text).size());

  const NodeRecord& root = t.nodes[0];
  CHECK(root.parent == kNoParent && root.key.is_root() && root.depth == 0);
  // The root is node 0 and its subtree spans every node, so subtree_end equals the node count.
  CHECK(root.subtree_end == n);
  for (std::size_t id = 0; id < n; ++id) {
    const NodeRecord& r = t.nodes[id];
    CHECK(r.byte_start < r.byte_end && r.byte_end <= text.size());
    CHECK(r.subtree_end > id && r.subtree_end <= n);
    if (!is_container(r.kind)) {
      CHECK(r.subtree_end == id + 1 && r.child_count == 0);
    } else {
      CHECK(text[r.byte_start] == (r.kind == ValueType::Object ? '{' : '['));
      CHECK(text[r.byte_end - 1] == (r.kind == ValueType::Object ? '}' : ']'));
      // Children by subtree_end jumps: count, parent, depth, keys, nesting.
      std::uint32_t count = 0;
      // The first child may start no earlier than the byte after the opening bracket.
      std::uint32_t prev_end = r.byte_start + 1;
      // In pre-order, a child's next sibling is the node right after the child's subtree. For
      // [[1],2], node 1 (the inner array) has subtree_end 3, so the walk goes 1 then 3 and skips
      // node 2.
      for (std::uint32_t c = static_cast<std::uint32_t>(id) + 1; c < r.subtree_end; c = t.nodes[c].subtree_end) {
        const NodeRecord& k = t.nodes[c];
        CHECK(k.parent == id && k.depth == r.depth + 1);
        // Children appear in text order without overlap, and each ends before the container's
        // closing bracket.
        CHECK(k.byte_start >= prev_end && k.byte_end < r.byte_end);
        if (r.kind == ValueType::Array) {
          CHECK(k.key.is_index() && k.key.array_index() == count);
        } else {
          CHECK(k.key.is_member());
          // A member's key sits after the previous sibling and before its value, and its span
          // includes both quotes.
          CHECK(k.key.name_start() >= prev_end && k.key.name_end() <= k.byte_start);
          CHECK(text[k.key.name_start()] == '"' && text[k.key.name_end() - 1] == '"');
        }
        prev_end = k.byte_end;
        ++count;
      }
      CHECK(count == r.child_count);
    }
    if (id > 0) {
      // Pre-order: the parent comes first and its subtree covers this node.
      CHECK(r.parent < id);
      const NodeRecord& p = t.nodes[r.parent];
      CHECK(r.subtree_end <= p.subtree_end);
      CHECK(p.byte_start < r.byte_start && r.byte_end < p.byte_end);
      // Byte starts strictly increase with id, which holds only if ids follow text order.
      CHECK(t.nodes[id - 1].byte_start < r.byte_start);
    }
  }
}

}  // namespace

// The structural parse (what parse_document builds its table with) under
// each first-pass kernel the processor has, with the default chunks and with
// chunks of one block (so that every block boundary is a chunk boundary as
// well): it accepts exactly the texts the reference parser accepts, and
// builds the same table.
void check_structural(std::string_view text, const reference::Result& want) {
  using detail::ScanKernel;
  // Kernels the CPU cannot run are skipped, so on a machine without AVX-512 only the narrower
  // kernels are compared.
  for (ScanKernel kernel : {ScanKernel::Sse2, ScanKernel::Avx2, ScanKernel::Avx512}) {
#if defined(__x86_64__)
    if (kernel == ScanKernel::Avx2 && !__builtin_cpu_supports("avx2")) continue;
    if (kernel == ScanKernel::Avx512 &&
        !(__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi2")))
      continue;
#else
    if (kernel != ScanKernel::Sse2) continue;
#endif
    for (std::size_t chunk : {std::size_t{0}, std::size_t{1}}) {
      TreeIndex t;
      const bool ok = detail::parse_structural(text, t, kernel, chunk);
      // Acceptance must match the reference exactly. On failure there is no table to compare, so
      // that pass is skipped.
      CHECK(ok == want.ok());
      if (!ok) continue;
      CHECK(t.nodes.size() == want->nodes.size());
      for (std::size_t i = 0; i < want->nodes.size(); ++i) CHECK(t.nodes[i] == want->nodes[i]);
      CHECK(t.line_starts.size() == want->line_starts.size());
      for (std::size_t i = 0; i < want->line_starts.size(); ++i) CHECK(t.line_starts[i] == want->line_starts[i]);
    }
  }
}

// index_lines against the reference parser run on every non-blank line.
void check_jsonl(std::string_view text) {
  JsonlIndex index = index_lines(text);
  std::size_t count = 0;
  std::size_t start = 0;
  // An empty text yields no records. Otherwise each newline-separated line is visited, including
  // an empty last line after a trailing newline.
  while (start <= text.size() && !text.empty()) {
    std::size_t e = text.find('\n', start);
    if (e == std::string_view::npos) e = text.size();
    // A CR before the LF is excluded from the record. For "a\r\n", e is 2 and end is 1.
    const std::size_t end = e > start && text[e - 1] == '\r' ? e - 1 : e;
    bool blank = true;
    for (std::size_t i = start; i < end; ++i)
      if (std::string_view(" \t\n\f\r").find(text[i]) == std::string_view::npos) blank = false;
    if (!blank) {
      CHECK(count < index.size());
      const JsonlRecord& r = index[count];
      // Records are numbered over non-blank lines only, and their spans exclude the line
      // terminator.
      CHECK(r.index == count && r.byte_start == start && r.byte_end == end);
      reference::Result want = reference::parse(text.substr(start, end - start));
      CHECK(r.has_error() == !want.ok());
      if (!want) CHECK(*index.error_of(r) == want.error());
      ++count;
    }
    // Stopping at the text's end keeps start from moving past text.size().
    if (e == text.size()) break;
    start = e + 1;
  }
  CHECK(count == index.size());

  // The record check alone, on the whole text, twice with the same storage.
  detail::RecordChecker checker;
  CHECK(checker.valid(text) == reference::parse(text).ok());
  // The second call reuses the checker's storage and must not be affected by the first call.
  CHECK(checker.valid(text) == reference::parse(text).ok());
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ParseResult r = parse_document(text);
  // The same answer as the plain byte-at-a-time parser.
  reference::Result want = reference::parse(text);
  // These run before the result checks, so a mismatch in the structural pass or the line index
  // aborts even when parse_document agrees with the reference.
  check_structural(text, want);
  check_jsonl(text);
  CHECK(want.ok() == r.ok());
  if (r) {
    CHECK(r->nodes.size() == want->nodes.size());
    for (std::size_t i = 0; i < want->nodes.size(); ++i) CHECK(r->nodes[i] == want->nodes[i]);
    CHECK(r->line_starts.size() == want->line_starts.size());
    for (std::size_t i = 0; i < want->line_starts.size(); ++i) CHECK(r->line_starts[i] == want->line_starts[i]);
  } else {
    // A failure must match the reference's error exactly: message, line, column and offset.
    CHECK(r.error() == want.error());
  }
  if (!r) {
    CHECK(known_message(r.error().message));
    // An offset equal to size is allowed, because end-of-input errors point just past the last
    // byte.
    CHECK(r.error().byte_offset <= size);
    CHECK(r.error().line >= 1 && r.error().column >= 1);
    // The reported line may not exceed the number of lines the whole text has.
    CHECK(r.error().line <= line_starts(text).size());
    return 0;
  }
  check_tree(text, r.value());
  return 0;
}
