#include "app/sorbel/sorbel_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/app_home/settings_file.h"
#include "engine/toolkit/json.h"
#include "tests/support/temp_dir.h"

namespace kelvane::sorbel {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::file_mode;
using kelvane::testing::read_file;
using kelvane::testing::TempDir;

Binding keyed(std::string key, std::vector<std::string> enabled = {},
              std::vector<std::string> disabled = {}) {
  Binding binding;
  binding.api_key = std::move(key);
  binding.enabled_models = std::move(enabled);
  binding.disabled_models = std::move(disabled);
  return binding;
}

TEST(SorbelStoreMigration, ReadsEachLayoutIntoTheCurrentOne) {
  const std::string key = "sk-abcdefghijkl";
  const std::string masked = "sk-...ijkl";
  struct Case {
    std::string_view name;
    std::string text;
    SorbelStore expected;
  };
  SorbelStore team_only;
  team_only.team.team_id = "t1";
  team_only.team.binding = keyed("sk-team");
  const Case cases[] = {
      {"empty object", "{}", {}},
      {"single key as a pro slot",
       R"({"api_key":")" + key + R"(","model":"m","enabled_models":[]})",
       {.pros = {{"pro", masked, keyed(key, {"m"})}}}},
      {"single key of the coding plan is the free slot",
       R"({"api_key":")" + key + R"(","model":"m","source":"coding_plan"})",
       {.free = keyed(key, {"m"})}},
      {"single key loses disabled ids it does not list",
       R"({"api_key":")" + key +
           R"(","enabled_models":["a","b","c"],"disabled_models":["x","c","y","a"]})",
       {.pros = {{"pro", masked, keyed(key, {"a", "b", "c"}, {"c", "a"})}}}},
      {"single key without a key has no slot", R"({"model":"m","source":"other"})", {}},
      {"single pro without a key keeps free and team",
       R"({"free":{"api_key":"sk-free"},"pro":{"enabled_models":["m"]},)"
       R"("team":{"team_id":"t1","api_key":"sk-team"}})",
       {.free = keyed("sk-free"), .team = team_only.team}},
      {"single pro with a key",
       R"({"pro":{"api_key":")" + key + R"("}})",
       {.pros = {{"pro", masked, keyed(key)}}}},
      {"current layout keeps only the first pro slot",
       R"({"pros":[{"id":"a","label":"A"},{"id":"b","label":"B"},{"id":"c","label":"C"}]})",
       {.pros = {{"a", "A", {}}}}},
      {"null pros is read as an older layout",
       R"({"pros":null,"pro":{"api_key":")" + key + R"("}})",
       {.pros = {{"pro", masked, keyed(key)}}}},
      {"pros wins over pro", R"({"pros":[],"pro":{"api_key":")" + key + R"("}})", {}},
      {"pros ignores a top-level key", R"({"pros":[],"api_key":")" + key + R"("})", {}},
      {"team of a single-key file", R"({"team":{"team_id":"t1","api_key":"sk-team"}})", team_only},
      {"unknown keys are ignored",
       R"({"free":{"api_key":"sk-free","extra":[1]},"x":2})",
       {.free = keyed("sk-free")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const std::optional<SorbelStore> store = parse_store(c.text);
    ASSERT_TRUE(store.has_value());
    EXPECT_EQ(*store, c.expected);
  }
}

TEST(SorbelStoreMigration, RefusesFilesWithAWrongValueOrAMissingRequiredKey) {
  const std::string_view texts[] = {
      "not json",
      "[]",
      R"({"free":[]})",
      R"({"free":{"enabled_models":null}})",
      R"({"free":{"model_meta":null}})",
      R"({"free":{"enabled_models":[1]}})",
      R"({"pros":[{"id":"p"}]})",
      R"({"pros":[{"label":"p"}]})",
      R"({"free":{"sign_key":{"sign_key":"s"}}})",
      R"({"free":{"sign_key":{"key_id":"k"}}})",
      R"({"free":{"key_billing":{"system_managed":true,"team":true,"coding_plan":true,)"
      R"("token_plan":true}}})",
      R"({"free":{"context_overrides":{"m":-1}}})",
      R"({"free":{"model_meta":{"m":{"context_len":"big"}}}})",
      R"({"free":{"api_key":"a"},"free":{"api_key":"b"}})",
  };
  for (std::string_view text : texts) {
    SCOPED_TRACE(std::string(text));
    EXPECT_FALSE(parse_store(text).has_value());
  }
}

