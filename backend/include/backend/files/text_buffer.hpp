// An owned byte buffer for document texts that may be very large. Its memory
// is anonymous pages asked to be backed by transparent huge pages, so filling
// a big buffer for the first time is fast; growing it remaps the pages
// instead of copying them.
#pragma once

#include <cstddef>
#include <string_view>

namespace backend {

class TextBuffer {
 public:
  TextBuffer() = default;
  // A buffer holding a copy of text.
  explicit TextBuffer(std::string_view text);
  ~TextBuffer();
  TextBuffer(TextBuffer&& other) noexcept;
  TextBuffer& operator=(TextBuffer&& other) noexcept;
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;

  const char* data() const { return data_; }
  char* data() { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_ == nullptr ? "" : data_, size_}; }

  // Makes room for at least n bytes in all. Throws std::bad_alloc.
  void reserve(std::size_t n);
  // Sets the size; at most capacity() (bytes past the old size keep whatever
  // was written there).
  void set_size(std::size_t n);
  void append(std::string_view bytes);
  // Gives back the memory past size().
  void shrink_to_fit();

 private:
  void release();
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

} // namespace backend
