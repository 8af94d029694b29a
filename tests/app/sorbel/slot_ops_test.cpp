#include "app/sorbel/slot_ops.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/toolkit/json.h"
#include "tests/support/temp_dir.h"

namespace kelvane::sorbel {
namespace {

using kelvane::testing::read_file;
using kelvane::testing::TempDir;
using vintrel::json::Json;

class SlotOpsTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  void reopen() {
    auto opened = SlotStore::open(file);
    ASSERT_TRUE(opened) << opened.error();
    store = std::move(opened).value();
  }
  SorbelStore on_disk() { return parse_store(read_file(file)).value(); }

  TempDir dir;
  std::filesystem::path file = dir.path() / "sorbel.json";
  std::unique_ptr<SlotStore> store;
};

TEST_F(SlotOpsTest, AProKeyIsCheckedTrimmedAndBoundToTheFirstSlot) {
  struct Case {
    std::string_view key;
    std::string_view error;
  };
  for (const Case& c : {Case{"   ", "API Key 不能为空"}, Case{"ab\tcd", "API Key 包含非法字符"},
                        Case{"ab\xC2\x85"
                             "cd",
                             "API Key 包含非法字符"}}) {
    SCOPED_TRACE(std::string(c.key));
    auto bound = bind_pro_key(*store, c.key);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error(), c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(file));

  auto bound = bind_pro_key(*store, "  abcdefghijk ");
  ASSERT_TRUE(bound) << bound.error();
  EXPECT_EQ((*bound)["pros"][0]["label"], "abc...hijk");
  const SorbelStore saved = on_disk();
  ASSERT_EQ(saved.pros.size(), 1u);
  EXPECT_EQ(saved.pros[0].id, "pro");
  EXPECT_EQ(saved.pros[0].label, "abc...hijk");
  EXPECT_EQ(saved.pros[0].binding.api_key, "abcdefghijk");
}

TEST_F(SlotOpsTest, AStoredProSlotKeepsItsIdAndUnknownIdsAreRefused) {
  dir.write("sorbel.json", R"({"pros":[{"id":"x","label":"","enabled_models":["a"]}]})");
  reopen();
  ASSERT_TRUE(bind_pro_key(*store, "sk-12345678"));
  EXPECT_EQ(on_disk().pros[0].id, "x");
  EXPECT_EQ(on_disk().pros[0].binding.enabled_models, (Ids{"a"}));

  EXPECT_EQ(set_pro_disabled_at(*store, "y", {"a"}).error(), "Sorbel 槽位不存在：y");
  EXPECT_EQ(mark_models_seen(*store, "y").error(), "Sorbel 槽位不存在：y");
  ASSERT_TRUE(save_pro_at(*store, "x", "sk-abcdefghijk", {"a", "b"}));
  ASSERT_TRUE(set_pro_disabled_at(*store, "x", {"b"}));
  EXPECT_EQ(on_disk().pros[0].binding.disabled_models, (Ids{"b"}));

  ASSERT_TRUE(clear_pro_at(*store, "x"));
  EXPECT_TRUE(on_disk().pros.empty());
  EXPECT_EQ(clear_pro_at(*store, "x").error(), "Sorbel 槽位不存在：x");
  auto cleared = clear_pro_at(*store, "pro");
  ASSERT_TRUE(cleared);
  ASSERT_EQ(on_disk().pros.size(), 1u);
  EXPECT_EQ(on_disk().pros[0], (SlotBinding{"pro", "", Binding{}}));
}

TEST_F(SlotOpsTest, EnablingNeedsABoundSlot) {
  EXPECT_EQ(set_pro_enabled_at(*store, "pro", {"a"}).error(), "请先绑定 Sorbel");
  EXPECT_EQ(set_pro_enabled_at(*store, "q", {"a"}).error(), "Sorbel 槽位不存在：q");
  ASSERT_TRUE(bind_pro_key(*store, "sk-1"));
  auto enabled = set_pro_enabled_at(*store, "pro", {"a", "b"});
  ASSERT_TRUE(enabled) << enabled.error();
  EXPECT_TRUE((*enabled)["pro"]["bound"].get<bool>());
  EXPECT_TRUE((*enabled)["bound"].get<bool>());
}

TEST_F(SlotOpsTest, TheFreeAndTeamSlotsTakeTheirChoicesAndWindows) {
  dir.write("sorbel.json", R"({"free":{"api_key":"k","enabled_models":["a","b"],
    "new_models":["b"]},"team":{"api_key":"t","enabled_models":["t1"]}})");
  reopen();
  ASSERT_TRUE(set_free_disabled(*store, {"b", "z"}));
  ASSERT_TRUE(set_free_context_window(*store, "a", 128000));
  ASSERT_TRUE(set_free_context_window(*store, "none", 0));
  ASSERT_TRUE(set_team_disabled(*store, {"t1"}));
  ASSERT_TRUE(set_team_context_window(*store, "t1", 64000));
  auto seen = mark_models_seen(*store, "free");
  ASSERT_TRUE(seen);
  EXPECT_TRUE((*seen)["free"]["new_models"].empty());
  EXPECT_EQ((*seen)["free"]["models_meta"]["a"]["context_len"], 128000);
  const SorbelStore saved = on_disk();
  EXPECT_EQ(saved.free.disabled_models, (Ids{"b"}));
  EXPECT_EQ(saved.free.context_overrides.size(), 1u);
  EXPECT_EQ(saved.team.binding.disabled_models, (Ids{"t1"}));
  EXPECT_EQ(saved.team.binding.context_overrides.at("t1"), 64000u);

  ASSERT_TRUE(mark_models_seen(*store, "pro"));  // makes the first pro slot
  EXPECT_EQ(on_disk().pros.size(), 1u);
}

