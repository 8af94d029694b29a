/*
 * Checks that a generated invoke key is lower-case hex, differs from the next one generated, and
 * is matched by its exact text alone.
 */
#include "app/lib/ipc_gate/invoke_key.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvane::ipc_gate {
namespace {

TEST(InvokeKeyTest, IsFreshRandomHexPerKey) {
  const auto first = InvokeKey::generate();
  const auto second = InvokeKey::generate();
  ASSERT_TRUE(first && second);
  // Each random byte is written as two hex digits.
  EXPECT_EQ(first->value().size(), 2 * kInvokeKeyBytes);
  EXPECT_EQ(first->value().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first->value(), second->value());
}

TEST(InvokeKeyTest, MatchesOnlyItsOwnValue) {
  const InvokeKey key = InvokeKey::generate().value();
  const std::string value(key.value());
  std::string last_changed = value;
  // Picks a digit that is sure to differ: a final '0' becomes '1', anything else becomes '0'.
  last_changed.back() = last_changed.back() == '0' ? '1' : '0';
  struct Case {
    std::string_view name;
    std::optional<std::string> presented;
    bool matches;
  };
  const Case cases[] = {
      {"the key", value, true},
      {"no key", std::nullopt, false},
      {"empty", std::string(), false},
      {"a prefix", value.substr(0, value.size() - 1), false},
      {"longer", value + "0", false},
      {"last character changed", last_changed, false},
      {"upper case",
       [&] {
         std::string upper = value;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         // A key made up of digits only has no upper-case form, so an "x" is added to keep the
         // case a mismatch.
         return upper == value ? upper + "x" : upper;
       }(),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps an absent key absent instead of turning it into an empty text; both are tried and both
    // must fail.
    const std::optional<std::string_view> presented =
        c.presented ? std::optional<std::string_view>(*c.presented) : std::nullopt;
    EXPECT_EQ(key.matches(presented), c.matches);
  }
}

}  // namespace
}  // namespace kelvane::ipc_gate
