// JSON parser, node table and line index.
//
// `parse_document` turns the bytes of a JSON text into a flat, pre-order node
// table (one fixed-size `NodeRecord` per value) plus the offsets at which its
// lines start. Nothing is decoded: strings, member names and numbers stay byte
// ranges into the caller's text. The functions here are pure: no I/O or
// threads; the caller owns the text and receives results by value. The only
// state they share is storage: the memory of freed lists, kept for the next
// (RawBuffer).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "tjson/parse_error.hpp"
#include "tjson/result.hpp"

namespace brindle {

struct JsonlRecord;

// Parent of the root.
inline constexpr std::uint32_t kNoParent = 0xFFFFFFFFu;

enum class ValueType : std::uint8_t {
  String = 0,
  Number = 1,
  Boolean = 2,
  Null = 3,
  Object = 4,
  Array = 5,
};

inline constexpr bool is_container(ValueType t) {
  return t == ValueType::Object || t == ValueType::Array;
}

// "string", "number", "boolean", "null", "object", "array".
std::string_view value_type_name(ValueType t);

enum class KeyTag : std::uint8_t {
  Root = 0,    // the root value
  Index = 1,   // first = position in the parent array
  Member = 2,  // [first, second) = the member name's token, quotes included
};

// How a value hangs in its parent.
struct NodeKey {
  KeyTag tag = KeyTag::Root;
  std::uint32_t first = 0;
  std::uint32_t second = 0;

  static constexpr NodeKey root() { return {KeyTag::Root, 0, 0}; }
  static constexpr NodeKey index(std::uint32_t i) { return {KeyTag::Index, i, 0}; }
  static constexpr NodeKey member(std::uint32_t name_start, std::uint32_t name_end) {
    return {KeyTag::Member, name_start, name_end};
  }
  constexpr bool is_root() const { return tag == KeyTag::Root; }
  constexpr bool is_index() const { return tag == KeyTag::Index; }
  constexpr bool is_member() const { return tag == KeyTag::Member; }
  // Index keys only.
  constexpr std::uint32_t array_index() const { return first; }
  // Member keys only: the name token's byte range (opening quote to one past
  // the closing quote).
  constexpr std::uint32_t name_start() const { return first; }
  constexpr std::uint32_t name_end() const { return second; }
  friend constexpr bool operator==(const NodeKey&, const NodeKey&) = default;
};

// One JSON value. Offsets are bytes from the start of the text.
struct NodeRecord {
  NodeKey key;
  std::uint32_t byte_start = 0;   // first byte of the value (not of a member's name)
  std::uint32_t byte_end = 0;     // one past the last byte
  std::uint32_t parent = kNoParent;
  std::uint32_t subtree_end = 0;  // id one past the last descendant
  std::uint32_t child_count = 0;  // direct members / elements
  std::uint32_t depth = 0;        // 0 for the root
  ValueType kind = ValueType::Null;

  friend constexpr bool operator==(const NodeRecord&, const NodeRecord&) = default;
};
static_assert(sizeof(NodeRecord) <= 40);

namespace detail {
// Asked before a list takes more memory: a caller that must not let the
// system run out (opening a big file) installs one on its thread for the
// length of that work, and the growth that it refuses throws
// std::bad_alloc, before the system has to end a program for want of
// memory. Without one, lists grow until an allocation fails.
class MemoryGuard {
 public:
  virtual ~MemoryGuard() = default;
  // Whether `bytes` more may be taken now.
  virtual bool allow(std::size_t bytes) = 0;
};

// Installs `guard` for the calling thread until destroyed (the one it
// replaces comes back then).
class ScopedMemoryGuard {
 public:
  explicit ScopedMemoryGuard(MemoryGuard& guard);
  ~ScopedMemoryGuard();
  ScopedMemoryGuard(const ScopedMemoryGuard&) = delete;
  ScopedMemoryGuard& operator=(const ScopedMemoryGuard&) = delete;

