#include "app/sorbel/endpoints.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/kernel_host/version.h"
#include "app/sorbel_env/sorbel_env.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/scoped_sorbel_origin.h"
#include "tests/support/watched_clock.h"

namespace kelvane::sorbel::endpoints {
namespace {

using kelvane::testing::ConnectionScript;
using kelvane::testing::Gate;
using kelvane::testing::LoopbackHttpServer;
using kelvane::testing::RecordedRequest;
using kelvane::testing::WatchedClock;

bool is_request_id(const std::optional<std::string>& id) {
  return id && id->size() == 36 && (*id)[14] == '4' &&
         id->find_first_not_of("0123456789abcdef-") == std::string::npos;
}

// The test deployment points at the loopback server for the life of the fixture.
class SorbelEndpointsTest : public ::testing::Test {
 protected:
  vintrel::Result<Reply, SendFailure>
  call(const Endpoint& endpoint, std::initializer_list<std::string_view> values, const Call& with) {
    return call_on(clock, endpoint, values, with);
  }
  vintrel::Result<Reply, SendFailure> call_on(const vintrel::Clock& on, const Endpoint& endpoint,
                                              std::initializer_list<std::string_view> values,
                                              const Call& with) {
    return send(*sorbel_env::http_client(), request(endpoint, values, with), on, cancel);
  }

  LoopbackHttpServer server;
  kelvane::testing::ScopedSorbelOrigin origin{server.url("")};
  WatchedClock clock;
  vintrel::CancellationToken cancel;
};

TEST_F(SorbelEndpointsTest, EachEndpointSendsWhatItsRowSays) {
  struct Case {
    std::string_view name;
    const Endpoint& endpoint;
    std::vector<std::string> values;
    Call call;
    std::string method;
    std::string target;
    std::optional<std::string> authorization;
    std::optional<std::string> device_id{};
    std::optional<std::string> accept{};
  };
  const std::string jwt = "jwt-secret";
  const Call login{.token = jwt};
  const Case cases[] = {
      {"login completion",
       kLoginComplete,
       {"sid-1", "dev-1"},
       {.token = jwt, .device_id = "dev-1"},
       "POST",
       "/v1/ruroz/session/sid-1/complete?deviceId=dev-1",
       std::nullopt,
       "dev-1"},
      {"token refresh",
       kTokenRefresh,
       {"dev-1"},
       {.token = jwt, .device_id = "dev-1"},
       "POST",
       "/v1/ruroz/auth/token/refresh?deviceId=dev-1",
       "Bearer " + jwt,
       "dev-1"},
      {"models of a pro key",
       kModels,
       {},
       {.token = "sk-pro"},
       "GET",
       "/v1/models",
       "Bearer sk-pro"},
      {"models of the free key",
       kFreeModels,
       {},
       {.token = "sk-free"},
       "GET",
       "/coding/v1/models",
       "Bearer sk-free"},
      {"catalogue",
       kModelCatalogue,
       {},
       login,
       "GET",
       "/v1/open/model/model_list",
       std::nullopt,
       std::nullopt,
       "application/json"},
      {"plan overview",
       kCodingPlanOverview,
       {},
       login,
       "GET",
       "/v1/ruroz/coding_plan/overview",
       "Bearer " + jwt},
      {"subscriptions",
       kCodingPlanSubscriptions,
       {"2", "20"},
       login,
       "GET",
       "/v1/ruroz/coding_plan/subscriptions?page=2&pageSize=20",
       "Bearer " + jwt},
      {"wallet", kWallet, {}, login, "GET", "/v1/user/wallet", "Bearer " + jwt},
      {"token plan", kPlanOverview, {}, login, "GET", "/v1/plan/overview", "Bearer " + jwt},
      {"team", kTeamMine, {}, login, "GET", "/v1/team/mine", "Bearer " + jwt},
      {"quota",
       kTeamMemberDashboard,
       {},
       login,
       "GET",
       "/v1/team/member_dashboard",
       "Bearer " + jwt},
      {"own keys",
       kOwnApiKeys,
       {},
       {.token = jwt, .body = R"({"page":1})"},
       "POST",
       "/v1/resource/pagekey/api_key/self",
       "Bearer " + jwt},
      {"new key",
       kCreateApiKey,
       {},
       {.token = jwt, .body = "{}"},
       "POST",
       "/v1/resource/create/api_key",
       "Bearer " + jwt},
      {"payment methods",
       kUpdatePaymentMethods,
       {},
       {.token = jwt, .body = "{}"},
       "POST",
       "/v1/apikey/update-payment-methods",
       "Bearer " + jwt},
  };
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    server.push(ConnectionScript::respond(200, R"({"code":200,"data":{}})"));
    std::vector<std::string_view> values(c.values.begin(), c.values.end());
    vintrel::http::HttpRequest built = values.empty() ? request(c.endpoint, {}, c.call)
                                       : values.size() == 1
                                           ? request(c.endpoint, {values[0]}, c.call)
                                           : request(c.endpoint, {values[0], values[1]}, c.call);
    auto reply = send(*sorbel_env::http_client(), std::move(built), clock, cancel);
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, R"({"code":200,"data":{}})");
    ASSERT_TRUE(server.wait_for_requests(++sent));
    const RecordedRequest recorded = server.requests().back();
    EXPECT_EQ(recorded.method, c.method);
    EXPECT_EQ(recorded.target, c.target);
    EXPECT_EQ(recorded.header("authorization"), c.authorization);
    EXPECT_EQ(recorded.header("x-sb-device-id"), c.device_id);
    if (c.accept) {
      EXPECT_EQ(recorded.header("accept"), c.accept);
    }
    EXPECT_TRUE(is_request_id(recorded.header("x-kelvane-sb-request-id")));
    EXPECT_EQ(recorded.header("user-agent"), kernel_host::user_agent());
    EXPECT_EQ(recorded.body, c.call.body.value_or(""));
    EXPECT_EQ(recorded.header("content-type") == "application/json", c.call.body.has_value());
  }
}

