#include "app/context/semver.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kelvane::context {
namespace {

TEST(SemVerTest, ParsesStrictVersionsAndRefusesAnythingNearThem) {
  struct Case {
    std::string_view text;
    bool valid;
    SemVer expected;
  };
  const Case cases[] = {
      {"2.4.5", true, {2, 4, 5, "", ""}},
      {"0.0.0", true, {0, 0, 0, "", ""}},
      {"10.20.30-beta.1+build.7", true, {10, 20, 30, "beta.1", "build.7"}},
      {"1.0.0-0.3.7", true, {1, 0, 0, "0.3.7", ""}},
      {"1.0.0+001", true, {1, 0, 0, "", "001"}},  // leading zeros are fine in build metadata
      {"1.0.0-x-y-z.--", true, {1, 0, 0, "x-y-z.--", ""}},
      {"v2.4.5", false, {}},
      {"2.4", false, {}},
      {"2.4.5.6", false, {}},
      {"02.4.5", false, {}},
      {"2.4.5-01", false, {}},
      {"2.4.5-", false, {}},
      {"2.4.5-a..b", false, {}},
      {"2.4.5+", false, {}},
      {"2.4.5 ", false, {}},
      {"", false, {}},
      {"18446744073709551616.0.0", false, {}},  // one above the 64-bit range
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_semver(c.text);
    ASSERT_EQ(parsed.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(*parsed, c.expected);
      EXPECT_EQ(to_string(*parsed), c.text);
    } else {
      EXPECT_NE(parsed.error().find(std::string(c.text)), std::string::npos) << parsed.error();
    }
  }
}

TEST(SemVerTest, OrdersByPrecedence) {
  // Each version comes strictly before the next (the order of SemVer 2.0.0's own example).
  const std::string_view ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                        "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                        "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                                        "1.1.0",       "2.4.5",         "2.4.10",
                                        "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + std::string(ascending[i + 1]));
    const SemVer lower = parse_semver(ascending[i]).value();
    const SemVer higher = parse_semver(ascending[i + 1]).value();
    EXPECT_LT(compare(lower, higher), 0);
    EXPECT_GT(compare(higher, lower), 0);
  }
  EXPECT_EQ(compare(parse_semver("2.4.5+a").value(), parse_semver("2.4.5+b").value()), 0);
}

TEST(SemVerTest, OrdersBuildPartsForATieBreak) {
  // Each build part comes strictly before the next.
  const std::string_view ascending[] = {"1.0.0",     "1.0.0+0",  "1.0.0+00",   "1.0.0+7",
                                        "1.0.0+07",  "1.0.0+10", "1.0.0+10.a", "1.0.0+a",
                                        "1.0.0+a.1", "1.0.0+b"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + std::string(ascending[i + 1]));
    const SemVer lower = parse_semver(ascending[i]).value();
    const SemVer higher = parse_semver(ascending[i + 1]).value();
    EXPECT_LT(compare_build(lower, higher), 0);
    EXPECT_GT(compare_build(higher, lower), 0);
  }
  EXPECT_EQ(compare_build(parse_semver("1.0.0+x.7").value(), parse_semver("2.0.0+x.7").value()), 0);
}

}  // namespace
}  // namespace kelvane::context
