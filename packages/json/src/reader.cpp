// The value reader: one RFC 8259 value, strict UTF-8, member order and
// number text kept, a repeated name keeps its first place and last value.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "scratch.hpp"
#include "tjson/utf8.hpp"
#include "tjson/value.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tjson {

namespace {

// Descriptions of the reader's failures.
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectEnd = "expected `,` or `}`";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kControlChar =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingChars = "trailing characters";
constexpr const char* kEndOfHexEscape = "unexpected end of hex escape";
constexpr const char* kRecursion = "recursion limit exceeded";

struct Failure {
  const char* description;
  const char* at;
};

[[noreturn]] void fail(const char* description, const char* at) { throw Failure{description, at}; }

// 1 for the four whitespace bytes.
constexpr bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
constexpr bool is_digit(unsigned char c) { return static_cast<unsigned>(c - '0') < 10u; }

int hex_value(unsigned char c) {
  if (static_cast<unsigned>(c - '0') < 10u) return c - '0';
  unsigned char l = c | 0x20;
  if (static_cast<unsigned>(l - 'a') < 6u) return l - 'a' + 10;
  return -1;
}

std::uint32_t hash_name(std::string_view s) {
  std::uint64_t h = 0x9e3779b97f4a7c15ull ^ s.size();
  const char* p = s.data();
  std::size_t n = s.size();
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xbf58476d1ce4e5b9ull;
    h ^= h >> 31;
    p += 8;
    n -= 8;
  }
  std::uint64_t w = 0;
  if (n != 0) std::memcpy(&w, p, n);
  h = (h ^ w) * 0x94d049bb133111ebull;
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 32;
  return static_cast<std::uint32_t>(h);
}

// Objects up to this many members find a repeated name by a linear scan;
// bigger ones switch to a hash index of their names.
constexpr std::size_t kLinearMembers = 12;

struct NameSlot {
  std::uint32_t pos;  // member position + 1, 0 when empty
  std::uint32_t tag;  // the name's hash, also its home slot
};

struct NameIndex {
  detail::ZeroedArray<NameSlot> slots;  // a power of two, at most half full
  std::size_t count = 0;
  bool active = false;
};

class Reader {
 public:
  Reader(std::string_view text, Arena& arena, const ReadOptions& options)
      : p_(text.data()),
        end_(text.data() + text.size()),
        arena_(arena),
        borrow_(options.borrow_text),
        max_depth_(options.max_depth) {}

  Value read_document() {
    skip_ws();
    Value v = read_value(0);
    skip_ws();
    if (p_ != end_) fail(kTrailingChars, p_);
    return v;
  }
  bool repeated_names() const { return repeated_names_; }

 private:
  const char* p_;
  const char* end_;
  Arena& arena_;
  bool borrow_;
  std::uint32_t max_depth_;
  detail::ScratchStack<Value> items_;
  detail::ScratchStack<Member> members_;
  std::vector<NameIndex> indexes_;  // one per nesting level
  std::string decoded_;
  bool repeated_names_ = false;

  void skip_ws() {
    while (p_ != end_ && is_ws(static_cast<unsigned char>(*p_))) ++p_;
  }

  Value read_value(std::uint32_t depth) {
    if (p_ == end_) fail(kEofValue, p_);
    switch (*p_) {
      case '{':
        return read_object(depth);
      case '[':
        return read_array(depth);
      case '"': {
        ++p_;
        Value v;
        v.kind = Kind::String;
        const char* start = p_;
        std::string_view s = read_string_body();
        v.size = static_cast<std::uint32_t>(s.size());
        v.u.text = s.data();
        // Written without escapes (so without quotes, backslashes or
        // control characters) the content is the text between the quotes.
        v.plain = static_cast<std::size_t>(p_ - start) == s.size() + 1;
        return v;
      }
      case 't':
        read_ident("true");
        return Value::from_bool(true);
      case 'f':
        read_ident("false");
        return Value::from_bool(false);
      case 'n':
        read_ident("null");
        return Value::null();
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return read_number();
      default:
        fail(kExpectedValue, p_);
    }
  }