std::vector<ModelInfo> chat_models(const Ids& ids) {
  std::vector<ModelInfo> models;
  for (const std::string& id : ids) models.push_back(ModelInfo{id, id});
  return models;
}

TEST_F(SlotOpsTest, FetchedListsAreMergedIntoTheTeamAndProSlots) {
  const Ids five{"a", "b", "c", "d", "e"};
  struct Case {
    std::string_view name;
    std::function<StatusResult(SlotStore&)> op;
    std::function<const Binding&(const SorbelStore&)> slot;
  };
  const Case cases[] = {
      {"team", [&](SlotStore& s) { return set_team_enabled(s, five, chat_models(five)); },
       [](const SorbelStore& s) -> const Binding& {
         return s.team.binding;
       }},
      {"resync",
       [&](SlotStore& s) {
         EXPECT_TRUE(bind_pro_key(s, "sk-abcdefghijk"));
         return resync_pro_models_at(s, "pro", five, chat_models(five));
       },
       [](const SorbelStore& s) -> const Binding& {
         return s.pros.at(0).binding;
       }},
      {"personal (last)",
       [&](SlotStore& s) {
         return save_personal_key(s, " sk-abcdefghijk ", five, chat_models(five),
                                  KeyBilling{.balance = true});
       },
       [](const SorbelStore& s) -> const Binding& {
         return s.pros.at(0).binding;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::filesystem::remove(file);
    reopen();
    auto merged = c.op(*store);
    ASSERT_TRUE(merged) << merged.error();
    const SorbelStore saved = on_disk();
    EXPECT_EQ(c.slot(saved).enabled_models, five);
    EXPECT_EQ(c.slot(saved).disabled_models, (Ids{"d", "e"}));
  }
  const SorbelStore personal = on_disk();
  EXPECT_EQ(personal.pros.at(0).label, "sk-...hijk");
  EXPECT_EQ(personal.pros.at(0).binding.api_key, "sk-abcdefghijk");
  EXPECT_EQ(personal.pros.at(0).binding.key_billing, KeyBilling{.balance = true});
}

TEST_F(SlotOpsTest, RefusalsLeaveTheFileAlone) {
  struct Case {
    std::string_view name;
    std::function<StatusResult(SlotStore&)> op;
    std::string_view error;
  };
  const Case cases[] = {
      {"blank personal key", [](SlotStore& s) { return save_personal_key(s, "  ", {}, {}, {}); },
       "API Key 不能为空"},
      {"resync unbound", [](SlotStore& s) { return resync_pro_models_at(s, "pro", {"a"}, {}); },
       "请先绑定 Sorbel"},
      {"resync unknown", [](SlotStore& s) { return resync_pro_models_at(s, "q", {"a"}, {}); },
       "Sorbel 槽位不存在：q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto refused = c.op(*store);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_FALSE(std::filesystem::exists(file));
  }
}

TEST_F(SlotOpsTest, TheTeamSlotAndTheKeysReadBack) {
  EXPECT_EQ(free_api_key(*store), std::nullopt);
  EXPECT_FALSE(free_needs_repair(*store));
  EXPECT_EQ(pro_api_key_at(*store, "pro").value(), std::nullopt);
  EXPECT_EQ(pro_api_key_at(*store, "q").error(), "Sorbel 槽位不存在：q");
  EXPECT_EQ(team_identity(*store), TeamIdentity{});

  dir.write("sorbel.json", R"({"free":{"api_key":"k"},
    "pros":[{"id":"x","label":"","api_key":"p"}]})");
  reopen();
  EXPECT_EQ(free_api_key(*store), "k");
  EXPECT_TRUE(free_needs_repair(*store));
  EXPECT_EQ(pro_api_key_at(*store, "pro").value(), "p");
  EXPECT_EQ(pro_api_key_at(*store, "x").value(), "p");

  const TeamIdentity team{"owner", "team-1", "key-1", " t "};
  auto saved = save_team(*store, team, "main", {"t1", "t2"});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE((*saved)["team"]["bound"].get<bool>());
  reopen();
  EXPECT_EQ(team_identity(*store), team);  // stored as given
  const SorbelStore disk = on_disk();
  EXPECT_EQ(disk.team.key_name, "main");
  EXPECT_EQ(disk.team.binding.enabled_models, (Ids{"t1", "t2"}));
  EXPECT_TRUE(disk.team.binding.disabled_models.empty());
}

}  // namespace
}  // namespace kelvane::sorbel
