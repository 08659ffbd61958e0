// Tree window, node rows, paths, pointers and the string-token decoder.
#include "brindle/index.hpp"
#include "tjson/pointer.hpp"
#include "tjson/utf8.hpp"
#include "tjson/value.hpp"

#include <algorithm>
#include <bit>
#include <charconv>

namespace brindle {

namespace {

// Stands in for any text that is not valid UTF-8: raw_text_of, scalar_preview, decode_string_token
// and decoded_token_view return this one character instead of the bytes.
constexpr std::string_view kReplacement = tjson::kReplacementCharacter;
// The preview cut is counted in characters, not bytes, so a preview of multi-byte text can run to
// several times this many bytes.
constexpr std::size_t kPreviewChars = 200;

// Length of the UTF-8 sequence led by `b` (valid input assumed).
inline std::size_t seq_len(unsigned char b) {
  // A lead byte below 0x80 is ASCII; below 0xE0 is taken as a two-byte lead, below 0xF0 as three,
  // else four. For example, 0xE2 gives 3. Continuation bytes are never passed in when the input is
  // valid.
  if (b < 0x80) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  return 4;
}

// Returns -1 for any non-hex character, which read_quad treats as the end of a failed quad.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The inner bytes of a string token (enclosing quotes dropped when present).
inline std::string_view token_body(std::string_view token) {
  // A token of one byte, or one without quotes at both ends, is returned unchanged.
  if (token.size() >= 2 && token.front() == '"' && token.back() == '"')
    return token.substr(1, token.size() - 2);
  return token;
}

// The member's name as it appears in the source, still escaped and possibly still quoted; callers
// decode it before comparing or printing.
inline std::string_view member_token(const NodeRecord& r, std::string_view text) {
  return text.substr(r.key.name_start(), r.key.name_end() - r.key.name_start());
}

// Does the decoded name of `token` equal `want`, byte for byte?
bool name_equals(std::string_view token, std::string_view want) {
  // Without a backslash the decoding is the body itself when valid, or U+FFFD when not. So the raw
  // bytes are compared directly, which avoids building a string, and the result matches what
  // decode_string_token would give.
  std::string_view body = token_body(token);
  if (body.find('\\') == std::string_view::npos) {
    if (body == want) return tjson::is_valid_utf8(body);
    return want == kReplacement && !tjson::is_valid_utf8(body);
  }
  return decode_string_token(token) == want;
}

// ASCII letters, digits and underscore only, not starting with a digit. It decides between the dot
// form and the bracketed form in append_node_paths; an empty name always gets the bracketed form.
bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(s[0])) return false;
  for (char c : s.substr(1))
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

// The element at `index` of array `id` (index < child_count).
std::uint32_t nth_child(std::span<const NodeRecord> nodes, std::uint32_t id, std::uint64_t index) {
  const NodeRecord& r = nodes[id];
  // Elements that are all scalars or empty containers sit side by side.
  if (r.subtree_end - id - 1 == r.child_count) return id + 1 + static_cast<std::uint32_t>(index);
  // Otherwise hop from child to sibling through subtree_end, which costs one step per preceding
  // element.
  std::uint32_t c = id + 1;
  for (std::uint64_t i = 0; i < index; ++i) c = nodes[c].subtree_end;
  return c;
}

void append_decimal(std::string& out, std::uint32_t v) {
  char digits[16];
  out.append(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, v).ptr - digits));
}

// upper_bound counts the starts at or before `offset`, which is the 1-based line number. For
// example, with starts {0, 10, 25} and offset 12, the result is 2.
std::uint32_t line_index_of(const OffsetList& starts, std::uint32_t offset) {
  const std::uint32_t* it = std::upper_bound(starts.begin(), starts.end(), offset);
  return static_cast<std::uint32_t>(it - starts.begin());  // >= 1 when starts holds 0
}

}  // namespace

// ---------------------------------------------------------------- ExpandedSet

