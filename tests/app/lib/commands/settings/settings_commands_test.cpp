// The settings screens' commands through the real dispatcher, with front-end JSON, in the case's
// own HOME: the memory files and the interface preferences on disk, and the frame of the owners
// this build does not have, absent (the texts that say so) and given (their answers passed on).
#include "app/lib/commands/settings/settings_commands.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/toolkit/json.h"
#include "tests/app/lib/commands/built_commands_fixture.h"
#include "tests/support/ipc_calls.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::settings_commands {
namespace {

namespace fs = std::filesystem;
using vintrel::json::Json;

using SettingsCommandsTest = commands::testing::BuiltCommandsTest;

// One call and its answer.
struct CallCase {
  std::string_view name;
  std::string_view command;
  Json args;
  bool ok;
  Json answer;
};

void expect_answers(const ipc::DispatchContext& context, ipc::testing::QueuedRuntime& runtime,
                    std::span<const CallCase> cases) {
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ipc::Answer answer = ipc::testing::answer_of(context, runtime, c.command, c.args);
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.value, c.answer);
  }
}

TEST_F(SettingsCommandsTest, TheMemoryFilesAreLoadedAndSavedTogether) {
  const std::string memory_path = (data_dir() / "memory.md").string();
  const std::string instructions_path = (data_dir() / "VINTREL.md").string();
  const auto files = [&](bool exist, std::string_view memory, std::string_view instructions) {
    return Json{{"memory_path", memory_path},   {"memory_exists", exist},
                {"memory_content", memory},     {"instructions_path", instructions_path},
                {"instructions_exists", exist}, {"instructions_content", instructions}};
  };
  EXPECT_EQ(call("memory_load", Json::object()).value, files(false, "", ""));

  const ipc::Answer saved =
      call("memory_save", Json{{"memory", "- 用 pnpm"}, {"instructions", "回答用中文"}});
  ASSERT_TRUE(saved.ok) << saved.value;
  EXPECT_EQ(saved.value, nullptr);
  EXPECT_EQ(call("memory_load", Json::object()).value, files(true, "- 用 pnpm", "回答用中文"));
  EXPECT_EQ(kelvane::testing::read_file(data_dir() / "VINTREL.md"), "回答用中文");

  const ipc::Answer half = call("memory_save", Json{{"memory", "x"}});
  EXPECT_FALSE(half.ok);
  EXPECT_EQ(half.value, "invalid args `instructions` for command `memory_save`: command "
                        "memory_save missing required key instructions");

  // A folder where the memory file should be: the load and the save report it, nothing else.
  fs::remove(data_dir() / "memory.md");
  fs::create_directories(data_dir() / "memory.md");
  const ipc::Answer unreadable = call("memory_load", Json::object());
  EXPECT_FALSE(unreadable.ok);
  EXPECT_TRUE(unreadable.value.get<std::string>().starts_with("读取 ")) << unreadable.value;
  const ipc::Answer unwritable =
      call("memory_save", Json{{"memory", "y"}, {"instructions", "不会写入"}});
  EXPECT_FALSE(unwritable.ok);
  EXPECT_TRUE(unwritable.value.get<std::string>().starts_with("写入 ")) << unwritable.value;
  EXPECT_EQ(kelvane::testing::read_file(data_dir() / "VINTREL.md"), "回答用中文");
}

