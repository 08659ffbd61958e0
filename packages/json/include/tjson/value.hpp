// Generic JSON values: a reader that keeps member order and number text,
// and compact / two-space pretty writers.
//
// Storage model: a `JsonValue` owns an `Arena`; every `Value` inside it is a
// 16-byte view (kind, size, pointer) into that arena or, when the reader was
// asked to borrow, into the source text. Values are immutable once built and
// are valid as long as their owner (and a borrowed text) lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "tjson/parse_error.hpp"
#include "tjson/result.hpp"

namespace tjson {

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

struct Member;

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;   // Kind::Bool
  // Kind::String: the content holds no byte that a writer escapes (the
  // reader knows it of a string written without escapes); false when unknown.
  bool plain = false;
  std::uint32_t size = 0; // bytes of text (Number, String) or element / member count
  union {
    const char* text;       // Number: source text; String: decoded UTF-8 content
    const Value* items;     // Array
    const Member* members;  // Object, in order of first appearance, names unique
  } u{nullptr};

  bool is_null() const { return kind == Kind::Null; }
  // Number source text or decoded string content.
  std::string_view text() const { return {u.text, size}; }
  std::span<const Value> array() const { return {u.items, size}; }
  std::span<const Member> object() const;
  // First member with this name (names are unique), or nullptr. Linear.
  const Value* find(std::string_view name) const;

  static Value null() { return {}; }
  static Value from_bool(bool b) {
    Value v;
    v.kind = Kind::Bool;
    v.boolean = b;
    return v;
  }
};

struct Member {
  std::string_view name; // decoded UTF-8
  Value value;
};

inline std::span<const Member> Value::object() const { return {u.members, size}; }

// Bump allocator for value storage. Large blocks are requested with
// transparent huge pages. Not thread-safe.
class Arena {
 public:
  Arena();
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  void* allocate(std::size_t bytes, std::size_t align);
  template <class T>
  T* allocate_array(std::size_t n) {
    return static_cast<T*>(allocate(n * sizeof(T), alignof(T)));
  }
  // Copies into the arena.
  std::string_view copy(std::string_view s);
  Value make_string(std::string_view decoded);
  Value make_number(std::string_view number_text);
  Value make_array(std::span<const Value> items);
  Value make_object(std::span<const Member> members); // caller guarantees unique names
  std::size_t bytes_reserved() const;

 private:
  struct Block;
  Block* head_ = nullptr;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  std::size_t reserved_ = 0;
  std::size_t next_block_ = 64 * 1024;
};

// An owned whole value.
class JsonValue {
 public:
  JsonValue();
  const Value& root() const { return root_; }
  Arena& arena() { return *arena_; }
  void set_root(Value v) { root_ = v; }
  // Whether the reader met an object with a member name written twice (its
  // value then differs from its text: one member for both).
  bool repeated_names() const { return repeated_names_; }
  void set_repeated_names(bool repeated) { repeated_names_ = repeated; }
  // Bytes held by the value's own storage (not counting a borrowed text).
  std::size_t memory_bytes() const { return arena_->bytes_reserved(); }

 private:
  std::unique_ptr<Arena> arena_;
  Value root_;
  bool repeated_names_ = false;
};

// Reader failure (tjson/parse_error.hpp). `message` is one of the fixed
// descriptions ("EOF while parsing a list", "expected `,` or `]`", "invalid
// escape", "recursion limit exceeded", ...); `located_message()` adds the
// position: "{message} at line {line} column {column}".
//
// Position convention: every failure is placed at one byte offset of the
// text, `byte_offset`. For an unexpected byte that is the byte itself (the
// first byte that cannot continue the value: the stray character, the byte
// after a backslash for an invalid escape, the bad hex digit, the control
// character, the first byte of a malformed UTF-8 sequence, the closing
// bracket after a trailing comma, the opening bracket of the level that is
// too deep); for a lone surrogate it is the backslash of the escape that
// cannot be paired; for a text that ends too early it is the end of the
// text. `line` is 1 plus the number of line feeds before `byte_offset` (a
// carriage return does not start a line); `column` is 1 plus the number of
// bytes between the last line feed before `byte_offset` (or the start) and
// `byte_offset`. So both are 1-based and columns count bytes, not
// characters: the end of "[1," is line 1 column 4, and "[\n  x" fails at
// line 2 column 3.

struct ReadOptions {
  // When true, numbers and strings without escapes point into `text`
  // instead of being copied; the caller keeps `text` alive and unchanged for
  // as long as the value lives.
  bool borrow_text = false;
  // Nested arrays/objects allowed; the next level fails with
  // "recursion limit exceeded".
  std::uint32_t max_depth = 127;
};

// Reads exactly one RFC 8259 value, with only TAB, LF, CR and space around it.
// Strings must be valid UTF-8 with valid escapes. A repeated member name keeps
// its first position and its last value.
// Bytes inside a string that are not UTF-8 (overlong forms and encoded
// surrogates included) fail with "invalid unicode code point"; a \u escape
// of a trailing surrogate, or of a leading one followed by an escape that is
// not a trailing surrogate, with "lone leading surrogate in hex escape"; a
// leading surrogate not followed by \u at all with "unexpected end of hex
// escape".
Result<JsonValue, ParseError> read(std::string_view text, const ReadOptions& options = {});

// Writers. Each appends to `out`, its first argument. Strings are escaped
// only for the quotation mark, the backslash and U+0000..U+001F (\b \t \n
// \f \r, others as \u00xx with lower-case hex); every other byte is copied
// as it is (bytes that are not UTF-8 too). Numbers are written as their
// stored text.
//
// How a writer hands its text to `out`: as JSON text, or as one JSON string
// literal holding that text (what append_json_string would write of it),
// made in one pass without the text in between.
enum class WriteAs : std::uint8_t { Text, String };
void write_compact(std::string& out, const Value& v, WriteAs as = WriteAs::Text);
// Two-space indentation, "key": value, empty containers as [] and {}.
void write_pretty(std::string& out, const Value& v, WriteAs as = WriteAs::Text);
std::string to_compact(const Value& v);
std::string to_pretty(const Value& v);
// The string escaper: appends `s` as a JSON string literal, escaped as above.
void append_json_string(std::string& out, std::string_view s);
// The length of that literal.
std::size_t json_string_size(std::string_view s);
// Appends `s` escaped as above but without the quotation marks: one piece of
// a string literal written in pieces (between a '"' and a '"').
void append_json_string_content(std::string& out, std::string_view s);
// Makes room in `out` for `n` more bytes without writing any: its capacity
// grows at least twofold, and a big buffer (from 4 MiB) is advised for huge
// pages before its first touch. For answers built by many appends.
// A big text grows into the buffer recycle_text kept, when that one is big
// enough, instead of into fresh memory.
void reserve_more(std::string& out, std::size_t n);
// Hands a text back once it has been sent (an answer written out): a big
// text's buffer (from 4 MiB) is kept, the largest one only, for the next big
// text reserve_more makes; its content is never read again. Thread-safe.
void recycle_text(std::string&& text) noexcept;

} // namespace tjson
