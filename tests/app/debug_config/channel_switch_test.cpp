#include "app/debug_config/channel_switch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace kelvane::debug_config {
namespace {

TEST(VersionTextTest, ComparesLikeTheUpdaterDecides) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool ge;
    bool eq;
  };
  const Case cases[] = {
      {"v2.4.1", "2.4.1", true, true},
      {"  V2.4.1 ", "2.4.1", true, true},
      {"2.4.10", "2.4.9", true, false},
      {"2.4.9", "2.4.10", false, false},
      {"2.4", "2.10", true, false},  // neither parses: bytewise
      {"2.4.1-beta.2", "2.4.1", false, false},
      {"2.4.1", "2.4.1-beta.2", true, false},
      {"2.4.1-beta.10", "2.4.1-beta.9", true, false},
      {"2.4.1-beta", "2.4.1-beta.1", false, false},
      {"2.4.1-2", "2.4.1-alpha", false, false},
      {"2.4.1+7", "2.4.1", true, false},  // no build metadata ranks below any
      {"2.4.1", "2.4.1+7", false, false},
      {"2.4.1+07", "2.4.1+7", true, false},  // equal value: the shorter text first
      {"2.4.1+7", "2.4.1+07", false, false},
      {"2.4.1+10", "2.4.1+9", true, false},
      {"2.4.1+9", "2.4.1+a", false, false},  // all digits below the others
      {"2.4.1+a.1", "2.4.1+a", true, false},
      {"vv2.4.1", "2.4.1", true, false},  // one prefix only, then bytewise: "v2.4.1" > "2.4.1"
      {"2.4.1", "2.4.1", true, true},
      {"abc", "abc", true, true},
      {"ab", "abc", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(version_ge(c.a, c.b), c.ge);
    EXPECT_EQ(version_eq(c.a, c.b), c.eq);
  }
  EXPECT_EQ(normalize_version_text(" v1.0.0 "), "1.0.0");
  EXPECT_EQ(normalize_version_text("Vv1"), "v1");
}

DebugConfig channels(std::string selected, std::optional<std::string> installed, bool pending) {
  DebugConfig config;
  config.updater_channel = std::move(selected);
  config.installed_updater_channel = std::move(installed);
  config.channel_reinstall_pending = pending;
  config.channel_switch_app_version = pending ? std::optional<std::string>("2.0.0") : std::nullopt;
  return config;
}

TEST(ChannelSwitchTest, AReinstallIsNeededWhilePendingOrInstalledElsewhere) {
  struct Case {
    std::string_view name;
    DebugConfig config;
    bool needed;
  };
  const Case cases[] = {
      {"fresh", channels("release", std::nullopt, false), false},
      {"pending", channels("beta", std::nullopt, true), true},
      {"installed elsewhere", channels("beta", "release", false), true},
      {"installed here", channels("beta", "beta", false), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(needs_channel_reinstall(c.config), c.needed);
  }
}

TEST(ChannelSwitchTest, MarkingInstalledSettlesTheSwitch) {
  DebugConfig config = channels("debug", "release", true);
  mark_channel_installed(config);
  EXPECT_EQ(config.installed_updater_channel, "debug");
  EXPECT_FALSE(config.channel_reinstall_pending);
  EXPECT_FALSE(config.channel_switch_app_version.has_value());
  EXPECT_FALSE(needs_channel_reinstall(config));
}

TEST(ChannelSwitchTest, TheSwitchSettlesWhenTheRunningVersionAlreadyFits) {
  struct Case {
    std::string_view name;
    DebugConfig config;
    std::string_view current;
    std::string_view feed;
    bool settled;
  };
  const Case cases[] = {
      {"nothing to settle", channels("release", std::nullopt, false), "1.0.0", "1.0.0", false},
      {"only pending, equal", channels("release", std::nullopt, true), "1.0.0", "v1.0.0", true},
      {"only pending, newer", channels("release", "release", true), "1.1.0", "1.0.0", false},
      {"debug, equal", channels("debug", "release", false), "1.0.0", "1.0.0", true},
      {"debug, newer", channels("debug", "release", false), "1.1.0", "1.0.0", false},
      {"beta, strictly newer", channels("beta", "release", true), "1.1.0", "1.0.0", true},
      {"beta, equal", channels("beta", "release", true), "1.0.0", "1.0.0", false},
      {"release from beta, equal", channels("release", "beta", true), "1.0.0", "1.0.0", false},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    const DebugConfig before = c.config;
    EXPECT_EQ(try_sync_channel_if_aligned(c.config, c.current, c.feed), c.settled);
    if (c.settled) {
      EXPECT_FALSE(needs_channel_reinstall(c.config));
    } else {
      EXPECT_EQ(c.config, before);
    }
  }
}

TEST(ChannelSwitchTest, BetaSettlesWhenTheRunningVersionIsNotOlder) {
  struct Case {
    std::string_view name;
    DebugConfig config;
    std::string_view current;
    bool settled;
  };
  const Case cases[] = {
      {"beta, equal", channels("beta", "release", true), "1.0.0", true},
      {"beta, newer", channels("beta", std::nullopt, true), "1.2.0", true},
      {"beta, older", channels("beta", "release", true), "0.9.0", false},
      {"beta, settled already", channels("beta", "beta", false), "1.0.0", false},
      {"release", channels("release", "beta", true), "1.0.0", false},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    const DebugConfig before = c.config;
    EXPECT_EQ(sync_beta_if_local_not_older(c.config, c.current, "1.0.0"), c.settled);
    if (c.settled) {
      EXPECT_EQ(c.config.installed_updater_channel, "beta");
      EXPECT_FALSE(needs_channel_reinstall(c.config));
    } else {
      EXPECT_EQ(c.config, before);
    }
  }
}

}  // namespace
}  // namespace kelvane::debug_config
