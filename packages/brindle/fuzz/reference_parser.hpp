// A plain, byte-at-a-time parser written straight from the grammar rules,
// used by the fuzz target to check the fast parser record for record and
// error for error. Slow on purpose: no SIMD, no fast paths.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brindle/parse.hpp"
#include "tjson/result.hpp"

namespace reference {

// The node table in pre-order, and the byte offsets where lines start, with 0 first.
struct Tree {
  std::vector<brindle::NodeRecord> nodes;
  std::vector<std::uint32_t> line_starts;
};
using Result = tjson::Result<Tree, brindle::ParseError>;

// Parses without recursion: an open container is pushed on stack_, and run() reads its members
// until the closing bracket. Deep nesting therefore cannot overflow the call stack.
class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {}

  Result run() {
    r_.line_starts.push_back(0);
    ws();
    // Empty or whitespace-only text is rejected at the end offset.
    if (pos_ == t_.size()) return fail_result("empty input", pos_);
    if (!value(brindle::kNoParent, brindle::NodeKey::root(), 0)) return failed();
    while (!stack_.empty()) {
      Entry& c = stack_.back();
      ws();
      if (pos_ == t_.size()) return fail_result("unexpected end of input inside container", pos_);
      char close = c.object ? '}' : ']';
      if (t_[pos_] == close) {
        ++pos_;
        brindle::NodeRecord& rec = r_.nodes[c.id];
        rec.byte_end = static_cast<std::uint32_t>(pos_);
        rec.child_count = c.count;
        // Closing a container sets subtree_end to one past its last descendant, which is the
        // current node count.
        rec.subtree_end = static_cast<std::uint32_t>(r_.nodes.size());
        stack_.pop_back();
        continue;
      }
      // A comma is required between elements but not before the first. A trailing comma fails
      // later, because value() then meets the closing bracket as an unexpected character.
      if (c.count > 0) {
        if (t_[pos_] != ',') return fail_result(c.object ? "expected `,` or `}`" : "expected `,` or `]`", pos_);
        ++pos_;
        ws();
      }
      std::uint32_t id = c.id, n = c.count;
      // The stack depth equals the depth of the new child: the root container alone gives depth 1.
      auto depth = static_cast<std::uint32_t>(stack_.size());
      bool object = c.object;
      c.count += 1;  // before `value` may push and invalidate `c`
      if (!object) {
        if (!value(id, brindle::NodeKey::index(n), depth)) return failed();
        continue;
      }
      if (pos_ == t_.size()) return fail_result("expected object key", pos_);
      if (t_[pos_] != '"') return fail_result("expected string key", pos_);
      // The key span runs from the opening quote to one past the closing quote.
      auto k = static_cast<std::uint32_t>(pos_);
      if (!string()) return failed();
      auto e = static_cast<std::uint32_t>(pos_);
      ws();
      if (pos_ == t_.size() || t_[pos_] != ':') return fail_result("expected `:` after object key", pos_);
      ++pos_;
      if (!value(id, brindle::NodeKey::member(k, e), depth)) return failed();
    }
    ws();
    if (pos_ != t_.size()) return fail_result("trailing characters after top-level value", pos_);
    return std::move(r_);
  }

 private:
  struct Entry {
    std::uint32_t id;
    std::uint32_t count;
    bool object;
  };

