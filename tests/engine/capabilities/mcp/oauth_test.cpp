// The OAuth token file in a real folder and the refresh against a loopback token endpoint that
// speaks HTTP/1.1.
#include "engine/capabilities/mcp/oauth.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "tests/support/loopback_http_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vintrel::mcp {
namespace {

using kelvane::testing::ConnectionScript;
using kelvane::testing::LoopbackHttpServer;
using kelvane::testing::read_file;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;

// Exercises OAuth token handling from the file text up to a live refresh. Text is parsed into a
// map of servers, written back and compared, then the store does the same on disk with checks on
// permissions and on files it must not touch. The refresh tests join the parts: an expired token
// is posted as a form to a loopback server, and the reply must show up both in the returned token
// and in the store. Time comes from a manual clock, so expiry sums are exact. Failing cases also
// search the error text for token values.
constexpr std::int64_t kNow = 1'700'000'000;

// Returns just the permission bits, without the file type. If `stat` fails, the expectation is
// reported and the zeroed struct gives 0, so a comparison with 0700 or 0600 fails as well.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 0777;
}

// The entries use three TOML spellings of the same table: a bare header, a quoted key holding a
// space, and an inline table under `[servers]`. All must land in one map under their plain names.
TEST(McpAuthFile, ReadsEntriesWithTheirDefaults) {
  auto file = parse_auth_file(R"(
[servers.github]
access_token = "gho_only"

[servers."with space"]
provider = "p"
issuer = "https://issuer"
token_type = "DPoP"
access_token = "a"
refresh_token = "r"
expires_at = 1700000000
scopes = ["read", "write"]
resource = "https://res"
client_id = "cid"
client_secret_env = "SECRET_VAR"
token_endpoint = "https://token"
extra = "ignored"

[servers]
inline = { access_token = "i" }
)",
                              "auth.toml");
  ASSERT_TRUE(file.has_value()) << file.error().message();
  ASSERT_EQ(file->servers.size(), 3u);
  // An entry needs nothing but its access token. Missing strings stay empty, the token type falls
  // back to `Bearer`, and a missing expiry is `nullopt` rather than 0, which would read as long
  // expired.
  const McpOAuthToken& bare = file->servers.at("github");
  EXPECT_EQ(bare.provider, "");
  EXPECT_EQ(bare.token_type, "Bearer");
  EXPECT_EQ(bare.expires_at, std::nullopt);
  EXPECT_TRUE(bare.scopes.empty());
  const McpOAuthToken& full = file->servers.at("with space");
  // Comparing the whole struct catches a key stored in the wrong field. The initialiser is
  // positional, so a field added or moved in `McpOAuthToken` shifts these values. The unknown key
  // `extra` must neither fail the parse nor show up here.
  EXPECT_EQ(full, (McpOAuthToken{"p",
                                 "https://issuer",
                                 "DPoP",
                                 "a",
                                 "r",
                                 1700000000,
                                 {"read", "write"},
                                 "https://res",
                                 "cid",
                                 "SECRET_VAR",
                                 "https://token"}));
  EXPECT_EQ(file->servers.at("inline").access_token, "i");
}

// A parse error has two duties: say where the problem is, and never quote the file's text, since a
// line near the fault may hold a token.
TEST(McpAuthFile, RefusesInvalidFilesWithoutShowingTheirValues) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view fails_with;
  };
  const Case cases[] = {
      {"entry without access token",
       "[servers.a]\naccess_token = \"x\"\n[servers.b]\nprovider = \"p\"\n",
       "missing field `access_token`"},
      {"expiry as text", "[servers.a]\naccess_token = \"secret-a\"\nexpires_at = \"1\"\n",
       "expires_at"},
      {"a date-time",
       "[servers.a]\naccess_token = \"secret-a\"\nexpires_at = 1979-05-27T07:32:00Z\n",
       "expires_at"},
      {"scopes not strings", "[servers.a]\naccess_token = \"secret-a\"\nscopes = [1]\n", "scopes"},
      {"repeated key", "[servers.a]\naccess_token = \"secret-a\"\naccess_token = \"secret-b\"\n",
       "line 3"},
      {"syntax error", "[servers.a]\naccess_token = \"secret-a\n", "line 2"},
      {"servers not a table", "servers = 1\n", "servers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = parse_auth_file(c.text, "/x/mcp_auth.toml");
    ASSERT_FALSE(file.has_value());
    // The path is just a label for the error here; the text is passed in and nothing is read from
    // `/x`.
    EXPECT_EQ(file.error().outermost(), "Invalid /x/mcp_auth.toml");
    const std::string message = file.error().message();
    EXPECT_NE(message.find(c.fails_with), std::string::npos) << message;
    // The token values in these cases start with `secret-`, so one search finds a leak of either
    // value, even a partly quoted one.
    EXPECT_EQ(message.find("secret-"), std::string::npos) << message;
  }
}

