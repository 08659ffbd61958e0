// Evaluation of a parsed query: a depth-first walk over the value, one
// segment per level of recursion, that hands each match to the sink as soon
// as it is found (so the nodelist order of RFC 9535 is kept: all results of a
// node come before those of the next node of the same segment's output).
// Memory is the current path, never the matches.
//
// Once the sink declines (or says that it wants nothing below some node),
// what remains (below that node) is counted instead of walked: the
// number of matches that the segments from i on give for a node depends only
// on the node and i, so counts are kept in a small table keyed by both, and a
// query such as $[*,*][*,*]... or $..*..*..* whose count grows exponentially
// with its length costs time in proportion to the nodes it reaches, not to
// its matches. Queries inside filters are counted (count()) or walked only
// until they have what they need (existence: one node, value(): two).
#include <charconv>
#include <cstring>
#include <unordered_map>

#include "ast.hpp"
#include "tjson/utf8.hpp"

namespace jsonpath {
namespace detail {
namespace {

using tjson::Kind;
using tjson::Value;

// A value produced inside a filter: nothing, a JSON value (a node or a
// literal), or a computed count (length, count).
struct RVal {
  enum K : std::uint8_t { Nothing, Json, Count } k = Nothing;
  const Value* v = nullptr;
  std::uint64_t n = 0;
};

bool names_equal(std::string_view a, const std::string& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

const Value* find_member(const Value& obj, const std::string& name) {
  for (const tjson::Member& m : obj.object()) {
    if (names_equal(m.name, name)) return &m.value;
  }
  return nullptr;
}

const Value* find_member(const Value& obj, std::string_view name) {
  for (const tjson::Member& m : obj.object()) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

// Index into an array of length len, or -1 when out of range.
std::int64_t resolve_index(std::int64_t i, std::int64_t len) {
  if (i < 0) i += len;
  return (i >= 0 && i < len) ? i : -1;
}

bool deep_equal(const Value& a, const Value& b);

bool deep_equal(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::Null: return true;
    case Kind::Bool: return a.boolean == b.boolean;
    case Kind::Number: return a.text() == b.text() || compare_numbers(a.text(), b.text()) == 0;
    case Kind::String: return a.text() == b.text();
    case Kind::Array: {
      if (a.size != b.size) return false;
      auto x = a.array();
      auto y = b.array();
      for (std::size_t k = 0; k < x.size(); ++k) {
        if (!deep_equal(x[k], y[k])) return false;
      }
      return true;
    }
    case Kind::Object: {
      if (a.size != b.size) return false;
      for (const tjson::Member& m : a.object()) {
        const Value* other = find_member(b, m.name);
        if (!other || !deep_equal(m.value, *other)) return false;
      }
      return true;
    }
  }
  return false;
}

// The decimal text of a computed count, for comparing it with numbers.
struct CountText {
  char buf[24];
  std::size_t len;
  explicit CountText(std::uint64_t n) {
    len = static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, n).ptr - buf);
  }
  std::string_view view() const { return {buf, len}; }
};

bool rval_equal(const RVal& a, const RVal& b) {
  if (a.k == RVal::Nothing || b.k == RVal::Nothing) return a.k == b.k;
  if (a.k == RVal::Count && b.k == RVal::Count) return a.n == b.n;
  if (a.k == RVal::Count || b.k == RVal::Count) {
    const RVal& c = a.k == RVal::Count ? a : b;
    const RVal& j = a.k == RVal::Count ? b : a;
    if (j.v->kind != Kind::Number) return false;
    return compare_numbers(CountText(c.n).view(), j.v->text()) == 0;
  }
  return deep_equal(*a.v, *b.v);
}

bool rval_less(const RVal& a, const RVal& b) {
  if (a.k == RVal::Nothing || b.k == RVal::Nothing) return false;
  if (a.k == RVal::Count && b.k == RVal::Count) return a.n < b.n;
  const bool an = a.k == RVal::Count || a.v->kind == Kind::Number;
  const bool bn = b.k == RVal::Count || b.v->kind == Kind::Number;
  if (an && bn) {
    const CountText ca(a.n), cb(b.n);
    const std::string_view x = a.k == RVal::Count ? ca.view() : a.v->text();
    const std::string_view y = b.k == RVal::Count ? cb.view() : b.v->text();
    return compare_numbers(x, y) < 0;
  }
  if (an || bn) return false;
  if (a.v->kind == Kind::String && b.v->kind == Kind::String) {
    return a.v->text().compare(b.v->text()) < 0; // UTF-8 order is code point order
  }
  return false;
}

bool compare(CmpOp op, const RVal& a, const RVal& b) {
  switch (op) {
    case CmpOp::Eq: return rval_equal(a, b);
    case CmpOp::Ne: return !rval_equal(a, b);
    case CmpOp::Lt: return rval_less(a, b);
    case CmpOp::Le: return rval_less(a, b) || rval_equal(a, b);
    case CmpOp::Gt: return rval_less(b, a);
    case CmpOp::Ge: return rval_less(b, a) || rval_equal(a, b);
  }
  return false;
}


struct BudgetExceeded {};

bool is_container(const Value& v) { return v.kind == Kind::Array || v.kind == Kind::Object; }

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t s = a + b;
  return s < a ? ~std::uint64_t{0} : s;
}

PathElement index_step(std::uint32_t k) { return PathElement{true, k, {}}; }
PathElement name_step(const tjson::Member& m) { return PathElement{false, 0, m.name}; }

// Counts already computed: the matches that the segments from `seg` on give
// for `v`. A fixed number of slots, each overwritten by the next count that
// hashes to it, so the table never grows; losing an entry only costs the
// time to count again.
class CountTable {
 public:
  const std::uint64_t* find(const Value* v, const Segment* seg) const {
    if (!slots_) return nullptr;
    const Slot& s = slots_[slot(v, seg)];
    return s.v == v && s.seg == seg ? &s.n : nullptr;
  }
  void store(const Value* v, const Segment* seg, std::uint64_t n) {
    if (!slots_) slots_ = std::make_unique<Slot[]>(kSlots);
    slots_[slot(v, seg)] = Slot{v, seg, n};
  }

