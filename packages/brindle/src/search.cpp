#include "brindle/search.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <time.h>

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

// A matching limit or the command's time budget was reached: the search
// ends with this text.
struct RegexGaveUp {
  std::string text;
};

// The end of a command's time budget, read from the coarse monotonic clock
// (a few nanoseconds a read, a few milliseconds of resolution).
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds budget)
      : end_ns_(now_ns() + static_cast<std::int64_t>(budget.count()) * 1'000'000) {}
  bool passed() const { return now_ns() >= end_ns_; }

 private:
  static std::int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  }
  std::int64_t end_ns_;
};

// One compiled expression with what matching it needs: Unicode-aware (\w \d
// \s \b and their negations, \p{..}, case folding), JIT-compiled when the
// engine can, bounded in steps, depth and memory so that a pattern that
// backtracks without end fails instead of hanging, and bounded in time by the
// command's deadline.
//
// The engine counts its steps afresh at each place in the string where a
// match may start, so a string of n places may cost n times the step limit.
// A string is therefore first matched with the expression as compiled (all
// of the engine's own shortcuts: required characters, first characters,
// early failure of a repeat) and a step limit per place small enough that the
// whole call stays within kQuickSteps; the clock is read after it. Only
// when that limit is hit is the string matched again, in full, by a second
// form compiled with a callout before every item, which reads the clock as it
// goes and stops the match once the deadline has passed; that form has the
// usual step limit per place, so its answers are those of the plain engine.
class Regex {
 public:
  // Budgets of one match. The JIT stack grows to kJitStackMax before a match
  // fails with "JIT stack limit reached".
  static constexpr std::uint32_t kMatchLimit = 10'000'000;
  static constexpr std::uint32_t kDepthLimit = 100'000;
  static constexpr std::uint32_t kHeapLimitKiB = 64 * 1024;
  static constexpr std::size_t kJitStackMax = 4 * 1024 * 1024;
  // Steps of one first, untimed call: tens of milliseconds of machine code,
  // a tenth of that for the interpreter's slower steps.
  static constexpr std::uint64_t kQuickSteps = 10'000'000;
  static constexpr std::uint64_t kQuickStepsInterpreted = 1'000'000;
  // The timed form reads the clock at every this many callouts.
  static constexpr std::uint32_t kCalloutsPerLook = 16;

  explicit Regex(const Deadline& deadline) : clock_{&deadline, 0} {}
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex() {
    pcre2_match_data_free(data_);
    pcre2_match_context_free(quick_context_);
    pcre2_match_context_free(timed_context_);
    pcre2_jit_stack_free(stack_);
    pcre2_code_free(code_);
    pcre2_code_free(timed_code_);
  }

  // Empty on success, else the error text.
  std::string compile(std::string_view pattern, bool case_sensitive) {
    // $ matches only at the very end (not before a final line feed), and \C,
    // which could stop inside a character, is refused.
    options_ = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C;
    if (!case_sensitive) options_ |= PCRE2_CASELESS;
    pattern_ = pattern;
    int code = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options_, &code, &offset,
                          nullptr);
    if (code_ == nullptr) {
      if (code == PCRE2_ERROR_HEAPLIMIT || code == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
      return "invalid regular expression: " + pcre2_message(code) + " at offset " + std::to_string(offset);
    }
    std::uint32_t all = 0;
    pcre2_pattern_info(code_, PCRE2_INFO_ALLOPTIONS, &all);
    anchored_ = (all & PCRE2_ANCHORED) != 0;
    jit_ = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
    data_ = pcre2_match_data_create(1, nullptr);
    quick_context_ = pcre2_match_context_create(nullptr);
    timed_context_ = pcre2_match_context_create(nullptr);
    if (data_ == nullptr || quick_context_ == nullptr || timed_context_ == nullptr) throw std::bad_alloc();
    for (pcre2_match_context* c : {quick_context_, timed_context_}) {
      pcre2_set_match_limit(c, kMatchLimit);
      pcre2_set_depth_limit(c, kDepthLimit);
      pcre2_set_heap_limit(c, kHeapLimitKiB);
    }
    pcre2_set_callout(timed_context_, &Regex::on_callout, &clock_);
    if (jit_) {
      stack_ = pcre2_jit_stack_create(32 * 1024, kJitStackMax, nullptr);
      if (stack_ == nullptr) throw std::bad_alloc();
      pcre2_jit_stack_assign(quick_context_, nullptr, stack_);
      pcre2_jit_stack_assign(timed_context_, nullptr, stack_);
    }
    return {};
  }

