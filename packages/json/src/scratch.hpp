// The reader's scratch storage: small on the malloc heap, big in huge-page
// mappings (tjson/huge_pages.hpp).
#pragma once

#include <cstddef>

#include "tjson/huge_pages.hpp"

namespace tjson::detail {

// Allocations above this size go to huge-page mappings of at least
// kHugePageBytes: faulting in a few hundred small pages costs far more than
// one huge page.
constexpr std::size_t kSmallLimit = 64u << 10;

// A growable array of trivially copyable elements. Small capacities live on
// the malloc heap, big ones in huge-page mappings, so that growing to tens
// of megabytes does not fault in thousands of small pages.
template <class T>
class ScratchStack {
 public:
  ScratchStack() = default;
  ~ScratchStack() { release(); }
  ScratchStack(const ScratchStack&) = delete;
  ScratchStack& operator=(const ScratchStack&) = delete;

  std::size_t size() const { return size_; }
  T* data() { return data_; }
  T& operator[](std::size_t i) { return data_[i]; }
  void push_back(const T& v) {
    if (size_ == cap_) grow();
    data_[size_++] = v;
  }
  void shrink_to(std::size_t n) { size_ = n; }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
  bool mapped_ = false;

  void grow();
  void release();
};

}  // namespace tjson::detail

#include <cstdlib>
#include <cstring>
#include <new>

namespace tjson::detail {

template <class T>
void ScratchStack<T>::grow() {
  std::size_t cap = cap_ == 0 ? 256 : cap_ * 2;
  std::size_t bytes = cap * sizeof(T);
  T* fresh;
  bool mapped = bytes > kSmallLimit;
  if (mapped) {
    bytes = huge_size(bytes);
    cap = bytes / sizeof(T);
    fresh = static_cast<T*>(map_huge(bytes));
  } else {
    fresh = static_cast<T*>(std::malloc(bytes));
  }
  if (fresh == nullptr) throw std::bad_alloc();
  if (size_ != 0) std::memcpy(static_cast<void*>(fresh), data_, size_ * sizeof(T));
  release();
  data_ = fresh;
  cap_ = cap;
  mapped_ = mapped;
}

template <class T>
void ScratchStack<T>::release() {
  if (data_ == nullptr) return;
  if (mapped_) {
    unmap_huge(data_, huge_size(cap_ * sizeof(T)));
  } else {
    std::free(data_);
  }
  data_ = nullptr;
}

}  // namespace tjson::detail

namespace tjson::detail {

// A fixed-size zero-initialised array, big ones in huge-page mappings.
template <class T>
class ZeroedArray {
 public:
  ZeroedArray() = default;
  ~ZeroedArray() { release(); }
  ZeroedArray(ZeroedArray&& o) noexcept : data_(o.data_), size_(o.size_), mapped_(o.mapped_) {
    o.data_ = nullptr;
    o.size_ = 0;
  }
  ZeroedArray& operator=(ZeroedArray&& o) noexcept {
    if (this != &o) {
      release();
      data_ = o.data_;
      size_ = o.size_;
      mapped_ = o.mapped_;
      o.data_ = nullptr;
      o.size_ = 0;
    }
    return *this;
  }

  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return data_[i]; }
  // Replaces the contents by n zeroed elements.
  void assign_zeroed(std::size_t n) {
    release();
    std::size_t bytes = n * sizeof(T);
    mapped_ = bytes > kSmallLimit;
    data_ = static_cast<T*>(mapped_ ? map_huge(huge_size(bytes)) : std::calloc(n, sizeof(T)));
    if (data_ == nullptr) throw std::bad_alloc();
    size_ = n;
  }
  void clear_all() { std::memset(static_cast<void*>(data_), 0, size_ * sizeof(T)); }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;

  void release() {
    if (data_ == nullptr) return;
    if (mapped_) {
      unmap_huge(data_, huge_size(size_ * sizeof(T)));
    } else {
      std::free(data_);
    }
    data_ = nullptr;
    size_ = 0;
  }
};

}  // namespace tjson::detail
