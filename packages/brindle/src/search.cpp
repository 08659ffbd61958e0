#include "brindle/search.hpp"
#include "tjson/value.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

namespace brindle {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Word-at-a-time test for a backslash or a byte >= 0x80: such a token needs
// a UTF-8 check or a decoding; any other token is its own decoded text.
bool is_plain_ascii(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size();
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  constexpr std::uint64_t kBackslash = kOnes * static_cast<unsigned char>('\\');
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t x = w ^ kBackslash;
    // (x - 1s) & ~x & high: a zero byte of x is a backslash in w.
    if (((w | ((x - kOnes) & ~x)) & kHigh) != 0) return false;
    p += 8;
    n -= 8;
  }
  for (; n > 0; --n, ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80 || c == '\\') return false;
  }
  return true;
}

bool has_backslash(std::string_view s) { return std::memchr(s.data(), '\\', s.size()) != nullptr; }

bool contains(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  if (needle.empty()) return true;
  return ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

void ascii_lower_into(std::string_view s, std::string& out) {
  out.resize(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
  }
}

// The engine's own description of an error code.
std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  if (pcre2_get_error_message(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
  return reinterpret_cast<const char*>(buf);
}

// A matching step limit was reached: the search ends with this text.
struct RegexGaveUp {
  std::string text;
};

// Where a callout can stand first in a pattern: after the leading option
// settings such as (*UCP) or (*LIMIT_MATCH=10), which must open it.
std::size_t after_leading_settings(std::string_view pattern) {
  std::size_t at = 0;
  while (pattern.substr(at, 2) == "(*") {
    std::size_t end = at + 2;
    while (end < pattern.size() &&
           ((pattern[end] >= 'A' && pattern[end] <= 'Z') || (pattern[end] >= '0' && pattern[end] <= '9') ||
            pattern[end] == '_' || pattern[end] == '='))
      ++end;
    if (end == at + 2 || end >= pattern.size() || pattern[end] != ')') break;
    at = end + 1;
  }
  return at;
}

// One compiled expression with what matching it needs: Unicode-aware (\w \d
// \s \b and their negations, \p{..}, case folding), JIT-compiled when the
// engine can, and bounded in steps, depth and memory so that a pattern that
// backtracks without end fails instead of hanging. The engine counts its steps
// afresh at each place in the string where a match may start, so a pattern
// that fails slowly at every place of a long string is bounded in time too: a
// callout that opens the pattern runs at each such place and gives up once the
// string has taken kStringTimeLimit.
class Regex {
 public:
  // Budgets of one match. The JIT stack grows to kJitStackMax before a match
  // fails with "JIT stack limit reached".
  static constexpr std::uint32_t kMatchLimit = 10'000'000;
  static constexpr std::uint32_t kDepthLimit = 100'000;
  static constexpr std::uint32_t kHeapLimitKiB = 64 * 1024;
  static constexpr std::size_t kJitStackMax = 4 * 1024 * 1024;
  static constexpr std::chrono::milliseconds kStringTimeLimit{2000};

  Regex() = default;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex() {
    pcre2_match_data_free(data_);
    pcre2_match_context_free(context_);
    pcre2_jit_stack_free(stack_);
    pcre2_code_free(code_);
  }

  // Empty on success, else the error text.
  std::string compile(std::string_view pattern, bool case_sensitive) {
    // $ matches only at the very end (not before a final line feed), and \C,
    // which could stop inside a character, is refused.
    std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C;
    if (!case_sensitive) options |= PCRE2_CASELESS;
    int code = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &code, &offset,
                          nullptr);
    if (code_ == nullptr) {
      if (code == PCRE2_ERROR_HEAPLIMIT || code == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
      return "invalid regular expression: " + pcre2_message(code) + " at offset " + std::to_string(offset);
    }
    // The same expression with the timing callout first. It is a group of its
    // own (a top-level alternation stays whole), closed after an \E so that a
    // trailing \Q quote cannot take the closing parenthesis. Where this form
    // does not compile (a trailing comment in extended mode), the plain one
    // stays, bounded in steps only.
    const std::size_t head = after_leading_settings(pattern);
    std::string timed;
    timed.reserve(pattern.size() + 16);
    timed.append(pattern.substr(0, head)).append("(?C1)(?:").append(pattern.substr(head)).append("\\E)");
    if (pcre2_code* with_callout = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(timed.data()), timed.size(), options,
                                                 &code, &offset, nullptr)) {
      pcre2_code_free(code_);
      code_ = with_callout;
      timed_ = true;
    }
    jit_ = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
    data_ = pcre2_match_data_create(1, nullptr);
    context_ = pcre2_match_context_create(nullptr);
    if (data_ == nullptr || context_ == nullptr) throw std::bad_alloc();
    pcre2_set_match_limit(context_, kMatchLimit);
    pcre2_set_depth_limit(context_, kDepthLimit);
    pcre2_set_heap_limit(context_, kHeapLimitKiB);
    if (timed_) pcre2_set_callout(context_, &Regex::on_start, &clock_);
    if (jit_) {
      stack_ = pcre2_jit_stack_create(32 * 1024, kJitStackMax, nullptr);
      if (stack_ == nullptr) throw std::bad_alloc();
      pcre2_jit_stack_assign(context_, nullptr, stack_);
    }
    return {};
  }

  // Whether the expression matches somewhere in `s` (valid UTF-8). Throws
  // RegexGaveUp when a limit stops the match and std::bad_alloc when the
  // engine runs out of memory.
  bool search(std::string_view s) const {
    clock_ = StringClock{};
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(s.data());
    const int rc = jit_ ? pcre2_jit_match(code_, subject, s.size(), 0, 0, data_, context_)
                        : pcre2_match(code_, subject, s.size(), 0, PCRE2_NO_UTF_CHECK, data_, context_);
    if (rc >= 0) return true;
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
    const std::string why = rc == PCRE2_ERROR_CALLOUT ? "time limit exceeded" : pcre2_message(rc);
    throw RegexGaveUp{"regular expression too costly to match (" + why + "); simplify it"};
  }

 private:
  struct StringClock {
    std::uint32_t calls = 0;
    std::optional<std::chrono::steady_clock::time_point> deadline;
  };

  // Runs at each place where a match may start and looks at the clock every
  // 256th time: the first look starts the string's time (most strings never
  // get that far, so they never read the clock), a later one stops the match
  // once that time is up.
  static int on_start(pcre2_callout_block*, void* data) {
    auto* clock = static_cast<StringClock*>(data);
    if ((++clock->calls & 255u) != 0) return 0;
    const auto now = std::chrono::steady_clock::now();
    if (!clock->deadline) {
      clock->deadline = now + kStringTimeLimit;
      return 0;
    }
    return now < *clock->deadline ? 0 : PCRE2_ERROR_CALLOUT;
  }

  pcre2_code* code_ = nullptr;
  pcre2_match_data* data_ = nullptr;
  pcre2_match_context* context_ = nullptr;
  pcre2_jit_stack* stack_ = nullptr;
  bool jit_ = false;
  bool timed_ = false;
  mutable StringClock clock_;
};

// The test of one search, built once per call.
class Matcher {
 public:
  // Empty on success, else the error text.
  std::string init(const SearchOptions& o) {
    case_sensitive_ = o.case_sensitive;
    exact_ = o.exact;
    if (o.regex) {
      re_ = std::make_unique<Regex>();
      return re_->compile(o.query, o.case_sensitive);
    }
    needle_ = o.case_sensitive ? o.query : unicode_lower(o.query);
    return {};
  }

  // `token` is a whole string token (quotes included) from the document:
  // a member name or a string value.
  bool test_string_token(std::string_view token) {
    const std::string_view content = token.size() >= 2 ? token.substr(1, token.size() - 2) : token;
    if (is_plain_ascii(content)) return test_decoded(content, true);
    if (!has_backslash(content)) {
      if (is_valid_utf8(content)) return test_decoded(content, false);
      return test_decoded(kReplacement, false);
    }
    decoded_ = decode_string_token(token);
    return test_decoded(decoded_, false);
  }

  // Numbers, booleans and null: their source text, always ASCII.
  bool test_raw_ascii(std::string_view raw) { return test_decoded(raw, true); }

 private:
  // `s` is valid UTF-8; `ascii` when it is plain ASCII.
  bool test_decoded(std::string_view s, bool ascii) {
    if (re_) return re_->search(s);
    if (case_sensitive_) return exact_ ? s == needle_ : contains(s, needle_);
    if (ascii) {
      // Lower-casing ASCII never changes the length.
      if (exact_ && s.size() != needle_.size()) return false;
      if (!exact_ && s.size() < needle_.size()) return false;
      ascii_lower_into(s, lowered_);
    } else {
      lowered_ = unicode_lower(s);
    }
    return exact_ ? lowered_ == needle_ : contains(lowered_, needle_);
  }

  std::unique_ptr<Regex> re_;
  std::string needle_;
  bool case_sensitive_ = true;
  bool exact_ = false;
  std::string decoded_;
  std::string lowered_;
};

} // namespace