TEST(SorbelStoreRecords, ReadsOptionalPartsAndForgetsTheServerFlag) {
  const auto store = parse_store(
      R"({"free":{"sign_key":{"key_id":"k","sign_key":"s"},)"
      R"("model_meta":{"m":{"display_name":"M","context_len":128000,"modalities":["text"],)"
      R"("control_parameters":{"reasoning_effort":["low","high"]},"context_len_from_server":true}},)"
      R"("key_billing":{"system_managed":true,"team":false,"coding_plan":true,"token_plan":false,)"
      R"("balance":true},"models_synced_at":1700000000,"models_key_fp":"0123456789abcdef"}})");
  ASSERT_TRUE(store.has_value());
  const Binding& free = store->free;
  EXPECT_EQ(free.sign_key, (SorbelSignKey{.sign_key = "s", .key_id = "k", .expire_at = ""}));
  const StoredModelMeta& meta = free.model_meta.at("m");
  EXPECT_EQ(meta.display_name, "M");
  EXPECT_EQ(meta.context_len, 128000U);
  EXPECT_EQ(meta.control_parameters, (EffortConfig{{"low", "high"}}));
  EXPECT_FALSE(meta.context_len_from_server);
  EXPECT_EQ(free.key_billing, (KeyBilling{true, false, true, false, true}));
  EXPECT_EQ(free.models_synced_at, 1700000000);
  EXPECT_EQ(store_text(*store).find("\"context_len_from_server\": true"), std::string::npos);
}

TEST(SorbelStoreText, WritesEveryKeyInOrderWithNullsAndEmptyContainers) {
  SorbelStore store;
  store.pros.push_back({"pro", "sk-...ijkl", keyed("sk-abcdefghijkl", {"m"})});
  store.pros[0].binding.context_overrides["m"] = 64000;
  const std::string binding_tail = R"(
    "sign_key": null,
    "model_meta": {},
    "context_overrides": {},
    "model_prefs": {},
    "key_billing": null,
    "new_models": [],
    "models_synced_at": null,
    "models_key_fp": null)";
  const std::string expected = R"({
  "free": {
    "api_key": null,
    "enabled_models": [],
    "disabled_models": [],)" + binding_tail +
                               R"(
  },
  "pros": [
    {
      "id": "pro",
      "label": "sk-...ijkl",
      "api_key": "sk-abcdefghijkl",
      "enabled_models": [
        "m"
      ],
      "disabled_models": [],
      "sign_key": null,
      "model_meta": {},
      "context_overrides": {
        "m": 64000
      },
      "model_prefs": {},
      "key_billing": null,
      "new_models": [],
      "models_synced_at": null,
      "models_key_fp": null
    }
  ],
  "team": {
    "owner_account_id": null,
    "team_id": null,
    "key_id": null,
    "key_name": null,
    "api_key": null,
    "enabled_models": [],
    "disabled_models": [],)" + binding_tail +
                               R"(
  }
})";
  EXPECT_EQ(store_text(store), expected);
  EXPECT_EQ(parse_store(expected), store);

  const StoredModelMeta meta{.display_name = "M", .modalities = {"text"}};
  EXPECT_EQ(vintrel::json::dump(to_json(meta)),
            R"({"display_name":"M","context_len":null,"modalities":["text"],"model_type":null,)"
            R"("control_parameters":null,"context_len_from_server":false})");
}

TEST(SorbelStoreKeys, MasksAndFingerprintsTheTrimmedKey) {
  struct Case {
    std::string_view key;
    std::string mask;
  };
  const Case cases[] = {
      {"12345678", "***"},
      {"  12345678  ", "***"},
      {"123456789", "123...6789"},
      {" sk-abcdefghijkl\n", "sk-...ijkl"},
      {"", "***"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key));
    EXPECT_EQ(mask_api_key(c.key), c.mask);
  }
  // SHA-256 of "abc".
  EXPECT_EQ(key_fingerprint(std::string("abc")), "ba7816bf8f01cfea");
  EXPECT_EQ(key_fingerprint(std::string("  abc\t")), key_fingerprint(std::string("abc")));
  EXPECT_EQ(key_fingerprint(std::nullopt), std::nullopt);
  EXPECT_EQ(prune_disabled({"x", "b", "a"}, {"a", "b"}), (std::vector<std::string>{"b", "a"}));
}

class SorbelStoreFileTest : public ::testing::Test {
 protected:
  TempDir dir;
  stdfs::path file = dir.path() / "kelvane" / "sorbel.json";
};

