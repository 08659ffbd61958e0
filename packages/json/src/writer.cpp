// Compact and two-space pretty writers, and the string escaper.
//
// Text is written with a raw cursor into a buffer on the stack and handed to
// the output string in pieces by append, so the output grows by its capacity
// and no byte of it is written twice (never resized, never zero-filled). A
// writer first reserves the exact length of what it will write, so a big
// text is allocated once (advised for huge pages, see reserve_more); small
// appends to a growing text grow it at least twofold.
//
// A writer hands its text over either as it is or as one JSON string literal
// holding it, escaped as it is written (string literals inside it escaped
// twice in one go): a document answered as a string takes one pass and no
// whole text in between.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "escape.hpp"
#include "tjson/huge_pages.hpp"
#include "tjson/value.hpp"

namespace tjson {

namespace {

// From this capacity on a text buffer is advised for huge pages.
constexpr std::size_t kBigText = 4u << 20;

// Input escaped in one go: its escaped form always fits a stack buffer.
constexpr std::size_t kEscapeSlice = 4096;
constexpr std::size_t kEscapedSlice = 6 * kEscapeSlice + detail::kEscapeSlack;
// Texts up to this long are first checked inline for bytes to escape.
constexpr std::size_t kShortText = 48;

void append_bytes(std::string& out, const char* p, std::size_t n) {
  if (out.capacity() - out.size() < n) reserve_more(out, n);
  out.append(p, n);
}

// `n` bytes escaped, without quotation marks.
void append_escaped(std::string& out, const char* p, std::size_t n) {
  char buf[kEscapedSlice];
  while (n != 0) {
    const std::size_t k = std::min(n, kEscapeSlice);
    const char* e = detail::escape_into(p, k, buf);
    append_bytes(out, buf, static_cast<std::size_t>(e - buf));
    p += k;
    n -= k;
  }
}

// The writers' cursor over a buffer on the stack, emptied into `out`. With
// `quoted` the text is written as string content: its quotation marks,
// backslashes and line breaks escaped, and string literals escaped twice.
class Out {
 public:
  Out(std::string& out, bool quoted) : out_(out), quoted_(quoted) {}
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  char* d = buf_;

  // Room for `n` more bytes at the cursor (n at most kRoom).
  void need(std::size_t n) {
    if (static_cast<std::size_t>(buf_ + kRoom - d) < n) flush();
  }
  // Hands what the buffer holds to the output.
  void flush() {
    append_bytes(out_, buf_, static_cast<std::size_t>(d - buf_));
    d = buf_;
  }
  // Bytes that need no escaping.
  void bytes(const char* p, std::size_t n) {
    if (n == 0) return;  // `p` may be null then
    if (n <= 64) {
      need(n);
      std::memcpy(d, p, n);
      d += n;
    } else {
      flush();
      append_bytes(out_, p, n);
    }
  }
  // `s` as a string literal, when none of its bytes needs escaping.
  void plain_literal(std::string_view s) {
    quote();
    bytes(s.data(), s.size());
    quote();
  }
  // `s` as a string literal.
  void literal(std::string_view s) {
    const char* p = s.data();
    std::size_t n = s.size();
    if (n <= kShortText && detail::needs_no_escape(p, n)) return plain_literal(s);
    quote();
    while (n != 0) {
      const std::size_t k = std::min(n, kEscapeSlice);
      need(7 * k);
      d = quoted_ ? detail::escape_twice_into(p, k, d) : detail::escape_into(p, k, d);
      p += k;
      n -= k;
    }
    quote();
  }
  void line_break() {
    need(2);
    if (quoted_) *d++ = '\\';
    *d++ = quoted_ ? 'n' : '\n';
  }

 private:
  static constexpr std::size_t kRoom = 8 * kEscapeSlice;

  void quote() {
    need(2);
    if (quoted_) *d++ = '\\';
    *d++ = '"';
  }

  std::string& out_;
  bool quoted_;
  char buf_[kRoom + detail::kEscapeSlack];
};

// Exact output lengths: the bytes of the text, and the bytes escaping that
// text once more as string content adds (one per quotation mark, backslash
// and line break; the text holds no other byte that needs it).
struct Size {
  std::size_t bytes = 0;
  std::size_t escapes = 0;