 private:
  struct Slot {
    const Value* v = nullptr;
    const Segment* seg = nullptr;
    std::uint64_t n = 0;
  };
  static constexpr std::size_t kSlots = std::size_t{1} << 15;
  static std::size_t slot(const Value* v, const Segment* seg) {
    const std::uint64_t h = ((reinterpret_cast<std::uintptr_t>(v) >> 4) ^
                             (reinterpret_cast<std::uintptr_t>(seg) << 17)) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> 49); // 15 bits
  }
  std::unique_ptr<Slot[]> slots_;
};

using Segments = std::vector<Segment>;

class Evaluator {
 public:
  Evaluator(const Value& root, std::uint64_t budget, std::chrono::milliseconds regex_budget = kRegexTimeBudget)
      : root_(root), budget_(budget), matcher_(regex_budget) {}

  std::uint64_t run(const PathQuery& q, MatchSink& sink) {
    segs_ = &q.segments;
    sink_ = &sink;
    want_ = true;
    count_rest_ = sink.counts_the_rest();
    unwanted_ = MatchSink::kAll;
    total_ = 0;
    path_.clear();
    visit(root_, 0);
    return total_;
  }

 private:
  // Counts one unit of work (a node visited or emitted, a filter test).
  void spend() {
    if (budget_ == 0) throw BudgetExceeded{};
    --budget_;
  }

  // ---- selectors ----

  // Calls emit(child, path element) for each selected child, in order,
  // while it answers true; false when emit stopped it.
  template <class Emit>
  bool apply_selector(const Selector& sel, const Value& node, Emit&& emit) {
    switch (sel.kind) {
      case SelKind::Name:
        if (node.kind == Kind::Object) {
          for (const tjson::Member& m : node.object()) {
            if (names_equal(m.name, sel.name)) return emit(m.value, name_step(m));
          }
        }
        return true;
      case SelKind::Wildcard:
        if (node.kind == Kind::Array) {
          auto items = node.array();
          for (std::uint32_t k = 0; k < items.size(); ++k) {
            if (!emit(items[k], index_step(k))) return false;
          }
        } else if (node.kind == Kind::Object) {
          for (const tjson::Member& m : node.object()) {
            if (!emit(m.value, name_step(m))) return false;
          }
        }
        return true;
      case SelKind::Index:
        if (node.kind == Kind::Array) {
          const std::int64_t k = resolve_index(sel.index, node.size);
          if (k >= 0) {
            return emit(node.array()[static_cast<std::size_t>(k)], index_step(static_cast<std::uint32_t>(k)));
          }
        }
        return true;
      case SelKind::Slice:
        if (node.kind == Kind::Array) return apply_slice(sel, node, emit);
        return true;
      case SelKind::Filter:
        if (node.kind == Kind::Array) {
          auto items = node.array();
          for (std::uint32_t k = 0; k < items.size(); ++k) {
            if (test(*sel.filter, items[k]) && !emit(items[k], index_step(k))) return false;
          }
        } else if (node.kind == Kind::Object) {
          for (const tjson::Member& m : node.object()) {
            if (test(*sel.filter, m.value) && !emit(m.value, name_step(m))) return false;
          }
        }
        return true;
    }
    return true;
  }

