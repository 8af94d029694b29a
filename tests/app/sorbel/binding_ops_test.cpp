#include "app/sorbel/binding_ops.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/toolkit/json.h"

namespace kelvane::sorbel {
namespace {

using vintrel::json::Json;
using Ids = std::vector<std::string>;

ModelInfo chat(std::string id) {
  return ModelInfo{id, id};
}
ModelInfo helper(std::string id) {
  ModelInfo model{id, id};
  model.model_type = "vl";
  return model;
}

Ids ids_of(const std::vector<ModelInfo>& models) {
  Ids ids;
  for (const ModelInfo& model : models) ids.push_back(model.id);
  return ids;
}

TEST(BindingOpsTest, SyncsKeepTheTopThreeThenTheUsersChoiceAndMarkNewChatModels) {
  Binding slot;
  slot.api_key = "sk-abcdefghijk";
  const std::vector<ModelInfo> first{chat("a"), chat("b"), chat("c"),
                                     chat("d"), chat("e"), helper("h")};
  sync_models(slot, ids_of(first), first);
  EXPECT_EQ(slot.enabled_models, (Ids{"a", "b", "c", "d", "e", "h"}));
  EXPECT_EQ(slot.disabled_models, (Ids{"d", "e"}));
  EXPECT_TRUE(slot.new_models.empty());
  EXPECT_TRUE(slot.model_prefs.empty());

  set_disabled_models(slot, {"b", "z"});
  EXPECT_EQ(slot.disabled_models, (Ids{"b"}));
  const std::string fp = *key_fingerprint(slot.api_key);
  EXPECT_EQ(slot.model_prefs.at(fp), (ModelPrefs{{"b"}, {"a", "b", "c", "d", "e", "h"}}));

  const std::vector<ModelInfo> second{chat("a"), chat("b"), chat("c"), chat("f")};
  sync_models(slot, ids_of(second), second);
  EXPECT_EQ(slot.new_models, (Ids{"f"}));
  EXPECT_EQ(slot.disabled_models, (Ids{"b", "f"}));
  EXPECT_EQ(slot.enabled_models, (Ids{"a", "b", "c", "f"}));
  EXPECT_EQ(slot.model_prefs.at(fp), (ModelPrefs{{"b", "f"}, {"a", "b", "c", "f"}}));

  // Another key: nothing is new, only listed ids stay new, and the top three rule decides.
  slot.api_key = "sk-other-key-123";
  const std::vector<ModelInfo> third{chat("f"), chat("g"), chat("i"), chat("j"), chat("k")};
  sync_models(slot, ids_of(third), third);
  EXPECT_EQ(slot.new_models, (Ids{"f"}));
  EXPECT_EQ(slot.models_key_fp, key_fingerprint(slot.api_key));
  EXPECT_EQ(slot.disabled_models, (Ids{"j", "k"}));
}

TEST(BindingOpsTest, AChosenListMarksNothingOnAFirstListAndPrunesTheDisabledOnes) {
  Binding slot;
  slot.api_key = "sk-1";
  set_enabled_models(slot, {"a", "b", "c", "d", "e"});
  EXPECT_TRUE(slot.new_models.empty());
  EXPECT_TRUE(slot.disabled_models.empty());
  set_disabled_models(slot, {"c", "e"});
  set_enabled_models(slot, {"a", "c", "x"});
  EXPECT_EQ(slot.disabled_models, (Ids{"c"}));
  EXPECT_EQ(slot.new_models, (Ids{"x"}));
}

TEST(BindingOpsTest, TheStatusShowsTheServersLengthOrTheUsersOverride) {
  Binding slot;
  slot.api_key = "abcdefghijk";
  slot.enabled_models = {"m", "n"};
  ModelInfo known = chat("m");
  known.context_len = 200000;
  set_model_meta(slot, {known, chat("n")}, 100);
  set_context_override(slot, "m", 64000);
  set_context_override(slot, "n", 32000);
  set_context_override(slot, "bare", 128000);
  set_context_override(slot, "never", 0);
  EXPECT_EQ(context_window_for(slot, "m"), 200000u);
  EXPECT_EQ(context_window_for(slot, "n"), 32000u);
  EXPECT_EQ(context_window_for(slot, "never"), std::nullopt);

  const Json status = binding_status(slot);
  EXPECT_EQ(status["key_mask"], "abc...hijk");
  EXPECT_TRUE(status["bound"].get<bool>());
  const Json& meta = status["models_meta"];
  EXPECT_EQ(meta["m"]["context_len"], 200000);
  EXPECT_TRUE(meta["m"]["context_len_from_server"].get<bool>());
  EXPECT_EQ(meta["n"]["context_len"], 32000);
  EXPECT_FALSE(meta["n"]["context_len_from_server"].get<bool>());
  EXPECT_EQ(meta["bare"]["context_len"], 128000);
  EXPECT_TRUE(meta["bare"]["modalities"].empty());
  EXPECT_FALSE(meta.contains("never"));
}

TEST(BindingOpsTest, TheStoreStatusListsEverySlot) {
  SorbelStore store;
  store.team.binding.api_key = "sk-team-0001";
  store.team.binding.enabled_models = {"t"};
  Json status = store_status(store);
  EXPECT_TRUE(status["bound"].get<bool>());
  EXPECT_FALSE(status["pro"]["bound"].get<bool>());
  EXPECT_TRUE(status["pros"].empty());
  EXPECT_EQ(status.begin().key(), "free");

  store.pros.push_back(SlotBinding{"x", "stale label", Binding{.api_key = "12345678"}});
  status = store_status(store);
  ASSERT_EQ(status["pros"].size(), 1u);
  EXPECT_EQ(status["pros"][0]["id"], "x");
  EXPECT_EQ(status["pros"][0]["label"], "***");
  EXPECT_EQ(status["pros"][0]["key_mask"], "***");
}

TEST(BindingOpsTest, ASlotIsStaleOnlyWithAKeyAndOldOrMissingModels) {
  struct Case {
    const char* name;
    std::optional<std::string> key;
    std::optional<std::int64_t> synced_at;
    bool stale;
  };
  constexpr std::int64_t kNow = 1'000'000;
  for (const Case& c : {Case{"just in time", "k", kNow - 21600, false},
                        Case{"one second late", "k", kNow - 21601, true},
                        Case{"never synced", "k", std::nullopt, true},
                        Case{"no key", std::nullopt, std::nullopt, false},
                        Case{"far past", "k", std::numeric_limits<std::int64_t>::min(), true}}) {
    SCOPED_TRACE(c.name);
    Binding slot;
    slot.api_key = c.key;
    slot.models_synced_at = c.synced_at;
    EXPECT_EQ(is_stale(slot, 21600, kNow), c.stale);
  }
  SorbelStore store;
  store.free.api_key = "k";
  store.pros.push_back(SlotBinding{"p", "", Binding{.api_key = "k", .models_synced_at = kNow}});
  EXPECT_EQ(stale_models(store, 21600, kNow).dump(), R"({"free":true,"team":false,"pros":[]})");
}

TEST(BindingOpsTest, RecordingAnEmptyListEmptiesTheMetadataAndStampsTheSync) {
  Binding slot;
  slot.api_key = "k";
  set_model_meta(slot, {chat("a")}, 5);
  set_model_meta(slot, {}, 9);
  EXPECT_TRUE(slot.model_meta.empty());
  EXPECT_EQ(slot.models_synced_at, 9);
  EXPECT_FALSE(is_stale(slot, 21600, 10));
}

}  // namespace
}  // namespace kelvane::sorbel