  Result fail_result(const std::string& m, std::size_t at) {
    fail(m, at);
    return failed();
  }
  Result failed() const { return tjson::Error{error_}; }
  // The line is found by upper_bound over the line starts seen so far. Both line and column are
  // 1-based. With starts {0,5} and at=7, the line is 2 and the column is 7-5+1=3.
  bool fail(const std::string& m, std::size_t at) {
    auto it = std::upper_bound(r_.line_starts.begin(), r_.line_starts.end(), static_cast<std::uint32_t>(at));
    auto line = static_cast<std::size_t>(it - r_.line_starts.begin());
    error_ = {m, static_cast<std::uint32_t>(line), static_cast<std::uint32_t>(at - r_.line_starts[line - 1] + 1),
                at};
    return false;
  }
  // Only space, tab, CR and LF count as whitespace. Each LF records the offset after it as a new
  // line start.
  void ws() {
    while (pos_ < t_.size()) {
      char c = t_[pos_];
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return;
      ++pos_;
      if (c == '\n') r_.line_starts.push_back(static_cast<std::uint32_t>(pos_));
    }
  }
  bool digit(std::size_t i) const { return i < t_.size() && t_[i] >= '0' && t_[i] <= '9'; }
  // A backslash skips the next byte without checking which escape it is. Unterminated strings are
  // reported at the opening quote, and control characters at their own offset.
  bool string() {
    std::size_t q = pos_;
    std::size_t i = q + 1;
    for (;;) {
      if (i >= t_.size()) return fail("unterminated string", q);
      auto c = static_cast<unsigned char>(t_[i]);
      if (c == '\\') {
        if (i + 1 == t_.size()) return fail("unterminated escape in string", q);
        i += 2;
      } else if (c == '"') {
        pos_ = i + 1;
        return true;
      } else if (c < 0x20) {
        return fail("control character must be escaped in string", i);
      } else {
        ++i;
      }
    }
  }
  bool number() {
    std::size_t i = pos_;
    // The callers have already checked that pos_ is inside the text. A lone "-" fails as "invalid
    // number".
    if (t_[i] == '-') ++i;
    if (!digit(i)) return fail("invalid number", pos_);
    // A leading 0 ends the integer part, so in "01" the number is "0". The "1" then fails in the
    // caller as a missing comma or trailing text.
    if (t_[i] == '0') {
      ++i;
    } else {
      while (digit(i)) ++i;
    }
    if (i < t_.size() && t_[i] == '.') {
      ++i;
      if (!digit(i)) return fail("invalid number: expected digit after '.'", i);
      while (digit(i)) ++i;
    }
    if (i < t_.size() && (t_[i] == 'e' || t_[i] == 'E')) {
      ++i;
      if (i < t_.size() && (t_[i] == '+' || t_[i] == '-')) ++i;
      if (!digit(i)) return fail("invalid number: expected digit in exponent", i);
      while (digit(i)) ++i;
    }
    pos_ = i;
    return true;
  }
  bool value(std::uint32_t parent, brindle::NodeKey key, std::uint32_t depth) {
    ws();
    if (pos_ == t_.size()) return fail("unexpected end of input", pos_);
    auto id = static_cast<std::uint32_t>(r_.nodes.size());
    auto start = static_cast<std::uint32_t>(pos_);
    auto c = static_cast<unsigned char>(t_[pos_]);
    brindle::ValueType kind;
    if (c == '{' || c == '[') {
      kind = c == '{' ? brindle::ValueType::Object : brindle::ValueType::Array;
      // The record's end offset is 0 and its subtree_end is id+1. run() overwrites both, and the
      // child count, when the closing bracket is read.
      r_.nodes.push_back({key, start, 0, parent, id + 1, 0, depth, kind});
      ++pos_;
      stack_.push_back({id, 0, c == '{'});
      return true;
    }
    if (c == '"') {
      if (!string()) return false;
      kind = brindle::ValueType::String;
    } else if (c == 't' || c == 'f' || c == 'n') {
      std::string lit = c == 't' ? "true" : c == 'f' ? "false" : "null";
      // The literal must appear in full: "tru" or "nul" fails at the literal's first byte.
      if (t_.substr(pos_, lit.size()) != lit) return fail("invalid literal, expected `" + lit + "`", pos_);
      pos_ += lit.size();
      kind = c == 'n' ? brindle::ValueType::Null : brindle::ValueType::Boolean;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      if (!number()) return false;
      kind = brindle::ValueType::Number;
    } else {
      std::string ch;
      if (c < 0x80) {
        ch += static_cast<char>(c);
      } else {
        ch += static_cast<char>(0xC0 | (c >> 6));
        ch += static_cast<char>(0x80 | (c & 0x3F));
      }
      return fail("unexpected character `" + ch + "`", pos_);
    }
    // A scalar's subtree is itself alone, so subtree_end is id+1 and its child count is zero.
    r_.nodes.push_back({key, start, static_cast<std::uint32_t>(pos_), parent, id + 1, 0, depth, kind});
    return true;
  }

  std::string_view t_;
  std::size_t pos_ = 0;
  std::vector<Entry> stack_;
  Tree r_;
  brindle::ParseError error_;
};

// Each call uses a fresh Parser, so no position, stack or error is carried over between texts.
inline Result parse(std::string_view text) { return Parser(text).run(); }

}  // namespace reference
