// The command dispatcher and the plumbing every command body uses.
//
// Each command is declared once, as a `Command` entry beside its body: its
// name, whether it may change the document registry, what it does (for the
// out-of-memory answer), its argument keys in the order the body reads them,
// and the body. The command table is every area's entries together
// (backend/commands/commands.hpp); the names, the traits and the list of
// argument keys the page's command client is checked against all come from it.
//
// `dispatch_command` matches the command name byte for byte against the
// table, runs the body and answers the invocation exactly once. A name that
// is not in the table is not handled (false): the shell answers
// "Command {name} not found".
//
// Writing a command
// -----------------
// A body takes its arguments first, with the `ArgReader`: each call reads the
// next key of its entry. The first missing or undecodable argument makes the
// reader fail; the body then returns `args.refused()` at once and changes
// nothing (the dispatcher answers with the refusal text even if the body
// forgot). Then it does its work and returns a `Reply`: `Reply::json(text)`
// with a compact JSON text (write it with `JsonOut`), `Reply::null()`, or
// `Reply::fail(text)` with a failure text.
//
//   Reply get_metadata(AppState& state, shell::AppHandle&, ArgReader& args) {
//     std::uint32_t id = 0;
//     if (!args.u32(id)) return args.refused();       // reads "id"
//     ...
//   }
//   extern const Command kDocumentCommands[] = {
//     {"get_metadata", Reads, "read the document's details", {"id"}, get_metadata},
//   };
//
// Several arguments chain with `&&`, which stops at the first failure:
//   if (!args.u32(id) || !args.text(text)) return args.refused();
// A key that ends in '?' may be left out or null; the body reads it with an
// optional_ call. A custom argument type (an argument object) is decoded by
// a function that answers the value or the reader's description of the
// problem (a tjson::Result):
//   if (!args.custom(opts, decode_search_options)) return args.refused();
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/ipc.hpp"
#include "tjson/result.hpp"
#include "tjson/value.hpp"

namespace backend {

struct AppState;

inline constexpr std::string_view kStateLockPoisoned = "state lock poisoned";

// What a body answers: a compact JSON text, or a failure text.
struct Reply {
  bool ok = true;
  std::string text;

  static Reply json(std::string json_text) { return {true, std::move(json_text)}; }
  static Reply null() { return {true, "null"}; }
  static Reply fail(std::string failure_text) { return {false, std::move(failure_text)}; }
};

// Descriptions of undecodable values, in the JSON reader's words. Each decoder
// answers the value, or the description that follows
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

tjson::Result<std::uint32_t> u32(const tjson::Value& v);
tjson::Result<std::uint64_t> u64(const tjson::Value& v);
tjson::Result<bool> boolean(const tjson::Value& v);
// The view points into `v`.
tjson::Result<std::string_view> text(const tjson::Value& v);
tjson::Result<std::vector<std::string>> texts(const tjson::Value& v);
} // namespace decode

struct Command;

// Takes a command's arguments: each call reads the next key of the command's
// entry. After the first failure every further call fails without looking
// at anything.
class ArgReader {
 public:
  ArgReader(const shell::Invocation& inv, const Command& command) : inv_(inv), command_(command) {}

  bool u32(std::uint32_t& out);
  bool u64(std::uint64_t& out);
  bool boolean(bool& out);
  // An argument the caller may leave out (its key ends in '?'): absent or
  // null gives nullopt.
  bool optional_u64(std::optional<std::uint64_t>& out);
  bool optional_text(std::optional<std::string_view>& out);
  // The view points into the invocation's arguments, valid during the call.
  bool text(std::string_view& out);
  bool text(std::string& out);
  bool texts(std::vector<std::string>& out);
  // Any JSON value, null included; valid during the call.
  bool any(const tjson::Value*& out);
  // `decode(const tjson::Value&)` -> tjson::Result<T>: the decoded value,
  // stored in `out`, or the description of the problem (`out` unchanged).
  template <class T, class F>
  bool custom(T& out, F&& decode) {
    const std::string_view key = next_key(false);
    const tjson::Value* v = find(key);
    if (v == nullptr) return false;
    auto decoded = decode(*v);
    if (!decoded) return invalid(key, std::move(decoded).error());
    out = std::move(decoded).value();
    return true;
  }

  bool failed() const { return failed_; }
  const std::string& failure() const { return failure_; }
  Reply refused() const { return Reply::fail(failure_); }
  std::string_view command() const { return inv_.name; }
  const Command& entry() const { return command_; }

 private:
  // The next key of the entry; a body that reads more keys than its entry
  // declares, or reads an optional key as required (or the reverse), is a
  // programming error (std::logic_error).
  std::string_view next_key(bool optional);
  const tjson::Value* find(std::string_view key);
  // An optional argument is given: present and not null.
  bool given(std::string_view key) const;
  // The next key, read as optional: absent or null gives nullopt.
  template <class T, class Decode>
  bool optional_value(std::optional<T>& out, Decode&& decode);
  bool invalid(std::string_view key, std::string description);

  const shell::Invocation& inv_;
  const Command& command_;
  std::size_t next_ = 0;
  bool failed_ = false;
  std::string failure_;
};

using CommandBody = Reply (*)(AppState&, shell::AppHandle&, ArgReader&);

// Whether a command may change the document registry (a document, its tree
// or its expansion); caches built by a final move do not count. Any
// exception, running out of memory included, that leaves a command which
// changes nothing leaves the registry lock unpoisoned. A command that
// changes documents poisons it by such an exception unless it made its
// changes so that a failure leaves nothing changed and says so with a
// NoChangeScope around its hold of the lock (as every document command does:
// change_document in commands/document_frame.hpp).
enum CommandEffect : bool { Reads = false, ChangesDocuments = true };

// One entry of the command table.
struct Command {
  static constexpr std::size_t kMaxKeys = 4;

  std::string_view name;
  CommandEffect effect;
  // What the command does, after "not enough memory to ".
  std::string_view task;
  // The argument keys, in the order the body reads them; a trailing '?'
  // marks one the caller may leave out. Unused places stay empty.
  std::array<std::string_view, kMaxKeys> keys;
  CommandBody body;

  std::size_t key_count() const {
    std::size_t n = 0;
    while (n < kMaxKeys && !keys[n].empty()) ++n;
    return n;
  }
  static bool is_optional(std::string_view key) { return !key.empty() && key.back() == '?'; }
  // The key as the page sends it, without the optional mark.
  static std::string_view bare(std::string_view key) {
    return is_optional(key) ? key.substr(0, key.size() - 1) : key;
  }
};

// The entry named `name`, or null.
const Command* find_command(std::span<const Command> table, std::string_view name);

// The handler of the page's application commands over a table.
bool dispatch_command(AppState& state, shell::Invocation& inv, std::span<const Command> table);

// "not enough memory to {what the command does}": the answer of a command
// that ran out of memory (std::bad_alloc or std::length_error).
std::string out_of_memory_text(const Command& command);

// "Command {name} not found": the shell's answer when the handler returns
// false (the name through decode::echo).
std::string command_not_found(std::string_view name);

} // namespace backend