 private:
  MemoryGuard* previous_;
};

// Storage that freed lists left for the next ones (RawBuffer): at most 16
// blocks and 64 MiB in all, shared by the process's threads, the oldest
// given back first. Frees it all now (for when memory runs short).
void drop_spare_storage() noexcept;
// The bytes it holds: heap blocks and the length of mappings.
std::size_t spare_storage_bytes() noexcept;

// Growable untyped storage. Small capacities live on the malloc heap; from
// kMapThreshold up the storage is a mapping of whole huge pages
// (tjson/huge_pages.hpp) inside address space held ahead of the capacity, so
// that growth within it moves and copies nothing, and growth past it moves
// page tables, not memory. Each growth of a mapping first asks the thread's
// MemoryGuard for the memory it may add. Freed storage of up to 32 MiB is
// kept for the next buffer of the process that fits in it, so that a run of
// parses does not take and clear fresh memory for each; a buffer's first
// storage comes from there when some fits.
class RawBuffer {
 public:
  static constexpr std::size_t kMapThreshold = std::size_t{1} << 20;

  RawBuffer() = default;
  ~RawBuffer();
  RawBuffer(RawBuffer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        capacity_(std::exchange(o.capacity_, 0)),
        held_(std::exchange(o.held_, 0)),
        mapped_(std::exchange(o.mapped_, false)) {}
  RawBuffer& operator=(RawBuffer&& o) noexcept {
    if (this != &o) {
      release();
      data_ = std::exchange(o.data_, nullptr);
      capacity_ = std::exchange(o.capacity_, 0);
      held_ = std::exchange(o.held_, 0);
      mapped_ = std::exchange(o.mapped_, false);
    }
    return *this;
  }
  RawBuffer(const RawBuffer&) = delete;
  RawBuffer& operator=(const RawBuffer&) = delete;

  void* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }
  // The address space held, capacity included.
  std::size_t held() const { return held_; }
  // Makes the capacity at least `bytes`, keeping the first `used` bytes.
  // Throws std::bad_alloc when memory runs out or the guard refuses.
  void grow(std::size_t bytes, std::size_t used);
  // Holds address space for `bytes` in all, so that growing up to it later
  // moves nothing; takes no memory and leaves the capacity as it is. False
  // (and nothing changed) when the address space cannot be had.
  bool expect(std::size_t bytes, std::size_t used) noexcept;
  // Gives back the memory of the whole huge pages past the first `used`
  // bytes (a table built in the memory of a bigger one).
  void trim(std::size_t used) noexcept;
  // Drops the contents and the capacity but keeps a mapping's address space
  // and pages, lent to the system, which takes them when it runs short:
  // growing again within it costs no fresh pages unless it did.
  void recycle() noexcept;
  // Gives the storage up (kept for a later buffer, or freed).
  void release() noexcept;

 private:
  // Takes kept storage that reaches `bytes`; false when none fits.
  bool adopt_spare(std::size_t bytes) noexcept;

  void* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t held_ = 0;  // mapped: the mapping's length; else capacity_
  bool mapped_ = false;
};
}  // namespace detail

// A contiguous list of trivially copyable records. Behaves like a minimal
// std::vector; converts to std::span<const T>.
template <class T>
class PodList {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  PodList() = default;
  PodList(std::initializer_list<T> init) {
    reserve(init.size());
    for (const T& v : init) push_back(v);
  }
  PodList(PodList&& o) noexcept : buf_(std::move(o.buf_)), size_(std::exchange(o.size_, 0)) {}
  PodList& operator=(PodList&& o) noexcept {
    buf_ = std::move(o.buf_);
    size_ = std::exchange(o.size_, 0);
    return *this;
  }
  PodList(const PodList& o) { assign(o.data(), o.size()); }
  PodList& operator=(const PodList& o) {
    if (this != &o) {
      size_ = 0;
      assign(o.data(), o.size());
    }
    return *this;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return buf_.capacity() / sizeof(T); }
  T* data() { return static_cast<T*>(buf_.data()); }
  const T* data() const { return static_cast<const T*>(buf_.data()); }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  T& back() { return data()[size_ - 1]; }
  const T& back() const { return data()[size_ - 1]; }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }

