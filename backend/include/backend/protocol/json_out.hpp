// The answer writer: compact JSON written straight into one growing string.
//
//   JsonOut out;                        // reserves 128 bytes
//   out.begin_object();
//   out.key("id").u64(3);
//   out.key("path").string(doc.path);
//   out.key("parse_error").null();
//   out.key("tags").begin_array().string("a").string("b").end_array();
//   out.end_object();
//   std::string text = out.take();      // {"id":3,"path":"...","parse_error":null,"tags":["a","b"]}
//
// Commas are placed automatically: a value after a value at the same level
// gets one, a value after `key()` does not. Strings are escaped only for the
// quotation mark, the backslash and U+0000..U+001F (\b \t \n \f \r, the others
// as \u00xx with lower-case hex); every other byte is copied unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tjson/value.hpp"

namespace backend {

class JsonOut {
 public:
  JsonOut() { buf_.reserve(128); }

  JsonOut& begin_object() { sep(); buf_.push_back('{'); comma_ = false; return *this; }
  JsonOut& end_object() { buf_.push_back('}'); comma_ = true; return *this; }
  JsonOut& begin_array() { sep(); buf_.push_back('['); comma_ = false; return *this; }
  JsonOut& end_array() { buf_.push_back(']'); comma_ = true; return *this; }
  // A member name; the next call writes its value.
  JsonOut& key(std::string_view k) {
    sep();
    tjson::append_json_string(buf_, k);
    buf_.push_back(':');
    comma_ = false;
    return *this;
  }
  JsonOut& u64(std::uint64_t v);
  JsonOut& i64(std::int64_t v);
  JsonOut& boolean(bool v) { sep(); buf_.append(v ? "true" : "false"); comma_ = true; return *this; }
  JsonOut& null() { sep(); buf_.append("null"); comma_ = true; return *this; }
  JsonOut& string(std::string_view s) { sep(); tjson::append_json_string(buf_, s); comma_ = true; return *this; }
  // A ready-made JSON text, inserted as one value.
  JsonOut& raw(std::string_view json) { sep(); buf_.append(json); comma_ = true; return *this; }
  // A stored JSON value, written compactly (numbers as their stored text).
  JsonOut& value(const tjson::Value& v);

  const std::string& str() const { return buf_; }
  std::string take() { comma_ = false; return std::move(buf_); }

 private:
  void sep() {
    if (comma_) buf_.push_back(',');
  }
  std::string buf_;
  bool comma_ = false;
};

} // namespace backend
