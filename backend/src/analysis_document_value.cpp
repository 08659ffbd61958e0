#include "backend/document_value.hpp"

#include <type_traits>

#include "brindle/query.hpp"

namespace backend {

std::string memory_limit_message(std::uint64_t size_bytes, std::uint64_t limit_bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  return "document is " + std::to_string(size_bytes / kMiB) + " MB; in-memory query/diff is limited to " +
         std::to_string(limit_bytes / kMiB) + " MB (raise it in Settings)";
}

std::variant<const tjson::Value*, std::string> ensure_document_value(Document& doc, std::uint64_t limit_bytes) {
  if (doc.value) return &doc.value->root();
  if (doc.size_bytes > limit_bytes) return memory_limit_message(doc.size_bytes, limit_bytes);
  const auto* mapped = std::get_if<MappedFile>(&doc.source.variant());
  auto changed = [&] { return mapped != nullptr && mapped->may_have_changed(doc.path.c_str()); };
  // The node table was built from the text as it was read; a value of other
  // bytes would not match it.
  if (changed()) return std::string(kChangedOnDisk);
  DocumentValue built;
  if (mapped != nullptr) {
    built.copy = TextBuffer(doc.text());
    // A change while copying may have left a mix of old and new bytes.
    if (changed()) return std::string(kChangedOnDisk);
    built.text = built.copy.view();
  } else {
    built.text = doc.text();
  }
  auto parsed = brindle::parse_value_for_query(built.text, /*borrow_text=*/true);
  if (auto* err = std::get_if<std::string>(&parsed)) return std::move(*err);
  built.json = std::move(std::get<tjson::JsonValue>(parsed));
  static_assert(std::is_nothrow_move_constructible_v<DocumentValue>);
  doc.value.emplace(std::move(built));
  return &doc.value->root();
}

} // namespace backend
