/*
 * Tests tjson::Result holding either a value or an Error built from text, a Result<void> that
 * counts as success, move-only values, and ParseError as the error type. value() on a failed
 * result must throw std::bad_variant_access. name_of shows that a std::string value, the same type
 * as the error text, is still read as a value.
 */
#include "tjson/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tjson/value.hpp"

namespace {

// Odd n gives an error naming it, so 7 gives "odd: 7"; even n gives n/2, so 8 gives 4.
tjson::Result<int> half(int n) {
  if (n % 2 != 0) return tjson::Error{"odd: " + std::to_string(n)};
  return n / 2;
}

// A value of the same type as the error text stays a value.
tjson::Result<std::string> name_of(int n) {
  if (n < 0) return tjson::Error{"negative"};
  return std::string("n") + std::to_string(n);
}

tjson::Result<void> check(bool fine) {
  if (!fine) return tjson::Error{"not fine"};
  return {};
}

}  // namespace

TEST(Result, HoldsTheValueOrTheErrorText) {
  auto ok = half(8);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 4);
  auto bad = half(7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "odd: 7");
  EXPECT_THROW((void)bad.value(), std::bad_variant_access);

  EXPECT_EQ(name_of(3).value(), "n3");
  EXPECT_EQ(name_of(-1).error(), "negative");

  EXPECT_TRUE(check(true).ok());
  EXPECT_EQ(check(false).error(), "not fine");
}

TEST(Result, MoveOnlyValuesAndErrorRecords) {
  tjson::Result<std::unique_ptr<int>> owned = std::make_unique<int>(5);
  std::unique_ptr<int> taken = std::move(owned).value();
  EXPECT_EQ(*taken, 5);

  // located_message combines the message with the line and column given here, 1 and 2.
  tjson::Result<int, tjson::ParseError> failed = tjson::Error{tjson::ParseError{"expected value", 1, 2, 1}};
  EXPECT_EQ(failed.error().located_message(), "expected value at line 1 column 2");
  // A default-constructed Result<void, ParseError> counts as success.
  tjson::Result<void, tjson::ParseError> done;
  EXPECT_TRUE(done);
}