// The usage statistics are this build's own: the watermark is written into the data folder.
TEST_F(SettingsCommandsTest, TheUsageStatisticsAreThisBuildsOwn) {
  (void)home_.write(".config/kelvane/usage_stats.json", R"({"watermark_ms": 1700000000000})");
  const CallCase cases[] = {
      {"a stored watermark replaced", "usage_stats_ensure_watermark", Json::object(), true, 0},
      {"then kept", "usage_stats_ensure_watermark", Json::object(), true, 0},
  };
  expect_answers(context_, runtime_, cases);
  // No database yet: an empty snapshot of the range.
  const ipc::Answer snapshot = call("usage_stats_get", Json{{"rangeDays", 30}});
  ASSERT_TRUE(snapshot.ok) << snapshot.value;
  EXPECT_EQ(snapshot.value["range_days"], 30);
  EXPECT_EQ(snapshot.value["heatmap"].size(), 371U);
  const ipc::Answer refused = call("usage_stats_get", Json{{"rangeDays", 8}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "无效 range_days: 8，仅支持 7 或 30");
  EXPECT_EQ(vintrel::json::parse_or_discarded(
                kelvane::testing::read_file(data_dir() / "usage_stats.json")),
            (Json{{"watermark_ms", 0}}));
}

// Arguments are read first; a HOME without an inventory cache answers null.
TEST_F(SettingsCommandsTest, WhatThisBuildDoesNotHaveIsSaidSo) {
  const CallCase cases[] = {
      {"a range of the wrong type", "usage_stats_get", Json{{"rangeDays", -7}}, false,
       "invalid args `rangeDays` for command `usage_stats_get`: number out of range at rangeDays: "
       "expected an unsigned 32-bit integer"},
      {"the inventory cache", "agent_assets_load_cache", Json::object(), true, Json(nullptr)},
  };
  expect_answers(context_, runtime_, cases);
}

// Without owners the frame says the scan is missing; the built commands scan the case's HOME,
// save the snapshot and load it back.
TEST_F(SettingsCommandsTest, TheInventoryIsScannedSavedAndLoaded) {
  ipc::HandlerRegistry bare;
  register_settings_commands(bare, {});
  const ipc::DispatchContext bare_context{bare, managed_, runtime_};
  const CallCase missing[] = {{"the inventory scan", "agent_assets_scan", Json::object(), false,
                               Json(std::string(kNoAgentAssetsScan))}};
  expect_answers(bare_context, runtime_, missing);

  // The tools' further folders are looked for below the case's HOME only.
  const kelvane::testing::ScopedEnv config_home("XDG_CONFIG_HOME", std::nullopt);
  fs::create_directories(data_dir());
  (void)home_.write(".claude/projects/p/s.jsonl",
                    "{\"type\":\"user\",\"timestamp\":\"2024-05-01T09:00:00Z\"}\n");
  const ipc::Answer scanned = call("agent_assets_scan", Json::object());
  ASSERT_TRUE(scanned.ok) << scanned.value;
  ASSERT_EQ(scanned.value.at("tools").size(), 11U);
  EXPECT_EQ(scanned.value.at("tools")[1].at("usage").at("session_files"), 1);
  EXPECT_TRUE(fs::exists(data_dir() / "agent-assets-cache.json"));

  const ipc::Answer loaded = call("agent_assets_load_cache", Json::object());
  ASSERT_TRUE(loaded.ok) << loaded.value;
  EXPECT_EQ(loaded.value, (Json{{"snapshot", scanned.value}, {"profile", nullptr}}));
}

// With the owners given, their values and error texts are the answers, unchanged.
TEST_F(SettingsCommandsTest, TheOwnersAnswersArePassedOn) {
  ipc::HandlerRegistry handlers;
  std::optional<std::uint32_t> asked_range;
  SettingsNeighbours owners;
  owners.ensure_usage_watermark = []() -> vintrel::Result<std::int64_t, std::string> {
    return std::int64_t{1700000000000};
  };
  owners.usage_snapshot = [&](std::uint32_t days) -> vintrel::Result<Json, std::string> {
    asked_range = days;
    if (days != 7 && days != 30) return vintrel::Err("无效 range_days: " + std::to_string(days));
    return Json{{"range_days", days}};
  };
  owners.scan_agent_assets = [] {
    return Json{{"scanned_at_ms", 5}};
  };
  owners.load_agent_assets_cache = [] {
    return Json{{"snapshot", nullptr}, {"profile", nullptr}};
  };
  register_settings_commands(handlers, std::move(owners));
  const ipc::DispatchContext context{handlers, managed_, runtime_};

  const CallCase cases[] = {
      {"the watermark", "usage_stats_ensure_watermark", Json::object(), true, 1700000000000},
      {"a snapshot", "usage_stats_get", Json{{"rangeDays", 30}}, true, Json{{"range_days", 30}}},
      {"a range refused", "usage_stats_get", Json{{"rangeDays", 8}}, false, "无效 range_days: 8"},
      {"a scan", "agent_assets_scan", Json::object(), true, Json{{"scanned_at_ms", 5}}},
      {"the cache", "agent_assets_load_cache", Json::object(), true,
       Json{{"snapshot", nullptr}, {"profile", nullptr}}},
  };
  expect_answers(context, runtime_, cases);
  EXPECT_EQ(asked_range, 8U);
}

}  // namespace
}  // namespace kelvane::settings_commands
