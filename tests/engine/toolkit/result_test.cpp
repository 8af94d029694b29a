/*
 * Runs small digit parsers to check how a result carries a value or an error and hands errors up
 * through callers. The macros do the handing up: they return from the enclosing function on an
 * error, so that function must itself return a result with a fitting error type.
 */
#include "engine/toolkit/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vintrel {
namespace {

struct ParseError {
  std::string message;
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

Result<int, ParseError> parse_digit(char c) {
  if (c < '0' || c > '9') return Err(ParseError{std::string("not a digit: ") + c});
  return c - '0';
}

Result<int, ParseError> sum_digits(char a, char b) {
  // On success this declares `first`; on an error the function returns before `b` is looked at, so
  // 'z' and 'y' together report only 'z'.
  VINTREL_TRY(int first, parse_digit(a));
  VINTREL_TRY(int second, parse_digit(b));
  return first + second;
}

Result<void, ParseError> check_digit(char c) {
  VINTREL_TRY_VOID(parse_digit(c));
  return {};
}

TEST(ResultTest, HoldsValueOrError) {
  const auto ok = parse_digit('7');
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);

  const auto bad = parse_digit('x');
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "not a digit: x");
  EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(ResultTest, TryPropagatesTheFirstError) {
  EXPECT_EQ(*sum_digits('2', '3'), 5);
  EXPECT_EQ(sum_digits('2', 'y').error().message, "not a digit: y");
  EXPECT_EQ(sum_digits('z', 'y').error().message, "not a digit: z");
  EXPECT_TRUE(check_digit('1'));
  EXPECT_EQ(check_digit('q').error().message, "not a digit: q");
}

TEST(ResultTest, CarriesMoveOnlyValues) {
  Result<std::unique_ptr<int>, ParseError> owned = std::make_unique<int>(4);
  // `value()` is called on an rvalue so that the pointer can be moved out; a `unique_ptr` cannot
  // be copied.
  std::unique_ptr<int> taken = std::move(owned).value();
  EXPECT_EQ(*taken, 4);
}

TEST(ResultTest, ComparesByContent) {
  EXPECT_EQ(parse_digit('1'), parse_digit('1'));
  EXPECT_NE(parse_digit('1'), parse_digit('2'));
  EXPECT_NE(parse_digit('1'), parse_digit('a'));
}

}  // namespace
}  // namespace vintrel