std::vector<std::uint32_t> ExpandedSet::ids() const {
  // Ids come out in ascending order. Each turn takes the lowest set bit and then clears it. For
  // example, word 1 holding 0b101 yields 64 and then 66.
  std::vector<std::uint32_t> out;
  out.reserve(count_);
  for (std::size_t w = 0; w < words_.size(); ++w) {
    std::uint64_t bits = words_[w];
    while (bits) {
      out.push_back(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits))));
      bits &= bits - 1;
    }
  }
  return out;
}

bool operator==(const ExpandedSet& a, const ExpandedSet& b) {
  // The count is a quick reject. The word vectors may differ in length, and missing words count as
  // zero, so trailing zero words do not make two sets unequal.
  if (a.count_ != b.count_) return false;
  std::size_t n = std::max(a.words_.size(), b.words_.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t x = i < a.words_.size() ? a.words_[i] : 0;
    std::uint64_t y = i < b.words_.size() ? b.words_[i] : 0;
    if (x != y) return false;
  }
  return true;
}

// ---------------------------------------------------------------- UTF-8

// ---------------------------------------------------------------- decoding

namespace {

// The decoding of `s`, a string token's body that is valid UTF-8, from its
// first backslash at `bs` on, appended to `out` (the bytes before it are
// copied as they are).
void append_decoded(std::string& out, std::string_view s, std::size_t bs) {
  // The caller has already found the first backslash at `bs`, so everything before it is copied in
  // one append.
  out.append(s.substr(0, bs));
  std::size_t i = bs;
  const std::size_t n = s.size();

  // Reads a quad after "\u"; on failure every character looked at is consumed.
  auto read_quad = [&](std::uint32_t& v) {
    // The index advances by whole UTF-8 sequences, so a multi-byte character inside a broken quad
    // is never split.
    v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i >= n) return false;
      char c = s[i];
      i += seq_len(static_cast<unsigned char>(c));
      int h = hex_value(c);
      if (h < 0) return false;
      v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    return true;
  };

