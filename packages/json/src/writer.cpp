// Compact and two-space pretty writers.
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
  explicit Sink(std::string& out) : out_(out), len_(out.size()) {}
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

  void grow(std::size_t n) {
    std::size_t want = len_ + n;
    std::size_t size = out_.size() < 256 ? 256 : out_.size() * 2;
    if (size < want) size = want;
    if (size >= (8u << 20) && out_.capacity() < size) {
      // Fresh big buffer: ask for huge pages before it is first touched.
      out_.reserve(size);
      detail::advise_huge(out_.data(), out_.capacity());
    }
    out_.resize(size);
  }
};

// Writes the escaped form of a piece of string content. Every byte is
// escaped on its own, so content can be split anywhere.
void escaped_piece(std::string_view s, Sink& out) {
  // Worst case every byte becomes \u00xx.
  char* d = out.reserve(s.size() * 6);
  const char* p = s.data();
  const char* end = p + s.size();
  for (;;) {
    const char* run = p;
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
      if (mask != 0) {
        p += __builtin_ctz(static_cast<unsigned>(mask));
        goto found;
      }
      p += 16;
    }
#endif
    while (p != end) {
      auto c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++p;
    }
#if defined(__SSE2__)
  found:
#endif
    if (p != run) {
      std::memcpy(d, run, static_cast<std::size_t>(p - run));
      d += p - run;
    }
    if (p == end) break;
    auto c = static_cast<unsigned char>(*p++);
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
  out.commit(d);
}

void string_literal(std::string_view s, Sink& out) {
  constexpr std::size_t kPiece = 64 * 1024;
  out.put('"');
  while (s.size() > kPiece) {
    escaped_piece(s.substr(0, kPiece), out);
    s.remove_prefix(kPiece);
  }
  escaped_piece(s, out);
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
  Sink sink(out);
  compact(v, sink);
}

void write_pretty(const Value& v, std::string& out) {
  Sink sink(out);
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
  Sink sink(out);
  string_literal(s, sink);
}

}  // namespace tjson
