// Bump allocation for value storage.
#include <cstdlib>
#include <cstring>
#include <new>

#include "scratch.hpp"
#include "tjson/value.hpp"

namespace tjson {

namespace {
// Starting from 64 KiB, the default block size doubles after each new block until it reaches this
// (64K, 128K, … 32M); a large request can still raise it further.
constexpr std::size_t kMaxBlock = 32u << 20;  // growth stops doubling here
}  // namespace

// Header at the front of every block, linking blocks newest first so the destructor can walk them;
// `mapped` chooses between unmap_huge and free.
struct Arena::Block {
  Block* next;
  std::size_t size;  // whole block, header included
  bool mapped;
};

Arena::Arena() = default;

// Frees every block, so every Value made by this arena dangles afterwards.
Arena::~Arena() {
  Block* b = head_;
  while (b != nullptr) {
    Block* next = b->next;
    if (b->mapped) {
      unmap_huge(b, b->size);
    } else {
      std::free(b);
    }
    b = next;
  }
}

// `align` must be a power of two, since it is rounded up by masking. The first call always takes
// the new-block path because cur_ starts null.
void* Arena::allocate(std::size_t bytes, std::size_t align) {
  auto p = reinterpret_cast<std::uintptr_t>(cur_);
  std::uintptr_t aligned = (p + (align - 1)) & ~static_cast<std::uintptr_t>(align - 1);
  // Whatever space is left in the current block is abandoned when this test fails.
  if (cur_ != nullptr && aligned + bytes <= reinterpret_cast<std::uintptr_t>(end_)) {
    cur_ = reinterpret_cast<char*>(aligned + bytes);
    return reinterpret_cast<void*>(aligned);
  }
  // New block: at least the growing block size, big enough for this request.
  std::size_t need = sizeof(Block) + bytes + align;
  // Sized for the header, the request and the worst alignment padding. For example, a first call
  // for 100 bytes gets a 64 KiB block, and the next block will be 128 KiB.
  std::size_t size = next_block_;
  while (size < need) size *= 2;
  if (next_block_ < kMaxBlock) next_block_ *= 2;

  Block* b = nullptr;
  bool mapped = false;
  // The first block is small and on the heap, so small values stay small;
  // after it every block is a huge-page mapping of 2 MiB or more.
  if (size > detail::kSmallLimit) {
    size = huge_size(size);
    // Keeps later blocks at least as large as this rounded mapping.
    if (next_block_ < size) next_block_ = size;
    void* m = map_huge(size);
    if (m == nullptr) throw std::bad_alloc();
    b = static_cast<Block*>(m);
    mapped = true;
  } else {
    b = static_cast<Block*>(std::malloc(size));
    if (b == nullptr) throw std::bad_alloc();
  }
  b->next = head_;
  b->size = size;
  b->mapped = mapped;
  head_ = b;
  // Counts whole blocks, headers and unused tails included.
  reserved_ += size;
  cur_ = reinterpret_cast<char*>(b) + sizeof(Block);
  end_ = reinterpret_cast<char*>(b) + size;

  p = reinterpret_cast<std::uintptr_t>(cur_);
  aligned = (p + (align - 1)) & ~static_cast<std::uintptr_t>(align - 1);
  cur_ = reinterpret_cast<char*>(aligned + bytes);
  return reinterpret_cast<void*>(aligned);
}

std::string_view Arena::copy(std::string_view s) {
  // An empty input gives an empty view that does not point into the arena.
  if (s.empty()) return {};
  char* p = static_cast<char*>(allocate(s.size(), 1));
  std::memcpy(p, s.data(), s.size());
  return {p, s.size()};
}

Value Arena::make_string(std::string_view decoded) {
  Value v;
  v.kind = Kind::String;
  std::string_view c = copy(decoded);
  v.size = static_cast<std::uint32_t>(c.size());
  v.u.text = c.data();
  return v;
}

Value Arena::make_number(std::string_view number_text) {
  // Shares string storage, so a number's text is copied just like a string's content.
  Value v = make_string(number_text);
  v.kind = Kind::Number;
  return v;
}

Value Arena::make_array(std::span<const Value> items) {
  Value v;
  v.kind = Kind::Array;
  v.size = static_cast<std::uint32_t>(items.size());
  // An empty array allocates nothing and keeps a null item pointer.
  if (!items.empty()) {
    Value* dst = allocate_array<Value>(items.size());
    std::memcpy(static_cast<void*>(dst), items.data(), items.size() * sizeof(Value));
    v.u.items = dst;
  }
  return v;
}

Value Arena::make_object(std::span<const Member> members) {
  Value v;
  v.kind = Kind::Object;
  v.size = static_cast<std::uint32_t>(members.size());
  if (!members.empty()) {
    Member* dst = allocate_array<Member>(members.size());
    std::memcpy(static_cast<void*>(dst), members.data(), members.size() * sizeof(Member));
    v.u.members = dst;
  }
  return v;
}

std::size_t Arena::bytes_reserved() const { return reserved_; }

JsonValue::JsonValue() : arena_(std::make_unique<Arena>()) {}

}  // namespace tjson
