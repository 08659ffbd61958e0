/*
 * Turns an IPC invocation into a reply by finding its command by name in a table, running the
 * command's body with an ArgReader, and passing the resulting text to the invocation's resolve or
 * reject callback. The decode helpers convert tjson values into typed results and word their
 * errors as "invalid type: …, expected …" or "invalid value: …". ArgReader hands out the command's
 * declared keys in order and records only its first failure. Once it has failed, later lookups
 * return nothing, and dispatch_command makes sure that refusal is what gets sent. Exceptions
 * thrown by a body become failure replies, with allocation failures reported as an out-of-memory
 * message for the command's task.
 */
#include "backend/protocol/dispatch.hpp"

#include <charconv>
#include <exception>
#include <iterator>
#include <new>
#include <optional>
#include <stdexcept>

#include "backend/protocol/json_out.hpp"
#include "backend/protocol/poisonable.hpp"
#include "tjson/utf8.hpp"

namespace backend {

// The message is "not enough memory to " followed by the command's task text.
std::string out_of_memory_text(const Command& command) {
  std::string s = "not enough memory to ";
  s.append(command.task);
  return s;
}

// The unknown name goes through echo, so a huge name cannot blow up the length of the reply.
std::string command_not_found(std::string_view name) {
  std::string s = "Command ";
  s.append(decode::echo(name));
  s.append(" not found");
  return s;
}

// ---- decoding ---------------------------------------------------------------

namespace decode {

namespace {

// Accepts an optional leading minus followed by one or more ASCII digits: "-12" passes, while "",
// "-", "1.0" and "1e3" fail.
bool integer_form(std::string_view t) {
  std::size_t i = (!t.empty() && t[0] == '-') ? 1 : 0;
  if (i == t.size()) return false;
  for (; i < t.size(); ++i)
    if (t[i] < '0' || t[i] > '9') return false;
  return true;
}

// For example, ("integer", "42") gives "integer `42`".
std::string with_backticks(std::string_view what, std::string_view text) {
  std::string s(what);
  s.append(" `");
  s.append(echo(text));
  s.push_back('`');
  return s;
}

// Unsigned integer of at most `max`.
tjson::Result<std::uint64_t> unsigned_int(const tjson::Value& v, std::uint64_t max, std::string_view name) {
  // The checks run in order: kind, integer form, sign, then range. A non-integer or "-0" is an
  // invalid type, while a negative integer or one above max is an invalid value; for example, -5
  // read as u32 gives "invalid value: integer `-5`, expected u32".
  if (v.kind != tjson::Kind::Number) return tjson::Error{invalid_type(v, name)};
  std::string_view t = v.text();
  if (!integer_form(t) || t == "-0") return tjson::Error{invalid_type(v, name)};
  std::string desc = "invalid value: integer `";
  desc.append(echo(t));
  desc.append("`, expected ");
  desc.append(name);
  // t is known to be non-empty here because integer_form has already passed.
  if (t[0] == '-') return tjson::Error{std::move(desc)};
  std::uint64_t n = 0;
  // Digits beyond 2^64-1 make from_chars report out of range, which ends in the same invalid value
  // error as n > max.
  auto r = std::from_chars(t.data(), t.data() + t.size(), n);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || n > max) return tjson::Error{std::move(desc)};
  return n;
}

} // namespace

std::string echo(std::string_view text) { return tjson::truncate_chars(text, kEchoChars); }

// Names a value the way the error texts quote it: 3.5 gives "floating point `3.5`", and a string
// is shown truncated and in JSON quotes.
std::string unexpected(const tjson::Value& v) {
  switch (v.kind) {
    case tjson::Kind::Null: return "null";
    case tjson::Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case tjson::Kind::Number: {
      std::string_view t = v.text();
      // "-0" is no integer to the reader: it is the floating-point negative zero.
      bool integer = integer_form(t) && t != "-0";
      // So 1e3 and 2.0 are reported as floating point even though they are whole numbers.
      return with_backticks(integer ? "integer" : "floating point", t);
    }
    case tjson::Kind::String: {
      std::string s = "string ";
      append_json_string(s, echo(v.text()));
      return s;
    }
    case tjson::Kind::Array: return "sequence";
    case tjson::Kind::Object: return "map";
  }
  return "value";
}

std::string invalid_type(const tjson::Value& v, std::string_view expected) {
  std::string s = "invalid type: ";
  s.append(unexpected(v));
  s.append(", expected ");
  s.append(expected);
  return s;
}

// For example, missing_field("in_keys") gives "missing field `in_keys`".
std::string missing_field(std::string_view name) { return with_backticks("missing field", name); }

tjson::Result<std::uint32_t> u32(const tjson::Value& v) {
  // The range is checked in 64 bits first, so this narrowing cast never drops bits.
  auto n = unsigned_int(v, 0xFFFFFFFFull, "u32");
  if (!n) return tjson::Error{std::move(n).error()};
  return static_cast<std::uint32_t>(*n);
}

tjson::Result<std::uint64_t> u64(const tjson::Value& v) { return unsigned_int(v, ~std::uint64_t{0}, "u64"); }

tjson::Result<bool> boolean(const tjson::Value& v) {
  if (v.kind != tjson::Kind::Bool) return tjson::Error{invalid_type(v, "a boolean")};
  return v.boolean;
}

tjson::Result<std::string_view> text(const tjson::Value& v) {
  if (v.kind != tjson::Kind::String) return tjson::Error{invalid_type(v, "a string")};
  return v.text();
}

tjson::Result<std::vector<std::string>> texts(const tjson::Value& v) {
  if (v.kind != tjson::Kind::Array) return tjson::Error{invalid_type(v, "a sequence")};
  std::vector<std::string> list;
  list.reserve(v.size);
  for (const tjson::Value& e : v.array()) {
    // The first non-string element rejects the whole list, and the error describes that element
    // rather than the array.
    if (e.kind != tjson::Kind::String) return tjson::Error{invalid_type(e, "a string")};
    list.emplace_back(e.text());
  }
  return list;
}

} // namespace decode

