/*
 * Pins down how a count is read from JSON when it comes as an integer, a float, a string or null.
 * Each table row is parsed to a JSON value and handed to the reader, which gives either an error
 * text or an optional count. One table holds accepted values, the other the exact messages for
 * refused ones.
 */
#include "engine/capabilities/tools/lenient_usize.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/toolkit/json.h"

namespace vintrel::tools {
namespace {

TEST(LenientUsizeTest, ReadsCountsInEveryAcceptedShape) {
  struct Case {
    std::string_view json;
    // nullopt is a success too: null and blank strings mean that no count was given, which is not
    // the same as 0.
    std::optional<std::uint64_t> expected;
  };
  // Integers may go up to 2^64 - 1, while a value read as a float must stay below 2^52 =
  // 4503599627370496. "1e-400" is too small for a double and becomes 0, so it passes as a whole
  // number.
  const Case cases[] = {
      {"null", std::nullopt},
      {"12", 12},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"12.0", 12},
      {"-0.0", 0},
      {"1e3", 1000},
      {"\"12\"", 12},
      {"\"+12\"", 12},
      {"\"  7 \\n\"", 7},
      {"\"\"", std::nullopt},
      {"\"   \"", std::nullopt},
      {"\"1e3\"", 1000},
      {"\"12.0\"", 12},
      {"\"4503599627370495\"", 4503599627370495ULL},
      {"\"1e-400\"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const auto value = lenient_usize(json::Json::parse(c.json));
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(*value, c.expected);
  }
}

TEST(LenientUsizeTest, RefusesWhatIsNoWholeNonNegativeNumber) {
  struct Case {
    std::string_view json;
    std::string_view error;
  };
  // The messages show the order of the checks: -0.5 is both negative and fractional and is
  // reported as negative. "1e400" is too large for a double, becomes infinity and falls under
  // non-finite.
  const Case cases[] = {
      {"-1", "negative or non-finite value not allowed"},
      {"-0.5", "negative or non-finite value not allowed"},
      {"\"-3\"", "negative or non-finite value not allowed"},
      {"\"inf\"", "negative or non-finite value not allowed"},
      {"\"NaN\"", "negative or non-finite value not allowed"},
      {"\"1e400\"", "negative or non-finite value not allowed"},
      {"12.5", "fractional value not allowed"},
      {"\"0.25\"", "fractional value not allowed"},
      {"4503599627370496.0", "floating-point integer exceeds exact range"},
      {"\"4.6e15\"", "floating-point integer exceeds exact range"},
      // Too many digits for 64 bits: read as a float, which is past the exact range.
      {"\"99999999999999999999\"", "floating-point integer exceeds exact range"},
      {"\"twelve\"", "invalid float literal"},
      {"\"++1\"", "invalid float literal"},
      {"\"0x10\"", "invalid float literal"},
      {"\"nan(1)\"", "invalid float literal"},
      {"true", "data did not match any variant of untagged enum Num"},
      {"[1]", "data did not match any variant of untagged enum Num"},
      {"{\"n\":1}", "data did not match any variant of untagged enum Num"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const auto value = lenient_usize(json::Json::parse(c.json));
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error(), c.error);
  }
}

}  // namespace
}  // namespace vintrel::tools