  void reserve(std::size_t n) {
    if (n > capacity()) buf_.grow(bytes_for(n), size_ * sizeof(T));
  }
  // Address space for about `n` elements, so that growing to that many
  // moves nothing; takes no memory, the capacity stays as it is.
  void expect(std::size_t n) noexcept {
    if (n <= SIZE_MAX / sizeof(T)) buf_.expect(n * sizeof(T), size_ * sizeof(T));
  }
  // Room for about `n` elements in all: the capacity at once when that is
  // within one growth step (kStepBytes), so that a list sized from an
  // estimate takes its memory in one piece; otherwise address space for
  // them (expect), the memory then taken step by step as the list fills.
  void prepare(std::size_t n) {
    if (n <= kStepBytes / sizeof(T))
      reserve(n);
    else
      expect(n);
  }
  // For writers that fill data() up to capacity() directly: sets the size to
  // `used` (at most the capacity) and makes room for at least `room` more
  // elements, by the list's own growth step (doubling up to kStepBytes, then
  // kStepBytes at a time, so the memory a big list may still take is asked
  // for in steps). Returns data().
  T* extend(std::size_t used, std::size_t room) {
    size_ = used;
    if (capacity() - used < room) {
      std::size_t step = std::min(std::max<std::size_t>(used, 64), kStepBytes / sizeof(T));
      reserve(used + std::max(room, step));
    }
    return data();
  }
  void push_back(const T& v) {
    if (size_ == capacity()) extend(size_, 1);
    data()[size_++] = v;
  }
  void pop_back() { --size_; }
  void clear() { size_ = 0; }
  // Shrinks or grows; new elements are zero bytes.
  void resize(std::size_t n) {
    reserve(n);
    if (n > size_) std::memset(static_cast<void*>(data() + size_), 0, (n - size_) * sizeof(T));
    size_ = n;
  }
  // Sets the size without touching storage: for writers that fill data()
  // up to capacity() directly.
  void resize_uninitialized(std::size_t n) {
    reserve(n);
    size_ = n;
  }
  // Gives back the memory of whole huge pages past the last element.
  void trim() noexcept { buf_.trim(size_ * sizeof(T)); }
  // Empties the list but keeps its address space and pages, lent to the
  // system until the list grows into them again (RawBuffer::recycle).
  void recycle() noexcept {
    buf_.recycle();
    size_ = 0;
  }
  // The address space held, in bytes (capacity and what lies ahead of it).
  std::size_t held_bytes() const { return buf_.held(); }
  // Frees all storage.
  void reset() {
    buf_.release();
    size_ = 0;
  }

  operator std::span<const T>() const { return {data(), size_}; }
  std::span<const T> span() const { return {data(), size_}; }

  friend bool operator==(const PodList& a, const PodList& b) {
    if (a.size_ != b.size_) return false;
    for (std::size_t i = 0; i < a.size_; ++i)
      if (!(a[i] == b[i])) return false;
    return true;
  }

 private:
  static constexpr std::size_t kStepBytes = std::size_t{64} << 20;

  static std::size_t bytes_for(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return n * sizeof(T);
  }
  void assign(const T* p, std::size_t n) {
    reserve(n);
    if (n) std::memcpy(static_cast<void*>(data()), p, n * sizeof(T));
    size_ = n;
  }

  detail::RawBuffer buf_;
  std::size_t size_ = 0;
};

using NodeList = PodList<NodeRecord>;
using OffsetList = PodList<std::uint32_t>;

// The result of a successful parse.
struct TreeIndex {
  NodeList nodes;          // pre-order; at least the root
  OffsetList line_starts;  // 0, then the offset after every LF skipped as whitespace
};

