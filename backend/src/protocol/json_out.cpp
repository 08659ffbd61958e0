/*
 * Appends values to a JSON text buffer: each writer calls sep() before writing and sets comma_
 * after, so the next value in the same container gets its separator. 24 characters hold any 64-bit
 * integer, sign included.
 */
#include "backend/protocol/json_out.hpp"

#include <charconv>

namespace backend {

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
  tjson::write_compact(buf_, v);
  comma_ = true;
  return *this;
}

} // namespace backend
