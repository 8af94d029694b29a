/*
 * Runs read_account_response over a table of statuses and bodies, checking both what comes back
 * and whether the parser was called. Connection failures never reach that function, so their text
 * is checked separately through connect_failure.
 */
#include "app/kernel_host/driver/account_response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane::kernel_host::run_prep {
namespace {

TEST(ReadAccountResponse, OnlyA2xxAnswerReachesTheParser) {
  struct Case {
    std::string_view name;
    std::uint16_t status;
    std::string_view body;
    bool parsed;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"200", 200, R"({"token":"t"})", true, R"({"token":"t"})"},
      {"204", 204, "", true, ""},
      {"401", 401, R"({"token":"t"})", false, "AUTH_UNAUTHORIZED：登录已失效（401）"},
      {"JSON error body with 500", 500, R"({"token":"stale"})", false, "服务返回错误（500）"},
      {"JSON error body with 403", 403, R"( {"code":403})", false, "服务返回错误（403）"},
      {"plain 502", 502, "bad gateway", false, "服务返回错误（502）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int parser_calls = 0;
    const AccountParser<std::string> parse = [&](std::string_view body) {
      ++parser_calls;
      return vintrel::Result<std::string, AccountFailure>(std::string(body));
    };
    auto result = read_account_response<std::string>(c.status, c.body, parse);
    ASSERT_EQ(result.has_value(), c.parsed);
    // The count tells a skipped parser from one whose result was dropped. A 401 with a well-formed
    // token body must leave it at 0, while a 204 with an empty body must still raise it to 1.
    EXPECT_EQ(parser_calls, c.parsed ? 1 : 0);
    EXPECT_EQ(c.parsed ? *result : result.error().message, c.text);
  }
}

TEST(ReadAccountResponse, ConnectFailureText) {
  EXPECT_EQ(connect_failure("refused"), "无法连接服务：refused");
}

}  // namespace
}  // namespace kelvane::kernel_host::run_prep
