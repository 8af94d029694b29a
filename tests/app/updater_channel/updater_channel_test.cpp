// The channel's feed, the server error messages, the mandatory flag, the channel the
// diagnostics bundle reports and the form of "updater.log" lines.
#include "app/updater_channel/updater_channel.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/app_home/app_home.h"
#include "app/debug_config/debug_config.h"
#include "engine/toolkit/json.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scoped_locale.h"
#include "tests/support/temp_dir.h"

namespace kelvane::updater_channel {
namespace {

using vintrel::json::Json;

// endpoint_for compares the stored text as it stands, without trimming it or changing its case.
// "Beta" and " beta" therefore end at the release feed, just like "stable" and the empty text.
TEST(UpdaterChannelTest, OnlyExactlyBetaOrDebugLeaveTheReleaseFeed) {
  struct Case {
    std::string_view channel;
    std::string_view feed;
  };
  const Case cases[] = {
      {"release", kReleaseFeed}, {"beta", kBetaFeed},      {"debug", kDebugFeed},
      {"Beta", kReleaseFeed},    {"stable", kReleaseFeed}, {"", kReleaseFeed},
      {" beta", kReleaseFeed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    debug_config::DebugConfig config;
    config.updater_channel = std::string(c.channel);
    EXPECT_EQ(endpoint_for(config), c.feed);
  }
  // The rows above compare with the constants themselves and would pass whatever those hold, so
  // this line pins how the beta address ends.
  EXPECT_TRUE(kBetaFeed.ends_with("/raw/main/latest-beta.json"));
}

// 401, 403 and 429 have messages of their own, and 500 and 599 stand at the two ends of the range
// that shares the fault message. 404, 200 and 600 give nullopt in both languages.
TEST(UpdaterChannelTest, ServerErrorsHaveTheirMessagesInTheInterfaceLanguage) {
  struct Case {
    std::uint16_t status;
    std::optional<std::string> chinese;
    std::optional<std::string> english;
  };
  const Case cases[] = {
      {401, "更新服务器拒绝了本次检查（Hollect 服务端，HTTP 401），请稍后再试。",
       "The update server refused the check (Hollect server, HTTP 401); please try again later."},
      {403, "更新服务器拒绝了本次检查（Hollect 服务端，HTTP 403），请稍后再试。",
       "The update server refused the check (Hollect server, HTTP 403); please try again later."},
      {429, "更新服务器正在限流（Hollect 服务端，HTTP 429），请稍后再试。",
       "The update server is limiting requests (Hollect server, HTTP 429); please try again "
       "later."},
      {500, "更新服务器出现故障（Hollect 服务端，HTTP 500），请稍后再试。",
       "The update server has a fault (Hollect server, HTTP 500); please try again later."},
      {599, "更新服务器出现故障（Hollect 服务端，HTTP 599），请稍后再试。",
       "The update server has a fault (Hollect server, HTTP 599); please try again later."},
      {404, std::nullopt, std::nullopt},
      {200, std::nullopt, std::nullopt},
      {600, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(server_error_copy(c.status), c.chinese);
    // The locale changes only after the Chinese text has been checked, and the guard ends with the
    // loop body, so the next row starts in Chinese again.
    testing::ScopedLocale english(vintrel::i18n::Locale::English);
    EXPECT_EQ(server_error_copy(c.status), c.english);
  }
}

// A text "true", the number 1, a missing key and an array at the root all count as false rather
// than as errors.
TEST(UpdaterChannelTest, OnlyTheBooleanTrueMakesAnUpdateMandatory) {
  struct Case {
    std::string_view manifest;
    bool mandatory;
  };
  const Case cases[] = {
      {R"({"mandatory":true})", true},   {R"({"mandatory":"true"})", false},
      {R"({"mandatory":1})", false},     {R"({"mandatory":false})", false},
      {R"({"version":"1.0.0"})", false}, {R"([true])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    const Json manifest = Json::parse(c.manifest);
    EXPECT_EQ(manifest_mandatory(manifest), c.mandatory);
    EXPECT_EQ(effective_mandatory(manifest, false), c.mandatory);
    // The second argument outranks the manifest: with true even {"mandatory":true} gives false,
    // while with false the manifest's own value passes through.
    EXPECT_FALSE(effective_mandatory(manifest, true));
  }
}

// A given channel wins, so "release" is reported although the JSON holds "beta". Without one, the
// text stored under updater_channel is used; a number there, or a bare JSON text at the root,
// gives nullopt.
TEST(UpdaterChannelTest, TheBundleReportsTheGivenChannelOrTheStoredOne) {
  struct Case {
    std::string_view name;
    std::optional<std::string> given;
    std::string_view debug_json;
    std::optional<std::string> channel;
  };
  const Case cases[] = {
      {"given", "release", R"({"updater_channel":"beta"})", "release"},
      {"stored", std::nullopt, R"({"updater_channel":"beta"})", "beta"},
      {"not a text", std::nullopt, R"({"updater_channel":3})", std::nullopt},
      {"not an object", std::nullopt, R"("beta")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(updater_channel_of_debug_json(c.given, Json::parse(c.debug_json)), c.channel);
  }
}

TEST(UpdaterChannelTest, LogLinesAreStampedInBrackets) {
  testing::TempDir home;
  // HOME must point into the temporary folder before the first append, since the log is looked up
  // below app_data_dir() afterwards.
  testing::ScopedEnv home_env("HOME", home.path().string());
  // The manual clock stands still, so both lines carry the same stamp; the trailing 250
  // milliseconds become ".250".
  const vintrel::ManualClock clock(vintrel::WallTime(std::chrono::milliseconds(1'796'000'000'250)));
  append_updater_log("download_start current=2.4.5 target=2.5.0 rid=1", clock);
  log_updater_failure("check_remote", "endpoint=x err=y", clock);
  // Reading the whole file shows that the second call appended to the first line instead of
  // replacing it, and that each entry ends with a newline.
  EXPECT_EQ(testing::read_file(app_home::app_data_dir() / "logs" / "updater.log"),
            "[2026-11-30T00:53:20.250+00:00] download_start current=2.4.5 target=2.5.0 rid=1\n"
            "[2026-11-30T00:53:20.250+00:00] ERROR stage=check_remote endpoint=x err=y\n");
}

}  // namespace
}  // namespace kelvane::updater_channel
