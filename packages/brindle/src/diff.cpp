#include "brindle/diff.hpp"

#include <charconv>
#include <deque>
#include <unordered_map>

#include "brindle/index.hpp"
#include "brindle/parse.hpp"
#include "tjson/pointer.hpp"
#include "tjson/utf8.hpp"
#include "tjson/value.hpp"

namespace brindle {

namespace {

using tjson::Kind;
using tjson::Member;
using tjson::Value;

// Objects up to this many members are searched linearly; larger ones get a
// hash map from name to position.
constexpr std::size_t kLinearMembers = 16;

void push_index(std::string& p, std::size_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  p.push_back('/');
  p.append(buf, r.ptr);
}

bool scalars_equal(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return a.boolean == b.boolean;
    case Kind::Number:
    case Kind::String:
      return a.text() == b.text();
    case Kind::Array:
    case Kind::Object:
      break;
  }
  return false;  // containers never reach here
}

// Member look-up in one object: linear for small objects, else a map built
// on first use. `hint` is the position where the name is tried first (the
// same position on both sides is the common case).
class MemberFinder {
 public:
  explicit MemberFinder(std::span<const Member> members) : members_(members) {}

  bool contains(std::string_view name, std::size_t hint, std::size_t& at) {
    if (hint < members_.size() && members_[hint].name == name) {
      at = hint;
      return true;
    }
    if (members_.size() <= kLinearMembers) {
      for (std::size_t i = 0; i < members_.size(); ++i)
        if (members_[i].name == name) {
          at = i;
          return true;
        }
      return false;
    }
    if (map_.empty()) {
      map_.reserve(members_.size());
      for (std::size_t i = 0; i < members_.size(); ++i) map_.emplace(members_[i].name, i);
    }
    auto it = map_.find(name);
    if (it == map_.end()) return false;
    at = it->second;
    return true;
  }

 private:
  std::span<const Member> members_;
  std::unordered_map<std::string_view, std::size_t> map_;
};

// The key text of `v` for member `k` as a view: into the value, a literal,
// or `scratch` for a container member.
std::optional<std::string_view> key_view(const Value& v, std::string_view k, std::string& scratch) {
  if (v.kind != Kind::Object) return std::nullopt;
  const Value* m = v.find(k);
  if (m == nullptr) return std::nullopt;
  switch (m->kind) {
    case Kind::String:
    case Kind::Number:
      return m->text();
    case Kind::Null:
      return std::string_view("null");
    case Kind::Bool:
      return std::string_view(m->boolean ? "true" : "false");
    case Kind::Array:
    case Kind::Object:
      break;
  }
  scratch.clear();
  tjson::write_compact(*m, scratch);
  return std::string_view(scratch);
}

// Key text -> right-hand index, open addressing in one flat table (no
// allocation per key). Inserting a text again replaces its index.
class KeyIndex {
 public:
  explicit KeyIndex(std::size_t n) {
    std::size_t cap = 16;
    while (cap < n * 2) cap <<= 1;
    mask_ = cap - 1;
    slots_.resize(cap);  // zero: every slot empty
  }
  void assign(std::string_view key, std::uint32_t index) {
    const std::size_t h = std::hash<std::string_view>{}(key);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.used) {
        s = Slot{key.data(), static_cast<std::uint32_t>(key.size()), index, 1};
        return;
      }
      if (s.view() == key) {
        s.index = index;
        return;
      }
    }
  }
  std::optional<std::uint32_t> find(std::string_view key) const {
    const std::size_t h = std::hash<std::string_view>{}(key);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.used) return std::nullopt;
      if (s.view() == key) return s.index;
    }
  }

 private:
  struct Slot {
    const char* data;
    std::uint32_t size;
    std::uint32_t index;
    std::uint32_t used;
    std::string_view view() const { return {size ? data : "", size}; }
  };
  PodList<Slot> slots_;
  std::size_t mask_ = 0;
};

// The walk. The path from the two starting values down to the pair being
// compared is kept as a list of steps; the two JSON Pointers are written out
// only for the entries appended, so comparing equal values builds no text.
class Walker {
 public:
  Walker(const ArrayMode& mode, std::vector<DiffEntry>& entries, bool& truncated, std::string_view pa,
         std::string_view pb)
      : mode_(mode), entries_(entries), truncated_(truncated), base_a_(pa), base_b_(pb) {}

  void values(const Value& a, const Value& b) {
    if (full()) return;
    if (a.kind == Kind::Object && b.kind == Kind::Object) {
      objects(a.object(), b.object());
    } else if (a.kind == Kind::Array && b.kind == Kind::Array) {
      arrays(a.array(), b.array());
    } else if (!scalars_equal(a, b)) {  // different kinds are never equal
      changed(a, b);
    }
  }

