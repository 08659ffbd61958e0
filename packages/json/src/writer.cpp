// Compact and two-space pretty writers.
#include <cstdint>
#include <cstring>
#include <string>

#include "huge_pages.hpp"
#include "tjson/value.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tjson {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Appends to a string through a raw cursor, growing it geometrically; the
// string is cut to the written length when the sink is finished.
class Sink {
 public:
  // `expected` is the number of bytes the caller is about to write (exact
  // or an estimate); the buffer is sized for it once, up front.
  Sink(std::string& out, std::size_t expected) : out_(out), len_(out.size()) { prepare(expected); }
  ~Sink() { out_.resize(len_); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  char* reserve(std::size_t n) {
    if (out_.size() - len_ < n) grow(n);
    return out_.data() + len_;
  }
  void commit(char* end) { len_ = static_cast<std::size_t>(end - out_.data()); }

  void put(char c) {
    char* p = reserve(1);
    *p = c;
    ++len_;
  }
  void put(const char* s, std::size_t n) {
    if (n == 0) return;
    char* p = reserve(n);
    std::memcpy(p, s, n);
    len_ += n;
  }
  void put(std::string_view s) { put(s.data(), s.size()); }

 private:
  std::string& out_;
  std::size_t len_;

  void prepare(std::size_t n) {
    std::size_t want = len_ + n;
    if (want > out_.capacity() && want >= (4u << 20)) {
      // A fresh big buffer gets huge pages before anything touches it; the
      // text already there is copied over.
      std::string fresh;
      fresh.reserve(want);
      detail::advise_huge(fresh.data(), fresh.capacity());
      fresh.append(out_.data(), len_);
      out_.swap(fresh);
    }
    if (out_.size() < want) out_.resize(want);
  }

  void grow(std::size_t n) {
    std::size_t want = len_ + n;
    std::size_t size = out_.size() < 256 ? 256 : out_.size() * 2;
    if (size < want) size = want;
    out_.resize(size);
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

// Position of the first byte in [p, end) that needs an escape, or end.
const char* next_special(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // Unsigned "< 0x20" as max(b, 0x1f) == 0x1f.
  const __m128i limit = _mm_set1_epi8(0x1f);
  while (end - p >= 16) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash)),
                             _mm_cmpeq_epi8(_mm_max_epu8(b, limit), limit));
    int mask = _mm_movemask_epi8(m);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p != end; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
  }
  return end;
}

void string_literal(std::string_view s, Sink& out) {
  out.put('"');
  const char* p = s.data();
  const char* end = p + s.size();
  while (p != end) {
    const char* q = next_special(p, end);
    out.put(p, static_cast<std::size_t>(q - p));
    if (q == end) break;
    auto c = static_cast<unsigned char>(*q);
    p = q + 1;
    char* d = out.reserve(6);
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
    out.commit(d);
  }
  out.put('"');
}

void scalar(const Value& v, Sink& out) {
  switch (v.kind) {
    case Kind::Null: out.put("null", 4); break;
    case Kind::Bool:
      if (v.boolean) {
        out.put("true", 4);
      } else {
        out.put("false", 5);
      }
      break;
    case Kind::Number: out.put(v.text()); break;
    case Kind::String: string_literal(v.text(), out); break;
    default: break;
  }
}

void compact(const Value& v, Sink& out) {
  switch (v.kind) {
    case Kind::Array: {
      out.put('[');
      bool first = true;
      for (const Value& item : v.array()) {
        if (!first) out.put(',');
        first = false;
        compact(item, out);
      }
      out.put(']');
      break;
    }
    case Kind::Object: {
      out.put('{');
      bool first = true;
      for (const Member& m : v.object()) {
        if (!first) out.put(',');
        first = false;
        string_literal(m.name, out);
        out.put(':');
        compact(m.value, out);
      }
      out.put('}');
      break;
    }
    default: scalar(v, out);
  }
}

void newline(Sink& out, std::size_t indent) {
  char* p = out.reserve(indent + 1);
  *p = '\n';
  std::memset(p + 1, ' ', indent);
  out.commit(p + 1 + indent);
}

void pretty(const Value& v, Sink& out, std::size_t indent) {
  switch (v.kind) {
    case Kind::Array: {
      if (v.size == 0) {
        out.put("[]", 2);
        break;
      }
      out.put('[');
      bool first = true;
      for (const Value& item : v.array()) {
        if (!first) out.put(',');
        first = false;
        newline(out, indent + 2);
        pretty(item, out, indent + 2);
      }
      newline(out, indent);
      out.put(']');
      break;
    }
    case Kind::Object: {
      if (v.size == 0) {
        out.put("{}", 2);
        break;
      }
      out.put('{');
      bool first = true;
      for (const Member& m : v.object()) {
        if (!first) out.put(',');
        first = false;
        newline(out, indent + 2);
        string_literal(m.name, out);
        out.put(": ", 2);
        pretty(m.value, out, indent + 2);
      }
      newline(out, indent);
      out.put('}');
      break;
    }
    default: scalar(v, out);
  }
}

}  // namespace

void write_compact(const Value& v, std::string& out) {
  Sink sink(out, compact_size(v));
  compact(v, sink);
}

void write_pretty(const Value& v, std::string& out) {
  Sink sink(out, pretty_size(v, 0));
  pretty(v, sink, 0);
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
  Sink sink(out, s.size() + 2);
  string_literal(s, sink);
}

}  // namespace tjson
