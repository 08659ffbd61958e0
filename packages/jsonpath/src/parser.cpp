#include "ast.hpp"

namespace jsonpath {

Query::Query(std::unique_ptr<detail::QueryImpl> impl) : impl_(std::move(impl)) {}
Query::Query(Query&&) noexcept = default;
Query& Query::operator=(Query&&) noexcept = default;
Query::~Query() = default;
std::string_view Query::text() const { return impl_->text; }

std::variant<Query, std::string> parse(std::string_view) {
  return std::string("JSONPath parser not built yet");
}

} // namespace jsonpath