  // Ordinary characters are copied sequence by sequence, and each escape is replaced by its
  // decoding.
  while (i < n) {
    char c = s[i];
    if (c != '\\') {
      std::size_t len = seq_len(static_cast<unsigned char>(c));
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    if (i + 1 >= n) {  // a backslash that is the last character
      out += '\\';
      ++i;
      continue;
    }
    char e = s[i + 1];
    switch (e) {
      case '"': out += '"'; i += 2; continue;
      case '\\': out += '\\'; i += 2; continue;
      case '/': out += '/'; i += 2; continue;
      case 'b': out += '\b'; i += 2; continue;
      case 'f': out += '\f'; i += 2; continue;
      case 'n': out += '\n'; i += 2; continue;
      case 'r': out += '\r'; i += 2; continue;
      case 't': out += '\t'; i += 2; continue;
      case 'u': break;
      // An unknown escape keeps both the backslash and the character after it, as in the source.
      default: {
        std::size_t len = 1 + seq_len(static_cast<unsigned char>(e));
        out.append(s.substr(i, len));
        i += len;
        continue;
      }
    }
    i += 2;  // past "\u"
    std::uint32_t v;
    // A quad that fails emits nothing, and the characters it read are dropped.
    if (!read_quad(v)) continue;
    if (v >= 0xDC00 && v <= 0xDFFF) continue;  // lone low surrogate
    // A code point outside the surrogate range is encoded directly.
    if (v < 0xD800 || v > 0xDBFF) {
      tjson::append_utf8(out, v);
      continue;
    }
    // High surrogate: only "\u" and a second quad complete it.
    if (i >= n || s[i] != '\\') continue;
    ++i;  // the backslash
    if (i >= n) continue;
    if (s[i] != 'u') {
      // The character after the backslash is taken as an ordinary one.
      std::size_t len = seq_len(static_cast<unsigned char>(s[i]));
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    ++i;  // the 'u'
    std::uint32_t w;
    if (!read_quad(w)) continue;
    std::uint32_t cp = 0x10000 + (v - 0xD800) * 1024 + ((w - 0xDC00) & 0xFFFFu);
    if (cp < 0x110000) tjson::append_utf8(out, cp);
  }
}

}  // namespace

// Any invalid UTF-8 in the body makes the whole result one U+FFFD. A body without backslashes is
// returned as a copy.
std::string decode_string_token(std::string_view token) {
  std::string_view s = token_body(token);
  if (!tjson::is_valid_utf8(s)) return std::string(kReplacement);
  std::size_t bs = s.find('\\');
  if (bs == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  append_decoded(out, s, bs);
  return out;
}

// Same result as decode_string_token, but returned as a view into the token, into the replacement
// literal, or into `scratch`. It is good only while `scratch` is unchanged and the text lives.
std::string_view decoded_token_view(std::string_view token, std::string& scratch) {
  std::string_view s = token_body(token);
  if (!tjson::is_valid_utf8(s)) return kReplacement;
  std::size_t bs = s.find('\\');
  if (bs == std::string_view::npos) return s;
  scratch.clear();
  append_decoded(scratch, s, bs);
  return scratch;
}

// Gives an empty string for the root and for array elements, which looks the same as a member
// whose name is empty.
std::string member_name(std::span<const NodeRecord> nodes, std::string_view text, std::uint32_t id) {
  const NodeRecord& r = nodes[id];
  if (!r.key.is_member()) return {};
  return decode_string_token(member_token(r, text));
}

// ---------------------------------------------------------------- tree walk

VisibleWindow visible_window(std::span<const NodeRecord> nodes, const ExpandedSet& expanded,
                             std::uint64_t offset, std::uint64_t limit) {
  // Every visible row is counted, but only rows in [offset, offset + limit) are collected. `total`
  // is the count of all visible rows, for paging.
  VisibleWindow w;
  const std::size_t n = nodes.size();
  if (n == 0) return w;
  w.ids.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, n)));
  // Saturates rather than wrapping, so a huge limit means "to the end".
  const std::uint64_t stop = limit > UINT64_MAX - offset ? UINT64_MAX : offset + limit;
  // When nothing is expanded, the set lookup is skipped and the walk visits only the top-level
  // rows.
  const bool none_expanded = expanded.empty();
  // Pre-order over visible nodes: step into an expanded container, jump over
  // the subtree of a collapsed one. A scalar's subtree_end is its id + 1.
  std::uint64_t row = 0;
  std::size_t i = 0;
  while (i < n) {
    if (row >= offset && row < stop) w.ids.push_back(static_cast<std::uint32_t>(i));
    ++row;
    const NodeRecord& r = nodes[i];
    if (is_container(r.kind) && !none_expanded && expanded.contains(static_cast<std::uint32_t>(i)))
      ++i;
    else
      i = r.subtree_end;
  }
  w.total = row;
  return w;
}

// Repeats visible_window's walk step for step, so a row number found here is the row
// visible_window would list for `id`. The two loops must change together.
std::optional<std::uint64_t> visible_row_of(std::span<const NodeRecord> nodes,
                                            const ExpandedSet& expanded, std::uint32_t id) {
  const std::size_t n = nodes.size();
  if (id >= n) return std::nullopt;
  const bool none_expanded = expanded.empty();
  std::uint64_t row = 0;
  std::size_t i = 0;
  while (i < n) {
    if (i == id) return row;
    if (i > id) return std::nullopt;  // jumped over it: inside a collapsed subtree
    ++row;
    const NodeRecord& r = nodes[i];
    if (is_container(r.kind) && !none_expanded && expanded.contains(static_cast<std::uint32_t>(i)))
      ++i;
    else
      i = r.subtree_end;
  }
  return std::nullopt;
}

