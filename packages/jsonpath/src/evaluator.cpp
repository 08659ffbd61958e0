#include "ast.hpp"

namespace jsonpath {

NodeList evaluate(const Query&, const tjson::Value&) { return {}; }

} // namespace jsonpath
