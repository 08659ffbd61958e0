/*
 * A growable byte buffer whose storage comes from tjson::remap_huge and goes back through
 * tjson::unmap_huge. size_ counts the bytes in use and capacity_ the bytes mapped. reserve rounds
 * requests to base pages or huge pages, append grows the capacity by half again, and shrink_to_fit
 * trims whole pages off the tail in place.
 */
#include "backend/files/text_buffer.hpp"

#include <unistd.h>

#include <cstring>
#include <new>
#include <utility>

#include "tjson/huge_pages.hpp"

namespace backend {
namespace {

constexpr std::size_t kHugePage = tjson::kHugePageBytes;

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t round_up(std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; }

} // namespace

TextBuffer::TextBuffer(std::string_view text) {
  reserve(text.size());
  append(text);
}

TextBuffer::~TextBuffer() { release(); }

TextBuffer::TextBuffer(TextBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

TextBuffer& TextBuffer::operator=(TextBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void TextBuffer::release() {
  tjson::unmap_huge(data_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

void TextBuffer::reserve(std::size_t n) {
  if (n <= capacity_) return;
  // Large buffers grow in whole huge pages so that every page can be huge.
  std::size_t unit = n >= kHugePage ? kHugePage : page_size();
  // A request below one huge page rounds up to base pages; with 4096-byte pages, 5000 becomes
  // 8192.
  std::size_t want = round_up(n, unit);
  void* p = tjson::remap_huge(data_, capacity_, want);
  if (p == nullptr) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
  capacity_ = want;
}

void TextBuffer::set_size(std::size_t n) {
  // Bytes past the old size are not initialised here.
  if (n > capacity_) reserve(n);
  size_ = n;
}

void TextBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (size_ + bytes.size() > capacity_) {
    // Growing by half again spreads the cost of repeated appends. From a capacity of 8192, an
    // append that overflows asks for at least 12288 bytes, and reserve rounds that up.
    std::size_t grow = capacity_ + capacity_ / 2;
    reserve(grow > size_ + bytes.size() ? grow : size_ + bytes.size());
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void TextBuffer::shrink_to_fit() {
  if (data_ == nullptr) return;
  if (size_ == 0) {
    release();
    return;
  }
  // keep is rounded to whole base pages: 5000 bytes in use on 4096-byte pages keep 8192.
  std::size_t keep = round_up(size_, page_size());
  if (keep >= capacity_) return;
  // Shrinking in place never moves the pages.
  tjson::unmap_huge(data_ + keep, capacity_ - keep);
  // Pages from keep to the old capacity are no longer owned.
  capacity_ = keep;
}

} // namespace backend