  template <class Emit>
  bool apply_slice(const Selector& sel, const Value& node, Emit& emit) {
    const std::int64_t len = node.size;
    const std::int64_t step = sel.step;
    if (step == 0) return true;
    auto norm = [len](std::int64_t i) { return i >= 0 ? i : len + i; };
    auto clamp = [](std::int64_t v, std::int64_t lo, std::int64_t hi) {
      return v < lo ? lo : (v > hi ? hi : v);
    };
    auto items = node.array();
    auto at = [&](std::int64_t i) {
      return emit(items[static_cast<std::size_t>(i)], index_step(static_cast<std::uint32_t>(i)));
    };
    if (step > 0) {
      const std::int64_t start = sel.start ? norm(*sel.start) : 0;
      const std::int64_t end = sel.end ? norm(*sel.end) : len;
      const std::int64_t lower = clamp(start, 0, len);
      const std::int64_t upper = clamp(end, 0, len);
      for (std::int64_t i = lower; i < upper; i += step) {
        if (!at(i)) return false;
      }
    } else {
      const std::int64_t start = sel.start ? norm(*sel.start) : len - 1;
      const std::int64_t end = sel.end ? norm(*sel.end) : -len - 1;
      const std::int64_t upper = clamp(start, -1, len - 1);
      const std::int64_t lower = clamp(end, -1, len - 1);
      for (std::int64_t i = upper; lower < i; i += step) {
        if (!at(i)) return false;
      }
    }
    return true;
  }

  // Calls f(child, path element) for each child of a container, in order.
  template <class F>
  static void each_child(const Value& v, F&& f) {
    if (v.kind == Kind::Array) {
      auto items = v.array();
      for (std::uint32_t k = 0; k < items.size(); ++k) f(items[k], index_step(k));
    } else if (v.kind == Kind::Object) {
      for (const tjson::Member& m : v.object()) f(m.value, name_step(m));
    }
  }

  // ---- the top-level query: matches with their paths, to the sink ----

  // Whether the sink takes matches at the current path.
  bool taking() const { return want_ && path_.size() < unwanted_; }

  void found(const Value& v) {
    spend();
    if (!taking()) {
      if (count_rest_) total_ = sat_add(total_, 1);
      return;
    }
    total_ = sat_add(total_, 1);
    want_ = sink_->match(v, path_);
    if (want_) unwanted_ = sink_->unwanted_below();
  }

  void pop_step() {
    path_.pop_back();
    if (path_.size() < unwanted_) unwanted_ = MatchSink::kAll; // out of the unwanted part
  }

  // Segments i.. on v.
  void visit(const Value& v, std::size_t i) {
    if (i == segs_->size()) {
      found(v);
      return;
    }
    if (!taking()) {
      if (count_rest_) total_ = sat_add(total_, count(*segs_, v, i));
      return;
    }
    if ((*segs_)[i].descendant) {
      descend(v, i);
      return;
    }
    select(v, i);
  }

  // Segment i's selectors on v, each selected child going on to segment i + 1.
  void select(const Value& v, std::size_t i) {
    spend();
    auto next = [this, i](const Value& child, const PathElement& step) {
      path_.push_back(step);
      visit(child, i + 1);
      pop_step();
      return true;
    };
    for (const Selector& sel : (*segs_)[i].selectors) apply_selector(sel, v, next);
  }

  // The descendant segment i on v: its selectors on v, then on each
  // descendant in document order (a node before its descendants).
  void descend(const Value& v, std::size_t i) {
    if (!is_container(v)) return;
    if (!taking()) {
      if (count_rest_) total_ = sat_add(total_, count(*segs_, v, i));
      return;
    }
    select(v, i);
    each_child(v, [this, i](const Value& child, const PathElement& step) {
      if (!is_container(child)) return;
      path_.push_back(step);
      descend(child, i);
      pop_step();
    });
  }

  // ---- counting ----

