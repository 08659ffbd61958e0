/*
 * Keeps a query's result nodes with their paths stored as a tree of shared steps. add() matches
 * the new path against the steps of the previously added path, reuses the common prefix and
 * appends only the remaining steps, each linked to its parent. path() follows a node's parent
 * links back to the root and reverses them, and normalized_path() and append_pointer() render that
 * path as text. Buffers of 1 MiB or more come from tjson::map_huge, smaller ones from malloc.
 */
#include <algorithm>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "jsonpath/jsonpath.hpp"
#include "tjson/huge_pages.hpp"
#include "tjson/pointer.hpp"

namespace jsonpath {

// Only this array's address matters: a step whose name points here holds an array index.
const char NodeList::kIndexTag[1] = {0};

namespace detail {
namespace {
// 1,048,576 bytes; requests of this size or more are mapped, smaller ones use malloc.
constexpr std::size_t kHugeThreshold = 1u << 20;
} // namespace

void* huge_allocate(std::size_t bytes) {
  if (bytes < kHugeThreshold) {
    // A request for zero bytes asks for one, so that a null return can only mean failure.
    void* p = std::malloc(bytes ? bytes : 1);
    if (!p) throw std::bad_alloc();
    return p;
  }
  void* m = tjson::map_huge(tjson::huge_size(bytes));
  if (!m) throw std::bad_alloc();
  return m;
}

// `bytes` must equal the size given to huge_allocate, since it selects free or unmap and the
// mapping length.
void huge_deallocate(void* p, std::size_t bytes) noexcept {
  if (!p) return;
  if (bytes < kHugeThreshold) {
    std::free(p);
  } else {
    tjson::unmap_huge(p, tjson::huge_size(bytes));
  }
}
} // namespace detail

NodeList::NodeList() = default;
NodeList::NodeList(NodeList&&) noexcept = default;
NodeList& NodeList::operator=(NodeList&&) noexcept = default;
NodeList::~NodeList() = default;

// After an equal prefix, the same member name is the same text of the value:
// comparing where it lies is enough.
bool NodeList::same(const Step& s, const PathElement& e) {
  // Compares pointers, not text, so equal names at different places in the value count as
  // different.
  if (e.is_index) return s.name == kIndexTag && s.len_or_index == e.index;
  return s.name == e.name.data() && s.len_or_index == e.name.size();
}

void NodeList::add(const tjson::Value& value, std::span<const PathElement> path) {
  std::size_t shared = 0;
  // Example: previous path ['a'][0], new path ['a'][1] gives shared = 1, so one step is added
  // under the step for 'a'.
  while (shared < path.size() && shared < last_steps_.size() &&
         same(steps_[last_steps_[shared]], path[shared]))
    ++shared;
  last_steps_.resize(shared);
  for (std::size_t k = shared; k < path.size(); ++k) {
    // kNoStep marks "no parent", so step indexes must stay below it.
    if (steps_.size() >= kNoStep) throw std::length_error("jsonpath: nodelist too large");
    const PathElement& e = path[k];
    const std::uint32_t parent = k ? last_steps_[k - 1] : kNoStep;
    if (e.is_index) {
      steps_.push_back(Step{kIndexTag, static_cast<std::uint32_t>(e.index), parent});
    } else {
      steps_.push_back(Step{e.name.data(), static_cast<std::uint32_t>(e.name.size()), parent});
    }
    last_steps_.push_back(static_cast<std::uint32_t>(steps_.size() - 1));
  }
  if (nodes_.size() >= kNoStep) throw std::length_error("jsonpath: nodelist too large");
  // The root node, with an empty path, has no step.
  nodes_.push_back(Node{&value, path.empty() ? kNoStep : last_steps_.back()});
}

std::vector<PathElement> NodeList::path(std::size_t i) const {
  std::vector<PathElement> out;
  for (std::uint32_t s = nodes_[i].step; s != kNoStep; s = steps_[s].parent) {
    const Step& st = steps_[s];
    if (st.name == kIndexTag) {
      out.push_back(PathElement{true, st.len_or_index, {}});
    } else {
      out.push_back(PathElement{false, 0, std::string_view(st.name, st.len_or_index)});
    }
  }
  std::reverse(out.begin(), out.end());
  return out;
}

void append_normalized_name(std::string_view name, std::string& out) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('\'');
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('\'');
}

std::string NodeList::normalized_path(std::size_t i) const {
  std::string out = "$";
  for (const PathElement& e : path(i)) {
    out.push_back('[');
    if (e.is_index) {
      out += std::to_string(e.index);
    } else {
      append_normalized_name(e.name, out);
    }
    out.push_back(']');
  }
  return out;
}

void NodeList::append_pointer(std::size_t i, std::string& out) const {
  for (const PathElement& e : path(i)) {
    if (e.is_index) {
      out.push_back('/');
      out += std::to_string(e.index);
      continue;
    }
    tjson::append_pointer_token(out, e.name);
  }
}

} // namespace jsonpath
