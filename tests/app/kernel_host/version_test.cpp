#include "app/kernel_host/version.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kelvane::kernel_host {
namespace {

TEST(ParseEngineVersionTest, ReadsTheFirstVersionOfTheSharedPackageSection) {
  struct Case {
    std::string_view name;
    std::string_view description;
    std::string_view expected;
  };
  const Case cases[] = {
      {"plain", "[workspace.package]\nversion = \"1.2.3\"\n", "1.2.3"},
      {"indented and other sections first",
       "[package]\nversion = \"9.9.9\"\n  [workspace.package]  \n  edition = \"x\"\n"
       "  version = \"5.2.3\"  \nversion = \"6.0.0\"\n",
       "5.2.3"},
      {"no closing quote", "[workspace.package]\nversion = \"7.1", "7.1"},
      {"section closed before a version",
       "[workspace.package]\nname = \"v\"\n[dependencies]\nversion = \"1.0\"\n", ""},
      {"no section", "version = \"1.0\"\n", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_engine_version(c.description), c.expected);
  }
}

TEST(VintrelVersionTest, IsTheReleaseVersion) {
  EXPECT_EQ(vintrel_version(), "5.2.3");
}

TEST(VintrelVersionTest, SameTextFromManyThreadsAtOnce) {
  std::vector<std::string_view> seen(8);
  {
    std::vector<std::jthread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = vintrel_version(); });
  }
  for (std::string_view version : seen) {
    EXPECT_EQ(version.data(), seen.front().data());
    EXPECT_EQ(version, "5.2.3");
  }
}

}  // namespace
}  // namespace kelvane::kernel_host