  Size& operator+=(Size o) {
    bytes += o.bytes;
    escapes += o.escapes;
    return *this;
  }
};

Size literal_size(std::string_view s) {
  if (s.size() <= kShortText && detail::needs_no_escape(s.data(), s.size())) return {s.size() + 2, 2};
  const detail::EscapeCount c = detail::count_escapes(s.data(), s.size());
  return {s.size() + 2 + c.extra(), 2 + c.specials()};
}

Size scalar_size(const Value& v) {
  switch (v.kind) {
    case Kind::Null: return {4, 0};
    case Kind::Bool: return {v.boolean ? 4u : 5u, 0};
    case Kind::Number: return {v.size, 0};
    case Kind::String: return v.plain ? Size{v.size + 2u, 2} : literal_size(v.text());
    default: return {};
  }
}

Size compact_size(const Value& v) {
  switch (v.kind) {
    case Kind::Array: {
      Size n{2 + (v.size ? v.size - 1 : 0), 0};
      for (const Value& item : v.array()) n += compact_size(item);
      return n;
    }
    case Kind::Object: {
      Size n{2 + (v.size ? v.size - 1 : 0) + v.size, 0};  // brackets, commas, colons
      for (const Member& m : v.object()) {
        n += literal_size(m.name);
        n += compact_size(m.value);
      }
      return n;
    }
    default: return scalar_size(v);
  }
}

Size pretty_size(const Value& v, std::size_t indent) {
  switch (v.kind) {
    case Kind::Array:
    case Kind::Object: {
      if (v.size == 0) return {2, 0};
      // Brackets, commas, a line break and indentation per item and before the close.
      Size n{2 + (v.size - 1) + v.size * (indent + 3) + indent + 1, v.size + 1u};
      if (v.kind == Kind::Array) {
        for (const Value& item : v.array()) n += pretty_size(item, indent + 2);
      } else {
        for (const Member& m : v.object()) {
          n += literal_size(m.name);
          n.bytes += 2;  // ": "
          n += pretty_size(m.value, indent + 2);
        }
      }
      return n;
    }
    default: return scalar_size(v);
  }
}

void scalar(const Value& v, Out& o) {
  switch (v.kind) {
    case Kind::Null: o.bytes("null", 4); break;
    case Kind::Bool:
      if (v.boolean)
        o.bytes("true", 4);
      else
        o.bytes("false", 5);
      break;
    case Kind::Number: o.bytes(v.u.text, v.size); break;
    case Kind::String:
      if (v.plain)
        o.plain_literal(v.text());
      else
        o.literal(v.text());
      break;
    default: break;
  }
}

void compact(const Value& v, Out& o) {
  switch (v.kind) {
    case Kind::Array: {
      o.need(1);
      *o.d++ = '[';
      bool first = true;
      for (const Value& item : v.array()) {
        if (!first) {
          o.need(1);
          *o.d++ = ',';
        }
        first = false;
        compact(item, o);
      }
      o.need(1);
      *o.d++ = ']';
      break;
    }
    case Kind::Object: {
      o.need(1);
      *o.d++ = '{';
      bool first = true;
      for (const Member& m : v.object()) {
        if (!first) {
          o.need(1);
          *o.d++ = ',';
        }
        first = false;
        o.literal(m.name);
        o.need(1);
        *o.d++ = ':';
        compact(m.value, o);
      }
      o.need(1);
      *o.d++ = '}';
      break;
    }
    default: scalar(v, o);
  }
}

// A comma (unless first), a line break and `indent` spaces.
void next_line(bool comma, std::size_t indent, Out& o) {
  if (comma) {
    o.need(1);
    *o.d++ = ',';
  }
  o.line_break();
  o.need(indent);
  std::memset(o.d, ' ', indent);
  o.d += indent;
}

void pretty(const Value& v, std::size_t indent, Out& o) {
  switch (v.kind) {
    case Kind::Array:
    case Kind::Object: {
      const char open = v.kind == Kind::Array ? '[' : '{';
      const char close = v.kind == Kind::Array ? ']' : '}';
      o.need(2);
      *o.d++ = open;
      if (v.size == 0) {
        *o.d++ = close;
        break;
      }
      if (v.kind == Kind::Array) {
        bool first = true;
        for (const Value& item : v.array()) {
          next_line(!first, indent + 2, o);
          first = false;
          pretty(item, indent + 2, o);
        }
      } else {
        bool first = true;
        for (const Member& m : v.object()) {
          next_line(!first, indent + 2, o);
          first = false;
          o.literal(m.name);
          o.bytes(": ", 2);
          pretty(m.value, indent + 2, o);
        }
      }
      next_line(false, indent, o);
      o.need(1);
      *o.d++ = close;
      break;
    }
    default: scalar(v, o);
  }
}

template <class Write>
void write_as(std::string& out, Size size, WriteAs as, Write&& write) {
  const bool quoted = as == WriteAs::String;
  reserve_more(out, quoted ? size.bytes + 2 + size.escapes : size.bytes);
  if (quoted) out.push_back('"');
  Out o(out, quoted);
  write(o);
  o.flush();
  if (quoted) out.push_back('"');
}

// The buffer of the last big text handed back, kept for the next one: its
// pages are already there, where fresh memory costs a fault and a zero-fill
// per page. Lent to the system meanwhile (it may take the memory when short).
struct SpareText {
  std::mutex mu;
  std::string text;
};

SpareText& spare_text() {
  static SpareText* s = new SpareText;  // never destroyed: texts come back until exit
  return *s;
}

// The kept buffer when it holds `want` bytes, emptied; else nothing.
bool take_spare(std::string& into, std::size_t want) {
  SpareText& s = spare_text();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.text.capacity() < want) return false;
  into.swap(s.text);
  std::string().swap(s.text);
  into.clear();
  return true;
}

}  // namespace

