// The account request frame against a loopback account service: the stored login in a temporary
// folder, the request a real wallet call whose HTTP 401 is the refusal mark.
#include "app/lib/command_helpers/login_frame.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/sorbel/endpoints.h"
#include "app/sorbel_env/sorbel_env.h"
#include "engine/toolkit/json.h"
#include "tests/app/auth/login_values.h"
#include "tests/support/fake_sorbel.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/scoped_locale.h"
#include "tests/support/scoped_sorbel_origin.h"
#include "tests/support/temp_dir.h"

namespace kelvane::gui {
namespace {

namespace endpoints = sorbel::endpoints;
using kelvane::testing::ConnectionScript;
using kelvane::testing::kNowMs;
using vintrel::json::Json;

// The result type given to with_login_jwt. It keeps the reply body as received, which is enough to
// see that the success value comes through the frame unaltered.
struct Wallet {
  std::string body;
};

// Counts the clearing of the free slot, which is part of the reaction to an expired sign-in. The
// rest behaves as the shared fake does.
class ClearCountingSorbel final : public kelvane::testing::FakeSorbelService {
 public:
  vintrel::Result<void, std::string> clear_free() override {
    ++clears;
    return {};
  }
  int clears = 0;
};

// The body of a successful renewal: the new token and the user it belongs to.
std::string renewed(std::string_view token) {
  return vintrel::json::dump(
      Json{{"access_token", token}, {"user", Json{{"id", "ann"}, {"name", "Ann"}}}});
}

class LoginFrameTest : public ::testing::Test {
 protected:
  // GET the wallet with the token: its body, or the refusal mark on HTTP 401.
  vintrel::Result<Wallet, std::string> wallet(const std::string& token) {
    auto reply = endpoints::send(*sorbel_env::http_client(),
                                 endpoints::request(endpoints::kWallet, {}, {.token = token}),
                                 clock_, vintrel::CancellationToken::never());
    // A transport failure is passed on as its own text without the refusal mark, so it does not
    // look like a refused token.
    if (!reply) return vintrel::Err(reply.error().text);
    // 401 alone becomes the mark. A 403 falls through to the line for other statuses and comes
    // back as "HTTP 403", which the frame must not answer with a renewal.
    if (reply->status == 401)
      return vintrel::Err(std::string("AUTH_UNAUTHORIZED：登录已失效（401）"));
    if (reply->status != 200) return vintrel::Err("HTTP " + std::to_string(reply->status));
    return Wallet{reply->body};
  }
  vintrel::Result<Wallet, std::string> run() {
    // The token is a parameter of the lambda because the frame may call it twice with different
    // values, first "jwt-1" and after a renewal "jwt-2".
    return with_login_jwt<Wallet>(frame_, [this](std::string token) { return wallet(token); });
  }
  kelvane::testing::TempDir dir_;
  vintrel::ManualClock clock_;
  // Reads the time from clock_, which no test here advances, so the remaining life of a token
  // stays the same through a whole case.
  auth::StoredAuthService auth_{dir_.path() / "auth.json", {}, clock_, {}};
  ClearCountingSorbel sorbel_;
  kelvane::testing::RecordingEmitter windows_;
  // Built from the three members above it and must stay below them.
  LoginFrame frame_{auth_, sorbel_, windows_, "dev-1"};
};

// The rows fix both sides of the early renewal: with 90 s left the token is sent as it is, with 30
// s left it is renewed before the wallet is asked. They also limit the retry: after one renewal
// and one repeat, a further failure ends the sign-in.
TEST_F(LoginFrameTest, ARefusedTokenIsRenewedOnceAndTheRequestRepeatedOnce) {
  struct Reply {
    int status;
    std::string body;
  };
  struct Case {
    std::string_view name;
    std::optional<std::int64_t> expires_in_ms;  // none: nobody signed in
    // Wallet and renewal requests go to the same server, so the replies are listed in the order
    // the requests are made, whatever their kind.
    std::vector<Reply> replies;
    std::optional<std::string> result;  // none: failed with `error`
    std::string error;
    // One entry for each request, as its kind and the token it carried, for example "refresh
    // jwt-1".
    std::vector<std::string> sent;
    bool expired;  // the expiry reaction ran
  };
  const Case cases[] = {
      {"a valid token is sent unchanged",
       90'000,
       {{200, "wallet"}},
       "wallet",
       "",
       {"wallet jwt-1"},
       false},
      {"401, then a renewal, then the retried request",
       3'600'000,
       {{401, ""}, {200, renewed("jwt-2")}, {200, "wallet"}},
       "wallet",
       "",
       {"wallet jwt-1", "refresh jwt-1", "wallet jwt-2"},
       false},
      {"a retried request that fails ends the sign-in",
       3'600'000,
       {{401, ""}, {200, renewed("jwt-2")}, {500, ""}},
       std::nullopt,
       "登录已过期，请重新登录",
       {"wallet jwt-1", "refresh jwt-1", "wallet jwt-2"},
       true},
      {"a renewal refused for a valid token ends the sign-in too",
       3'600'000,
       {{401, ""}, {503, "<html/>"}},
       std::nullopt,
       "登录已过期，请重新登录",
       {"wallet jwt-1", "refresh jwt-1"},
       true},
      {"30 s before expiry the token is renewed first",
       30'000,
       {{200, renewed("jwt-2")}, {200, "wallet"}},
       "wallet",
       "",
       {"refresh jwt-1", "wallet jwt-2"},
       false},
      {"an expired token whose renewal fails never reaches the request",
       30'000,
       {{401, ""}},
       std::nullopt,
       "登录已过期，请重新登录",
       {"refresh jwt-1"},
       true},
      {"other failures pass unchanged",
       3'600'000,
       {{403, ""}},
       std::nullopt,
       "HTTP 403",
       {"wallet jwt-1"},
       false},
      {"nobody signed in", std::nullopt, {}, std::nullopt, "未登录", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // A server of its own for each case: its requests are the case's alone.
    kelvane::testing::LoopbackHttpServer server;
    // Declared after the server, so the redirection is undone before the server it points to goes
    // away.
    const kelvane::testing::ScopedSorbelOrigin origin(server.url(""));
    // The login file is shared by all rows. Without this, the row with nobody signed in would find
    // the token of an earlier one.
    ASSERT_TRUE(auth_.logout());
    if (c.expires_in_ms) {
      ASSERT_TRUE(auth_.persist_login_success("jwt-1", kNowMs + *c.expires_in_ms, {"ann", "Ann"}));
    }
    for (const Reply& reply : c.replies)
      server.push(ConnectionScript::respond(reply.status, reply.body));
    // The emitter keeps the events of earlier rows, so the difference is checked and not the
    // total.
    const std::size_t events_before = windows_.events().size();
    sorbel_.clears = 0;

    auto result = run();
    if (c.result) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->body, *c.result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
    std::vector<std::string> sent;
    for (const auto& request : server.requests()) {
      // A request that is not for the refresh path is counted as a wallet call.
      const bool refresh = request.target.find("/auth/token/refresh") != std::string::npos;
      // "Bearer " has seven characters, so substr(7) leaves the token. A request without the
      // header is listed as "none" and shows up as a plain mismatch.
      sent.push_back(std::string(refresh ? "refresh " : "wallet ") +
                     request.header("authorization").value_or("Bearer none").substr(7));
    }
    EXPECT_EQ(sent, c.sent);
    const auto events = windows_.events();
    // An expired sign-in must be announced once, not once for each failed request.
    EXPECT_EQ(events.size() - events_before, c.expired ? 1U : 0U);
    if (c.expired) {
      EXPECT_EQ(events.back().name, "auth-session-expired");
      EXPECT_EQ(events.back().payload, nullptr);
      // A default AuthStatus is the signed-out state, so the stored login must be gone by the time
      // the error is returned.
      EXPECT_EQ(auth_.status().value(), auth::AuthStatus{});
      EXPECT_EQ(sorbel_.clears, 1);
    } else {
      EXPECT_EQ(sorbel_.clears, 0);
    }
  }
}

// With 30 s left the renewal comes first, so a single scripted 401 is enough to reach the expiry
// message.
TEST_F(LoginFrameTest, AnExpiredSignInIsSaidInEnglishOnTheEnglishPage) {
  kelvane::testing::ScopedLocale english(vintrel::i18n::Locale::English);
  kelvane::testing::LoopbackHttpServer server;
  const kelvane::testing::ScopedSorbelOrigin origin(server.url(""));
  ASSERT_TRUE(auth_.persist_login_success("jwt-1", kNowMs + 30'000, {"ann", "Ann"}));
  server.push(ConnectionScript::respond(401, ""));
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Your sign-in has expired; please sign in again");
}

// The mark must open the text and match in case: trailing words are accepted, while a leading
// space or lower case is not. The last row shows that a server error with a status in its text is
// no refusal.
TEST(UnauthorizedMarkTest, OnlyTheExactLeadingMarkCountsAsARefusal) {
  struct Case {
    std::string_view failure;
    bool refused;
  };
  for (const Case& c :
       {Case{"AUTH_UNAUTHORIZED", true}, Case{"AUTH_UNAUTHORIZED：登录已失效（401）", true},
        Case{"auth_unauthorized", false}, Case{" AUTH_UNAUTHORIZED", false},
        Case{"服务返回错误（403）", false}}) {
    SCOPED_TRACE(std::string(c.failure));
    EXPECT_EQ(is_unauthorized(c.failure), c.refused);
  }
}

}  // namespace
}  // namespace kelvane::gui
