// Evaluation of a parsed query. The top-level query tracks paths as
// parent-linked steps, created only for nodes that reach a nodelist (the
// descendant walk keeps its current path on a stack and records steps for it
// only when a match below it is emitted). Queries inside filters track no
// paths at all.
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "ast.hpp"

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

std::uint64_t utf8_length(std::string_view s) {
  std::uint64_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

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

Num num_of(const Value& v) { return parse_number(v.text()); }

bool deep_equal(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::Null: return true;
    case Kind::Bool: return a.boolean == b.boolean;
    case Kind::Number: return a.text() == b.text() || compare_numbers(num_of(a), num_of(b)) == 0;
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

bool rval_equal(const RVal& a, const RVal& b) {
  if (a.k == RVal::Nothing || b.k == RVal::Nothing) return a.k == b.k;
  if (a.k == RVal::Count && b.k == RVal::Count) return a.n == b.n;
  if (a.k == RVal::Count || b.k == RVal::Count) {
    const RVal& c = a.k == RVal::Count ? a : b;
    const RVal& j = a.k == RVal::Count ? b : a;
    if (j.v->kind != Kind::Number) return false;
    Num cn;
    cn.i = static_cast<std::int64_t>(c.n);
    return compare_numbers(cn, num_of(*j.v)) == 0;
  }
  return deep_equal(*a.v, *b.v);
}

bool rval_less(const RVal& a, const RVal& b) {
  if (a.k == RVal::Nothing || b.k == RVal::Nothing) return false;
  auto as_num = [](const RVal& r, Num& out) {
    if (r.k == RVal::Count) {
      out.is_int = true;
      out.i = static_cast<std::int64_t>(r.n);
      return true;
    }
    if (r.v->kind != Kind::Number) return false;
    out = num_of(*r.v);
    return true;
  };
  Num x, y;
  const bool xn = as_num(a, x);
  const bool yn = as_num(b, y);
  if (xn && yn) return compare_numbers(x, y) == -1;
  if (xn || yn) return false;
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

// What the segment loops need from an output: how to emit a child.
// PlainOut collects values only; PathOut also records path steps.

struct BudgetExceeded {};

class Evaluator {
  // One level of the descendant walk's current path.
  struct Frame {
    const Value* v;
    std::uint32_t next;
    std::uint32_t step; // recorded step, or kUnset until needed
    const char* name;
    std::uint32_t li;
  };

 public:
  Evaluator(const Value& root, std::uint64_t budget) : root_(root), budget_(budget) {}

  // Counts one unit of work (a node emitted or visited, a filter test).
  void spend() {
    if (budget_ == 0) throw BudgetExceeded{};
    --budget_;
  }

  // ---- selectors, generic over the output ----

  // emit(child, name_ptr, len_or_index) where name_ptr == NodeList::kIndexTag
  // marks an index.
  template <class Emit>
  void apply_selector(const Selector& sel, const Value& node, Emit&& emit) {
    switch (sel.kind) {
      case SelKind::Name:
        if (node.kind == Kind::Object) {
          for (const tjson::Member& m : node.object()) {
            if (names_equal(m.name, sel.name)) {
              emit(m.value, m.name.data(), static_cast<std::uint32_t>(m.name.size()));
              break;
            }
          }
        }
        return;
      case SelKind::Wildcard:
        if (node.kind == Kind::Array) {
          auto items = node.array();
          for (std::uint32_t k = 0; k < items.size(); ++k) emit(items[k], NodeList::kIndexTag, k);
        } else if (node.kind == Kind::Object) {
          for (const tjson::Member& m : node.object()) {
            emit(m.value, m.name.data(), static_cast<std::uint32_t>(m.name.size()));
          }
        }
        return;
      case SelKind::Index:
        if (node.kind == Kind::Array) {
          const std::int64_t k = resolve_index(sel.index, node.size);
          if (k >= 0) {
            emit(node.array()[static_cast<std::size_t>(k)], NodeList::kIndexTag,
                 static_cast<std::uint32_t>(k));
          }
        }
        return;
      case SelKind::Slice:
        if (node.kind == Kind::Array) apply_slice(sel, node, emit);
        return;
      case SelKind::Filter:
        if (node.kind == Kind::Array) {
          auto items = node.array();
          for (std::uint32_t k = 0; k < items.size(); ++k) {
            if (test(*sel.filter, items[k])) emit(items[k], NodeList::kIndexTag, k);
          }
        } else if (node.kind == Kind::Object) {
          for (const tjson::Member& m : node.object()) {
            if (test(*sel.filter, m.value)) {
              emit(m.value, m.name.data(), static_cast<std::uint32_t>(m.name.size()));
            }
          }
        }
        return;
    }
  }

  template <class Emit>
  void apply_slice(const Selector& sel, const Value& node, Emit& emit) {
    const std::int64_t len = node.size;
    const std::int64_t step = sel.step;
    if (step == 0) return;
    auto norm = [len](std::int64_t i) { return i >= 0 ? i : len + i; };
    auto clamp = [](std::int64_t v, std::int64_t lo, std::int64_t hi) {
      return v < lo ? lo : (v > hi ? hi : v);
    };
    auto items = node.array();
    if (step > 0) {
      const std::int64_t start = sel.start ? norm(*sel.start) : 0;
      const std::int64_t end = sel.end ? norm(*sel.end) : len;
      const std::int64_t lower = clamp(start, 0, len);
      const std::int64_t upper = clamp(end, 0, len);
      for (std::int64_t i = lower; i < upper; i += step) {
        emit(items[static_cast<std::size_t>(i)], NodeList::kIndexTag, static_cast<std::uint32_t>(i));
      }
    } else {
      const std::int64_t start = sel.start ? norm(*sel.start) : len - 1;
      const std::int64_t end = sel.end ? norm(*sel.end) : -len - 1;
      const std::int64_t upper = clamp(start, -1, len - 1);
      const std::int64_t lower = clamp(end, -1, len - 1);
      for (std::int64_t i = upper; lower < i; i += step) {
        emit(items[static_cast<std::size_t>(i)], NodeList::kIndexTag, static_cast<std::uint32_t>(i));
      }
    }
  }

  // ---- queries without paths (inside filters) ----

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

  void nodes(const PathQuery& q, const Value& current, std::vector<const Value*>& out) {
    out.clear();
    if (q.singular()) {
      if (const Value* v = walk_singular(q, current)) out.push_back(v);
      return;
    }
    out.push_back(q.relative ? &current : &root_);
    std::vector<const Value*> next;
    for (const Segment& seg : q.segments) {
      next.clear();
      auto emit = [this, &next](const Value& child, const char*, std::uint32_t) {
        spend();
        next.push_back(&child);
      };
      for (const Value* in : out) {
        if (seg.descendant) {
          descend_plain(seg, *in, emit);
        } else {
          for (const Selector& sel : seg.selectors) apply_selector(sel, *in, emit);
        }
      }
      out.swap(next);
      if (out.empty()) return;
    }
  }

  template <class Emit>
  void descend_plain(const Segment& seg, const Value& start, Emit& emit) {
    // Scalars have no children: only containers go on the stack.
    if (start.kind != Kind::Array && start.kind != Kind::Object) return;
    std::vector<std::pair<const Value*, std::uint32_t>> stack;
    stack.emplace_back(&start, 0);
    for (const Selector& sel : seg.selectors) apply_selector(sel, start, emit);
    while (!stack.empty()) {
      auto& [v, next] = stack.back();
      if (next >= v->size) {
        stack.pop_back();
        continue;
      }
      const Value& child = v->kind == Kind::Array ? v->array()[next] : v->object()[next].value;
      ++next;
      spend();
      if (child.kind == Kind::Array || child.kind == Kind::Object) {
        for (const Selector& sel : seg.selectors) apply_selector(sel, child, emit);
        stack.emplace_back(&child, 0);
      }
    }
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
              r.n = utf8_length(a.v->text());
            } else if (a.v->kind == Kind::Array || a.v->kind == Kind::Object) {
              r.k = RVal::Count;
              r.n = a.v->size;
            }
            return r;
          }
          case Func::Count: {
            std::vector<const Value*> list;
            nodes(*e.args[0]->query, current, list);
            r.k = RVal::Count;
            r.n = list.size();
            return r;
          }
          case Func::Value: {
            std::vector<const Value*> list;
            nodes(*e.args[0]->query, current, list);
            if (list.size() == 1) {
              r.k = RVal::Json;
              r.v = list[0];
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
      case ExprKind::Exists: {
        if (e.query->singular()) return walk_singular(*e.query, current) != nullptr;
        std::vector<const Value*> list;
        nodes(*e.query, current, list);
        return !list.empty();
      }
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
        // Patterns taken from the document may all differ: keep the cache small.
        if (regex_cache_.size() >= kRegexCacheSize) regex_cache_.clear();
        it = regex_cache_.emplace(key, compile_iregexp(key)).first;
      }
      re = it->second.get();
    }
    if (!re) return false;
    return e.func == Func::Match ? regex_full_match(*re, subject.v->text())
                                 : regex_partial_match(*re, subject.v->text());
  }

  // ---- the top-level query, with paths ----

  NodeList run(const PathQuery& q) {
    NodeList result;
    auto& steps = result.steps();
    NodeList::NodeVector cur{NodeList::Node{&root_, NodeList::kNoStep}};
    NodeList::NodeVector next;
    auto push_step = [this, &steps](const char* name, std::uint32_t li, std::uint32_t parent) {
      spend();
      if (steps.size() >= NodeList::kNoStep - 1) throw std::length_error("jsonpath: nodelist too large");
      steps.push_back(NodeList::Step{name, li, parent});
      return static_cast<std::uint32_t>(steps.size() - 1);
    };
    for (const Segment& seg : q.segments) {
      next.clear();
      for (const NodeList::Node& in : cur) {
        if (!seg.descendant) {
          auto emit = [&](const Value& child, const char* name, std::uint32_t li) {
            next.push_back(NodeList::Node{&child, push_step(name, li, in.step)});
          };
          for (const Selector& sel : seg.selectors) apply_selector(sel, *in.value, emit);
          continue;
        }
        // Descendant walk: the stack is the current path; a frame's step is
        // recorded only when something below it is emitted.
        if (in.value->kind != Kind::Array && in.value->kind != Kind::Object) continue;
        constexpr std::uint32_t kUnset = NodeList::kNoStep - 1;
        std::vector<Frame>& stack = frames_;
        stack.clear();
        stack.push_back(Frame{in.value, 0, in.step, nullptr, 0});
        auto ensure_top_step = [&]() -> std::uint32_t {
          std::size_t k = stack.size() - 1;
          while (stack[k].step == kUnset) --k;
          for (++k; k < stack.size(); ++k) {
            stack[k].step = push_step(stack[k].name, stack[k].li, stack[k - 1].step);
          }
          return stack.back().step;
        };
        auto emit = [&](const Value& child, const char* name, std::uint32_t li) {
          const std::uint32_t parent = ensure_top_step();
          next.push_back(NodeList::Node{&child, push_step(name, li, parent)});
        };
        for (const Selector& sel : seg.selectors) apply_selector(sel, *in.value, emit);
        while (!stack.empty()) {
          Frame& f = stack.back();
          if (f.next >= f.v->size) {
            stack.pop_back();
            continue;
          }
          const std::uint32_t k = f.next++;
          spend();
          const Value* child;
          const char* name;
          std::uint32_t li;
          if (f.v->kind == Kind::Array) {
            child = &f.v->array()[k];
            name = NodeList::kIndexTag;
            li = k;
          } else {
            const tjson::Member& m = f.v->object()[k];
            child = &m.value;
            name = m.name.data();
            li = static_cast<std::uint32_t>(m.name.size());
          }
          if (child->kind == Kind::Array || child->kind == Kind::Object) {
            stack.push_back(Frame{child, 0, kUnset, name, li});
            for (const Selector& sel : seg.selectors) apply_selector(sel, *child, emit);
          }
        }
      }
      cur.swap(next);
      if (cur.empty()) break;
    }
    result.nodes() = std::move(cur);
    return result;
  }

 private:
  const Value& root_;
  std::uint64_t budget_;
  static constexpr std::size_t kRegexCacheSize = 64;
  std::unordered_map<std::string, std::shared_ptr<const Regex>> regex_cache_;
  std::vector<Frame> frames_;
};

} // namespace
} // namespace detail

NodeList evaluate(const Query& q, const tjson::Value& root) {
  detail::Evaluator ev(root, ~std::uint64_t{0});
  return ev.run(q.impl().query);
}

namespace detail {
bool evaluate_bounded(const Query& q, const tjson::Value& root, std::uint64_t budget,
                      NodeList& out) {
  Evaluator ev(root, budget);
  try {
    out = ev.run(q.impl().query);
  } catch (const BudgetExceeded&) {
    return false;
  }
  return true;
}
} // namespace detail

} // namespace jsonpath