std::string_view match_kind_name(MatchKind kind) { return kind == MatchKind::Key ? "key" : "value"; }

std::string unicode_lower(std::string_view utf8) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

void write_json(std::string& out, const SearchHit& hit) {
  out += "{\"node_id\":";
  out += std::to_string(hit.node_id);
  out += ",\"path\":";
  tjson::write_string(hit.path, out);
  out += ",\"pointer\":";
  tjson::write_string(hit.pointer, out);
  out += ",\"value_type\":\"";
  out += value_type_name(hit.value_type);
  out += "\",\"preview\":";
  tjson::write_string(hit.preview, out);
  out += ",\"line\":";
  out += std::to_string(hit.line);
  out += ",\"match_kind\":\"";
  out += match_kind_name(hit.match_kind);
  out += "\"}";
}

SearchHit search_hit(const TreeIndex& tree, std::string_view text, std::uint32_t id, MatchKind kind) {
  NodeRow row = node_row(tree, text, id);
  NodePath paths = node_paths(tree.nodes, text, id);
  SearchHit hit;
  hit.node_id = id;
  hit.path = std::move(paths.path);
  hit.pointer = std::move(paths.pointer);
  hit.value_type = row.value_type;
  hit.preview = std::move(row.preview);
  hit.line = row.line;
  hit.match_kind = kind;
  return hit;
}