// `zeta` is inserted first but must be written last, so the output depends on the names and not on
// the order of insertion.
TEST(McpAuthFile, WritesTablesInNameOrderAndKeysInTheirOrder) {
  McpAuthFile file;
  file.servers["zeta"] = McpOAuthToken{};
  file.servers["zeta"].access_token = "z";
  // The quote inside the token forces escaping, and the negative expiry shows that the sign
  // survives. With every field filled, the expected text also pins the order of the keys.
  McpOAuthToken full{"p",        "https://i", "Bearer", "tok\"en", "r",        -5,
                     {"a", "b"}, "res",       "cid",    "ENV",     "https://t"};
  file.servers["a b"] = full;
  const std::string text = write_auth_file(file);
  // Unset optional fields leave no line at all, as `zeta` shows with no issuer or expiry. Plain
  // fields are written even when empty, hence `provider = ""` and `scopes = []`.
  EXPECT_EQ(text, R"([servers."a b"]
provider = "p"
issuer = "https://i"
token_type = "Bearer"
access_token = "tok\"en"
refresh_token = "r"
expires_at = -5
scopes = [
    "a",
    "b",
]
resource = "res"
client_id = "cid"
client_secret_env = "ENV"
token_endpoint = "https://t"

[servers.zeta]
provider = ""
token_type = "Bearer"
access_token = "z"
scopes = []
)");
  // Reading the text back must give an equal value, so keys left out by the writer return as unset
  // and the escaped quote returns as a single character.
  auto back = parse_auth_file(text, "x");
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, file);
}

// The `engine` folder does not exist when the store is built, so the first save has to create it
// as well as the file.
TEST(McpTokenStore, SavesPrivatelyAndKeepsTheOtherServers) {
  TempDir dir;
  const std::filesystem::path folder = dir.path() / "engine";
  McpTokenStore store(folder / "mcp_auth.toml");
  // A missing file is no error. The outer result succeeds and the inner optional is empty, which
  // callers must keep apart from a file that cannot be parsed.
  auto none = store.load_token("a");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  McpOAuthToken a;
  a.access_token = "token-a";
  ASSERT_TRUE(store.save_token("a", a).has_value());
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(store.path()), 0600u);

  McpOAuthToken b;
  b.access_token = "token-b";
  // A save for one server has to carry the other entries over; writing just `b` would lose the
  // token saved for `a` above.
  ASSERT_TRUE(store.save_token("b", b).has_value());
  EXPECT_EQ(store.load_token("a")->value(), a);
  EXPECT_EQ(store.load_token("b")->value(), b);
  EXPECT_EQ(mode_of(store.path()), 0600u);

  // A folder others may enter is closed at the next save.
  std::filesystem::permissions(folder, std::filesystem::perms::all);
  ASSERT_TRUE(store.save_token("a", a).has_value());
  EXPECT_EQ(mode_of(folder), 0700u);

  // An invalid file fails every lookup and is never overwritten.
  const std::string broken = "[servers.c]\nprovider = \"no token\"\n";
  dir.write("engine/mcp_auth.toml", broken);
  // The faulty entry is `c`, yet the lookup of `a` fails too: the file is accepted or refused as a
  // whole. A save must then fail as well, or it would replace entries the user could still repair.
  auto failed = store.load_token("a");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().outermost(), "Invalid " + store.path().string());
  EXPECT_FALSE(store.save_token("a", a).has_value());
  EXPECT_EQ(read_file(store.path()), broken);
}

