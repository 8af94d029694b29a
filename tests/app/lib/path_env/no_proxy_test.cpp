/*
 * Checks the merging of the proxy-exclusion lists twice: as a function of two optional strings,
 * through a table of inputs, and as a change to the process environment. Both tests build their
 * expected text from one shared domain list.
 */
#include "app/lib/path_env/no_proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/scoped_env.h"

namespace kelvane::path_env {
namespace {

using kelvane::testing::ScopedEnv;

const std::string kAll = "sorbel.ai,kelvane.ai,kelvane.app";

TEST(NoProxyTest, ExtendsTheFirstListPresentWithTheMissingDomains) {
  struct Case {
    std::string_view name;
    std::optional<std::string> upper;
    std::optional<std::string> lower;
    std::string expected;
  };
  const Case cases[] = {
      {"neither set", std::nullopt, std::nullopt, kAll},
      {"only no_proxy", std::nullopt, "localhost", "localhost," + kAll},
      {"a blank NO_PROXY hides no_proxy", "  ", "localhost", kAll},
      {"a star stays alone", "*", "localhost", "*"},
      {"a star among others keeps the trimmed list", " localhost, * ", std::nullopt,
       "localhost, *"},
      {"a listed domain with dots and capitals is not added again", ".SORBEL.AI,10.0.0.1",
       std::nullopt, ".SORBEL.AI,10.0.0.1,kelvane.ai,kelvane.app"},
      {"a subdomain is not the domain", "api.kelvane.ai", std::nullopt, "api.kelvane.ai," + kAll},
      {"empty entries are dropped but the text is kept", "a,,b,", std::nullopt, "a,,b,," + kAll},
      {"NO_PROXY wins over no_proxy", "a", "b", "a," + kAll},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merged_no_proxy(c.upper, c.lower), c.expected);
  }
}

TEST(NoProxyTest, SetsBothVariablesAndSkipsAValueThatIsNotUtf8) {
  // The byte 0xFF cannot occur in UTF-8, so this value is passed over and `no_proxy` supplies the
  // list. A blank NO_PROXY behaves differently: in the table above it still hides `no_proxy`.
  ScopedEnv upper("NO_PROXY", "/\xFF");
  ScopedEnv lower("no_proxy", "localhost");
  merge_no_proxy();
  EXPECT_EQ(std::string(std::getenv("NO_PROXY")), "localhost," + kAll);
  EXPECT_EQ(std::string(std::getenv("no_proxy")), "localhost," + kAll);
}

}  // namespace
}  // namespace kelvane::path_env