  // The number of matches that segments i.. give for v.
  std::uint64_t count(const Segments& segs, const Value& v, std::size_t i) {
    if (i == segs.size()) return 1;
    if (!is_container(v)) return 0; // every selector selects children
    spend();
    const Segment& seg = segs[i];
    if (i + 1 == segs.size()) return seg.descendant ? count_descendants(seg, v) : count_selected(seg, v);
    if (const std::uint64_t* known = counts_.find(&v, &seg)) return *known;
    std::uint64_t n = 0;
    auto add = [&](const Value& child, const PathElement&) {
      n = sat_add(n, count(segs, child, i + 1));
      return true;
    };
    for (const Selector& sel : seg.selectors) apply_selector(sel, v, add);
    if (seg.descendant) {
      each_child(v, [&](const Value& child, const PathElement&) { n = sat_add(n, count(segs, child, i)); });
    }
    counts_.store(&v, &seg, n);
    return n;
  }

  // The children the selectors of `seg` select from v.
  std::uint64_t count_selected(const Segment& seg, const Value& v) {
    std::uint64_t n = 0;
    auto add = [&n](const Value&, const PathElement&) {
      ++n;
      return true;
    };
    for (const Selector& sel : seg.selectors) apply_selector(sel, v, add);
    return n;
  }

  // The same for v and each of its descendants (a last descendant segment).
  std::uint64_t count_descendants(const Segment& seg, const Value& v) {
    std::uint64_t n = count_selected(seg, v);
    each_child(v, [&](const Value& child, const PathElement&) {
      if (is_container(child)) {
        spend();
        n = sat_add(n, count_descendants(seg, child));
      }
    });
    return n;
  }

  // ---- queries inside filters ----

  // Singular query: walk directly.
  const Value* walk_singular(const PathQuery& q, const Value& current) {
    const Value* v = q.relative ? &current : &root_;
    for (const Segment& seg : q.segments) {
      const Selector& sel = seg.selectors[0];
      if (sel.kind == SelKind::Name) {
        if (v->kind != Kind::Object) return nullptr;
        v = find_member(*v, sel.name);
      } else {
        if (v->kind != Kind::Array) return nullptr;
        const std::int64_t k = resolve_index(sel.index, v->size);
        if (k < 0) return nullptr;
        v = &v->array()[static_cast<std::size_t>(k)];
      }
      if (!v) return nullptr;
    }
    return v;
  }

  // The first nodes of a query's result, up to `max`, and how many were
  // found (at most max).
  struct Found {
    std::size_t max;
    std::size_t n = 0;
    const Value* first = nullptr;
  };

  // Segments i.. on v into `f`; false once f is full.
  bool collect(const Segments& segs, const Value& v, std::size_t i, Found& f) {
    if (i == segs.size()) {
      if (f.n++ == 0) f.first = &v;
      return f.n < f.max;
    }
    if (!is_container(v)) return true;
    spend();
    const Segment& seg = segs[i];
    auto next = [&](const Value& child, const PathElement&) { return collect(segs, child, i + 1, f); };
    for (const Selector& sel : seg.selectors) {
      if (!apply_selector(sel, v, next)) return false;
    }
    if (seg.descendant) {
      if (v.kind == Kind::Array) {
        for (const Value& child : v.array()) {
          if (is_container(child) && !collect(segs, child, i, f)) return false;
        }
      } else {
        for (const tjson::Member& m : v.object()) {
          if (is_container(m.value) && !collect(segs, m.value, i, f)) return false;
        }
      }
    }
    return true;
  }

  Found first_nodes(const PathQuery& q, const Value& current, std::size_t max) {
    Found f{max};
    if (q.singular()) {
      if (const Value* v = walk_singular(q, current)) {
        f.n = 1;
        f.first = v;
      }
      return f;
    }
    collect(q.segments, q.relative ? current : root_, 0, f);
    return f;
  }

  std::uint64_t count_nodes(const PathQuery& q, const Value& current) {
    if (q.singular()) return walk_singular(q, current) ? 1 : 0;
    return count(q.segments, q.relative ? current : root_, 0);
  }

  // ---- filter expressions ----

  RVal value_of(const Expr& e, const Value& current) {
    RVal r;
    switch (e.kind) {
      case ExprKind::Literal:
        r.k = RVal::Json;
        r.v = &e.literal;
        return r;
      case ExprKind::Query:
        if (const Value* v = walk_singular(*e.query, current)) {
          r.k = RVal::Json;
          r.v = v;
        }
        return r;
      case ExprKind::Function:
        switch (e.func) {
          case Func::Length: {
            const RVal a = value_of(*e.args[0], current);
            if (a.k != RVal::Json) return r; // Nothing, or a number
            if (a.v->kind == Kind::String) {
              r.k = RVal::Count;
              r.n = tjson::utf8_char_count(a.v->text());
            } else if (a.v->kind == Kind::Array || a.v->kind == Kind::Object) {
              r.k = RVal::Count;
              r.n = a.v->size;
            }
            return r;
          }
          case Func::Count:
            r.k = RVal::Count;
            r.n = count_nodes(*e.args[0]->query, current);
            return r;
          case Func::Value: {
            const Found f = first_nodes(*e.args[0]->query, current, 2);
            if (f.n == 1) {
              r.k = RVal::Json;
              r.v = f.first;
            }
            return r;
          }
          default:
            return r;
        }
      default:
        return r;
    }
  }

