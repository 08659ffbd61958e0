// Compact and two-space pretty writers.
//
// Each writer first computes the exact length of its output, sizes the
// string once (a big buffer is advised for huge pages before it is first
// touched) and then writes through a raw cursor. Near the end of the buffer
// each string still checks its room, so a wrong length could only cost a
// regrowth. The buffer keeps kSlack spare bytes at its end so that string
// content can be copied in 16-byte blocks that may run past the cursor.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "scratch.hpp"
#include "tjson/value.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tjson {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::size_t kSlack = 16;

// Output cursor over `out`, whose size is kept at capacity while writing.
struct Out {
  std::string& out;
  std::size_t start;
  char* d;
  char* end;  // kSlack bytes before the end of the buffer

  Out(std::string& s, std::size_t expected) : out(s), start(s.size()) {
    d = open(start, expected);
  }
  // Cuts the string to what was written.
  void finish() { out.resize(static_cast<std::size_t>(d - out.data())); }

  // Room for `n` more bytes at the cursor.
  void need(std::size_t n) {
    if (static_cast<std::size_t>(end - d) < n) {
      std::size_t used = static_cast<std::size_t>(d - out.data());
      std::size_t more = out.size() - kSlack;  // at least double
      d = open(used, more > n ? more : n);
    }
  }

 private:
  // Sizes the buffer for `n` bytes after the first `keep` ones.
  char* open(std::size_t keep, std::size_t n) {
    std::size_t want = keep + n + kSlack;
    if (want > out.capacity() && want >= (4u << 20)) {
      // Grow geometrically: callers append many small values to one big
      // text, and an exact fit would copy the whole text on every append.
      std::string fresh;
      fresh.reserve(std::max(want, out.capacity() * 2));
      advise_huge(fresh.data(), fresh.capacity());
      fresh.append(out.data(), keep);
      out.swap(fresh);
    }
    out.resize(want);
    end = out.data() + want - kSlack;
    return out.data() + keep;
  }
};

// Extra bytes each byte needs when escaped.
constexpr std::uint8_t kExtra[256] = {
    5, 5, 5, 5, 5, 5, 5, 5, 1, 1, 1, 5, 1, 1, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
    0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
};

// Size of the string literal, quotes included.
std::size_t literal_size(std::string_view s) {
  std::size_t n = s.size() + 2;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i limit = _mm_set1_epi8(0x1f);
  while (end - p >= 16) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash)),
                             _mm_cmpeq_epi8(_mm_max_epu8(b, limit), limit));
    if (_mm_movemask_epi8(m) != 0) {
      for (int i = 0; i < 16; ++i) n += kExtra[p[i]];
    }
    p += 16;
  }
#endif
  for (; p != end; ++p) n += kExtra[*p];
  return n;
}

// Exact output lengths.
std::size_t scalar_size(const Value& v) {
  switch (v.kind) {
    case Kind::Null: return 4;
    case Kind::Bool: return v.boolean ? 4 : 5;
    case Kind::Number: return v.size;
    case Kind::String: return literal_size(v.text());
    default: return 0;
  }
}

std::size_t compact_size(const Value& v) {
  switch (v.kind) {
    case Kind::Array: {
      std::size_t n = 2 + (v.size ? v.size - 1 : 0);
      for (const Value& item : v.array()) n += compact_size(item);
      return n;
    }
    case Kind::Object: {
      std::size_t n = 2 + (v.size ? v.size - 1 : 0);
      for (const Member& m : v.object()) n += literal_size(m.name) + 1 + compact_size(m.value);
      return n;
    }
    default: return scalar_size(v);
  }
}

std::size_t pretty_size(const Value& v, std::size_t indent) {
  switch (v.kind) {
    case Kind::Array: {
      if (v.size == 0) return 2;
      // Brackets, commas, a line break and indentation per item and before the close.
      std::size_t n = 2 + (v.size - 1) + v.size * (indent + 3) + indent + 1;
      for (const Value& item : v.array()) n += pretty_size(item, indent + 2);
      return n;
    }
    case Kind::Object: {
      if (v.size == 0) return 2;
      std::size_t n = 2 + (v.size - 1) + v.size * (indent + 3) + indent + 1;
      for (const Member& m : v.object()) n += literal_size(m.name) + 2 + pretty_size(m.value, indent + 2);
      return n;
    }
    default: return scalar_size(v);
  }
}

void escape(unsigned char c, char*& d) {
  *d++ = '\\';
  switch (c) {
    case '"': *d++ = '"'; break;
    case '\\': *d++ = '\\'; break;
    case '\b': *d++ = 'b'; break;
    case '\t': *d++ = 't'; break;
    case '\n': *d++ = 'n'; break;
    case '\f': *d++ = 'f'; break;
    case '\r': *d++ = 'r'; break;
    default:
      *d++ = 'u';
      *d++ = '0';
      *d++ = '0';
      *d++ = kHex[c >> 4];
      *d++ = kHex[c & 15];
  }
}