  // Whether the expression matches somewhere in `s` (valid UTF-8). Throws
  // RegexGaveUp when a limit or the deadline stops the match and
  // std::bad_alloc when the engine runs out of memory.
  bool search(std::string_view s) {
    const std::uint64_t places = anchored_ ? 1 : s.size() + 1;
    const std::uint64_t quick = (jit_ ? kQuickSteps : kQuickStepsInterpreted) / places;
    if (quick < kMatchLimit) {
      pcre2_set_match_limit(quick_context_, static_cast<std::uint32_t>(quick == 0 ? 1 : quick));
      const int rc = run(code_, jit_, s, quick_context_);
      if (rc != PCRE2_ERROR_MATCHLIMIT) return answer(rc);
      return answer(run(timed_code(), timed_jit_, s, timed_context_));
    }
    pcre2_set_match_limit(quick_context_, kMatchLimit);
    return answer(run(code_, jit_, s, quick_context_));
  }

 private:
  struct Clock {
    const Deadline* deadline;
    std::uint32_t calls;
  };

  int run(const pcre2_code* code, bool jit, std::string_view s, pcre2_match_context* context) {
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(s.data());
    return jit ? pcre2_jit_match(code, subject, s.size(), 0, 0, data_, context)
               : pcre2_match(code, subject, s.size(), 0, PCRE2_NO_UTF_CHECK, data_, context);
  }

  bool answer(int rc) {
    if (rc >= 0 || rc == PCRE2_ERROR_NOMATCH) {
      if (clock_.deadline->passed()) throw RegexGaveUp{too_costly("time limit exceeded")};
      return rc >= 0;
    }
    if (rc == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
    throw RegexGaveUp{too_costly(rc == PCRE2_ERROR_CALLOUT ? "time limit exceeded" : pcre2_message(rc))};
  }

  static std::string too_costly(const std::string& why) {
    return "regular expression too costly to match (" + why + "); simplify it";
  }

  // The timed form, compiled on first need: the same pattern and options
  // with a callout before every item.
  const pcre2_code* timed_code() {
    if (timed_code_ == nullptr) {
      int code = 0;
      PCRE2_SIZE offset = 0;
      timed_code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(),
                                  options_ | PCRE2_AUTO_CALLOUT, &code, &offset, nullptr);
      if (timed_code_ == nullptr) {
        if (code == PCRE2_ERROR_HEAPLIMIT || code == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
        throw RegexGaveUp{too_costly(pcre2_message(code))};
      }
      timed_jit_ = pcre2_jit_compile(timed_code_, PCRE2_JIT_COMPLETE) == 0;
    }
    return timed_code_;
  }

  static int on_callout(pcre2_callout_block*, void* data) {
    auto* clock = static_cast<Clock*>(data);
    if (++clock->calls % kCalloutsPerLook != 0) return 0;
    return clock->deadline->passed() ? PCRE2_ERROR_CALLOUT : 0;
  }

  std::string pattern_;
  std::uint32_t options_ = 0;
  pcre2_code* code_ = nullptr;
  pcre2_code* timed_code_ = nullptr;
  pcre2_match_data* data_ = nullptr;
  pcre2_match_context* quick_context_ = nullptr;
  pcre2_match_context* timed_context_ = nullptr;
  pcre2_jit_stack* stack_ = nullptr;
  bool jit_ = false;
  bool timed_jit_ = false;
  bool anchored_ = false;
  Clock clock_;
};

// The test of one search, built once per call.
class Matcher {
 public:
  // Empty on success, else the error text.
  std::string init(const SearchOptions& o, const Deadline& deadline) {
    case_sensitive_ = o.case_sensitive;
    exact_ = o.exact;
    if (o.regex) {
      re_ = std::make_unique<Regex>(deadline);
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
  detail::append_json_string(out, hit.path);
  out += ",\"pointer\":";
  detail::append_json_string(out, hit.pointer);
  out += ",\"value_type\":\"";
  out += value_type_name(hit.value_type);
  out += "\",\"preview\":";
  detail::append_json_string(out, hit.preview);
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
                                                      const SearchOptions& options,
                                                      std::chrono::milliseconds pattern_budget) {
  SearchOutcome out;
  if (options.query.empty()) return out;
  const Deadline deadline(pattern_budget);
  Matcher matcher;
  if (std::string err = matcher.init(options, deadline); !err.empty()) return err;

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