// The limit is inclusive: 60 seconds before expiry already asks for a refresh, 61 does not. A
// token without an expiry never asks for one.
TEST(McpTokenRefresh, RefreshesWithinAMinuteOfExpiry) {
  McpOAuthToken token;
  EXPECT_FALSE(token_needs_refresh(token, kNow));  // never expires
  token.expires_at = kNow + 30;
  EXPECT_TRUE(token_needs_refresh(token, kNow));
  token.expires_at = kNow + 60;
  EXPECT_TRUE(token_needs_refresh(token, kNow));
  token.expires_at = kNow + 61;
  EXPECT_FALSE(token_needs_refresh(token, kNow));
}

// Sets up an expired token whose endpoint is the loopback server, with a store in a temporary
// folder and a clock fixed at `kNow`.
class McpRefresh : public ::testing::Test {
 protected:
  McpRefresh()
      : clock_(WallTime(std::chrono::seconds(kNow))), store_(dir_.path() / "mcp_auth.toml") {
    old_.provider = "prov";
    old_.access_token = "old-access";
    old_.refresh_token = "old-refresh";
    old_.expires_at = kNow - 1;
    old_.scopes = {"old-scope"};
    // The colon and slashes here and the space in the client id need escaping in a form body, so
    // an unescaped value would show in the request.
    old_.resource = "https://api.test/";
    old_.client_id = "client 1";
    // The token holds the name of an environment variable, never the secret itself. The tests set
    // that variable around a refresh to decide whether a secret is sent.
    old_.client_secret_env = "MCP_TEST_CLIENT_SECRET";
    old_.token_endpoint = server_.url("/token");
  }

  Result<McpOAuthToken, McpError> refresh(const McpOAuthToken& token) {
    return refresh_mcp_oauth_token("srv", token, store_, clock_, cancel_);
  }

  // Must stay ahead of `store_`: members are initialised in the order of declaration, and the
  // store takes its path from this folder.
  TempDir dir_;
  LoopbackHttpServer server_;
  ManualClock clock_;
  CancellationToken cancel_;
  McpTokenStore store_;
  McpOAuthToken old_;
};

TEST_F(McpRefresh, SavesTheNewTokenFromTheReply) {
  struct Case {
    std::string_view name;
    std::string_view reply;
    std::optional<std::string> secret;
    std::string form;
    McpOAuthToken expected;
  };
  const std::string base_form =
      "grant_type=refresh_token&refresh_token=old-refresh&client_id=client+1";
  McpOAuthToken full = old_;
  full.access_token = "new-access";
  full.refresh_token = "new-refresh";
  full.token_type = "DPoP";
  // The reply gives a lifetime, the token stores a point in time: 1700000000 + 3600 = 1700003600
  // by the manual clock.
  full.expires_at = kNow + 3600;
  full.scopes = {"read", "write"};
  // A reply with nothing but an access token keeps the old refresh token, as the server issued no
  // other. Type, expiry and scopes describe the old access token, so they fall back to their
  // defaults instead of being carried over.
  McpOAuthToken sparse = old_;
  sparse.access_token = "new-access";
  sparse.token_type = "Bearer";
  sparse.expires_at.reset();
  sparse.scopes.clear();
  // The two spaces in `read  write` must not produce an empty scope between the two names, and the
  // unknown field `other` is ignored.
  const Case cases[] = {
      {"every field",
       R"({"access_token":"new-access","refresh_token":"new-refresh","token_type":"DPoP",
           "expires_in":3600,"scope":"read  write","other":1})",
       "s3cret", base_form + "&client_secret=s3cret&resource=https%3A%2F%2Fapi.test%2F", full},
      {"only the access token", R"({"access_token":"new-access"})", std::nullopt,
       base_form + "&resource=https%3A%2F%2Fapi.test%2F", sparse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv secret("MCP_TEST_CLIENT_SECRET", c.secret);
    // The server keeps its requests across the cases of this loop, so the check below counts from
    // here: exactly one more request per refresh.
    const std::size_t before = server_.requests().size();
    server_.push(ConnectionScript::respond(200, c.reply, {{"Content-Type", "application/json"}}));
    auto fresh = refresh(old_);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
    EXPECT_EQ(*fresh, c.expected);
    EXPECT_EQ(store_.load_token("srv")->value(), c.expected);
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().method, "POST");
    EXPECT_EQ(requests.back().target, "/token");
    EXPECT_EQ(requests.back().header("accept"), "application/json");
    EXPECT_EQ(requests.back().header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(requests.back().body, c.form);
  }
}

