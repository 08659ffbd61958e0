// The diff and JSON Lines table commands: run_diff, jsonl_fields, jsonl_window.
#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commands/diffjsonl.hpp"
#include "backend/protocol/dispatch.hpp"
#include "commands/areas.hpp"
#include "commands/document_frame.hpp"
#include "backend/documents/document_value.hpp"
#include "documents/documents.hpp"
#include "backend/protocol/json_out.hpp"
#include "backend/documents/state.hpp"
#include "brindle/diff.hpp"
#include "brindle/index.hpp"
#include "brindle/jsonl.hpp"

namespace backend {

namespace {

using namespace diffjsonl;

// Copies the fixed message into the string that Reply::fail takes.
Reply fail(std::string_view text) { return Reply::fail(std::string(text)); }

Reply run_diff(AppState& state, shell::AppHandle&, ArgReader& args) {
  std::uint32_t left_id = 0;
  std::uint32_t right_id = 0;
  brindle::ArrayMode mode;
  if (!args.u32(left_id) || !args.u32(right_id) ||
      !args.custom(mode, decode_array_mode))
    return args.refused();
  const std::uint64_t limit = query_limit(state);

  brindle::DiffResult result;
  {
    // The registry lock is held across both look-ups, both value reads, the diff and the line
    // mapping. Otherwise another command could change either document in between. The left value
    // is read before the right document is looked up, and both ids may be the same.
    auto docs = lock_documents(state);
    if (!docs) return fail(kStateLockPoisoned);
    auto left = (*docs)->find(left_id);
    if (left == (*docs)->end()) return fail("unknown left document");
    auto lv = ensure_document_value(left->second, limit);
    if (!lv) return Reply::fail(std::move(lv).error());
    auto right = (*docs)->find(right_id);
    if (right == (*docs)->end()) return fail("unknown right document");
    auto rv = ensure_document_value(right->second, limit);
    if (!rv) return Reply::fail(std::move(rv).error());

    // Each document's value comes back from ensure_document_value as a result, not an error,
    // before the diff runs.
    result = brindle::diff_documents(**lv, **rv, mode);
    const Document& ld = left->second;
    const Document& rd = right->second;
    std::optional<PointerLines> left_lines, right_lines;
    // Lines from the texts the values were read from.
    if (ld.tree) left_lines.emplace(*ld.tree, ld.value->text);
    if (rd.tree) right_lines.emplace(*rd.tree, rd.value->text);
    // An entry gets a line only when its document has a node table and the entry carries a pointer
    // on that side. Otherwise its line fields keep what diff_documents gave them.
    for (brindle::DiffEntry& e : result.entries) {
      if (left_lines && e.left_pointer) e.left_line = left_lines->line(*e.left_pointer);
      if (right_lines && e.right_pointer) e.right_line = right_lines->line(*e.right_pointer);
    }
  }
  std::string out;
  // The reserve is a size hint of about 160 bytes per entry. The output grows past it as needed.
  out.reserve(128 + result.entries.size() * 160);
  brindle::write_json(out, result);
  return Reply::json(std::move(out));
}

// The common frame of the table commands: lock, look up, build the record
// index on first need; body(const Document&, const JsonlIndex&) answers. The
// records are read through offsets into the text as it was indexed: a file
// written over since then is refused.
template <class Body>
Reply with_records(AppState& state, std::uint32_t id, Body&& body) {
  // A document whose file changed on disk is refused before any offsets into its text are used.
  return with_document(state, id, {}, [&](Document& doc) {
    if (text_changed_on_disk(doc)) return Reply::fail(std::string(kChangedOnDisk));
    // The record index is built once and kept in doc.records, so later calls reuse it without
    // scanning the text again.
    if (!doc.records) doc.records = brindle::index_lines(doc.text());
    return body(doc, *doc.records);
  });
}

// The record's value, read with the JSON value reader; nullopt when it fails.
std::optional<tjson::JsonValue> read_record(std::string_view text, const brindle::JsonlRecord& r) {
  tjson::ReadOptions options;
  // The record is read with borrow_text set. Its values are used only inside the locked bodies,
  // and cell_text copies what it needs into strings.
  options.borrow_text = true;
  auto v = tjson::read(brindle::record_text(text, r), options);
  if (v) return std::move(*v);
  return std::nullopt;
}

Reply jsonl_fields(AppState& state, shell::AppHandle&, ArgReader& args) {
  std::uint32_t id = 0;
  if (!args.u32(id)) return args.refused();

  std::vector<std::pair<std::string, std::uint64_t>> fields;
  Reply r = with_records(state, id, [&](const Document& doc, const brindle::JsonlIndex& index) {
    // position maps each name to its slot in fields, so names keep the order they were first seen.
    // For example, {"a":1,"b":2} then {"b":3} gives [a:1, b:2].
    std::unordered_map<std::string, std::size_t> position;
    // Only the first kFieldSampleRecords records are sampled. Records with an index error, records
    // that fail to read and non-objects add nothing.
    const std::size_t n = std::min(index.size(), kFieldSampleRecords);
    for (std::size_t i = 0; i < n; ++i) {
      const brindle::JsonlRecord& rec = index[i];
      if (rec.has_error()) continue;
      auto value = read_record(doc.text(), rec);
      if (!value || value->root().kind != tjson::Kind::Object) continue;
      for (const tjson::Member& m : value->root().object()) {
        auto [at, fresh] = position.try_emplace(std::string(m.name), fields.size());
        // A new name gets a slot with count 0, which the next line raises to 1.
        if (fresh) fields.emplace_back(at->first, 0);
        ++fields[at->second].second;
      }
    }
    return Reply::null();
  });
  if (!r.ok) return r;

  JsonOut out;
  out.begin_array();
  for (const auto& [name, count] : fields) out.begin_object().key("name").string(name).key("count").u64(count).end_object();
  out.end_array();
  return Reply::json(out.take());
}

// Finds the members of one record by name: a linear look-up for small
// objects or few columns, a hash table when both are large (a record of
// thousands of members asked for thousands of columns).
class MemberIndex {
 public:
  // Must be called for each record before find. The hashed views point at that record's member
  // names.
  void reset(const tjson::Value& object, std::size_t columns) {
    by_name_.clear();
    // Both sizes must exceed 16. An object of 1000 members asked for 5 columns still uses 5 linear
    // look-ups rather than a 1000-entry table.
    hashed_ = object.size > 16 && columns > 16;
    if (!hashed_) return;
    by_name_.reserve(object.size);
    for (const tjson::Member& m : object.object()) by_name_.emplace(m.name, &m.value);
  }
  const tjson::Value* find(const tjson::Value& object, std::string_view name) const {
    if (!hashed_) return object.find(name);
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : it->second;
  }