  void read_ident(const char* word) {
    ++p_;
    for (const char* w = word + 1; *w != '\0'; ++w, ++p_) {
      if (p_ == end_) fail(kEofValue, p_);
      if (*p_ != *w) fail(kExpectedIdent, p_);
    }
  }

  void digits() {
    while (p_ != end_ && is_digit(static_cast<unsigned char>(*p_))) ++p_;
  }

  // At least one digit must follow.
  void required_digits() {
    if (p_ == end_) fail(kEofValue, p_);
    if (!is_digit(static_cast<unsigned char>(*p_))) fail(kInvalidNumber, p_);
    digits();
  }

  Value read_number() {
    const char* start = p_;
    if (*p_ == '-') {
      ++p_;
      if (p_ == end_) fail(kEofValue, p_);
      if (!is_digit(static_cast<unsigned char>(*p_))) fail(kInvalidNumber, p_);
    }
    if (*p_ == '0') {
      ++p_;
      if (p_ != end_ && is_digit(static_cast<unsigned char>(*p_))) fail(kInvalidNumber, p_);
    } else {
      digits();
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      required_digits();
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      required_digits();
    }
    std::string_view t(start, static_cast<std::size_t>(p_ - start));
    Value v;
    v.kind = Kind::Number;
    v.size = static_cast<std::uint32_t>(t.size());
    v.u.text = borrow_ ? t.data() : arena_.copy(t).data();
    return v;
  }

  // Checks one UTF-8 sequence starting at p_ (a byte >= 0x80) and steps over it.
  void step_utf8() {
    const Utf8Char c = decode_utf8(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
    if (c.status == Utf8Status::Cut) fail(kEofString, end_);
    if (c.status == Utf8Status::Invalid) fail(kInvalidCodePoint, p_);
    p_ += c.length;
  }

  // Advances p_ to the first byte that is a quote, a backslash, a control
  // character or not ASCII.
  void scan_plain() {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end_ - p_ >= 16) {
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      // Signed compare: bytes >= 0x80 are negative, so they count as < 0x20.
      __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash)),
                               _mm_cmplt_epi8(b, space));
      int mask = _mm_movemask_epi8(m);
      if (mask != 0) {
        p_ += __builtin_ctz(static_cast<unsigned>(mask));
        return;
      }
      p_ += 16;
    }