  void arrays(std::span<const Value> a, std::span<const Value> b) {
    if (mode_.is_by_key())
      arrays_by_key(a, b);
    else
      arrays_by_index(a, b);
  }

 private:
  // One step down from the starting values: a member name (the same on both
  // sides), or an element with its index on each side.
  struct Step {
    std::string_view name;  // empty data(): an element
    std::size_t left = 0;
    std::size_t right = 0;
  };
  static Step member(std::string_view name) { return {name.data() ? name : std::string_view("", 0), 0, 0}; }
  static Step element(std::size_t left, std::size_t right) { return {{}, left, right}; }

  // The cap test that stands before every step of the walk.
  bool full() {
    if (entries_.size() >= kDiffEntryCap) {
      truncated_ = true;
      return true;
    }
    return false;
  }

  // The pointer of the current left (or right) value.
  std::string pointer(bool right) const {
    std::string p(right ? base_b_ : base_a_);
    for (const Step& s : path_) {
      if (s.name.data())
        tjson::append_pointer_token(p, s.name);
      else
        push_index(p, right ? s.right : s.left);
    }
    return p;
  }

  // Room for the whole capped list at the first entry: pages are touched
  // only as entries are written, and no growth copies the list.
  DiffEntry& append() {
    if (entries_.capacity() < kDiffEntryCap) entries_.reserve(kDiffEntryCap);
    return entries_.emplace_back();
  }

  void changed(const Value& a, const Value& b) {
    DiffEntry& e = append();
    e.kind = DiffKind::Changed;
    e.left_pointer = pointer(false);
    e.right_pointer = pointer(true);
    e.path = e.left_pointer->empty() ? std::string("$") : *e.left_pointer;
    e.left = diff_preview(a);
    e.right = diff_preview(b);
  }
  void removed(const Value& a) {
    DiffEntry& e = append();
    e.kind = DiffKind::Removed;
    e.left_pointer = pointer(false);
    e.path = *e.left_pointer;
    e.left = diff_preview(a);
  }
  void added(const Value& b) {
    DiffEntry& e = append();
    e.kind = DiffKind::Added;
    e.right_pointer = pointer(true);
    e.path = *e.right_pointer;
    e.right = diff_preview(b);
  }

  void objects(std::span<const Member> a, std::span<const Member> b) {
    MemberFinder in_b(b);
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (full()) return;
      path_.push_back(member(a[i].name));
      std::size_t j = 0;
      if (in_b.contains(a[i].name, i, j))
        values(a[i].value, b[j].value);
      else
        removed(a[i].value);
      path_.pop_back();
    }
    MemberFinder in_a(a);
    for (std::size_t j = 0; j < b.size(); ++j) {
      if (full()) return;
      std::size_t i = 0;
      if (in_a.contains(b[j].name, j, i)) continue;
      path_.push_back(member(b[j].name));
      added(b[j].value);
      path_.pop_back();
    }
  }

  void arrays_by_index(std::span<const Value> a, std::span<const Value> b) {
    const std::size_t n = a.size() > b.size() ? a.size() : b.size();
    const std::size_t both = a.size() < b.size() ? a.size() : b.size();
    path_.push_back(element(0, 0));
    for (std::size_t i = 0; i < n; ++i) {
      if (full()) break;
      path_.back().left = path_.back().right = i;
      if (i < both)
        values(a[i], b[i]);
      else if (i < a.size())
        removed(a[i]);
      else
        added(b[i]);
    }
    path_.pop_back();
  }

  void arrays_by_key(std::span<const Value> a, std::span<const Value> b) {
    // Key text -> right index; the last element with a given text wins.
    // Views point into the values, or into `owned` for container keys.
    KeyIndex right(b.size());
    std::deque<std::string> owned;
    std::string scratch;
    for (std::size_t j = 0; j < b.size(); ++j) {
      auto t = key_view(b[j], mode_.key, scratch);
      if (!t) continue;
      if (t->data() == scratch.data()) {
        owned.push_back(scratch);
        t = std::string_view(owned.back());
      }
      right.assign(*t, static_cast<std::uint32_t>(j));
    }
    std::vector<bool> matched(b.size(), false);
    path_.push_back(element(0, 0));
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (full()) {
        path_.pop_back();
        return;
      }
      auto t = key_view(a[i], mode_.key, scratch);
      auto found = t ? right.find(*t) : std::nullopt;
      if (found) {
        const std::size_t j = *found;
        matched[j] = true;
        path_.back() = element(i, j);
        values(a[i], b[j]);
      } else {
        path_.back() = element(i, 0);
        removed(a[i]);
      }
    }
    for (std::size_t j = 0; j < b.size(); ++j) {
      if (full()) break;
      if (matched[j]) continue;
      path_.back() = element(0, j);
      added(b[j]);
    }
    path_.pop_back();
  }

  const ArrayMode& mode_;
  std::vector<DiffEntry>& entries_;
  bool& truncated_;
  std::string_view base_a_;
  std::string_view base_b_;
  std::vector<Step> path_;
};

}  // namespace

