#include "backend/protocol/json_out.hpp"

#include <charconv>

namespace backend {

namespace {

// 0: copy; otherwise the second character of a short escape, or 'u'.
constexpr char escape_of(unsigned char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    default: return c < 0x20 ? 'u' : 0;
  }
}

struct EscapeTable {
  char e[256];
  constexpr EscapeTable() : e{} {
    for (int i = 0; i < 256; ++i) e[i] = escape_of(static_cast<unsigned char>(i));
  }
};
constexpr EscapeTable kEscapes;

} // namespace

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  for (; p != end; ++p) {
    char e = kEscapes.e[static_cast<unsigned char>(*p)];
    if (e == 0) continue;
    out.append(run, static_cast<std::size_t>(p - run));
    if (e == 'u') {
      unsigned char c = static_cast<unsigned char>(*p);
      const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      out.append(u, 6);
    } else {
      const char two[2] = {'\\', e};
      out.append(two, 2);
    }
    run = p + 1;
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out.push_back('"');
}

JsonOut& JsonOut::u64(std::uint64_t v) {
  sep();
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  buf_.append(tmp, r.ptr);
  comma_ = true;
  return *this;
}

JsonOut& JsonOut::i64(std::int64_t v) {
  sep();
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  buf_.append(tmp, r.ptr);
  comma_ = true;
  return *this;
}

JsonOut& JsonOut::value(const tjson::Value& v) {
  sep();
  tjson::write_compact(v, buf_);
  comma_ = true;
  return *this;
}

} // namespace backend