  bool test(const Expr& e, const Value& current) {
    spend();
    switch (e.kind) {
      case ExprKind::Or:
        for (const auto& a : e.args) {
          if (test(*a, current)) return true;
        }
        return false;
      case ExprKind::And:
        for (const auto& a : e.args) {
          if (!test(*a, current)) return false;
        }
        return true;
      case ExprKind::Not:
        return !test(*e.args[0], current);
      case ExprKind::Compare:
        return compare(e.op, value_of(*e.args[0], current), value_of(*e.args[1], current));
      case ExprKind::Exists:
        return first_nodes(*e.query, current, 1).n != 0;
      case ExprKind::Function:
        if (e.func == Func::Match || e.func == Func::Search) return regex_test(e, current);
        return false;
      default:
        return false;
    }
  }

  bool regex_test(const Expr& e, const Value& current) {
    const RVal subject = value_of(*e.args[0], current);
    if (subject.k != RVal::Json || subject.v->kind != Kind::String) return false;
    const Regex* re = nullptr;
    if (e.literal_pattern) {
      re = e.regex.get();
    } else {
      const RVal pat = value_of(*e.args[1], current);
      if (pat.k != RVal::Json || pat.v->kind != Kind::String) return false;
      std::string key(pat.v->text());
      auto it = regex_cache_.find(key);
      if (it == regex_cache_.end()) {
        // Patterns taken from the document may all differ: keep the cache
        // small, and compile without machine code (not worth it for a
        // pattern that may be used once).
        if (regex_cache_.size() >= kRegexCacheSize) regex_cache_.clear();
        it = regex_cache_.emplace(key, compile_iregexp(key, false)).first;
      }
      re = it->second.get();
    }
    if (!re) return false;
    return e.func == Func::Match ? matcher_.full_match(*re, subject.v->text())
                                 : matcher_.partial_match(*re, subject.v->text());
  }

  const Value& root_;
  std::uint64_t budget_;
  // The top-level walk.
  const Segments* segs_ = nullptr;
  MatchSink* sink_ = nullptr;
  bool want_ = true;
  bool count_rest_ = true;
  std::size_t unwanted_ = MatchSink::kAll; // see MatchSink::unwanted_below
  std::uint64_t total_ = 0;
  std::vector<PathElement> path_;

  CountTable counts_;
  static constexpr std::size_t kRegexCacheSize = 64;
  std::unordered_map<std::string, std::shared_ptr<const Regex>> regex_cache_;
  RegexMatcher matcher_;
};

class Collector : public MatchSink {
 public:
  explicit Collector(NodeList& out) : out_(out) {}
  bool match(const Value& v, std::span<const PathElement> path) override {
    out_.add(v, path);
    return true;
  }

 private:
  NodeList& out_;
};

} // namespace

bool evaluate_bounded(const Query& q, const tjson::Value& root, std::uint64_t budget, MatchSink& sink,
                      std::uint64_t& total) {
  Evaluator ev(root, budget);
  try {
    total = ev.run(q.impl().query, sink);
  } catch (const BudgetExceeded&) {
    return false;
  }
  return true;
}

bool evaluate_bounded(const Query& q, const tjson::Value& root, std::uint64_t budget, NodeList& out) {
  out = NodeList();
  Collector collector(out);
  std::uint64_t total = 0;
  return evaluate_bounded(q, root, budget, collector, total);
}

} // namespace detail

std::uint64_t evaluate(const Query& q, const tjson::Value& root, MatchSink& sink,
                       std::chrono::milliseconds regex_budget) {
  detail::Evaluator ev(root, ~std::uint64_t{0}, regex_budget);
  return ev.run(q.impl().query, sink);
}

NodeList evaluate(const Query& q, const tjson::Value& root, std::chrono::milliseconds regex_budget) {
  NodeList out;
  detail::Collector collector(out);
  evaluate(q, root, collector, regex_budget);
  return out;
}

} // namespace jsonpath