bool needs_escape(unsigned char c) { return kExtra[c] != 0; }

void string_literal(std::string_view s, Out& o) {
  // Escapes are at most six bytes for one.
  if (static_cast<std::size_t>(o.end - o.d) < s.size() * 6 + 2) {
    std::size_t escaped = 2;
    for (char c : s) escaped += needs_escape(static_cast<unsigned char>(c)) ? 6 : 1;
    o.need(escaped);
  }
  char* d = o.d;
  *d++ = '"';
  const char* p = s.data();
  const char* end = p + s.size();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // Unsigned "< 0x20" as max(b, 0x1f) == 0x1f.
  const __m128i limit = _mm_set1_epi8(0x1f);
  while (end - p >= 16) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), b);
    __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash)),
                             _mm_cmpeq_epi8(_mm_max_epu8(b, limit), limit));
    int mask = _mm_movemask_epi8(m);
    if (mask == 0) {
      p += 16;
      d += 16;
      continue;
    }
    int k = __builtin_ctz(static_cast<unsigned>(mask));
    p += k;
    d += k;
    escape(static_cast<unsigned char>(*p++), d);
  }
#endif
  for (; p != end; ++p) {
    auto c = static_cast<unsigned char>(*p);
    *d = static_cast<char>(c);
    if (kExtra[c] == 0) {
      ++d;
    } else {
      escape(c, d);
    }
  }
  *d++ = '"';
  o.d = d;
}

void put(const char* s, std::size_t n, char*& d) {
  if (n <= 16) {
    for (std::size_t i = 0; i < n; ++i) d[i] = s[i];
  } else {
    std::memcpy(d, s, n);
  }
  d += n;
}

void scalar(const Value& v, Out& o) {
  char*& d = o.d;
  switch (v.kind) {
    case Kind::Null: put("null", 4, d); break;
    case Kind::Bool:
      if (v.boolean) {
        put("true", 4, d);
      } else {
        put("false", 5, d);
      }
      break;
    case Kind::Number:
      if (v.size != 0) put(v.u.text, v.size, d);
      break;
    case Kind::String: string_literal(v.text(), o); break;
    default: break;
  }
}

void compact(const Value& v, Out& o) {
  char*& d = o.d;
  switch (v.kind) {
    case Kind::Array: {
      *d++ = '[';
      bool first = true;
      for (const Value& item : v.array()) {
        if (!first) *d++ = ',';
        first = false;
        compact(item, o);
      }
      *d++ = ']';
      break;
    }
    case Kind::Object: {
      *d++ = '{';
      bool first = true;
      for (const Member& m : v.object()) {
        if (!first) *d++ = ',';
        first = false;
        string_literal(m.name, o);
        *d++ = ':';
        compact(m.value, o);
      }
      *d++ = '}';
      break;
    }
    default: scalar(v, o);
  }
}

void newline(std::size_t indent, char*& d) {
  *d++ = '\n';
  std::memset(d, ' ', indent);
  d += indent;
}

void pretty(const Value& v, std::size_t indent, Out& o) {
  char*& d = o.d;
  switch (v.kind) {
    case Kind::Array: {
      if (v.size == 0) {
        put("[]", 2, d);
        break;
      }
      *d++ = '[';
      bool first = true;
      for (const Value& item : v.array()) {
        if (!first) *d++ = ',';
        first = false;
        newline(indent + 2, d);
        pretty(item, indent + 2, o);
      }
      newline(indent, d);
      *d++ = ']';
      break;
    }
    case Kind::Object: {
      if (v.size == 0) {
        put("{}", 2, d);
        break;
      }
      *d++ = '{';
      bool first = true;
      for (const Member& m : v.object()) {
        if (!first) *d++ = ',';
        first = false;
        newline(indent + 2, d);
        string_literal(m.name, o);
        put(": ", 2, d);
        pretty(m.value, indent + 2, o);
      }
      newline(indent, d);
      *d++ = '}';
      break;
    }
    default: scalar(v, o);
  }
}

}  // namespace

void write_compact(const Value& v, std::string& out) {
  Out o(out, compact_size(v));
  compact(v, o);
  o.finish();
}

void write_pretty(const Value& v, std::string& out) {
  Out o(out, pretty_size(v, 0));
  pretty(v, 0, o);
  o.finish();
}

std::string to_compact(const Value& v) {
  std::string s;
  write_compact(v, s);
  return s;
}

std::string to_pretty(const Value& v) {
  std::string s;
  write_pretty(v, s);
  return s;
}

void write_string(std::string_view s, std::string& out) {
  Out o(out, literal_size(s));
  string_literal(s, o);
  o.finish();
}

}  // namespace tjson
