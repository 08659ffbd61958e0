#include "backend/documents/document_value.hpp"

#include <type_traits>

#include "brindle/query.hpp"

namespace backend {

std::string memory_limit_message(std::uint64_t size_bytes, std::uint64_t limit_bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  return "document is " + std::to_string(size_bytes / kMiB) + " MB; in-memory query/diff is limited to " +
         std::to_string(limit_bytes / kMiB) + " MB (raise it in Settings)";
}

bool node_table_fits(const brindle::TreeIndex& tree, std::string_view text) {
  const char* t = text.data();
  const std::size_t size = text.size();
  for (const brindle::NodeRecord& n : tree.nodes) {
    if (n.byte_start >= n.byte_end || n.byte_end > size) return false;
    const char first = t[n.byte_start];
    const char last = t[n.byte_end - 1];
    bool ok = false;
    switch (n.kind) {
      case brindle::ValueType::Object: ok = first == '{' && last == '}'; break;
      case brindle::ValueType::Array: ok = first == '[' && last == ']'; break;
      case brindle::ValueType::String: ok = first == '"' && last == '"' && n.byte_end - n.byte_start >= 2; break;
      case brindle::ValueType::Number: ok = (first == '-' || (first >= '0' && first <= '9')) && last >= '0' && last <= '9'; break;
      case brindle::ValueType::Boolean: ok = (first == 't' || first == 'f') && last == 'e'; break;
      case brindle::ValueType::Null: ok = first == 'n' && last == 'l'; break;
    }
    if (!ok) return false;
    if (n.key.is_member()) {
      const std::uint32_t a = n.key.name_start(), b = n.key.name_end();
      if (b > size || b < a + 2 || t[a] != '"' || t[b - 1] != '"') return false;
    }
  }
  return true;
}

bool text_changed_on_disk(Document& doc) {
  auto* mapped = std::get_if<MappedFile>(&doc.source.variant());
  return mapped != nullptr && mapped->may_have_changed(doc.path.c_str());
}

tjson::Result<const tjson::Value*> ensure_document_value(Document& doc, std::uint64_t limit_bytes) {
  if (doc.value) return &doc.value->root();
  if (doc.size_bytes > limit_bytes) return tjson::Error{memory_limit_message(doc.size_bytes, limit_bytes)};
  const auto* mapped = std::get_if<MappedFile>(&doc.source.variant());
  auto changed = [&] { return text_changed_on_disk(doc); };
  // The node table was built from the text as it was read; a value of other
  // bytes would not match it.
  if (changed()) return tjson::Error{std::string(kChangedOnDisk)};
  DocumentValue built;
  if (mapped != nullptr) {
    built.copy = TextBuffer(doc.text());
    // A change while copying may have left a mix of old and new bytes.
    if (changed()) return tjson::Error{std::string(kChangedOnDisk)};
    // A file written just before it was read can be written again without
    // a new time stamp: then the table must still fit the bytes.
    if (mapped->recently_modified() && doc.tree && !node_table_fits(*doc.tree, built.copy.view()))
      return tjson::Error{std::string(kChangedOnDisk)};
    built.text = built.copy.view();
  } else {
    built.text = doc.text();
  }
  auto parsed = brindle::parse_value_for_query(built.text, /*borrow_text=*/true);
  if (!parsed) return tjson::Error{std::move(parsed).error()};
  built.json = std::move(parsed).value();
  static_assert(std::is_nothrow_move_constructible_v<DocumentValue>);
  doc.value.emplace(std::move(built));
  return &doc.value->root();
}

} // namespace backend