// ---- argument reader --------------------------------------------------------

const tjson::Value* ArgReader::find(std::string_view key) {
  // After the first failure, lookups do nothing, so failure_ keeps the first message.
  if (failed_) return nullptr;
  const tjson::Value* v = nullptr;
  switch (inv_.arg(key, v)) {
    case shell::Invocation::Lookup::Found: return v;
    case shell::Invocation::Lookup::Missing:
      failure_ = "command ";
      failure_.append(inv_.name);
      failure_.append(" missing required key ");
      failure_.append(key);
      break;
    case shell::Invocation::Lookup::BytesPayload:
      failure_ = "command ";
      failure_.append(inv_.name);
      failure_.append(" expected a value for key ");
      failure_.append(key);
      failure_.append(" but the IPC call used a bytes payload");
      break;
  }
  failed_ = true;
  return nullptr;
}

// Always returns false, so a read can return its result directly. For example, key "options" and
// command "run_search" give "invalid args `options` for command `run_search`: …".
bool ArgReader::invalid(std::string_view key, std::string description) {
  failed_ = true;
  failure_ = "invalid args `";
  failure_.append(key);
  failure_.append("` for command `");
  failure_.append(inv_.name);
  failure_.append("`: ");
  failure_.append(description);
  return false;
}

// Keys are consumed in declaration order. Reading past the declared count, or reading a key with
// the wrong optionality, is a programming error and throws logic_error. The stored marker is
// stripped by bare before the key is returned.
std::string_view ArgReader::next_key(bool optional) {
  if (next_ >= command_.key_count())
    throw std::logic_error("command " + std::string(command_.name) + " reads more arguments than it declares");
  std::string_view key = command_.keys[next_++];
  if (Command::is_optional(key) != optional)
    throw std::logic_error("command " + std::string(command_.name) + " reads argument " + std::string(key) +
                           (optional ? " as optional" : " as required"));
  return Command::bare(key);
}