TEST_F(SorbelStoreFileTest, AMissingFileIsTheEmptyStoreAndNothingIsWrittenUntilAChange) {
  auto store = SlotStore::open(file);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ((*store)->snapshot(), SorbelStore{});
  EXPECT_FALSE(stdfs::exists(file));

  ASSERT_TRUE((*store)->change([](SorbelStore& slots) { slots.free = keyed("sk-free"); }));
  EXPECT_EQ(parse_store(read_file(file)), (*store)->snapshot());
  EXPECT_EQ(file_mode(file), 0600U);
  EXPECT_EQ(file_mode(file.parent_path()), 0700U);
}

TEST_F(SorbelStoreFileTest, AnOlderLayoutStaysOnDiskUntilTheFirstSave) {
  const std::string legacy = R"({"api_key":"sk-abcdefghijkl","model":"m"})";
  dir.write("kelvane/sorbel.json", legacy);
  ::chmod(file.c_str(), 0644);
  auto store = SlotStore::open(file);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(read_file(file), legacy);

  ASSERT_TRUE((*store)->change([](SorbelStore& slots) { slots.pros[0].label = "mine"; }));
  const auto saved = parse_store(read_file(file));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->pros[0].label, "mine");
  EXPECT_EQ(saved->pros[0].binding.enabled_models, std::vector<std::string>{"m"});
  EXPECT_EQ(file_mode(file), 0600U);
  EXPECT_FALSE(stdfs::exists(settings_file::corrupt_path(file)));
}

TEST_F(SorbelStoreFileTest, AFileThatDoesNotParseIsKeptAsideByTheNextSave) {
  const std::string broken = R"({"pros":[{"id":"p","api_key":"sk-only-copy"}]})";
  dir.write("kelvane/sorbel.json", broken);
  auto store = SlotStore::open(file);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ((*store)->snapshot(), SorbelStore{});
  EXPECT_EQ(read_file(file), broken);

  ASSERT_TRUE((*store)->change([](SorbelStore& slots) { slots.free = keyed("sk-free"); }));
  EXPECT_EQ(read_file(settings_file::corrupt_path(file)), broken);
  EXPECT_EQ(parse_store(read_file(file))->free.api_key, "sk-free");
}

TEST_F(SorbelStoreFileTest, AFileThatCannotBeReadAsTextStopsTheStore) {
  struct Case {
    std::string_view name;
    bool directory;
  };
  for (const Case& c : {Case{"invalid UTF-8", false}, Case{"a directory", true}}) {
    SCOPED_TRACE(std::string(c.name));
    stdfs::remove_all(file);
    if (c.directory) {
      stdfs::create_directories(file);
    } else {
      dir.write("kelvane/sorbel.json", "{\"free\":{\"api_key\":\"\xff\"}}");
    }
    auto store = SlotStore::open(file);
    ASSERT_FALSE(store);
    EXPECT_NE(store.error().find(file.string()), std::string::npos) << store.error();
  }
}

TEST_F(SorbelStoreFileTest, AWriteCutShortBeforeItsRenameLeavesTheOldStore) {
  SorbelStore old_store;
  old_store.free = keyed("sk-old");
  ASSERT_TRUE(write_store(file, old_store));
  // What a writer killed after writing its temporary file and before renaming it leaves behind.
  SorbelStore new_store;
  new_store.free = keyed("sk-new");
  const std::string cut = store_text(new_store).substr(0, 40);
  dir.write("kelvane/.vintrel-tmp-abcdefgh", cut);

  auto store = SlotStore::open(file);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ((*store)->snapshot(), old_store);

  ASSERT_TRUE((*store)->change([](SorbelStore& slots) { slots.free.api_key = "sk-new"; }));
  EXPECT_EQ(parse_store(read_file(file)), new_store);
  EXPECT_FALSE(stdfs::exists(settings_file::corrupt_path(file)));
}

TEST_F(SorbelStoreFileTest, AFailedSaveKeepsTheChangeInMemory) {
  auto store = SlotStore::open(file);
  ASSERT_TRUE(store) << store.error();
  // A folder in the file's place: the rename over it fails.
  stdfs::create_directories(file / "occupied");
  auto saved = (*store)->change([](SorbelStore& slots) { slots.team.team_id = "t"; });
  EXPECT_FALSE(saved);
  EXPECT_EQ((*store)->snapshot().team.team_id, "t");
}

}  // namespace
}  // namespace kelvane::sorbel