#endif
    while (p_ != end_) {
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return;
      ++p_;
    }
  }

  // After the opening quote; leaves p_ after the closing quote. Returns the
  // decoded content, stored in the arena or borrowed from the text.
  std::string_view read_string_body() {
    const char* start = p_;
    for (;;) {
      scan_plain();
      if (p_ == end_) fail(kEofString, p_);
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        std::string_view s(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return borrow_ ? s : arena_.copy(s);
      }
      if (c == '\\') break;
      if (c < 0x20) fail(kControlChar, p_);
      step_utf8();
    }
    // Escapes: decode into a scratch buffer, then copy into the arena.
    decoded_.assign(start, static_cast<std::size_t>(p_ - start));
    for (;;) {
      const char* run = p_;
      scan_plain();
      decoded_.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) fail(kEofString, p_);
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return arena_.copy(decoded_);
      }
      if (c == '\\') {
        read_escape();
      } else if (c < 0x20) {
        fail(kControlChar, p_);
      } else {
        const char* seq = p_;
        step_utf8();
        decoded_.append(seq, static_cast<std::size_t>(p_ - seq));
      }
    }
  }

  unsigned read_hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      if (p_ == end_) fail(kEofString, p_);
      int h = hex_value(static_cast<unsigned char>(*p_));
      if (h < 0) fail(kInvalidEscape, p_);
      v = v * 16 + static_cast<unsigned>(h);
    }
    return v;
  }

  // At a backslash inside a string.
  void read_escape() {
    const char* backslash = p_;
    ++p_;
    if (p_ == end_) fail(kEofString, p_);
    char c = *p_;
    char out;
    switch (c) {
      case '"': out = '"'; break;
      case '\\': out = '\\'; break;
      case '/': out = '/'; break;
      case 'b': out = '\b'; break;
      case 'f': out = '\f'; break;
      case 'n': out = '\n'; break;
      case 'r': out = '\r'; break;
      case 't': out = '\t'; break;
      case 'u': {
        ++p_;
        std::uint32_t cp = read_hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail(kLoneSurrogate, backslash);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          const char* second = p_;
          if (p_ == end_) fail(kEofString, p_);
          if (*p_ != '\\') fail(kEndOfHexEscape, p_);
          ++p_;
          if (p_ == end_) fail(kEofString, p_);
          if (*p_ != 'u') fail(kEndOfHexEscape, p_);
          ++p_;
          std::uint32_t lo = read_hex4();
          if (lo < 0xDC00 || lo > 0xDFFF) fail(kLoneSurrogate, second);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        append_utf8(decoded_, cp);
        return;
      }
      default:
        fail(kInvalidEscape, p_);
    }
    decoded_.push_back(out);
    ++p_;
  }

  void enter(std::uint32_t depth) {
    if (depth >= max_depth_) fail(kRecursion, p_);
  }

  Value read_array(std::uint32_t depth) {
    enter(depth);
    ++p_;
    skip_ws();
    if (p_ == end_) fail(kEofList, p_);
    Value v;
    v.kind = Kind::Array;
    if (*p_ == ']') {
      ++p_;
      return v;
    }
    std::size_t base = items_.size();
    for (;;) {
      Value item = read_value(depth + 1);
      items_.push_back(item);
      skip_ws();
      if (p_ == end_) fail(kEofList, p_);
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        if (p_ == end_) fail(kEofValue, p_);
        if (*p_ == ']') fail(kTrailingComma, p_);
        continue;
      }
      if (*p_ == ']') break;
      fail(kExpectedListEnd, p_);
    }
    ++p_;
    std::size_t n = items_.size() - base;
    Value* dst = arena_.allocate_array<Value>(n);
    std::memcpy(static_cast<void*>(dst), items_.data() + base, n * sizeof(Value));
    items_.shrink_to(base);
    v.size = static_cast<std::uint32_t>(n);
    v.u.items = dst;
    return v;
  }

  // Adds a member to the open object whose members start at `base`; a
  // repeated name replaces the value of the earlier member. `tag` is the
  // name's hash when the object is already indexed.
  void add_member(std::size_t base, std::uint32_t depth, std::string_view name, std::uint32_t tag,
                  const Value& value) {
    std::size_t count = members_.size() - base;
    if (count < kLinearMembers) {
      for (std::size_t i = base; i < members_.size(); ++i) {
        Member& m = members_[i];
        if (m.name == name) {
          m.value = value;
          repeated_names_ = true;
          return;
        }
      }
      members_.push_back(Member{name, value});
      return;
    }
    if (indexes_.size() <= depth) indexes_.resize(depth + 1);
    NameIndex& idx = indexes_[depth];
    if (!idx.active) {
      // The object has just grown past the linear scan: index what it has.
      idx.active = true;
      if (idx.slots.size() < 64) idx.slots.assign_zeroed(64);
      idx.count = 0;
      for (std::size_t i = base; i < members_.size(); ++i) {
        place(idx, NameSlot{static_cast<std::uint32_t>(i - base + 1), hash_name(members_[i].name)});
      }
      tag = hash_name(name);
    }
    std::size_t mask = idx.slots.size() - 1;
    std::size_t s = tag & mask;
    for (;;) {
      NameSlot& slot = idx.slots[s];
      if (slot.pos == 0) break;
      if (slot.tag == tag) {
        Member& m = members_[base + slot.pos - 1];
        if (m.name == name) {
          m.value = value;
          repeated_names_ = true;
          return;
        }
      }
      s = (s + 1) & mask;
    }
    members_.push_back(Member{name, value});
    idx.slots[s] = NameSlot{static_cast<std::uint32_t>(members_.size() - base), tag};
    if (++idx.count * 2 > idx.slots.size()) grow_index(idx);
  }

  static void place(NameIndex& idx, NameSlot slot) {
    std::size_t mask = idx.slots.size() - 1;
    std::size_t s = slot.tag & mask;
    while (idx.slots[s].pos != 0) s = (s + 1) & mask;
    idx.slots[s] = slot;
    ++idx.count;
  }

  // Doubles the table; the stored hashes place the entries again without
  // touching the names.
  static void grow_index(NameIndex& idx) {
    detail::ZeroedArray<NameSlot> old = std::move(idx.slots);
    idx.slots.assign_zeroed(old.size() * 2);
    idx.count = 0;
    for (std::size_t i = 0; i < old.size(); ++i) {
      if (old[i].pos != 0) place(idx, old[i]);
    }
  }

  // The hash of a name about to be added to an indexed object, with its
  // home slot fetched into the cache while the member's value is read.
  std::uint32_t prehash(std::uint32_t depth, std::string_view name) {
    if (depth >= indexes_.size() || !indexes_[depth].active) return 0;
    NameIndex& idx = indexes_[depth];
    auto tag = static_cast<std::uint32_t>(hash_name(name));
    __builtin_prefetch(&idx.slots[tag & (idx.slots.size() - 1)]);
    return tag;
  }

  Value read_object(std::uint32_t depth) {
    enter(depth);
    ++p_;
    skip_ws();
    if (p_ == end_) fail(kEofObject, p_);
    Value v;
    v.kind = Kind::Object;
    if (*p_ == '}') {
      ++p_;
      return v;
    }
    if (*p_ != '"') fail(kKeyMustBeString, p_);
    std::size_t base = members_.size();
    for (;;) {
      // At the opening quote of a name.
      ++p_;
      std::string_view name = read_string_body();
      std::uint32_t tag = prehash(depth, name);
      skip_ws();
      if (p_ == end_) fail(kEofObject, p_);
      if (*p_ != ':') fail(kExpectedColon, p_);
      ++p_;
      skip_ws();
      Value value = read_value(depth + 1);
      add_member(base, depth, name, tag, value);
      skip_ws();
      if (p_ == end_) fail(kEofObject, p_);
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        if (p_ == end_) fail(kEofValue, p_);
        if (*p_ == '"') continue;
        if (*p_ == '}') fail(kTrailingComma, p_);
        fail(kKeyMustBeString, p_);
      }
      if (*p_ == '}') break;
      fail(kExpectedObjectEnd, p_);
    }
    ++p_;
    if (depth < indexes_.size() && indexes_[depth].active) {
      NameIndex& idx = indexes_[depth];
      idx.active = false;
      // Small tables are kept for the next object at this depth; a big one
      // costs as much to clear as to make again when needed.
      if (idx.slots.size() <= 512) {
        idx.slots.clear_all();
      } else {
        idx.slots = detail::ZeroedArray<NameSlot>();
      }
    }
    std::size_t n = members_.size() - base;
    Member* dst = arena_.allocate_array<Member>(n);
    std::memcpy(static_cast<void*>(dst), members_.data() + base, n * sizeof(Member));
    members_.shrink_to(base);
    v.size = static_cast<std::uint32_t>(n);
    v.u.members = dst;
    return v;
  }
};

}  // namespace

Result<JsonValue, ParseError> read(std::string_view text, const ReadOptions& options) {
  JsonValue out;
  Reader reader(text, out.arena(), options);
  try {
    out.set_root(reader.read_document());
    out.set_repeated_names(reader.repeated_names());
  } catch (const Failure& f) {
    ParseError e;
    e.message = f.description;
    auto offset = static_cast<std::size_t>(f.at - text.data());
    e.byte_offset = offset;
    std::size_t line_start = 0;
    std::uint64_t line = 1;
    for (std::size_t i = 0; i < offset; ++i) {
      if (text[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    e.line = line;
    e.column = offset - line_start + 1;
    return Error{std::move(e)};
  }
  return out;
}

}  // namespace tjson
