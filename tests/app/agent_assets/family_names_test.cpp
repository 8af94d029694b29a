/*
 * Checks that family_display_name matches an id exactly: a capital letter or a leading space is
 * enough to miss, and such an id, like the empty one, gets "Unknown".
 */
#include "app/agent_assets/family_names.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kelvane::agent_assets {
namespace {

TEST(FamilyNames, EachSourceIdHasItsLabel) {
  struct Case {
    std::string_view id;
    std::string_view label;
  };
  const Case cases[] = {
      {"claude", "Claude Code"}, {"ruroz", "Ruroz"},     {"kimi-code", "Kimi Code"},
      {"zcode", "ZCode"},        {"kelvane", "Kelvane"}, {"vintrel", "Vintrel"},
      {"Claude", "Unknown"},     {" ruroz", "Unknown"},  {"", "Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(family_display_name(c.id), c.label);
  }
}

}  // namespace
}  // namespace kelvane::agent_assets