TEST_F(SorbelEndpointsTest, ValuesNeverAddPathSegmentsOrQueryKeys) {
  server.push(ConnectionScript::respond(200, "{}"));
  ASSERT_TRUE(call(kLoginComplete, {"../a?b=c&d", "x y#z"}, {}));
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(server.requests()[0].target,
            "/v1/ruroz/session/..%2Fa%3Fb%3Dc%26d/complete?deviceId=x%20y%23z");
}

TEST_F(SorbelEndpointsTest, EveryRequestHasAFreshRequestId) {
  server.push(ConnectionScript::respond(200, "{}"));
  server.push(ConnectionScript::respond(200, "{}"));
  ASSERT_TRUE(call(kWallet, {}, {.token = "t"}));
  ASSERT_TRUE(call(kWallet, {}, {.token = "t"}));
  ASSERT_TRUE(server.wait_for_requests(2));
  const auto requests = server.requests();
  EXPECT_NE(requests[0].header("x-kelvane-sb-request-id"),
            requests[1].header("x-kelvane-sb-request-id"));
}

TEST_F(SorbelEndpointsTest, AnErrorStatusIsAReplyWithItsBody) {
  server.push(ConnectionScript::respond(401, R"({"code":401,"msg":"expired"})"));
  auto reply = call(kTeamMine, {}, {.token = "old"});
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->status, 401);
  EXPECT_EQ(reply->body, R"({"code":401,"msg":"expired"})");
}

TEST_F(SorbelEndpointsTest, ARefusedConnectionIsATransportFailure) {
  sorbel_env::set_origin(sorbel_env::SorbelEnv::Test,
                         "http://127.0.0.1:" + std::to_string(kelvane::testing::closed_port()));
  auto reply = call(kWallet, {}, {.token = "jwt-secret"});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, SendFailure::Kind::Transport);
  EXPECT_FALSE(reply.error().text.empty());
  EXPECT_EQ(reply.error().text.find("jwt-secret"), std::string::npos);
}

TEST_F(SorbelEndpointsTest, ARequestIsBoundedByFifteenSeconds) {
  struct Case {
    std::string_view name;
    bool headers_first;  // the reply's headers arrive, its body never does
  };
  std::size_t requests = 0;
  for (const Case& c : {Case{"no headers", false}, Case{"no body", true}}) {
    SCOPED_TRACE(std::string(c.name));
    auto gate = std::make_shared<Gate>();
    ConnectionScript script;
    script.read_request();
    if (c.headers_first) script.head(200).chunk("{");
    script.wait(gate).close();
    server.push(std::move(script));

    // A clock of the case's own: a wait the previous case's transfer still holds on a shared
    // clock would count as this request's, and the clock would move before its limit was set.
    WatchedClock case_clock;
    auto pending = std::async(std::launch::async,
                              [&] { return call_on(case_clock, kWallet, {}, {.token = "t"}); });
    // The server has read the request on the connection that plays this case's script. Had the
    // clock moved before the server accepted it, the request could be given up first and the
    // next case's connection would play this script, whose gate is open by then: that request
    // would fail at once, with no wait on the clock.
    ASSERT_TRUE(server.wait_for_requests(++requests));
    ASSERT_TRUE(case_clock.wait_for_pending(1));
    case_clock.advance(kRequestTimeout);
    auto reply = pending.get();
    gate->open();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, SendFailure::Kind::TimedOut);
  }
}

}  // namespace
}  // namespace kelvane::sorbel::endpoints
