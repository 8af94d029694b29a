// debug.json in the case's own HOME: its defaults, what loading keeps and normalises, a damaged
// file kept aside, the update's channel bookkeeping and the three process-wide values it sets.
#include "app/debug_config/debug_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/sorbel_env/sorbel_env.h"
#include "app/telemetry_env/telemetry_env.h"
#include "engine/capabilities/world/env_overlay.h"
#include "engine/toolkit/json.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::debug_config {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::read_file;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;
using vintrel::json::Json;

class DebugConfigTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The process-wide values go back to where a process starts.
    sorbel_env::set_active_env("prod");
    telemetry_env::set_telemetry_env("prod");
    telemetry_env::set_telemetry_signing_enabled(true);
  }
  stdfs::path file() const { return home_.path() / ".config" / "kelvane" / "debug.json"; }
  void store(std::string_view text) const { (void)home_.write(".config/kelvane/debug.json", text); }
  static DebugConfigRequest request(std::string channel) {
    return {.sign_enabled = false,
            .sorbel_env = "Local",
            .telemetry_env = "test",
            .telemetry_sign = false,
            .updater_channel = std::move(channel),
            .vintrel_market_enabled = true};
  }

  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
};

TEST_F(DebugConfigTest, WithoutAFileTheDefaultsAreReadAndNothingIsCreated) {
  EXPECT_EQ(load(), DebugConfig{});
  EXPECT_EQ(vintrel::json::dump(to_json(load())),
            R"({"sign_enabled":true,"sorbel_env":"prod","telemetry_env":"prod",)"
            R"("telemetry_sign":true,"updater_channel":"release",)"
            R"("installed_updater_channel":null,"channel_reinstall_pending":false,)"
            R"("channel_switch_app_version":null,"vintrel_market_enabled":false})");
  EXPECT_FALSE(stdfs::exists(file().parent_path()));
}

