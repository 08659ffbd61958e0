// Parsed form of a query, shared by the parser and the evaluator.
#pragma once

#include <string>

#include "jsonpath/jsonpath.hpp"

namespace jsonpath::detail {

struct QueryImpl {
  std::string text;
};

} // namespace jsonpath::detail
