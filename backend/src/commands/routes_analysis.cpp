// The analysis commands: run_search, run_query, format_document, export_query.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "commands/analysis.hpp"
#include "backend/protocol/dispatch.hpp"
#include "commands/areas.hpp"
#include "commands/compact_text.hpp"
#include "commands/document_frame.hpp"
#include "backend/documents/document_value.hpp"
#include "backend/files/files.hpp"
#include "backend/protocol/json_out.hpp"
#include "backend/documents/state.hpp"
#include "brindle/query.hpp"
#include "brindle/search.hpp"

namespace backend {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t whole_ms(Clock::time_point start, Clock::time_point end) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

Reply run_search(AppState& state, shell::AppHandle&, ArgReader& args) {
  std::uint32_t id = 0;
  brindle::SearchOptions options;
  if (!args.u32(id) ||
      !args.custom(options, analysis::decode_search_options))
    return args.refused();

  // The hits are written from the document's table and text, so the answer
  // is written while the lock is held.
  std::string answer;
  Reply failure = with_document(state, id, "document has no parsed tree to search", [&](Document& doc) {
    if (text_changed_on_disk(doc)) return Reply::fail(std::string(kChangedOnDisk));
    const auto start = Clock::now();
    auto result = brindle::search_nodes(*doc.tree, doc.text(), options);
    const std::uint64_t elapsed = whole_ms(start, Clock::now());
    if (!result) return Reply::fail(std::move(result).error());
    answer = analysis::search_result_json(*result, elapsed);
    return Reply::null();
  });
  if (!failure.ok) return failure;
  return Reply::json(std::move(answer));
}

Reply run_query(AppState& state, shell::AppHandle&, ArgReader& args) {
  std::uint32_t id = 0;
  std::string_view expr;
  std::uint64_t limit = 0;
  if (!args.u32(id) || !args.text(expr) || !args.u64(limit)) return args.refused();
  const std::uint64_t row_limit = analysis::query_row_limit(limit);
  const std::uint64_t memory_limit = query_limit(state);

  brindle::QueryOutcome outcome;
  std::uint64_t elapsed = 0;
  Reply failure = with_document(state, id, {}, [&](Document& doc) {
    auto value = ensure_document_value(doc, memory_limit);
    if (!value) return Reply::fail(std::move(value).error());
    if (!doc.tree) return Reply::fail("document has no parsed tree");
    const auto start = Clock::now();
    auto result =
        brindle::run_jsonpath(*doc.tree, doc.value->text, **value, expr, row_limit);
    elapsed = whole_ms(start, Clock::now());
    if (!result) return Reply::fail(std::move(result).error());
    outcome = std::move(result).value();
    return Reply::null();
  });
  if (!failure.ok) return failure;
  return Reply::json(analysis::query_result_json(outcome, elapsed));
}

// The compact form of a document's text, made from the text instead of from
// its value (a walk of every value twice, to size and to write): with no
// member name repeated, leaving out the white space between tokens and
// writing each escape as the value's writer does gives the same bytes.
bool compact_from_source(std::string& out, std::string_view text, tjson::WriteAs as) {
  // At most the text itself; as a string, each byte escaped at most once more.
  tjson::reserve_more(out, as == tjson::WriteAs::String ? 2 * text.size() + 2 : text.size());
  if (as == tjson::WriteAs::String) out.push_back('"');
  if (!analysis::append_compact(out, text, as, analysis::Escapes::Writers)) return false;
  if (as == tjson::WriteAs::String) out.push_back('"');
  return true;
}

// With a "path" the formatted text is written to that file instead of being
// answered: a document of hundreds of megabytes then never travels to the page
// and back (answered, read by the page, sent again to save_text, read again).
Reply format_document(AppState& state, shell::AppHandle& app, ArgReader& args) {
  std::uint32_t id = 0;
  bool pretty = false;
  std::optional<std::string_view> path;
  if (!args.u32(id) || !args.boolean(pretty) || !args.optional_text(path))
    return args.refused();
  if (path && is_blank(*path)) return Reply::fail("empty path");
  const std::uint64_t memory_limit = query_limit(state);

  // Answered, the text is written as the answer's string at once; the
  // document's value is needed until then, so the lock is held that long.
  const tjson::WriteAs as = path ? tjson::WriteAs::Text : tjson::WriteAs::String;
  std::string text;
  Reply failure = with_document(state, id, {}, [&](Document& doc) {
    auto value = ensure_document_value(doc, memory_limit);
    if (!value) return Reply::fail(std::move(value).error());
    const tjson::Value& root = **value;
    if (pretty) {
      tjson::write_pretty(text, root, as);
    } else if (!doc.value->json.repeated_names() && compact_from_source(text, doc.value->text, as)) {
      // Done: the text itself, its white space left out, is what the
      // value's writer would write.
    } else {
      text.clear();
      tjson::write_compact(text, root, as);
    }
    return Reply::null();
  });
  if (!failure.ok) return failure;
  if (path) {
    // written after the documents lock is released
    auto saved = save_text_file(*path, text, &app);
    if (!saved) return Reply::fail(std::move(saved).error());
    return Reply::null();
  }
  return Reply::json(std::move(text));
}

Reply export_query(AppState& state, shell::AppHandle&, ArgReader& args) {
  std::uint32_t id = 0;
  std::string_view expr;
  std::string_view format;
  if (!args.u32(id) || !args.text(expr) || !args.text(format)) return args.refused();
  const std::uint64_t memory_limit = query_limit(state);

  std::string text;
  Reply failure = with_document(state, id, {}, [&](Document& doc) {
    auto value = ensure_document_value(doc, memory_limit);
    if (!value) return Reply::fail(std::move(value).error());
    if (!doc.tree) return Reply::fail("document has no parsed tree");
    // The export keeps the first matches and tells nothing of the rest.
    const auto names =
        doc.value->json.repeated_names() ? brindle::MemberNames::MayRepeat : brindle::MemberNames::Unique;
    auto matched = brindle::match_jsonpath(*doc.tree, doc.value->text, **value, expr, analysis::kExportItemCap,
                                           brindle::kPatternTimeBudget, brindle::MatchTotal::NotNeeded, names);
    if (!matched) return Reply::fail(std::move(matched).error());
    const auto& ids = matched->ids;
    const std::uint64_t size = analysis::export_size(*doc.tree, doc.value->text, ids, format);
    if (size > analysis::kExportTextCap) return Reply::fail(analysis::export_too_large(size));
    // The answer's string, written as the items are joined.
    // The value was read from this text: it is JSON through and through.
    text = analysis::export_text(*doc.tree, doc.value->text, ids, format, tjson::WriteAs::String,
                                 analysis::Source::ReadAsJson, size);
    return Reply::null();
  });
  if (!failure.ok) return failure;
  return Reply::json(std::move(text));
}

} // namespace

std::span<const Command> analysis_commands() {
  static const Command kCommands[] = {
    {"run_search", Reads, "search the document", {"id", "options"}, run_search},
    {"run_query", Reads, "run the query", {"id", "expr", "limit"}, run_query},
    {"format_document", Reads, "format the document", {"id", "pretty", "path?"}, format_document},
    {"export_query", Reads, "export the matches", {"id", "expr", "format"}, export_query},
  };
  return kCommands;
}

} // namespace backend