bool ArgReader::u32(std::uint32_t& out) {
  return custom(out, decode::u32);
}
bool ArgReader::u64(std::uint64_t& out) {
  return custom(out, decode::u64);
}
// An absent key, a bytes payload and an explicit null all count as not given.
bool ArgReader::given(std::string_view key) const {
  const tjson::Value* v = nullptr;
  return inv_.arg(key, v) == shell::Invocation::Lookup::Found && v != nullptr && v->kind != tjson::Kind::Null;
}
// out is cleared first, so an absent or null argument yields nullopt. The key is still consumed,
// so the reads that follow keep their order, and find cannot return null here because given has
// just found the key.
template <class T, class Decode>
bool ArgReader::optional_value(std::optional<T>& out, Decode&& decode) {
  out.reset();
  const std::string_view key = next_key(true);
  if (failed_) return false;
  if (!given(key)) return true;
  auto r = decode(*find(key));
  if (!r) return invalid(key, std::move(r).error());
  out = *r;
  return true;
}
bool ArgReader::optional_u64(std::optional<std::uint64_t>& out) { return optional_value(out, decode::u64); }
bool ArgReader::optional_text(std::optional<std::string_view>& out) { return optional_value(out, decode::text); }
bool ArgReader::boolean(bool& out) {
  return custom(out, decode::boolean);
}
bool ArgReader::text(std::string_view& out) {
  return custom(out, decode::text);
}
// Copies the view into an owned string; on failure out is left untouched.
bool ArgReader::text(std::string& out) {
  std::string_view view;
  if (!text(view)) return false;
  out.assign(view);
  return true;
}
bool ArgReader::texts(std::vector<std::string>& out) {
  return custom(out, decode::texts);
}
// Returns the raw value with no decoding; the key must be declared as required.
bool ArgReader::any(const tjson::Value*& out) {
  const tjson::Value* v = find(next_key(false));
  if (v == nullptr) return false;
  out = v;
  return true;
}

// ---- table and dispatch -----------------------------------------------------

const Command* find_command(std::span<const Command> table, std::string_view name) {
  // A linear scan in which the first entry with a matching name wins.
  for (const Command& c : table)
    if (c.name == name) return &c;
  return nullptr;
}

namespace {

// If building the message itself runs out of memory, it falls back to a fixed literal.
Reply out_of_memory_reply(const Command& command) {
  try {
    return Reply::fail(out_of_memory_text(command));
  } catch (const std::bad_alloc&) {
    return Reply::fail("out of memory");  // short enough to need no allocation
  }
}

// Stands in when an invocation carries no application handle.
class NoAppHandle final : public shell::AppHandle {
 public:
  // Reports no config directory and discards every emitted event.
  std::optional<std::filesystem::path> config_dir() const override { return std::nullopt; }
  void emit(std::string_view, std::string) override {}
};

} // namespace

// Returns false only when the name is not in the table, and in that case no callback is called.
// Otherwise exactly one of resolve or reject receives the reply, if that callback is set.
bool dispatch_command(AppState& state, shell::Invocation& inv, std::span<const Command> table) {
  const Command* command = find_command(table, inv.name);
  if (command == nullptr) return false;

  // A single static is shared by all invocations; it holds no state.
  static NoAppHandle no_app;
  shell::AppHandle& app = inv.app != nullptr ? *inv.app : no_app;
  ArgReader args(inv, *command);
  Reply reply;
  try {
    // A command that changes nothing leaves the registry lock clean whatever
    // it throws: there is nothing half-done behind it.
    std::optional<NoChangeScope> reading;
    if (command->effect == Reads) reading.emplace();
    reply = command->body(state, app, args);
  } catch (const std::bad_alloc&) {
    reply = out_of_memory_reply(*command);
  } catch (const std::length_error&) {
    // A size no allocation can serve.
    reply = out_of_memory_reply(*command);
  } catch (const std::exception& e) {
    try {
      // Copying e.what() into the reply can itself throw bad_alloc.
      reply = Reply::fail(e.what());
    } catch (const std::bad_alloc&) {
      reply = out_of_memory_reply(*command);
    }
  } catch (...) {
    // Exceptions not derived from std::exception carry no text, so a generic message is sent.
    reply = Reply::fail("command failed");
  }
  // A body that went on after a refusal still answers the refusal. (Bodies
  // return args.refused() themselves, which is then the reply already.)
  if (args.failed() && (reply.ok || reply.text != args.failure())) {
    try {
      reply = args.refused();
    } catch (const std::bad_alloc&) {
      reply = out_of_memory_reply(*command);
    }
  }
  if (reply.ok) {
    // When the matching callback is empty, the reply is dropped.
    if (inv.resolve) inv.resolve(std::move(reply.text));
  } else {
    if (inv.reject) inv.reject(std::move(reply.text));
  }
  return true;
}

} // namespace backend
