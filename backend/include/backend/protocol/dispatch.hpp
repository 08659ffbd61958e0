// The command dispatcher and the plumbing every command body uses.
//
// `dispatch_command` matches the command name byte for byte against the 33
// command names, finds the registered body, runs it and answers the
// invocation exactly once. A name that is not one of the 33, or whose body is
// not registered, is not handled (false): the shell answers
// "Command {name} not found".
//
// Writing a command body
// ----------------------
// A body takes its arguments first, in the order of the command table, with
// the `ArgReader`. The first missing or undecodable argument makes the reader
// fail; the body then returns `args.refused()` at once and changes nothing
// (the dispatcher answers with the refusal text even if the body forgot).
// Then it does its work and returns a `Reply`: `Reply::json(text)` with a
// compact JSON text (write it with `JsonOut`), `Reply::null()`, or
// `Reply::fail(text)` with a failure text.
//
//   void register_document_commands(CommandTable& t) {
//     t.add("get_metadata", [](AppState& state, shell::AppHandle&, ArgReader& args) -> Reply {
//       std::uint32_t id = 0;
//       if (!args.u32("id", id)) return args.refused();
//       std::string path;
//       {
//         auto docs = lock_documents(state);          // nullopt when poisoned
//         if (!docs) return Reply::fail(std::string(kStateLockPoisoned));
//         auto it = (*docs)->find(id);
//         if (it == (*docs)->end()) return Reply::fail("unknown document id");
//         path = it->second.path;                     // build result values under the lock
//       }                                             // ... and release it before writing
//       JsonOut out;
//       out.begin_object().key("path").string(path).end_object();
//       return Reply::json(out.take());
//     });
//   }
//
// Several arguments chain with `&&`, which stops at the first failure:
//   if (!args.u32("id", id) || !args.text("text", text)) return args.refused();
// A custom argument type (an argument object) is decoded by a function that
// answers nullopt on success or the reader's description of the problem:
//   if (!args.custom("options", [&](const tjson::Value& v) { return decode_search_options(v, opts); }))
//     return args.refused();
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shell/ipc.hpp"
#include "tjson/value.hpp"

namespace backend {

struct AppState;

inline constexpr std::string_view kStateLockPoisoned = "state lock poisoned";

// Every command name, in the order of the command table.
inline constexpr std::array<std::string_view, 33> kCommandNames = {
    "open_document",  "open_text",         "update_text",       "close_document",
    "get_metadata",   "get_tree_window",   "set_node_expanded", "set_subtree_expanded",
    "expand_to_depth", "collapse_all",     "get_node_value",    "get_node_path",
    "reveal_node",    "get_raw_lines",     "run_search",        "run_query",
    "format_document", "export_query",     "save_text",         "recent_list",
    "recent_add",     "recent_remove",     "recent_toggle_pin", "recent_clear",
    "reload_document", "run_diff",         "jsonl_fields",      "jsonl_window",
    "settings_load",  "settings_save",     "set_query_limit",   "session_load",
    "session_save",
};

bool is_command_name(std::string_view name);

// What a body answers: a compact JSON text, or a failure text.
struct Reply {
  bool ok = true;
  std::string text;

  static Reply json(std::string json_text) { return {true, std::move(json_text)}; }
  static Reply null() { return {true, "null"}; }
  static Reply fail(std::string failure_text) { return {false, std::move(failure_text)}; }
};

// Descriptions of undecodable values, in the JSON reader's words. Each decoder
// answers nullopt on success, or the description that follows
// "invalid args `{key}` for command `{command}`: ". Custom decoders use them for
// the fields of their argument objects.
namespace decode {
// Failure texts quote at most this many characters of a value sent to the
// program; a longer value is cut there and "…" (U+2026) follows.
inline constexpr std::size_t kEchoChars = 200;
// The text as a failure text quotes it: at most kEchoChars characters (UTF-8
// sequences; a stray byte counts as one), then "…" when cut. Reads no more
// of the text than it keeps.
std::string echo(std::string_view text);
// "string \"3\"", "integer `-1`", "floating point `2.5`", "boolean `true`",
// "null", "sequence", "map". Strings and numbers are quoted through echo().
std::string unexpected(const tjson::Value& v);
// "invalid type: {unexpected}, expected {expected}"
std::string invalid_type(const tjson::Value& v, std::string_view expected);
// "missing field `{name}`"
std::string missing_field(std::string_view name);

std::optional<std::string> u32(const tjson::Value& v, std::uint32_t& out);
std::optional<std::string> u64(const tjson::Value& v, std::uint64_t& out);
std::optional<std::string> boolean(const tjson::Value& v, bool& out);
std::optional<std::string> text(const tjson::Value& v, std::string_view& out);
std::optional<std::string> texts(const tjson::Value& v, std::vector<std::string>& out);
} // namespace decode

// Takes a command's arguments by key, in order. After the first failure every
// further call fails without looking at anything.
class ArgReader {
 public:
  explicit ArgReader(const shell::Invocation& inv) : inv_(inv) {}

