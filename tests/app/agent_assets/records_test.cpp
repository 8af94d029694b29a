// The cache file in a HOME of the case's own: the written form, what reading accepts and refuses,
// and the snapshot and profile saves with their warnings.
#include "app/agent_assets/records.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/clock.h"
#include "engine/toolkit/json.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::agent_assets {
namespace {

namespace fs = std::filesystem;
using vintrel::json::Json;

// Mixes filled and empty optionals, so writing and reading back meet both: one project has no
// path, and one file reference has no lines, role or hash.
AgentAssetsSnapshot full_snapshot() {
  AgentAssetsSnapshot snapshot;
  snapshot.scanned_at_ms = 1700000000000;
  ToolAssets tool;
  tool.tool = "claude";
  tool.display_name = "Claude Code";
  tool.home_dir = "/h/.claude";
  tool.installed = true;
  tool.inventory.sessions = {2, 300, 40, 1};
  tool.usage.first_activity_ms = 5;
  tool.usage.active_user_hours[9] = 2;
  // Filled out of order: written in key order.
  tool.usage.new_sessions_by_day = {{"2024-05-02", 1}, {"2024-05-01", 1}};
  tool.usage.event_types = {{"user", 3}, {"assistant", 4}};
  tool.usage.projects = {{"/w/app", "app", "/w/app", 2}, {"misc", "misc", std::nullopt, 1}};
  tool.usage.session_files = 2;
  tool.usage.length_buckets = {2, 0, 0, 0};
  snapshot.tools.push_back(tool);
  snapshot.facts.push_back({"overview.tools", "本机共安装 1 款 agent 工具：Claude Code。"});
  snapshot.asset_refs.push_back(
      {"claude", "session", "/h/.claude/projects/a.jsonl", 100, 10, "main", "ab", false, 0});
  snapshot.asset_refs.push_back({"claude", "config", "/h/.claude/settings.json", 7, std::nullopt,
                                 std::nullopt, std::nullopt, false, 0});
  return snapshot;
}

// HOME points into a folder made for each test, so the cache path under .config/kelvane does not
// touch the user's own.
class CacheFileTest : public ::testing::Test {
 protected:
  fs::path data_dir() const { return home_.path() / ".config" / "kelvane"; }
  fs::path cache_path() const { return data_dir() / kCacheFileName; }
  // Spells out the same place as cache_path(), so both have to change together. Some tests call it
  // without making the folder first and rely on TempDir::write to do that.
  void write_cache(std::string_view text) const {
    (void)home_.write(".config/kelvane/agent-assets-cache.json", text);
  }