 private:
  bool hashed_ = false;
  std::unordered_map<std::string_view, const tjson::Value*> by_name_;
};

// A row with valid false had an index error or failed to read. A valid record that is not an
// object keeps all its cells null.
struct Row {
  std::uint32_t index = 0;
  std::uint32_t line = 0;
  bool valid = false;
  std::vector<std::optional<std::string>> cells;
};

// 1-based line holding byte offset `at`.
std::uint32_t line_of_offset(std::span<const std::uint32_t> starts, std::uint32_t at) {
  auto it = std::upper_bound(starts.begin(), starts.end(), at);
  const auto pos = static_cast<std::uint32_t>(it - starts.begin());
  return pos == 0 ? 1 : pos;
}

Reply jsonl_window(AppState& state, shell::AppHandle&, ArgReader& args) {
  std::uint32_t id = 0;
  std::vector<std::string> columns;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
  if (!args.u32(id) || !args.texts(columns) || !args.u64(offset) ||
      !args.u64(limit))
    return args.refused();
  // The row cap applies before the cell check, so the check below sees at most 5000 rows.
  limit = std::min(limit, kWindowRowCap);

  std::vector<Row> rows;
  std::uint64_t total = 0;
  std::uint64_t invalid = 0;
  Reply r = with_records(state, id, [&](Document& doc, const brindle::JsonlIndex& index) {
    total = index.size();
    invalid = index.invalid();
    const std::span<const std::uint32_t> lines = line_index(doc);
    // An offset past the last record gives an empty window with the totals still filled in.
    const std::uint64_t start = std::min(offset, total);
    const std::uint64_t end = std::min(start + limit, total);  // limit <= 5,000: no overflow
    // With 100 columns, 250000/100 allows 2500 rows, so a request for 5000 rows is refused. With
    // no columns there is no cell limit.
    if (columns.size() > 0 && end - start > kWindowCellCap / columns.size())
      return Reply::fail(window_too_large(columns.size(), end - start));
    rows.reserve(static_cast<std::size_t>(end - start));
    MemberIndex members;
    for (std::uint64_t i = start; i < end; ++i) {
      const brindle::JsonlRecord& rec = index[static_cast<std::size_t>(i)];
      Row& row = rows.emplace_back();
      row.index = rec.index;
      row.line = line_of_offset(lines, rec.byte_start);
      // Cells are sized before the error checks, so every row answers one entry per column, null
      // where nothing was found.
      row.cells.resize(columns.size());
      if (rec.has_error()) continue;
      auto value = read_record(doc.text(), rec);
      if (!value) continue;
      row.valid = true;
      const tjson::Value& root = value->root();
      if (root.kind != tjson::Kind::Object) continue;
      members.reset(root, columns.size());
      for (std::size_t c = 0; c < columns.size(); ++c)
        if (const tjson::Value* m = members.find(root, columns[c])) row.cells[c] = cell_text(*m);
    }
    return Reply::null();
  });
  if (!r.ok) return r;

  // Absent cells are written as JSON null, so the page can tell them apart from an empty string.
  JsonOut out;
  out.begin_object().key("rows").begin_array();
  for (const Row& row : rows) {
    out.begin_object().key("index").u64(row.index).key("line").u64(row.line).key("valid").boolean(row.valid);
    out.key("cells").begin_array();
    for (const auto& cell : row.cells) {
      if (cell)
        out.string(*cell);
      else
        out.null();
    }
    out.end_array().end_object();
  }
  // total and invalid describe the whole record index, not just this window.
  out.end_array().key("total").u64(total).key("invalid").u64(invalid).end_object();
  return Reply::json(out.take());
}

} // namespace

std::span<const Command> diffjsonl_commands() {
  static const Command kCommands[] = {
    {"run_diff", Reads, "compare the documents", {"leftId", "rightId", "mode"}, run_diff},
    {"jsonl_fields", Reads, "list the fields", {"id"}, jsonl_fields},
    {"jsonl_window", Reads, "build the table rows", {"id", "columns", "offset", "limit"}, jsonl_window},
  };
  return kCommands;
}

} // namespace backend
