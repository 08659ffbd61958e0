// The document commands: open_document, open_text, update_text,
// reload_document, close_document, get_metadata, save_text and the tree and
// raw view commands.
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "backend/documents/document_value.hpp"
#include "backend/protocol/dispatch.hpp"
#include "commands/areas.hpp"
#include "commands/document_frame.hpp"
#include "documents/documents.hpp"
#include "documents/table_memory.hpp"
#include "files/encoding.hpp"
#include "backend/files/files.hpp"
#include "backend/protocol/json_out.hpp"
#include "backend/documents/state.hpp"
#include "documents/tree_commands.hpp"
#include "backend/watch/watch.hpp"

namespace backend {
namespace {

constexpr std::string_view kNoTree = "document has no parsed tree";
constexpr std::string_view kNoTreeWindow = "document has no parsed tree (open it in Raw view)";
constexpr std::string_view kUnknownNode = "unknown node id";
constexpr std::string_view kNotVisible = "node is not visible";

Reply fail(std::string_view text) { return Reply::fail(std::string(text)); }

DocSource take_source(FileText& file) {
  if (file.is_mapped) return DocSource(std::move(file.mapped));
  return DocSource(std::move(file.decoded));
}

std::string answer_json(const OpenResult& r) {
  std::string out;
  out.reserve(256);
  write_json(out, r);
  return out;
}

Reply answer(const OpenResult& r) { return Reply::json(answer_json(r)); }

// Takes a document just registered out again when a later step of its open
// fails: the open then leaves nothing behind. Erasing allocates nothing.
void unregister_document(AppState& state, std::uint32_t id) {
  NoChangeScope nothing_half_done;
  auto docs = state.documents.lock();
  docs->erase(id);
}

// index_text of a document's new text in the memory of its current table
// (defined below), and giving the document its table back when that failed
// half way for want of memory.
IndexedText reindex(Document& doc, std::string_view text);
void restore_tree(Document& doc, bool had_tree);

// ---- opening ----------------------------------------------------------------

Reply open_document(AppState& state, shell::AppHandle&, ArgReader& args) {
  std::string_view path;
  if (!args.text(path)) return args.refused();
  auto checked = check_path_for_open(path);
  if (!checked) return Reply::fail(std::move(checked).error());
  CheckedPath& file = *checked;
  brindle::DocFormat format = brindle::detect_format(file.text);
  auto read = read_file_text(file.canonical, "cannot open file: {}");
  if (!read) return Reply::fail(std::move(read).error());
  FileText& text = *read;
  std::uint64_t size = text.size_bytes;
  std::string encoding = std::move(text.encoding);
  auto registered = register_document(state, std::move(file.text), take_source(text), size, std::move(encoding), format);
  if (!registered) return Reply::fail(std::move(registered).error());
  const OpenResult& result = *registered;
  try {
    watch_document_path(state, file.canonical, result.id, text.stamp);
    return answer(result);
  } catch (...) {
    unmap_document_paths(state, result.id);
    unregister_document(state, result.id);
    throw;
  }
}

Reply open_text(AppState& state, shell::AppHandle&, ArgReader& args) {
  std::string_view name, text;
  if (!args.text(name) || !args.text(text)) return args.refused();
  if (is_blank(text)) return fail("nothing to open: the text is empty");
  if (text.size() >= encoding::kMaxTextBytes) return fail(kTextTooLarge);
  std::string doc_name = is_blank(name) ? std::string("pasted.json") : std::string(name);
  brindle::DocFormat format = brindle::detect_format(doc_name);
  TextBuffer owned(text);
  std::uint64_t size = text.size();
  auto registered = register_document(state, std::move(doc_name), DocSource(std::move(owned)), size, "UTF-8", format);
  if (!registered) return Reply::fail(std::move(registered).error());
  const OpenResult& result = *registered;
  try {
    return answer(result);
  } catch (...) {
    unregister_document(state, result.id);
    throw;
  }
}

// ---- changing and closing -----------------------------------------------------

Reply update_text(AppState& state, shell::AppHandle&, ArgReader& args) {
  std::uint32_t id = 0;
  std::string_view text;
  if (!args.u32(id) || !args.text(text)) return args.refused();
  std::string answer_text;
  Reply failure = change_document(state, id, {}, [&](Document& doc) -> Reply {
    if (text.size() >= encoding::kMaxTextBytes) return fail(kTextTooLarge);
    TextBuffer owned;
    IndexedText indexed;
    const bool had_tree = doc.tree.has_value();
    // The new table is built in the old one's memory. Should memory run out
    // before install, the old table is built again from the old text, so
    // the document (and the lock) stay as they were; the dispatcher answers
    // "not enough memory to update the document".
    try {
      owned = TextBuffer(text);
      indexed = reindex(doc, owned.view());
      // The answer is written before install: nothing can fail after it.
      OpenResult result{id, metadata_of(doc, indexed, text.size()), std::move(indexed.parse_error)};
      // The stored encoding stays; the new text itself is UTF-8.
      result.metadata.encoding = "UTF-8";
      answer_text = answer_json(result);
    } catch (...) {
      indexed = IndexedText{};
      restore_tree(doc, had_tree);
      throw;
    }
    install(doc, DocSource(std::move(owned)), text.size(), std::move(indexed));
    return Reply::null();
  });
  if (!failure.ok) return failure;
  return Reply::json(std::move(answer_text));
}

Reply reload_document(AppState& state, shell::AppHandle&, ArgReader& args) {
  std::uint32_t id = 0;
  if (!args.u32(id)) return args.refused();
  std::string answer_text;
  std::optional<FileStamp> read_stamp;
  Reply failure = change_document(state, id, {}, [&](Document& doc) -> Reply {
    std::optional<FileText> read_file;
    IndexedText indexed;
    const bool had_tree = doc.tree.has_value();
    // As in update_text: the old table's memory serves the new one, and is
    // given back as the old table should memory run out before install.
    try {
      auto read = read_file_text(std::filesystem::path(doc.path), "cannot reopen file: {}");
      if (!read) return Reply::fail(std::move(read).error());
      read_file.emplace(std::move(read).value());
      indexed = reindex(doc, read_file->text());
      if (indexed.tree) {
        // Keep the nodes that still exist open.
        const std::size_t count = indexed.tree->nodes.size();
        for (auto old = doc.expanded.first_from(0); old && *old < count; old = doc.expanded.first_from(*old + 1))
          indexed.expanded.insert(*old);
      }
      // The answer is written before install: nothing can fail after it.
      OpenResult result{id, metadata_of(doc, indexed, read_file->size_bytes), std::move(indexed.parse_error)};
      result.metadata.encoding = read_file->encoding;
      answer_text = answer_json(result);
    } catch (...) {
      // The dispatcher answers "not enough memory to reload the document".
      indexed = IndexedText{};
      read_file.reset();
      restore_tree(doc, had_tree);
      throw;
    }
    FileText& file = *read_file;
    read_stamp = file.stamp;
    doc.encoding = std::move(file.encoding);
    install(doc, take_source(file), file.size_bytes, std::move(indexed));
    return Reply::null();
  });
  if (!failure.ok) return failure;
  if (read_stamp) note_file_read(state, id, *read_stamp);
  return Reply::json(std::move(answer_text));
}

Reply close_document(AppState& state, shell::AppHandle&, ArgReader& args) {
  std::uint32_t id = 0;
  if (!args.u32(id)) return args.refused();
  std::optional<brindle::TreeIndex> table;
  {
    NoChangeScope nothing_half_done;  // the erase is the one change, and cannot fail
    auto docs = lock_documents(state);
    if (!docs) return fail(kStateLockPoisoned);
    // The document (and its mapping) is released with the lock held; its
    // table's memory may serve the next open.
    auto it = (*docs)->find(id);
    if (it != (*docs)->end()) {
      table = std::move(it->second.tree);
      (*docs)->erase(it);
    }
  }
  if (table) keep_spare_table(std::move(*table));
  table.reset();
  unmap_document_paths(state, id);
  return Reply::null();
}

Reply get_metadata(AppState& state, shell::AppHandle&, ArgReader& args) {
  std::uint32_t id = 0;
  if (!args.u32(id)) return args.refused();
  DocumentMetadata meta;
  Reply failure = with_document(state, id, {}, [&](Document& doc) {
    meta = metadata_of(doc);
    return Reply::null();
  });
  if (!failure.ok) return failure;
  std::string out;
  write_json(out, meta);
  return Reply::json(std::move(out));
}

Reply save_text(AppState&, shell::AppHandle& app, ArgReader& args) {
  std::string_view path, contents;
  if (!args.text(path) || !args.text(contents)) return args.refused();
  if (is_blank(path)) return fail("empty path");
  auto saved = save_text_file(path, contents, &app);
  if (!saved) return Reply::fail(std::move(saved).error());
  return Reply::null();
}

// ---- tree and raw views -------------------------------------------------------

Reply get_tree_window(AppState& state, shell::AppHandle&, ArgReader& args) {
  std::uint32_t id = 0;
  std::uint64_t offset = 0, limit = 0;
  if (!args.u32(id) || !args.u64(offset) || !args.u64(limit)) return args.refused();
  return with_document(state, id, kNoTreeWindow, [&](Document& doc) {
    if (text_changed_on_disk(doc)) return fail(kChangedOnDisk);  // rows show keys and previews of the text
    return Reply::json(views::tree_window_json(*doc.tree, doc.expanded, doc.visible, doc.text(), offset, limit));
  });
}

Reply set_node_expanded(AppState& state, shell::AppHandle&, ArgReader& args) {
  std::uint32_t id = 0, node = 0;
  bool on = false;
  if (!args.u32(id) || !args.u32(node) || !args.boolean(on)) return args.refused();
  return change_document(state, id, kNoTree, [&](Document& doc) {
    views::set_node_expanded(*doc.tree, doc.expanded, doc.visible, node, on);
    return Reply::null();
  });
}

Reply set_subtree_expanded(AppState& state, shell::AppHandle&, ArgReader& args) {
  std::uint32_t id = 0, node = 0;
  bool on = false;
  if (!args.u32(id) || !args.u32(node) || !args.boolean(on)) return args.refused();
  return change_document(state, id, kNoTree, [&](Document& doc) {
    views::set_subtree_expanded(*doc.tree, doc.expanded, doc.visible, node, on);
    return Reply::null();
  });
}

Reply expand_to_depth(AppState& state, shell::AppHandle&, ArgReader& args) {
  std::uint32_t id = 0, depth = 0;
  if (!args.u32(id) || !args.u32(depth)) return args.refused();
  return change_document(state, id, kNoTree, [&](Document& doc) {
    views::expand_to_depth(*doc.tree, doc.expanded, doc.visible, depth);
    return Reply::null();
  });
}

Reply collapse_all(AppState& state, shell::AppHandle&, ArgReader& args) {
  std::uint32_t id = 0;
  if (!args.u32(id)) return args.refused();
  return change_document(state, id, kNoTree, [&](Document& doc) {
    views::collapse_all(*doc.tree, doc.expanded, doc.visible);
    return Reply::null();
  });
}

// "maxBytes" (optional) asks for a bounded prefix of the text: the detail strip
// shows the start of a node of any size without moving the whole text.
Reply get_node_value(AppState& state, shell::AppHandle&, ArgReader& args) {
  std::uint32_t id = 0, node = 0;
  std::optional<std::uint64_t> max_bytes;
  if (!args.u32(id) || !args.u32(node) || !args.optional_u64(max_bytes))
    return args.refused();
  return with_document(state, id, kNoTree, [&](Document& doc) -> Reply {
    if (node >= doc.tree->nodes.size()) return fail(kUnknownNode);
    if (text_changed_on_disk(doc)) return fail(kChangedOnDisk);
    if (max_bytes) return Reply::json(views::node_value_prefix_json(*doc.tree, doc.text(), node, *max_bytes));
    return Reply::json(views::node_value_json(*doc.tree, doc.text(), node));
  });
}

Reply get_node_path(AppState& state, shell::AppHandle&, ArgReader& args) {
  std::uint32_t id = 0, node = 0;
  if (!args.u32(id) || !args.u32(node)) return args.refused();
  return with_document(state, id, kNoTree, [&](Document& doc) -> Reply {
    if (node >= doc.tree->nodes.size()) return fail(kUnknownNode);
    if (text_changed_on_disk(doc)) return fail(kChangedOnDisk);  // member names are read from the text
    return Reply::json(views::node_path_json(*doc.tree, doc.text(), node));
  });
}

// Reads the node table only (rows are counted, no text is read).
Reply reveal_node(AppState& state, shell::AppHandle&, ArgReader& args) {
  std::uint32_t id = 0, node = 0;
  if (!args.u32(id) || !args.u32(node)) return args.refused();
  return change_document(state, id, kNoTree, [&](Document& doc) -> Reply {
    if (node >= doc.tree->nodes.size()) return fail(kUnknownNode);
    // Every answer is made before the ancestors open (a row number needs no
    // memory of its own): nothing can fail once they are.
    Reply not_visible = fail(kNotVisible);
    auto row = views::reveal(*doc.tree, doc.expanded, doc.visible, node);
    if (!row) return not_visible;
    return Reply::json(std::to_string(*row));
  });
}

Reply get_raw_lines(AppState& state, shell::AppHandle&, ArgReader& args) {
  std::uint32_t id = 0;
  std::uint64_t start = 0, count = 0;
  if (!args.u32(id) || !args.u64(start) || !args.u64(count)) return args.refused();
  return with_document(state, id, {}, [&](Document& doc) {
    if (text_changed_on_disk(doc)) return fail(kChangedOnDisk);  // the line index is that of the old bytes
    return Reply::json(views::raw_lines_json(doc.text(), line_index(doc), start, count));
  });
}

} // namespace

namespace {

// index_text for a document's new text, built in the memory of its current
// table, which the document gives up here (see restore_tree). The caches of
// the old text go as well: the new table may need their memory.
IndexedText reindex(Document& doc, std::string_view text) {
  std::optional<brindle::TreeIndex> storage;
  if (doc.tree) {
    storage = std::move(doc.tree);
    doc.tree.reset();
  }
  doc.value.reset();
  doc.records.reset();
  doc.visible.reset();
  return index_text(text, doc.format, std::move(storage));
}

void restore_tree(Document& doc, bool had_tree) {
  if (!had_tree || doc.tree) return;
  // The memory the failed table held is free again: the old table fits.
  try {
    doc.tree = std::move(index_text(doc.text(), doc.format).tree);
  } catch (const std::bad_alloc&) {
  }
  // Without a tree the document's lines are its own list.
  if (!doc.tree && doc.line_starts.empty()) {
    try {
      doc.line_starts = brindle::line_starts(doc.text());
    } catch (const std::bad_alloc&) {
    }
    doc.lines_settled = true;
  }
}

} // namespace

std::span<const Command> document_commands() {
  static const Command kCommands[] = {
    {"open_document", ChangesDocuments, "open the file", {"path"}, open_document},
    {"open_text", ChangesDocuments, "open the text", {"name", "text"}, open_text},
    {"update_text", ChangesDocuments, "update the document", {"id", "text"}, update_text},
    {"reload_document", ChangesDocuments, "reload the document", {"id"}, reload_document},
    {"close_document", ChangesDocuments, "close the document", {"id"}, close_document},
    {"get_metadata", Reads, "read the document's details", {"id"}, get_metadata},
    {"save_text", Reads, "save the file", {"path", "contents"}, save_text},
    {"get_tree_window", Reads, "show the tree", {"id", "offset", "limit"}, get_tree_window},
    {"set_node_expanded", ChangesDocuments, "expand or collapse the node", {"id", "nodeId", "expanded"}, set_node_expanded},
    {"set_subtree_expanded", ChangesDocuments, "expand or collapse the subtree", {"id", "nodeId", "expanded"}, set_subtree_expanded},
    {"expand_to_depth", ChangesDocuments, "expand the tree", {"id", "depth"}, expand_to_depth},
    {"collapse_all", ChangesDocuments, "collapse the tree", {"id"}, collapse_all},
    {"get_node_value", Reads, "read the node's value", {"id", "nodeId", "maxBytes?"}, get_node_value},
    {"get_node_path", Reads, "build the node's path", {"id", "nodeId"}, get_node_path},
    {"reveal_node", ChangesDocuments, "reveal the node", {"id", "nodeId"}, reveal_node},
    {"get_raw_lines", Reads, "read the lines", {"id", "startLine", "count"}, get_raw_lines},
  };
  return kCommands;
}

} // namespace backend