  // The order matters: home_env_ reads home_ while it is built, so home_ has to be declared, and
  // thus built, first.
  testing::TempDir home_;
  testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  testing::LogCapture logs_;
};

TEST_F(CacheFileTest, ASavedSnapshotIsWrittenCompactlyPrivatelyAndReadsBack) {
  // Saving does not make the folder; without this line it would only warn, as
  // AMissingFolderOrFileIsNoCache shows.
  fs::create_directories(data_dir());
  const AgentAssetsSnapshot snapshot = full_snapshot();
  save_snapshot_cache(snapshot);

  const std::string text = testing::read_file(cache_path());
  // Compared as text, since parsing would hide spacing, key order and whether absent values are
  // written as null or left out.
  EXPECT_EQ(text, vintrel::json::dump(to_json(AgentAssetsCache{snapshot, std::nullopt})));
  EXPECT_FALSE(text.ends_with('\n'));
  EXPECT_NE(text.find(R"("new_sessions_by_day":{"2024-05-01":1,"2024-05-02":1})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("event_types":{"assistant":4,"user":3})"), std::string::npos);
  EXPECT_NE(text.find(R"("lines":null,"role":null,"sha256":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("session_note":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("last_activity_ms":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("path":null,"sessions":1)"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("profile":null})"));
  struct stat info {};
  ASSERT_EQ(::stat(cache_path().c_str(), &info), 0);
  // The mask drops the file type bits; 0600 lets the owner alone read and write.
  EXPECT_EQ(info.st_mode & 0777, 0600U);

  const auto loaded = load_cache();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->snapshot, snapshot);
  EXPECT_FALSE(loaded->profile);
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(CacheFileTest, AProfileIsSavedOnlyBesideAReadableSnapshot) {
  // The clock stands at 1234 ms, the time the saved profile has to carry.
  const vintrel::ManualClock clock(vintrel::WallTime(std::chrono::milliseconds(1234)));
  // No file: only the warning, and no file is made.
  fs::create_directories(data_dir());
  save_profile_cache("# 画像", "m1", clock);
  EXPECT_FALSE(fs::exists(cache_path()));
  EXPECT_EQ(logs_.lines(),
            std::vector<std::string>{"[agent-assets] warn: 无快照缓存，跳过画像缓存写入"});

  // The profile is added to what the file holds, so the snapshot has to be equal afterwards.
  save_snapshot_cache(full_snapshot());
  save_profile_cache("# 画像", "m1", clock);
  auto loaded = load_cache();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->snapshot, full_snapshot());
  EXPECT_EQ(loaded->profile, (CacheProfile{"# 画像", "m1", 1234}));

  // The next scan drops the profile.
  save_snapshot_cache(full_snapshot());
  EXPECT_FALSE(load_cache()->profile);

  // A damaged file: the corrupt warning, then the no-snapshot one; the file stays as it was.
  write_cache("{");
  // Without clearing, the warning about the missing file from the start of the test would be
  // counted too.
  logs_.clear();
  save_profile_cache("# 画像", "m1", clock);
  ASSERT_EQ(logs_.lines().size(), 2U);
  EXPECT_TRUE(logs_.lines()[0].starts_with("[agent-assets] warn: 缓存 JSON 损坏（" +
                                           cache_path().string() + "）："));
  EXPECT_EQ(logs_.lines()[1], "[agent-assets] warn: 无快照缓存，跳过画像缓存写入");
  EXPECT_EQ(testing::read_file(cache_path()), "{");
}

// Reading treats absence as normal and stays silent, while a save that cannot write warns and does
// not create the folder.
TEST_F(CacheFileTest, AMissingFolderOrFileIsNoCache) {
  EXPECT_FALSE(load_cache());
  EXPECT_TRUE(logs_.lines().empty());
  save_snapshot_cache(full_snapshot());
  EXPECT_FALSE(fs::exists(data_dir()));
  ASSERT_EQ(logs_.lines().size(), 1U);
  EXPECT_TRUE(logs_.lines()[0].starts_with("[agent-assets] warn: 缓存写入失败（" +
                                           cache_path().string() + "）："));
}

// What reading accepts, with the defaults of the keys older files lack, and what it refuses.
TEST_F(CacheFileTest, ReadingIsStrictWhereRequiredAndFillsTheDefaults) {
  // Valid as it stands, so the refusal of an edited copy comes from the edit alone.
  const Json full = to_json(AgentAssetsCache{full_snapshot(), std::nullopt});
  // Each edit works on a fresh copy, so cases do not affect each other; despite its name it also
  // serves for adding keys.
  const auto without = [&](auto&& edit) {
    Json doc = full;
    edit(doc);
    return vintrel::json::dump(doc);
  };
  // The explicit reference return type lets edits reach doc; plain deduction would return a copy.
  const auto& usage = [](Json& doc) -> Json& {
    return doc["snapshot"]["tools"][0]["usage"];
  };
  struct Case {
    std::string_view name;
    std::string text;
    bool valid;
  };
  // Removing one hour leaves 23 of 24 and is refused, so this fixed-length list has to be
  // complete. asset_refs as null is refused, though leaving the key out is accepted further down.
  // White space may follow the document, other text may not.
  const Case cases[] = {
      {"empty", "", false},
      {"an empty object", "{}", false},
      {"a required key missing", without([&](Json& d) { usage(d).erase("fork_copies"); }), false},
      {"23 hours", without([&](Json& d) { usage(d)["active_user_hours"].erase(0); }), false},
      {"asset_refs null", without([&](Json& d) { d["snapshot"]["asset_refs"] = nullptr; }), false},
      {"a repeated key", R"({"profile":null,"profile":null,"snapshot":{}})", false},
      {"text after the document", full.dump() + "x", false},
      {"white space after the document", full.dump() + " \n", true},
      {"unknown keys anywhere", without([&](Json& d) {
         d["extra"] = 1;
         usage(d)["extra"] = "x";
       }),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_cache(c.text);
    // logs_ is shared by the cases, so it is emptied before each read; a refusal then has to leave
    // exactly one warning and an accepted file none.
    logs_.clear();
    EXPECT_EQ(load_cache().has_value(), c.valid);
    EXPECT_EQ(logs_.lines().size(), c.valid ? 0U : 1U);
    // The expectation above does not stop the test, so emptiness is tested before the first line
    // is read.
    if (!c.valid && !logs_.lines().empty()) {
      EXPECT_TRUE(logs_.lines()[0].starts_with("[agent-assets] warn: 缓存 JSON 损坏（"));
    }
  }

  // The keys with defaults left out.
  write_cache(without([&](Json& d) {
    d["snapshot"].erase("asset_refs");
    Json& tool = d["snapshot"]["tools"][0];
    tool.erase("capabilities");
    tool.erase("session_note");
    for (const char* key : {"active_user_hours", "active_session_bytes_by_day",
                            "active_session_lines_by_day", "guardian_files"}) {
      tool["usage"].erase(key);
    }
    d.erase("profile");
  }));
  const auto loaded = load_cache();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->snapshot.asset_refs.empty());
  const ToolAssets& tool = loaded->snapshot.tools.at(0);
  // Capabilities differ from the other defaults: a file without them reads as having all three,
  // where the lists and counts read as empty or zero.
  EXPECT_EQ(tool.capabilities, (SessionCapabilities{true, true, true}));
  EXPECT_EQ(tool.usage.active_user_hours, (std::array<std::uint64_t, 24>{}));
  EXPECT_EQ(tool.usage.guardian_files, 0U);

  // Starts from the full document again, so only two keys of the first reference are gone.
  Json old_ref = full;
  old_ref["snapshot"]["asset_refs"][0].erase("metadata_only");
  old_ref["snapshot"]["asset_refs"][0].erase("corrupt_lines");
  write_cache(vintrel::json::dump(old_ref));
  const AssetFileRef ref = load_cache()->snapshot.asset_refs.at(0);
  EXPECT_FALSE(ref.metadata_only);
  EXPECT_EQ(ref.corrupt_lines, 0U);
}

// Both cases give the read warning and not the damaged JSON one: bytes that are not UTF-8 count as
// a failed read.
TEST_F(CacheFileTest, AnUnreadableCacheIsWarnedAbout) {
  fs::create_directories(cache_path());  // a folder where the file should be
  EXPECT_FALSE(load_cache());
  ASSERT_EQ(logs_.lines().size(), 1U);
  EXPECT_TRUE(logs_.lines()[0].starts_with("[agent-assets] warn: 缓存读取失败（" +
                                           cache_path().string() + "）："));
  // The empty folder has to go first, or no file could be written under its name.
  fs::remove(cache_path());
  // Neither byte can occur in UTF-8.
  write_cache("\xff\xfe");
  logs_.clear();
  EXPECT_FALSE(load_cache());
  ASSERT_EQ(logs_.lines().size(), 1U);
  EXPECT_TRUE(logs_.lines()[0].starts_with("[agent-assets] warn: 缓存读取失败（"));
}

}  // namespace
}  // namespace kelvane::agent_assets