// Starts at the first child and hops to each next sibling through subtree_end.
std::vector<std::uint32_t> child_ids(std::span<const NodeRecord> nodes, std::uint32_t id) {
  std::vector<std::uint32_t> out;
  const NodeRecord& r = nodes[id];
  out.reserve(r.child_count);
  for (std::uint32_t c = id + 1; c < r.subtree_end; c = nodes[c].subtree_end) out.push_back(c);
  return out;
}

// Inserts the root and every ancestor of `id`, but not `id` itself, so the node becomes visible
// without being expanded. `id` must be below the node count.
void expand_ancestors(std::span<const NodeRecord> nodes, ExpandedSet& expanded, std::uint32_t id) {
  if (nodes.empty()) return;
  expanded.insert(0);
  std::uint32_t p = nodes[id].parent;
  while (p != kNoParent) {
    expanded.insert(p);
    p = nodes[p].parent;
  }
}

// ---------------------------------------------------------------- rows

std::string_view raw_text_of(std::span<const NodeRecord> nodes, std::string_view text,
                             std::uint32_t id) {
  // The exact source bytes of the node, escapes and quotes included, or U+FFFD when they are not
  // valid UTF-8.
  const NodeRecord& r = nodes[id];
  std::string_view raw = text.substr(r.byte_start, r.byte_end - r.byte_start);
  if (!tjson::is_valid_utf8(raw)) return kReplacement;
  return raw;
}

// The 1-based line on which the node's first byte lies.
std::uint32_t line_of(const TreeIndex& tree, std::uint32_t id) {
  return line_index_of(tree.line_starts, tree.nodes[id].byte_start);
}

namespace {

// A container's preview: "{ 2 keys }", "[ 1 item ]".
void append_container_preview(std::string& out, const NodeRecord& r) {
  // A count of one takes the singular, as in "{ 1 key }" and "[ 1 item ]"; other counts, zero
  // included, take the plural.
  const bool object = r.kind == ValueType::Object;
  out += object ? "{ " : "[ ";
  append_decimal(out, r.child_count);
  if (object)
    out += r.child_count == 1 ? " key }" : " keys }";
  else
    out += r.child_count == 1 ? " item ]" : " items ]";
}

// A scalar's preview: its raw text, cut after 200 characters (then "…"
// follows). The whole raw text is checked (invalid anywhere gives U+FFFD), but
// only the characters kept are looked at for the cut.
struct ScalarPreview {
  std::string_view kept;
  bool cut = false;
};

// `cut` is true only when bytes remain after the kept characters. For example, a 250-character
// string keeps 200 and gets "…" added, while one of exactly 200 characters is shown whole.
ScalarPreview scalar_preview(const NodeRecord& r, std::string_view text) {
  std::string_view raw = text.substr(r.byte_start, r.byte_end - r.byte_start);
  if (!tjson::is_valid_utf8(raw)) return {kReplacement, false};
  const std::size_t keep = tjson::utf8_prefix_bytes(raw, kPreviewChars);
  return {raw.substr(0, keep), keep < raw.size()};
}

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

}  // namespace

NodeRow node_row(const TreeIndex& tree, std::string_view text, std::uint32_t id) {
  const NodeRecord& r = tree.nodes[id];
  NodeRow row;
  row.id = id;
  if (r.parent != kNoParent) row.parent_id = r.parent;
  if (r.key.is_member()) row.key = decode_string_token(member_token(r, text));
  if (r.key.is_index()) row.array_index = r.key.array_index();
  row.value_type = r.kind;
  row.child_count = r.child_count;
  row.depth = r.depth;
  row.byte_start = r.byte_start;
  row.byte_end = r.byte_end;
  std::uint32_t line = line_index_of(tree.line_starts, r.byte_start);
  row.line = line;
  row.column = r.byte_start - tree.line_starts[line - 1] + 1;
  if (is_container(r.kind)) {
    append_container_preview(row.preview, r);
  } else {
    const ScalarPreview p = scalar_preview(r, text);
    // Reserving first lets the kept text and the ellipsis share one allocation.
    row.preview.reserve(p.kept.size() + (p.cut ? kEllipsis.size() : 0));
    row.preview = p.kept;
    if (p.cut) row.preview += kEllipsis;
  }
  return row;
}