// The parser's failure: one of its fixed messages, the 1-based line and
// column (in bytes) and the 0-based byte offset of the reported position.
using ParseError = tjson::ParseError;

enum class DocFormat : std::uint8_t { Json = 0, Jsonl = 1, Ndjson = 2 };

// "json", "jsonl", "ndjson".
std::string_view format_name(DocFormat f);

using ParseResult = tjson::Result<TreeIndex, ParseError>;

// Parses one JSON text (RFC 8259 grammar; escapes and UTF-8 are not checked).
// The text must be shorter than 4 GiB. Never throws except std::bad_alloc.
ParseResult parse_document(std::string_view text);

// The same parse for many small texts in a row: the result is built in
// `tree`, reusing its storage. On success `tree` holds the result;
// otherwise the error, and `tree`'s contents are unspecified.
tjson::Result<void, ParseError> parse_document_into(std::string_view text, TreeIndex& tree);

// 0, then j + 1 for every LF byte j of the text (also LFs inside strings).
OffsetList line_starts(std::string_view text);

// ".ndjson" suffix: Ndjson; ".jsonl": Jsonl; anything else: Json.
// Only ASCII letters are folded to lower case.
DocFormat detect_format(std::string_view name);

namespace detail {
// What a text's table may come to, guessed cheaply from samples of the text:
// room to expect (PodList::expect) so that the lists rarely move, not a
// bound. Values begin after a comma or an opening bracket (or are the
// root); lines after an LF.
struct TableEstimate {
  std::size_t nodes = 0;
  std::size_t lines = 0;
};
TableEstimate estimate_table(std::string_view text);

// Which first-pass kernel the structural parse uses; Auto picks the widest
// the processor has. The others are for tests (one the processor lacks
// must not be asked for).
enum class ScanKernel : std::uint8_t { Auto = 0, Sse2 = 1, Avx2 = 2, Avx512 = 3 };

// The structural parse that parse_document runs: true when the text is valid
// JSON, with the table built in `tree`; false otherwise (`tree` then holds
// nothing of use; parse_document tells the error). `kernel` and
// `chunk_blocks` (0 = default: how many 64-byte blocks the first pass
// classifies per turn) are for tests.
bool parse_structural(std::string_view text, TreeIndex& tree, ScanKernel kernel = ScanKernel::Auto,
                      std::size_t chunk_blocks = 0);

// An open container of the parser below the innermost one.
struct ParseFrame {
  std::uint32_t id;
  std::uint32_t count;
};

// Whether a text is exactly one JSON value by parse_document's rules, found
// by the byte-at-a-time parser without writing a table or line starts. Keeps
// its stack storage across calls.
class RecordChecker {
 public:
  bool valid(std::string_view text);

 private:
  PodList<ParseFrame> stack_;
};

// The lines of a JSON Lines text checked by one structural pass over the
// whole text, in which the LFs outside strings end the records.
class LineScanner {
 public:
  explicit LineScanner(std::string_view text);
  ~LineScanner();
  LineScanner(const LineScanner&) = delete;
  LineScanner& operator=(const LineScanner&) = delete;

  // From the line that starts at `start` (0 or just after an LF) on: appends
  // a record without error for every line that is exactly one JSON value,
  // skips the lines of only spaces, tabs and CRs, and stops at the first line
  // it cannot judge so (an invalid record, a form feed, a string that runs
  // into the LF). Returns that line's start, or the text's size when all
  // lines are done. The caller looks at that line itself and goes on after
  // it; the scan starts again there.
  std::size_t scan(std::size_t start, PodList<JsonlRecord>& records);

 private:
  struct Scan;
  std::string_view text_;
  Scan* scan_ = nullptr;
};

}  // namespace detail

// Wire form: {"message":…,"line":…,"column":…,"byte_offset":…}, appended.
void write_json(std::string& out, const ParseError& e);

}  // namespace brindle