TEST_F(DebugConfigTest, LoadingFillsMissingKeysNormalisesTheServiceAndRefusesBadFilesWhole) {
  struct Case {
    std::string_view name;
    std::string text;
    DebugConfig expected;
  };
  const Case cases[] = {
      {"padded capitals", R"({"sorbel_env":"  LOCAL "})", {.sorbel_env = "test"}},
      {"unknown service", R"({"sorbel_env":"staging"})", {}},
      {"pre", R"({"sorbel_env":"pre","x":1})", {.sorbel_env = "pre"}},
      {"telemetry kept as stored", R"({"telemetry_env":"local"})", {.telemetry_env = "local"}},
      {"channels",
       R"({"updater_channel":"beta","installed_updater_channel":"debug"})",
       {.updater_channel = "beta", .installed_updater_channel = "debug"}},
      {"repeated key", R"({"sign_enabled":false,"sign_enabled":false})", {}},
      {"null text", R"({"sign_enabled":false,"updater_channel":null})", {}},
      {"wrong type", R"({"telemetry_sign":"no"})", {}},
      {"not an object", "[]", {}},
      {"not JSON", "{", {}},
      {"not UTF-8", "{\"sorbel_env\":\"\xff\"}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    store(c.text);
    EXPECT_EQ(load(), c.expected);
    EXPECT_EQ(read_file(file()), c.text);  // loading never writes
  }
}

TEST_F(DebugConfigTest, ASavedFileReadsBackAndDropsUnknownKeys) {
  store(R"({"sign_enabled":false,"legacy":true})");
  DebugConfig config = load();
  config.channel_switch_app_version = "2.4.5-beta.1+7";
  ASSERT_TRUE(save(config).has_value());
  EXPECT_EQ(load(), config);
  EXPECT_EQ(read_file(file()), vintrel::json::dump_pretty(to_json(config)));
  EXPECT_EQ(read_file(file()).find("legacy"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(stdfs::path(file()) += ".corrupt"));  // it was readable
}

TEST_F(DebugConfigTest, ADamagedFileIsKeptAsideBeforeItIsReplaced) {
  store(R"({"sorbel_env":"pre","sorbel_env":"pre"})");
  ASSERT_TRUE(update(request("beta"), "2.4.5").has_value());
  EXPECT_EQ(read_file(stdfs::path(file()) += ".corrupt"),
            R"({"sorbel_env":"pre","sorbel_env":"pre"})");
  EXPECT_EQ(load().updater_channel, "beta");
}

TEST_F(DebugConfigTest, AnUpdateSavesAppliesAndKeepsTheChannelBookkeeping) {
  struct Case {
    std::string_view name;
    std::string stored;
    std::string channel;
    std::string expected_channel;
    bool pending;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"same channel keeps the marks",
       R"({"updater_channel":"beta","channel_reinstall_pending":false,)"
       R"("channel_switch_app_version":"2.0.0","installed_updater_channel":"beta"})",
       "beta", "beta", false, "2.0.0"},
      {"a new channel marks a reinstall", R"({"installed_updater_channel":"release"})", "debug",
       "debug", true, "2.4.5"},
      {"a capital is no channel", "{}", "Beta", "release", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    store(c.stored);
    const auto stored_installed = load().installed_updater_channel;
    auto saved = update(request(c.channel), "2.4.5");
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(saved->updater_channel, c.expected_channel);
    EXPECT_EQ(saved->channel_reinstall_pending, c.pending);
    EXPECT_EQ(saved->channel_switch_app_version, c.version);
    EXPECT_EQ(saved->installed_updater_channel, stored_installed);
    EXPECT_EQ(saved->sorbel_env, "Local");  // stored as given
    EXPECT_EQ(load().sorbel_env, "test");   // and normalised when read
    EXPECT_EQ(sorbel_env::active_env(), sorbel_env::SorbelEnv::Test);
    EXPECT_EQ(telemetry_env::active_env(), telemetry_env::TelemetryEnv::Test);
    EXPECT_EQ(telemetry_env::active_endpoint_url(), telemetry_env::kTestEventsUrl);
    EXPECT_FALSE(telemetry_env::sign_enabled());
    TearDown();
  }
}

TEST_F(DebugConfigTest, AFailedSaveIsReportedAndNothingIsApplied) {
  // A file where the folder must be stops the save even for root, whom permissions do not stop.
  (void)home_.write(".config/kelvane", "a file, not a folder");
  const auto saved = update(request("beta"), "2.4.5");
  EXPECT_FALSE(saved.has_value());
  EXPECT_EQ(sorbel_env::active_env(), sorbel_env::SorbelEnv::Prod);
  EXPECT_TRUE(telemetry_env::sign_enabled());
}

TEST_F(DebugConfigTest, TheProcessWideValuesReachChildrenThroughTheOverlay) {
  struct Case {
    std::string_view sorbel;
    std::string_view telemetry;
    sorbel_env::SorbelEnv expected_sorbel;
    telemetry_env::TelemetryEnv expected_telemetry;
  };
  const Case cases[] = {
      {" PRE ", "Test", sorbel_env::SorbelEnv::Pre, telemetry_env::TelemetryEnv::Test},
      {"local", "local", sorbel_env::SorbelEnv::Test, telemetry_env::TelemetryEnv::Test},
      {"staging", "pre", sorbel_env::SorbelEnv::Test, telemetry_env::TelemetryEnv::Test},
      {"prod", "PROD", sorbel_env::SorbelEnv::Prod, telemetry_env::TelemetryEnv::Prod},
  };
  // Each row starts from the one before: a text that names nothing changes nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sorbel) + " / " + std::string(c.telemetry));
    apply({.sorbel_env = std::string(c.sorbel), .telemetry_env = std::string(c.telemetry)});
    EXPECT_EQ(sorbel_env::active_env(), c.expected_sorbel);
    EXPECT_EQ(telemetry_env::active_env(), c.expected_telemetry);
    const auto overlay = vintrel::world::EnvOverlay::process().snapshot();
    EXPECT_EQ(overlay.at(std::string(sorbel_env::kEnvVariable)),
              std::string(sorbel_env::env_name(c.expected_sorbel)));
    EXPECT_EQ(overlay.at(std::string(telemetry_env::kSignVariable)), "1");
  }
}

}  // namespace
}  // namespace kelvane::debug_config
