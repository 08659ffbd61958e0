#include "backend/document_value.hpp"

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
  auto parsed = brindle::parse_value_for_query(doc.text(), /*borrow_text=*/true);
  if (auto* err = std::get_if<std::string>(&parsed)) return std::move(*err);
  doc.value.emplace(std::move(std::get<tjson::JsonValue>(parsed)));
  return &doc.value->root();
}

} // namespace backend
