/*
 * A name loses its wd_ prefix and its underscore with twelve hexadecimal digits when it has them
 * both; otherwise it comes back whole.
 */
#include "app/agent_assets/kimi_project.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kelvane::agent_assets {
namespace {

TEST(KimiProject, ProjectFolderNamesGiveTheirProject) {
  struct Case {
    std::string_view name;
    std::string_view expected;
  };
  // Eleven or thirteen digits, or a g, leave the name unchanged; wd_0123456789ab lacks the second
  // underscore, while wd__0123456789ab gives an empty project.
  const Case cases[] = {
      {"wd_shop_0123456789ab", "shop"},
      {"wd_my_shop_ABCDEF012345", "my_shop"},
      {"wd__0123456789ab", ""},
      {"shop", "shop"},
      {"wd_shop_0123456789a", "wd_shop_0123456789a"},
      {"wd_shop_0123456789abc", "wd_shop_0123456789abc"},
      {"wd_shop_0123456789ag", "wd_shop_0123456789ag"},
      {"wd_0123456789ab", "wd_0123456789ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kimi_project_from_dir_name(c.name), c.expected);
  }
}

}  // namespace
}  // namespace kelvane::agent_assets