std::string_view diff_kind_name(DiffKind k) {
  switch (k) {
    case DiffKind::Added:
      return "added";
    case DiffKind::Removed:
      return "removed";
    case DiffKind::Changed:
      break;
  }
  return "changed";
}

std::string count_preview(const Value& container) {
  const bool array = container.kind == Kind::Array;
  std::string s(array ? "[ " : "{ ");
  s.append(std::to_string(container.size));
  s.append(array ? " items ]" : " keys }");
  return s;
}

std::string diff_preview(const Value& v) {
  switch (v.kind) {
    case Kind::Array:
    case Kind::Object:
      return count_preview(v);
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return v.boolean ? "true" : "false";
    case Kind::Number:
      return tjson::truncate_chars(v.text(), kDiffPreviewChars);
    case Kind::String:
      break;
  }
  // Every decoded character gives at least one character of the quoted
  // form, so the first kDiffPreviewChars + 1 of them decide the preview.
  std::string_view s = v.text();
  std::string_view head = s.substr(0, tjson::utf8_prefix_bytes(s, kDiffPreviewChars + 1));
  std::string quoted;
  quoted.reserve(head.size() + 8);
  tjson::write_string(head, quoted);
  return tjson::truncate_chars(quoted, kDiffPreviewChars);
}

std::optional<std::string> element_key(const Value& v, std::string_view k) {
  std::string scratch;
  auto t = key_view(v, k, scratch);
  if (!t) return std::nullopt;
  return std::string(*t);
}

void diff_values(const Value& a, const Value& b, std::string_view pa, std::string_view pb, const ArrayMode& mode,
                 std::vector<DiffEntry>& entries, bool& truncated) {
  Walker(mode, entries, truncated, pa, pb).values(a, b);
}

void diff_arrays(std::span<const Value> a, std::span<const Value> b, std::string_view pa, std::string_view pb,
                 const ArrayMode& mode, std::vector<DiffEntry>& entries, bool& truncated) {
  Walker(mode, entries, truncated, pa, pb).arrays(a, b);
}

DiffResult diff_documents(const Value& left, const Value& right, const ArrayMode& mode) {
  DiffResult r;
  diff_values(left, right, {}, {}, mode, r.entries, r.truncated);
  for (const DiffEntry& e : r.entries) {
    switch (e.kind) {
      case DiffKind::Added:
        ++r.summary.added;
        break;
      case DiffKind::Removed:
        ++r.summary.removed;
        break;
      case DiffKind::Changed:
        ++r.summary.changed;
        break;
    }
  }
  return r;
}

namespace {
void put_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
void put_text(std::string& out, const std::optional<std::string>& s) {
  if (s)
    tjson::write_string(*s, out);
  else
    out.append("null");
}
void put_line(std::string& out, const std::optional<std::uint32_t>& v) {
  if (v)
    put_u64(out, *v);
  else
    out.append("null");
}
}  // namespace

void write_json(std::string& out, const DiffResult& result) {
  out.append("{\"entries\":[");
  bool first = true;
  for (const DiffEntry& e : result.entries) {
    if (!first) out.push_back(',');
    first = false;
    out.append("{\"kind\":\"");
    out.append(diff_kind_name(e.kind));
    out.append("\",\"path\":");
    tjson::write_string(e.path, out);
    out.append(",\"left_pointer\":");
    put_text(out, e.left_pointer);
    out.append(",\"right_pointer\":");
    put_text(out, e.right_pointer);
    out.append(",\"left\":");
    put_text(out, e.left);
    out.append(",\"right\":");
    put_text(out, e.right);
    out.append(",\"left_line\":");
    put_line(out, e.left_line);
    out.append(",\"right_line\":");
    put_line(out, e.right_line);
    out.push_back('}');
  }
  out.append("],\"summary\":{\"added\":");
  put_u64(out, result.summary.added);
  out.append(",\"removed\":");
  put_u64(out, result.summary.removed);
  out.append(",\"changed\":");
  put_u64(out, result.summary.changed);
  out.append("},\"truncated\":");
  out.append(result.truncated ? "true" : "false");
  out.push_back('}');
}

}  // namespace brindle
