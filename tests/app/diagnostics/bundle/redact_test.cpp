/*
 * Checks that credentials are replaced by a marker carrying their length, in parsed JSON settings,
 * in TOML text and in free text. The JSON and free-text tests run tables of cases and compare the
 * whole output, so a value wrongly removed fails just as one wrongly kept does. The TOML test
 * looks for fragments instead, and the last test pins down which member names count as secret. The
 * tests share no state.
 */
#include "app/diagnostics/bundle/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "engine/toolkit/json.h"

namespace kelvane::diagnostics {
namespace {

using vintrel::json::Json;

// In mcp.json the position of a text matters as well as its name: A and B lose their values
// because they sit in an env object, and k1 goes because --api-key stands before it. The argument
// --token=t2 is replaced as a whole, so its marker says 10, the length of flag, equals sign and
// value together, not 2.
TEST(RedactTest, SettingsFilesLoseEveryCredentialAndKeepTheRest) {
  struct Case {
    std::string_view name;
    std::string_view file;
    std::string_view input;
    std::string_view expected;
    // The number of markers expected in the output. Emptying the user's name or setting the avatar
    // to null adds nothing, so the second case expects 0 although its text changes.
    std::uint64_t count;
  };
  const Case cases[] = {
      {"access token at depth, the user's name and avatar uncounted", "auth.json",
       R"({"access_token":"abc","user":{"id":"u1","name":"Ann","avatar":"a.png"},"x":{"access_token":"defg"}})",
       R"({"access_token":"***REDACTED(len=3)***","user":{"id":"u1","name":"","avatar":null},"x":{"access_token":"***REDACTED(len=4)***"}})",
       2},
      {"a user without an avatar gains none", "auth.json", R"({"user":{"name":"Ann"}})",
       R"({"user":{"name":""}})", 0},
      {"both keys of sorbel.json, an empty text with length 0", "sorbel.json",
       R"({"api_key":"","sign_key":"12345"})",
       R"({"api_key":"***REDACTED(len=0)***","sign_key":"***REDACTED(len=5)***"})", 2},
      {"a number under api_key stays, an object is searched", "providers.json",
       R"({"api_key":7,"p":[{"api_key":{"api_key":"zz"}}]})",
       R"({"api_key":7,"p":[{"api_key":{"api_key":"***REDACTED(len=2)***"}}]})", 1},
      {"any secret-looking name, in any case", "providers.json",
       R"({"apiKey":"a","Authorization":"b","client_secret":"c","PASSWORD":"d","name":"e"})",
       R"({"apiKey":"***REDACTED(len=1)***","Authorization":"***REDACTED(len=1)***","client_secret":"***REDACTED(len=1)***","PASSWORD":"***REDACTED(len=1)***","name":"e"})",
       4},
      {"env texts go, a number stays; an env array is only searched", "mcp.json",
       R"({"s":{"env":{"A":"1","B":"22","N":3},"x":{"env":["k"]}}})",
       R"({"s":{"env":{"A":"***REDACTED(len=1)***","B":"***REDACTED(len=2)***","N":3},"x":{"env":["k"]}}})",
       2},
      {"headers anywhere", "mcp.json", R"([{"headers":{"X-Api":"v"}}])",
       R"([{"headers":{"X-Api":"***REDACTED(len=1)***"}}])", 1},
      {"server arguments that are credentials", "mcp.json",
       R"({"args":["serve","--api-key","k1","--token=t2","--port","80","AbCdEf0123456789XyZqW"]})",
       R"({"args":["serve","--api-key","***REDACTED(len=2)***","***REDACTED(len=10)***","--port","80","***REDACTED(len=21)***"]})",
       3},
      {"a file of another name keeps plain values", "other.json", R"({"a":"b","n":[1]})",
       R"({"a":"b","n":[1]})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [value, count] = redact_config_json(c.file, vintrel::json::parse_or_discarded(c.input));
    // Comparing the dumped text also fixes the order and type of the members: 7 under api_key has
    // to remain a number, and the avatar has to become null, not an empty text.
    EXPECT_EQ(vintrel::json::dump(value), c.expected);
    EXPECT_EQ(count, c.count);
  }
}

// One secret sits in a plain table, one in an array of tables and one in an inline table, which
// gives the count of 3.
TEST(RedactTest, TomlLosesSecretStringsInEveryKindOfTable) {
  // A run of 32 equal letters is easy to search for in the output, and its length shows up in the
  // marker.
  const std::string key(32, 'k');
  const std::string text = "model = \"m\"\n[web_search]\napi_key = \"" + key +
                           "\"\nport = 1\n[[providers]]\nauth_token = \"t\"\n"
                           "inline = { secret = \"s\", keep = \"v\" }\n";
  auto redacted = redact_config_toml(text);
  // Stops the test on a parse error, because the lines below dereference the result.
  ASSERT_TRUE(redacted.has_value()) << redacted.error();
  EXPECT_EQ(redacted->second, 3u);
  const std::string& out = redacted->first;
  EXPECT_NE(out.find("***REDACTED(len=32)***"), std::string::npos) << out;
  EXPECT_EQ(out.find(key), std::string::npos) << out;
  // The input wrote these texts in double quotes. The single quotes show that the document is
  // parsed and written anew, so the quoting of the source is not kept.
  for (std::string_view kept : {"model = 'm'", "port = 1", "keep = 'v'"}) {
    EXPECT_NE(out.find(kept), std::string::npos) << kept << " in " << out;
  }
  // Malformed TOML gives an error and no text at all, so a caller has to handle a file that could
  // not be redacted.
  EXPECT_FALSE(redact_config_toml("a = = 1").has_value());
}

// A value can go because of what precedes it, as the 7 characters of hunter2 do after api_key=, or
// because of its own shape, as the 20 mixed characters standing alone do. Shape must not reach too
// far: the session id is 36 characters long, like the lone hex key, yet stays. A hex key and its
// dotted secret become one marker, 32 + 1 + 9 = 42.
TEST(RedactTest, FreeTextKeepsItsWordsAndLosesItsTokens) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"plain words and a session id stay",
       "session 0f8e2b9c-1d2a-4b3c-9d8e-7f6a5b4c3d2e started in /home/Ann/Work2024/src",
       "session 0f8e2b9c-1d2a-4b3c-9d8e-7f6a5b4c3d2e started in /home/Ann/Work2024/src"},
      {"an assignment to a secret name", "retry api_key=hunter2 later",
       "retry api_key=***REDACTED(len=7)*** later"},
      {"a bearer header", "Authorization: Bearer abc.def",
       "Authorization: Bearer ***REDACTED(len=7)***"},
      {"a quoted JSON member", R"({"password": "pw1"})",
       R"({"password": "***REDACTED(len=3)***"})"},
      {"a token on its own", "got Zx81Kq0Lm2Np3Rs4Tu5V back", "got ***REDACTED(len=20)*** back"},
      {"a hex key with its secret", "glm 0123456789abcdef0123456789abcdef.abcDEF123 ok",
       "glm ***REDACTED(len=42)*** ok"},
      {"a hex key alone", "k=x 0123456789abcdef0123456789abcdef0123 end",
       "k=x ***REDACTED(len=36)*** end"},
      {"a short hex run and a dotted name stay", "commit 0123456789abcdef in file.name.txt",
       "commit 0123456789abcdef in file.name.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scrub_text(c.input), c.expected);
  }
  // Unlike the tokens in the table, this one has no digit and repeats a single letter after its
  // prefix. The check is that the key does not survive whole; it says nothing about the marker.
  const std::string key = "sk-" + std::string(40, 'a');
  EXPECT_EQ(scrub_text("key " + key).find(key), std::string::npos);
}

TEST(RedactTest, SecretNamesAreFoundInsideLongerNames) {
  for (std::string_view name : {"api_key", "ApiKey", "refresh_token", "clientSecret", "Password",
                                "authorization", "x-auth"}) {
    EXPECT_TRUE(is_secret_name(name)) << name;
  }
  // The name env is not secret in itself. The texts inside an env object are removed by a rule of
  // the JSON redaction, not by this function.
  for (std::string_view name : {"name", "model", "url", "env", "port"}) {
    EXPECT_FALSE(is_secret_name(name)) << name;
  }
}

}  // namespace
}  // namespace kelvane::diagnostics