// Writes the same text as node_row's preview, escaped as a JSON string straight into `out`,
// without building a NodeRow.
void append_preview_json(std::string& out, std::span<const NodeRecord> nodes, std::string_view text,
                         std::uint32_t id) {
  const NodeRecord& r = nodes[id];
  out.push_back('"');
  if (is_container(r.kind)) {
    append_container_preview(out, r);
  } else {
    const ScalarPreview p = scalar_preview(r, text);
    tjson::append_json_string_content(out, p.kept);
    if (p.cut) out += kEllipsis;
  }
  out.push_back('"');
}

// Keeps line_ between calls, so offsets read in ascending order are found by galloping forward
// from the last line. An offset that moves backwards falls back to a full binary search.
std::uint32_t LineCursor::line_of(std::uint32_t offset) {
  const std::uint32_t* first = starts_.begin();
  const std::uint32_t* last = starts_.end();
  // The line starts past `line_` up to the first one above the offset,
  // found by steps that double, then halve; from the start when the offset
  // lies before the last line found.
  const std::uint32_t* lo = first + line_;  // the first start not known to be at or before `offset`
  // line_ == 0 means no line has been found yet. Either way the binary search over all starts
  // gives the answer.
  if (line_ == 0 || first[line_ - 1] > offset) {
    line_ = line_index_of(starts_, offset);
    return line_;
  }
  std::size_t step = 1;
  // Doubles the step while the start just before lo + step is still at or before the offset. The
  // length test keeps lo[step - 1] inside the table.
  while (static_cast<std::size_t>(last - lo) > step && lo[step - 1] <= offset) {
    lo += step;
    step *= 2;
  }
  // The answer lies in [lo, hi); hi is clamped to the end of the table.
  const std::uint32_t* hi = static_cast<std::size_t>(last - lo) > step ? lo + step : last;
  line_ = static_cast<std::uint32_t>(std::upper_bound(lo, hi, offset) - first);
  return line_;
}

// ---------------------------------------------------------------- paths

NodePath node_paths(std::span<const NodeRecord> nodes, std::string_view text, std::uint32_t id) {
  NodePath out;
  PathScratch scratch;
  append_node_paths(nodes, text, id, out.path, out.pointer, scratch);
  return out;
}

void append_node_paths(std::span<const NodeRecord> nodes, std::string_view text, std::uint32_t id,
                       std::string& path, std::string& pointer, PathScratch& scratch) {
  // The chain runs from `id` up to the root. Keeping it in `scratch` lets repeated calls reuse its
  // memory instead of allocating.
  std::vector<std::uint32_t>& chain = scratch.chain;
  chain.clear();
  for (std::uint32_t c = id; c != kNoParent; c = nodes[c].parent) chain.push_back(c);
  // Both strings are appended to, not reset, so callers must pass them empty or want the text
  // added. The pointer of the root stays empty.
  path.push_back('$');
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const NodeRecord& r = nodes[*it];
    if (r.key.is_index()) {
      char digits[16];
      const std::string_view i(digits, static_cast<std::size_t>(
                                           std::to_chars(digits, digits + sizeof digits, r.key.array_index()).ptr - digits));
      path += '[';
      path += i;
      path += ']';
      pointer += '/';
      pointer += i;
    } else if (r.key.is_member()) {
      // The view may point into scratch.name, so it is used fully before the next decode.
      const std::string_view name = decoded_token_view(member_token(r, text), scratch.name);
      if (is_identifier(name)) {
        path += '.';
        path += name;
      } else {
        // The bracketed form escapes backslash and single quote. For example, a'b becomes
        // ['a\'b'].
        path += "['";
        for (char c : name) {
          if (c == '\\')
            path += "\\\\";
          else if (c == '\'')
            path += "\\'";
          else
            path += c;
        }
        path += "']";
      }
      tjson::append_pointer_token(pointer, name);
    }
  }
}