  bool u32(std::string_view key, std::uint32_t& out);
  bool u64(std::string_view key, std::uint64_t& out);
  bool boolean(std::string_view key, bool& out);
  // An argument the caller may leave out: absent or null gives nullopt.
  bool optional_u64(std::string_view key, std::optional<std::uint64_t>& out);
  bool optional_text(std::string_view key, std::optional<std::string_view>& out);
  // The view points into the invocation's arguments, valid during the call.
  bool text(std::string_view key, std::string_view& out);
  bool text(std::string_view key, std::string& out);
  bool texts(std::string_view key, std::vector<std::string>& out);
  // Any JSON value, null included; valid during the call.
  bool any(std::string_view key, const tjson::Value*& out);
  // `decode(const tjson::Value&)` -> std::optional<std::string>: nullopt when
  // decoded, otherwise the description of the problem.
  template <class F>
  bool custom(std::string_view key, F&& decode) {
    const tjson::Value* v = find(key);
    if (v == nullptr) return false;
    std::optional<std::string> problem = decode(*v);
    if (problem) return invalid(key, std::move(*problem));
    return true;
  }

  bool failed() const { return failed_; }
  const std::string& failure() const { return failure_; }
  Reply refused() const { return Reply::fail(failure_); }
  std::string_view command() const { return inv_.name; }

 private:
  const tjson::Value* find(std::string_view key);
  // An optional argument is given: present and not null.
  bool given(std::string_view key) const;
  bool invalid(std::string_view key, std::string description);

  const shell::Invocation& inv_;
  bool failed_ = false;
  std::string failure_;
};

using CommandBody = std::function<Reply(AppState&, shell::AppHandle&, ArgReader&)>;

// Command name -> body. Each area registers its own commands.
class CommandTable {
 public:
  // Registers (or replaces) the body of one of the 33 commands; any other
  // name is a programming error and throws std::invalid_argument.
  void add(std::string_view name, CommandBody body);
  const CommandBody* find(std::string_view name) const;
  std::size_t size() const { return bodies_.size(); }

 private:
  // Looked up by the name as sent, without a copy of it (a copy could
  // fail for want of memory before any answer is possible).
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, CommandBody, NameHash, std::equal_to<>> bodies_;
};

// Registration, one function per area.
void register_workspace_commands(CommandTable& table); // settings, session, recent, set_query_limit
void register_document_commands(CommandTable& table);  // open, update, reload, close, save, metadata, tree, raw
void register_analysis_commands(CommandTable& table);  // search, query, format, export
void register_diffjsonl_commands(CommandTable& table); // diff, JSON Lines tables

// The table with every registered command (built once, on first use).
const CommandTable& command_table();

// The handler of the page's application commands.
bool dispatch_command(AppState& state, shell::Invocation& inv);
// The same over a given table (tests).
bool dispatch_command(AppState& state, shell::Invocation& inv, const CommandTable& table);

// Whether the command may change the document registry (documents, trees,
// expansion). Any exception, running out of memory included, that leaves a
// command which changes nothing leaves the registry lock unpoisoned; one
// that leaves a changing command poisons it, unless the command made its
// changes so that a failure leaves nothing changed and says so with a
// NoChangeScope around its hold of the lock (as every document command
// does: change_document in commands/document_frame.hpp).
bool changes_documents(std::string_view name);

// "not enough memory to {what the command does}": the answer of a command
// that ran out of memory (std::bad_alloc or std::length_error).
std::string out_of_memory_text(std::string_view name);

// "Command {name} not found": the shell's answer when the handler returns
// false (the name through decode::echo).
std::string command_not_found(std::string_view name);

} // namespace backend