void reserve_more(std::string& out, std::size_t n) {
  const std::size_t want = out.size() + n;
  if (want <= out.capacity()) return;
  const std::size_t cap = std::max(want, 2 * out.capacity());
  if (cap < kBigText) {
    out.reserve(cap);
    return;
  }
  std::string fresh;
  if (!take_spare(fresh, cap)) {
    // Advised before its first touch, so that the text's pages come as huge
    // pages: one fault per 2 MiB instead of one per 4 KiB.
    fresh.reserve(cap);
    advise_huge(fresh.data(), fresh.capacity());
  }
  fresh.append(out);
  out.swap(fresh);
}

void recycle_text(std::string&& text) noexcept {
  if (text.capacity() < kBigText) return;
  std::string mine;
  mine.swap(text);
  lend_huge(mine.data(), mine.capacity());
  SpareText& s = spare_text();
  std::lock_guard<std::mutex> lock(s.mu);
  // The bigger of the two stays; the other is freed when `mine` goes (after
  // the lock, by the order of destruction).
  if (mine.capacity() > s.text.capacity()) mine.swap(s.text);
}

void write_compact(std::string& out, const Value& v, WriteAs as) {
  write_as(out, compact_size(v), as, [&](Out& o) { compact(v, o); });
}

void write_pretty(std::string& out, const Value& v, WriteAs as) {
  write_as(out, pretty_size(v, 0), as, [&](Out& o) { pretty(v, 0, o); });
}

std::string to_compact(const Value& v) {
  std::string s;
  write_compact(s, v);
  return s;
}

std::string to_pretty(const Value& v) {
  std::string s;
  write_pretty(s, v);
  return s;
}

std::size_t json_string_size(std::string_view s) {
  return s.size() + 2 + detail::count_escapes(s.data(), s.size()).extra();
}

void append_json_string_content(std::string& out, std::string_view s) {
  // A text that may not fit is counted first, so that it is given exactly
  // the room it needs.
  if (s.size() > out.capacity() - out.size())
    reserve_more(out, s.size() + detail::count_escapes(s.data(), s.size()).extra());
  append_escaped(out, s.data(), s.size());
}

void append_json_string(std::string& out, std::string_view s) {
  if (s.size() + 2 > out.capacity() - out.size()) reserve_more(out, json_string_size(s));
  out.push_back('"');
  append_escaped(out, s.data(), s.size());
  out.push_back('"');
}

}  // namespace tjson