std::optional<std::uint32_t> resolve_pointer(std::span<const NodeRecord> nodes,
                                             std::string_view text, std::string_view pointer) {
  if (nodes.empty()) return std::nullopt;
  std::size_t slash = pointer.find('/');
  // Any text without a slash, including the empty pointer, resolves to the root.
  if (slash == std::string_view::npos) return 0;  // also the empty pointer
  std::uint32_t cur = 0;
  std::string piece;
  std::size_t at = slash + 1;
  for (;;) {
    std::size_t next = pointer.find('/', at);
    std::string_view raw = pointer.substr(at, next == std::string_view::npos ? std::string_view::npos
                                                                             : next - at);
    // Each token is decoded from pointer escaping before it is compared with a member name or read
    // as an index.
    piece = tjson::pointer_token_name(raw);

    const NodeRecord& r = nodes[cur];
    if (r.kind == ValueType::Object) {
      std::optional<std::uint32_t> found;
      // The first member whose decoded name equals the token wins, so among duplicate names the
      // earliest is chosen.
      for (std::uint32_t c = cur + 1; c < r.subtree_end; c = nodes[c].subtree_end) {
        if (name_equals(member_token(nodes[c], text), piece)) {
          found = c;
          break;
        }
      }
      if (!found) return std::nullopt;
      cur = *found;
    } else if (r.kind == ValueType::Array) {
      // Accepts an optional leading '+' followed by decimal digits only. Empty text, other
      // characters, overflow or an index not below child_count resolve to nothing. For example,
      // "/a/+2" reaches element 2.
      std::string_view digits = piece;
      if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
      if (digits.empty()) return std::nullopt;
      std::uint64_t v = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
      }
      if (v >= r.child_count) return std::nullopt;
      cur = nth_child(nodes, cur, v);
    } else {
      // A scalar has no children, so any further token fails.
      return std::nullopt;
    }
    if (next == std::string_view::npos) break;
    at = next + 1;
  }
  return cur;
}

// ---------------------------------------------------------------- wire forms

namespace {
// Writes the number in decimal, or the JSON literal null when it is absent.
template <class T>
void append_optional_number(std::string& out, const std::optional<T>& v) {
  if (v)
    out += std::to_string(*v);
  else
    out += "null";
}
}  // namespace

// The fields are written in a fixed order. The key is escaped as a JSON string, or null for the
// root and for array elements.
void write_json(std::string& out, const NodeRow& row) {
  out += "{\"id\":";
  out += std::to_string(row.id);
  out += ",\"parent_id\":";
  append_optional_number(out, row.parent_id);
  out += ",\"key\":";
  if (row.key)
    tjson::append_json_string(out, *row.key);
  else
    out += "null";
  out += ",\"array_index\":";
  append_optional_number(out, row.array_index);
  out += ",\"value_type\":\"";
  out += value_type_name(row.value_type);
  out += "\",\"child_count\":";
  out += std::to_string(row.child_count);
  out += ",\"depth\":";
  out += std::to_string(row.depth);
  out += ",\"byte_start\":";
  out += std::to_string(row.byte_start);
  out += ",\"byte_end\":";
  out += std::to_string(row.byte_end);
  out += ",\"line\":";
  out += std::to_string(row.line);
  out += ",\"column\":";
  out += std::to_string(row.column);
  out += ",\"preview\":";
  tjson::append_json_string(out, row.preview);
  out += '}';
}

void write_json(std::string& out, const NodePath& path) {
  out += "{\"path\":";
  tjson::append_json_string(out, path.path);
  out += ",\"pointer\":";
  tjson::append_json_string(out, path.pointer);
  out += '}';
}

}  // namespace brindle
