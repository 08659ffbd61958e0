// The common frame of the commands on one open document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "backend/protocol/dispatch.hpp"
#include "backend/documents/state.hpp"

namespace backend {

inline constexpr std::string_view kUnknownDocument = "unknown document id";

// Locks the registry, looks the document up and, when `no_tree` is not empty,
// requires a node table (failing with `no_tree`); then body(Document&) answers
// the Reply while the lock is held. Bodies that write their answer after the
// lock is released return Reply::null() and keep their results in locals.
template <class Body>
Reply with_document(AppState& state, std::uint32_t id, std::string_view no_tree, Body&& body) {
  auto docs = lock_documents(state);
  if (!docs) return Reply::fail(std::string(kStateLockPoisoned));
  auto it = (*docs)->find(id);
  if (it == (*docs)->end()) return Reply::fail(std::string(kUnknownDocument));
  Document& doc = it->second;
  if (!no_tree.empty() && !doc.tree) return Reply::fail(std::string(no_tree));
  return body(doc);
}

// with_document for a body that changes the document: the body either
// completes or, whatever it throws (running out of memory above all), leaves
// every document exactly as it was, making each change only after all that
// can fail (a new set built aside and swapped in, or changes undone before
// the exception leaves). The registry lock then stays clean: the exception
// reaches the dispatcher, which answers it ("not enough memory to ...").
template <class Body>
Reply change_document(AppState& state, std::uint32_t id, std::string_view no_tree, Body&& body) {
  NoChangeScope nothing_half_done;  // outlives the lock taken inside
  return with_document(state, id, no_tree, std::forward<Body>(body));
}

} // namespace backend
