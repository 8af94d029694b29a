#include "app/sorbel/sorbel_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/sorbel_env/sorbel_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::sorbel {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::read_file;
using kelvane::testing::TempDir;

class StoredSorbelServiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<StoredSorbelService> open() {
    auto service = StoredSorbelService::open(file);
    EXPECT_TRUE(service) << service.error();
    return service ? *service : nullptr;
  }

  TempDir dir;
  stdfs::path file = dir.path() / "kelvane" / "sorbel.json";
};

TEST_F(StoredSorbelServiceTest, TheFreeSigningKeyIsSavedAndReadBackAfterARestart) {
  const SorbelSignKey key{
      .sign_key = "c2VjcmV0", .key_id = "k1", .expire_at = "2030-01-01 00:00:00"};
  {
    auto service = open();
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(*service->free_sign_key(), std::nullopt);
    ASSERT_TRUE(service->save_free_sign_key(key));
  }
  auto restarted = open();
  ASSERT_NE(restarted, nullptr);
  EXPECT_EQ(*restarted->free_sign_key(), key);
}

TEST_F(StoredSorbelServiceTest, ClearingASlotForgetsItsBindingOnDisk) {
  dir.write("kelvane/sorbel.json",
            R"({"free":{"api_key":"sk-free","model_meta":{"m":{}}},"pros":[],)"
            R"("team":{"team_id":"t","api_key":"sk-team","model_meta":{"m":{}}}})");
  auto service = open();
  ASSERT_NE(service, nullptr);
  EXPECT_TRUE(*service->has_model_meta(kTierFree));
  EXPECT_TRUE(*service->has_model_meta_at("team"));

  ASSERT_TRUE(service->clear_free());
  EXPECT_FALSE(*service->has_model_meta(kTierFree));
  EXPECT_TRUE(*service->has_model_meta(kTierTeam));
  ASSERT_TRUE(service->clear_team());
  EXPECT_FALSE(*service->has_model_meta(kTierTeam));
  EXPECT_EQ(parse_store(read_file(file)), SorbelStore{});
}

TEST_F(StoredSorbelServiceTest, RecordedMetadataIsFoundByTheSlotsLabel) {
  dir.write("kelvane/sorbel.json", R"({"pros":[{"id":"p1","label":"x","model_meta":{"m":{}}}]})");
  auto service = open();
  ASSERT_NE(service, nullptr);
  struct Case {
    std::string_view label;
    bool expected;
  };
  for (const Case& c :
       {Case{"p1", true}, Case{"pro", true}, Case{"p2", false}, Case{"team", false}}) {
    SCOPED_TRACE(std::string(c.label));
    EXPECT_EQ(*service->has_model_meta_at(c.label), c.expected);
  }
}

TEST_F(StoredSorbelServiceTest, WhatIsNotBuiltYetIsRefusedAndTheBaseFollowsTheEnvironment) {
  auto service = open();
  ASSERT_NE(service, nullptr);
  auto slot = service->resolve_slot("m", std::string("free"), std::nullopt, true);
  ASSERT_FALSE(slot);
  EXPECT_EQ(slot.error(), std::string(kNoHostedSlot));
  EXPECT_EQ(service->active_base_url(), sorbel_env::active_api_base());
}

TEST_F(StoredSorbelServiceTest, AStoreThatCannotBeReadIsNoService) {
  stdfs::create_directories(file);
  EXPECT_FALSE(StoredSorbelService::open(file));
}

}  // namespace
}  // namespace kelvane::sorbel