// A failed refresh must leave the stored token alone and keep both old token values out of its
// message.
TEST_F(McpRefresh, FailsWithoutLeakingTheTokens) {
  struct Case {
    std::string_view name;
    std::optional<ConnectionScript> script;  // none: no request may be made
    std::function<void(McpOAuthToken&)> change;
    std::string message;
  };
  const auto unchanged = [](McpOAuthToken&) {
  };
  // The first five cases must stop before anything is sent. `127.0.0.1.example.test` merely begins
  // like a loopback address, so testing the host by prefix would let it through. The `refused` and
  // `not JSON` replies contain `old-refresh` on purpose: an error that quoted the body would be
  // caught.
  const Case cases[] = {
      {"no refresh token", std::nullopt, [](McpOAuthToken& t) { t.refresh_token.reset(); },
       "MCP server srv OAuth token is expired and has no refresh token"},
      {"no endpoint", std::nullopt, [](McpOAuthToken& t) { t.token_endpoint.reset(); },
       "MCP server srv OAuth token is expired and has no saved token endpoint"},
      {"no client id", std::nullopt, [](McpOAuthToken& t) { t.client_id.reset(); },
       "MCP server srv OAuth token is expired and has no saved client id"},
      {"plain http to another host", std::nullopt,
       [](McpOAuthToken& t) { t.token_endpoint = "http://auth.example.test/token"; },
       "MCP OAuth token endpoint must use https (plain http only to loopback)"},
      {"loopback look-alike", std::nullopt,
       [](McpOAuthToken& t) { t.token_endpoint = "http://127.0.0.1.example.test/token"; },
       "MCP OAuth token endpoint must use https (plain http only to loopback)"},
      {"refused", ConnectionScript::respond(400, R"({"error":"invalid_grant","old-refresh":1})"),
       unchanged, "MCP OAuth refresh failed: HTTP 400 Bad Request"},
      {"redirect is not followed",
       ConnectionScript::respond(302, "", {{"Location", "http://127.0.0.1:1/steal"}}), unchanged,
       "MCP OAuth refresh failed: HTTP 302 Found"},
      {"not JSON", ConnectionScript::respond(200, "old-refresh new-access"), unchanged,
       "Failed to parse MCP OAuth refresh response"},
      {"no access token", ConnectionScript::respond(200, R"({"token_type":"Bearer"})"), unchanged,
       "Failed to parse MCP OAuth refresh response: missing field `access_token` at $"},
      {"repeated key", ConnectionScript::respond(200, R"({"access_token":"a","access_token":"b"})"),
       unchanged, "Failed to parse MCP OAuth refresh response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_.save_token("srv", old_).has_value());
    const std::size_t before = server_.requests().size();
    if (c.script) server_.push(*c.script);
    // The change goes into a copy, while the store holds the complete `old_`. The last check of
    // the loop can therefore tell whether the failed refresh wrote anything.
    McpOAuthToken token = old_;
    c.change(token);
    auto fresh = refresh(token);
    ASSERT_FALSE(fresh.has_value());
    const std::string message = fresh.error().message();
    // Compared as a prefix because parse failures may add detail after the fixed part.
    EXPECT_TRUE(message.starts_with(c.message)) << message;
    EXPECT_EQ(message.find("old-refresh"), std::string::npos) << message;
    EXPECT_EQ(message.find("old-access"), std::string::npos) << message;
    if (c.script) {
      ASSERT_TRUE(server_.wait_for_requests(before + 1));
    }
    EXPECT_EQ(server_.requests().size(), before + (c.script ? 1 : 0));
    EXPECT_EQ(store_.load_token("srv")->value(), old_);  // left as it was
  }
}

}  // namespace
}  // namespace vintrel::mcp