std::variant<SearchOutcome, std::string> search_nodes(const TreeIndex& tree, std::string_view text,
                                                      const SearchOptions& options) {
  SearchOutcome out;
  if (options.query.empty()) return out;
  Matcher matcher;
  if (std::string err = matcher.init(options); !err.empty()) return err;

  const auto& nodes = tree.nodes;
  const auto count = static_cast<std::uint32_t>(nodes.size());
  std::uint32_t begin = 0;
  std::uint32_t end = count;
  if (options.subtree_root && *options.subtree_root < count) {
    begin = *options.subtree_root;
    end = nodes[begin].subtree_end;
  }
  if (!options.in_keys && !options.in_values) return out;

  auto record = [&](std::uint32_t id, MatchKind kind) {
    if (out.hits.size() >= options.limit) {
      out.truncated = true;
      return false;
    }
    out.hits.push_back(search_hit(tree, text, id, kind));
    return true;
  };

  const char* base = text.data();
  auto scan = [&] {
    for (std::uint32_t id = begin; id < end; ++id) {
      const NodeRecord& n = nodes[id];
      if (options.in_keys && n.key.tag == KeyTag::Member) {
        const std::string_view name(base + n.key.first, n.key.second - n.key.first);
        if (matcher.test_string_token(name) && !record(id, MatchKind::Key)) return;
      }
      if (options.in_values && n.kind != ValueType::Object && n.kind != ValueType::Array) {
        const std::string_view raw(base + n.byte_start, n.byte_end - n.byte_start);
        const bool hit = n.kind == ValueType::String ? matcher.test_string_token(raw) : matcher.test_raw_ascii(raw);
        if (hit && !record(id, MatchKind::Value)) return;
      }
    }
  };
  try {
    scan();
  } catch (RegexGaveUp& e) {
    return std::move(e.text);
  }
  return out;
}

} // namespace brindle
