// Bringing documents into the registry, and the facts reported about them.
#include "documents/documents.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "backend/files/files.hpp"
#include "backend/protocol/dispatch.hpp"
#include "backend/protocol/json_out.hpp"
#include "documents/table_memory.hpp"

namespace backend {

// Replaces a document's text and everything derived from it. Every step is
// a move or a release: nothing here can fail half way.
static_assert(std::is_nothrow_move_assignable_v<DocSource> && std::is_nothrow_move_assignable_v<IndexedText>);
void install(Document& doc, DocSource source, std::uint64_t size_bytes, IndexedText indexed) noexcept {
  doc.source = std::move(source);  // the old source is released here
  doc.size_bytes = size_bytes;
  doc.line_starts = std::move(indexed.line_starts);
  doc.lines_settled = indexed.lines_settled;
  doc.tree = std::move(indexed.tree);
  doc.expanded = std::move(indexed.expanded);
  doc.visible.reset();
  doc.value.reset();
  doc.records.reset();
}

void write_json(std::string& out, const DocumentMetadata& m) {
  JsonOut j;
  j.begin_object();
  j.key("path").string(m.path);
  j.key("size_bytes").u64(m.size_bytes);
  j.key("encoding").string(m.encoding);
  j.key("format").string(brindle::format_name(m.format));
  j.key("line_count").u64(m.line_count);
  j.key("node_count").u64(m.node_count);
  j.key("modified_on_disk").boolean(false);
  j.end_object();
  out += j.str();
}

void write_json(std::string& out, const OpenResult& r) {
  out += "{\"id\":";
  out += std::to_string(r.id);
  out += ",\"metadata\":";
  write_json(out, r.metadata);
  out += ",\"parse_error\":";
  if (r.parse_error)
    brindle::write_json(out, *r.parse_error);
  else
    out += "null";
  out += '}';
}

namespace {

// The number of LF bytes of text: sixteen bytes at a time with SSE2, eight
// otherwise.
std::uint64_t count_line_feeds(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  std::uint64_t count = 0;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  while (end - p >= 16) {
    // Each byte lane counts down by one per LF; 255 blocks cannot overflow it.
    __m128i lanes = zero;
    std::size_t blocks = static_cast<std::size_t>(end - p) / 16;
    if (blocks > 255) blocks = 255;
    for (std::size_t b = 0; b < blocks; ++b, p += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(v, lf));
    }
    __m128i sums = _mm_sad_epu8(lanes, zero);
    count += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#else
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    std::uint64_t x = w ^ (kOnes * '\n');  // zero bytes where LF was
    // High bit set exactly in the zero bytes of x, then one per such byte
    // summed by the multiply.
    std::uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
    count += ((zero >> 7) * kOnes) >> 56;
    p += 8;
  }
#endif
  for (; p < end; ++p) count += *p == '\n';
  return count;
}

} // namespace

IndexedText index_text(std::string_view text, brindle::DocFormat format, std::optional<brindle::TreeIndex> storage) {
  // Every list built here asks first whether the system can give its next
  // step of memory: a table too big for memory fails with std::bad_alloc,
  // answered as the command's out-of-memory failure.
  SystemMemoryGuard guard;
  brindle::detail::ScopedMemoryGuard guarded(guard);
  IndexedText out;
  if (format == brindle::DocFormat::Json) {
    // The table goes into the memory of a closed document's, or into fresh
    // memory filled ahead of the parser.
    std::optional<TablePrefill> prefill;
    if (!storage) storage = take_spare_table(text);
    if (!storage) prefill.emplace(storage.emplace(), text);
    tjson::Result<void, brindle::ParseError> parsed = brindle::parse_document_into(text, *storage);
    prefill.reset();
    if (!parsed) {
      out.parse_error = std::move(parsed).error();
      storage.reset();  // its memory goes now, before the line index is built
    } else {
      // A table built in the memory of a bigger one, or in more than it
      // needed, leaves no stale pages resident past its end.
      storage->nodes.trim();
      storage->line_starts.trim();
      out.tree = std::move(storage);
    }
    if (out.tree) {
      if (!out.tree->nodes.empty()) out.expanded.insert(0);
      // Whether the tree's line starts are the text's line index as well is
      // found out when it is first needed (line_index): a second pass over
      // the whole text that most documents never need.
      out.lines_settled = false;
      return out;
    }
  }
  out.line_starts = brindle::line_starts(text);
  return out;
}

std::span<const std::uint32_t> line_index(Document& doc) {
  if (!doc.lines_settled) {
    // The parser records every LF it skips as white space; only LFs behind
    // a backslash inside a string escape it, and only then does the
    // document need a list of its own. (A mapped file cut short since the
    // parse reads fewer LFs than the tree holds; its lines stay the tree's.)
    if (!doc.tree || count_line_feeds(doc.text()) + 1 > doc.tree->line_starts.size())
      doc.line_starts = brindle::line_starts(doc.text());
    doc.lines_settled = true;
  }
  if (doc.line_starts.empty() && doc.tree) return doc.tree->line_starts.span();
  return doc.line_starts.span();
}

DocumentMetadata metadata_of(const Document& doc, const IndexedText& indexed, std::uint64_t size_bytes) {
  DocumentMetadata m;
  m.path = sanitize_utf8(doc.path);
  m.size_bytes = size_bytes;
  m.encoding = doc.encoding;
  m.format = doc.format;
  m.line_count =
      static_cast<std::uint32_t>(indexed.tree ? indexed.tree->line_starts.size() : indexed.line_starts.size());
  m.node_count = static_cast<std::uint32_t>(indexed.tree ? indexed.tree->nodes.size() : 0);
  return m;
}

DocumentMetadata metadata_of(const Document& doc) {
  DocumentMetadata m;
  m.path = sanitize_utf8(doc.path);
  m.size_bytes = doc.size_bytes;
  m.encoding = doc.encoding;
  m.format = doc.format;
  m.line_count = static_cast<std::uint32_t>(doc.tree ? doc.tree->line_starts.size() : doc.line_starts.size());
  m.node_count = static_cast<std::uint32_t>(doc.tree ? doc.tree->nodes.size() : 0);
  return m;
}

tjson::Result<OpenResult> register_document(AppState& state, std::string path, DocSource source,
                                            std::uint64_t size_bytes, std::string encoding, brindle::DocFormat format) {
  IndexedText indexed = index_text(source.text(), format);
  OpenResult result;
  result.parse_error = std::move(indexed.parse_error);
  Document doc;
  doc.path = std::move(path);
  doc.encoding = std::move(encoding);
  doc.format = format;
  install(doc, std::move(source), size_bytes, std::move(indexed));
  result.metadata = metadata_of(doc);
  result.id = state.next_id.fetch_add(1);
  // One insert either adds the document or throws having added nothing.
  NoChangeScope nothing_half_done;
  auto docs = lock_documents(state);
  if (!docs) return tjson::Error{std::string(kStateLockPoisoned)};  // doc (and its source) released on return
  (*docs)->insert_or_assign(result.id, std::move(doc));
  return result;
}

} // namespace backend
