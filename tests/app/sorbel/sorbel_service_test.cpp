/*
 * Exercises the slot service that keeps its state in sorbel.json, then the model list fetch and
 * its retry loop. Most tests write a store into a temporary directory, open the service on it, and
 * check the answers or what a second open or a parse reads back from disk. Fetching runs against a
 * loopback HTTP server, and the retry loop runs against a scripted fake whose pauses a manual
 * clock controls.
 */
#include "app/sorbel/sorbel_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "app/sorbel_env/sorbel_env.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/utf8.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/scoped_locale.h"
#include "tests/support/scoped_sorbel_origin.h"
#include "tests/support/temp_dir.h"

namespace kelvane::sorbel {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::ConnectionScript;
using kelvane::testing::LoopbackHttpServer;
using kelvane::testing::read_file;
using kelvane::testing::ScopedSorbelOrigin;
using kelvane::testing::TempDir;

// Gives each test its own directory, because gtest builds a new fixture per test. No store file
// exists until a test writes or saves one, and opening without a file gives an empty store.
class StoredSorbelServiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<StoredSorbelService> open() {
    auto service = StoredSorbelService::open(file);
    // A non-fatal check is used because ASSERT macros need a function returning void. A failed
    // open therefore returns null, and the caller must check for it before use.
    EXPECT_TRUE(service) << service.error();
    return service ? *service : nullptr;
  }

  TempDir dir;
  // Built from dir, so it has to stay declared after it: members are initialised in declaration
  // order.
  stdfs::path file = dir.path() / "kelvane" / "sorbel.json";
};

TEST_F(StoredSorbelServiceTest, TheFreeSigningKeyIsSavedAndReadBackAfterARestart) {
  const SorbelSignKey key{
      .sign_key = "c2VjcmV0", .key_id = "k1", .expire_at = "2030-01-01 00:00:00"};
  {
    // The inner scope releases this service before the second open, so the key has to come back
    // from the file. The dereference opens the result, and the nullopt inside means that no key is
    // stored, which is not an error.
    auto service = open();
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(*service->free_sign_key(), std::nullopt);
    ASSERT_TRUE(service->save_free_sign_key(key));
  }
  auto restarted = open();
  ASSERT_NE(restarted, nullptr);
  EXPECT_EQ(*restarted->free_sign_key(), key);
}

TEST_F(StoredSorbelServiceTest, ThePlansModelsComeFromTheReaderItWasGiven) {
  auto service = open();
  ASSERT_NE(service, nullptr);
  // Until a reader is set, the call fails with kNoHostedSlot instead of giving an empty list.
  auto refused = service->plan_support_models("jwt-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::string(kNoHostedSlot));
  std::vector<std::string> asked;
  // The reader holds a reference to the local vector, so it must not be called once this test body
  // has ended.
  service->set_plan_reader(
      [&asked](std::string_view token) -> vintrel::Result<std::vector<std::string>, std::string> {
        asked.emplace_back(token);
        if (token == "bad") return vintrel::Err(std::string("服务返回错误（502）"));
        return std::vector<std::string>{"glm-5"};
      });
  EXPECT_EQ(*service->plan_support_models("jwt-1"), std::vector<std::string>{"glm-5"});
  EXPECT_EQ(service->plan_support_models("bad").error(), "服务返回错误（502）");
  // Both calls reached the reader with the token unchanged and in order, and the reader's error
  // text came back as it was.
  EXPECT_EQ(asked, (std::vector<std::string>{"jwt-1", "bad"}));
}

TEST_F(StoredSorbelServiceTest, ClearingASlotForgetsItsBindingOnDisk) {
  dir.write("kelvane/sorbel.json",
            R"({"free":{"api_key":"sk-free","model_meta":{"m":{}}},"pros":[],)"
            R"("team":{"team_id":"t","api_key":"sk-team","model_meta":{"m":{}}}})");
  auto service = open();
  ASSERT_NE(service, nullptr);
  // One entry counts as metadata even though its object is empty.
  EXPECT_TRUE(*service->has_model_meta(kTierFree));
  EXPECT_TRUE(*service->has_model_meta_at("team"));

  ASSERT_TRUE(service->clear_free());
  EXPECT_FALSE(*service->has_model_meta(kTierFree));
  EXPECT_TRUE(*service->has_model_meta(kTierTeam));
  ASSERT_TRUE(service->clear_team());
  EXPECT_FALSE(*service->has_model_meta(kTierTeam));
  // Clearing removes more than the key: team_id and the metadata are gone too, so the file parses
  // equal to a default store.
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
  // The lookup goes by the slot's id, not by its stored label "x". A bare "pro" finds the first
  // pro slot although its id is "p1", and an unknown id or a team without metadata gives false,
  // not an error.
  for (const Case& c :
       {Case{"p1", true}, Case{"pro", true}, Case{"p2", false}, Case{"team", false}}) {
    SCOPED_TRACE(std::string(c.label));
    EXPECT_EQ(*service->has_model_meta_at(c.label), c.expected);
  }
}

TEST_F(StoredSorbelServiceTest, TheBaseFollowsTheEnvironment) {
  auto service = open();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->active_base_url(), sorbel_env::active_api_base());
}

// Slots: a pro slot "x" listing p and shared, the free slot listing f and shared, the team slot
// (owner "u1") listing t and shared; each key, metadata and override as named.
constexpr std::string_view kSlots = R"({
  "free":{"api_key":"sk-free","enabled_models":["f","shared"],
          "sign_key":{"sign_key":"c2s=","key_id":"k1","expire_at":"2030-01-01 00:00:00"},
          "model_meta":{"f":{"context_len":200000,"modalities":["text","image_url"]},
                        "Qwen/Qwen3-VL-8B-Instruct":{"model_type":"vl"}},
          "context_overrides":{"f":64000,"shared":32000}},
  "pros":[{"id":"x","label":"","api_key":"sk-pro","enabled_models":["p","shared"],
           "model_meta":{"p":{"modalities":["text"]}}}],
  "team":{"owner_account_id":"u1","api_key":"sk-team","enabled_models":["t","shared"]}})";

TEST_F(StoredSorbelServiceTest, ASlotIsChosenByNameOrByWhoListsTheModel) {
  dir.write("kelvane/sorbel.json", kSlots);
  auto service = open();
  ASSERT_NE(service, nullptr);
  const std::string v1 = sorbel_env::active_api_base() + "/v1";
  const std::string coding = sorbel_env::active_api_base() + "/coding/v1";
  struct Case {
    const char* name;
    std::string_view model;
    std::optional<std::string> slot;
    std::uint8_t tier;
    std::optional<std::string> key;
    std::optional<std::string> slot_id;
    std::string base;
  };
  // Without a slot name the order is pro, free, team, by who lists the model: "shared" is in all
  // three and goes to pro. A model that nobody lists falls back to the first pro slot. A given
  // name skips the listing check, so "free" is used for "p" although the free slot does not list
  // it.
  const Case cases[] = {
      {"a pro slot wins", "shared", std::nullopt, kTierPro, "sk-pro", "x", v1},
      {"free before team", "f", std::nullopt, kTierFree, "sk-free", std::nullopt, coding},
      {"the team lists it", "t", std::nullopt, kTierTeam, "sk-team", "team", v1},
      {"nobody lists it", "zz", std::nullopt, kTierPro, "sk-pro", "x", v1},
      {"named free", "p", "free", kTierFree, "sk-free", std::nullopt, coding},
      {"the first pro slot", "p", "pro", kTierPro, "sk-pro", "x", v1},
      {"a pro slot by id", "p", "pro/x", kTierPro, "sk-pro", "x", v1},
      {"pro/pro is the first", "p", "pro/pro", kTierPro, "sk-pro", "x", v1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The account matches the team's owner_account_id, which the "t" row needs to receive the team
    // key while ownership is required.
    auto slot = service->resolve_slot(c.model, c.slot, std::string("u1"), true);
    ASSERT_TRUE(slot) << slot.error();
    EXPECT_EQ(slot->tier, c.tier);
    EXPECT_EQ(slot->api_key, c.key);
    // The free slot has no slot id, unlike the pro and team slots. It also has its own base, under
    // /coding/v1.
    EXPECT_EQ(slot->slot_id, c.slot_id);
    EXPECT_EQ(slot->base_url, c.base);
    EXPECT_EQ(slot->models_base_url, c.base);
    EXPECT_EQ(slot->sign_key.has_value(), c.tier == kTierFree);
  }
}

TEST_F(StoredSorbelServiceTest, UnknownSlotNamesAreRefused) {
  dir.write("kelvane/sorbel.json", kSlots);
  auto service = open();
  ASSERT_NE(service, nullptr);
  struct Case {
    std::string slot;
    std::string_view error;
  };
  // The empty string is a given name, so it is refused and does not start automatic routing. Names
  // are case-sensitive. "pro/" passes as a pro name with an empty id and fails later at the id
  // lookup, hence the other error text.
  for (const Case& c :
       {Case{"", "未知 Sorbel 槽位："}, Case{"Free", "未知 Sorbel 槽位：Free"},
        Case{"pro/", "Sorbel 槽位不存在："}, Case{"pro/y", "Sorbel 槽位不存在：y"}}) {
    SCOPED_TRACE(c.slot);
    auto slot = service->resolve_slot("m", c.slot, std::nullopt, false);
    ASSERT_FALSE(slot);
    EXPECT_EQ(slot.error(), c.error);
  }
}

TEST_F(StoredSorbelServiceTest, TheModelsWindowImagesAndHelperComeFromTheSlot) {
  dir.write("kelvane/sorbel.json", kSlots);
  auto service = open();
  ASSERT_NE(service, nullptr);
  struct Case {
    std::string_view model;
    std::string slot;
    std::optional<std::uint32_t> window;
    VisionSupport vision;
  };
  // Recorded metadata beats an override: "f" has context_len 200000 and an override of 64000, and
  // gets 200000. "shared" has no metadata, so its override of 32000 applies and its vision support
  // is Unknown. "p" has neither length, and its text-only modalities give No.
  for (const Case& c : {Case{"f", "free", 200000, VisionSupport::Yes},
                        Case{"shared", "free", 32000, VisionSupport::Unknown},
                        Case{"p", "pro", std::nullopt, VisionSupport::No}}) {
    SCOPED_TRACE(std::string(c.model));
    auto slot = service->resolve_slot(c.model, c.slot, std::nullopt, false);
    ASSERT_TRUE(slot) << slot.error();
    EXPECT_EQ(slot->context_window, c.window);
    EXPECT_EQ(slot->supports_vision, c.vision);
  }
  // The helper is found through the free slot's model_meta, where its type is "vl"; the slot's
  // enabled_models do not list it.
  EXPECT_EQ(service->resolve_slot("f", std::string("free"), std::nullopt, false)->vision_helper,
            std::string(kPreferredVisionHelper));
}

TEST_F(StoredSorbelServiceTest, TheTeamKeyGoesOnlyToItsOwnerWhenOwnershipIsRequired) {
  dir.write("kelvane/sorbel.json", kSlots);
  auto service = open();
  ASSERT_NE(service, nullptr);
  struct Case {
    std::optional<std::string> account;
    bool require_owner;
    bool keyed;
  };
  // The stored owner is "u1". With ownership required, another account or no account at all gets
  // no key; without the requirement, even a missing account gets it.
  for (const Case& c : {Case{"u1", true, true}, Case{"u2", true, false},
                        Case{std::nullopt, true, false}, Case{std::nullopt, false, true}}) {
    SCOPED_TRACE(c.account.value_or("(none)") + (c.require_owner ? " owner" : ""));
    auto slot = service->resolve_slot("t", std::string("team"), c.account, c.require_owner);
    // A withheld key is not an error: the slot still resolves with its id, so a caller must check
    // api_key before using it.
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->api_key.has_value(), c.keyed);
    EXPECT_EQ(slot->slot_id, "team");
  }
}

TEST_F(StoredSorbelServiceTest, NoProSlotGivesAKeylessProResultOrNothingToRouteTo) {
  auto service = open();
  ASSERT_NE(service, nullptr);
  // A bare "pro" succeeds with no pro slot stored, giving the tier without key, id or window. The
  // explicit "pro/pro" below is an error, because it names a slot that has to exist.
  auto pro = service->resolve_slot("m", std::string("pro"), std::nullopt, true);
  ASSERT_TRUE(pro);
  EXPECT_EQ(pro->tier, kTierPro);
  EXPECT_FALSE(pro->api_key || pro->slot_id || pro->context_window);
  EXPECT_EQ(pro->supports_vision, VisionSupport::Unknown);
  EXPECT_EQ(service->resolve_slot("m", std::string("pro/pro"), std::nullopt, true).error(),
            "Sorbel 槽位不存在：pro");
  // With an empty store, automatic routing ends at the free tier, not at pro as it does when a pro
  // slot exists and nobody lists the model.
  auto automatic = service->resolve_slot("m", std::nullopt, std::nullopt, true);
  ASSERT_TRUE(automatic);
  EXPECT_EQ(automatic->tier, kTierFree);
  EXPECT_FALSE(automatic->api_key);
}

TEST_F(StoredSorbelServiceTest, TheDefaultModelIsTheFirstActiveOfAProSlotThenTheFreeSlot) {
  struct Case {
    const char* name;
    std::string_view store;
    std::optional<std::string> expected;
  };
  // A model counts as active when it is enabled and not disabled. In the second row the pro slot's
  // one model is disabled, so the search moves on to the free slot's "m4". In the last row the
  // team has a key and a model, yet the answer is nullopt.
  const Case cases[] = {
      {"pro first",
       R"({"pros":[{"id":"pro","label":"","enabled_models":["m1","m2"],"disabled_models":["m2"]}],
           "free":{"enabled_models":["m4"]}})",
       "m1"},
      {"pro all off",
       R"({"pros":[{"id":"pro","label":"","enabled_models":["m1"],"disabled_models":["m1"]}],
           "free":{"enabled_models":["m4"]}})",
       "m4"},
      {"the team is never asked",
       R"({"free":{"enabled_models":["m4"],"disabled_models":["m4"]},
           "team":{"api_key":"k","enabled_models":["t"]}})",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is replaced before the service is opened, so each row starts from its own file.
    dir.write("kelvane/sorbel.json", c.store);
    auto service = open();
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(*service->default_model(), c.expected);
  }
}

TEST_F(StoredSorbelServiceTest, SavingTheFreeKeyKeepsItsSigningKeyOnlyForTheSameKey) {
  const SorbelSignKey stored{.sign_key = "b2xk", .key_id = "old", .expire_at = ""};
  const SorbelSignKey fresh{.sign_key = "bmV3", .key_id = "new", .expire_at = ""};
  struct Case {
    const char* name;
    std::string_view key;
    std::optional<SorbelSignKey> given;
    std::optional<SorbelSignKey> expected;
  };
  // Without a given signing key, the stored one survives only if the API key is unchanged after
  // trimming: " sk-1 " equals "sk-1" and keeps it, "sk-2" drops it. A given signing key replaces
  // the stored one in both cases.
  for (const Case& c : {Case{"same key", " sk-1 ", std::nullopt, stored},
                        Case{"other key", "sk-2", std::nullopt, std::nullopt},
                        Case{"given, same key", "sk-1", fresh, fresh},
                        Case{"given, other key", "sk-2", fresh, fresh}}) {
    SCOPED_TRACE(c.name);
    // Drops the previous row's store. On the first row there is nothing to remove, and remove then
    // returns false without throwing.
    stdfs::remove(file);
    auto service = open();
    ASSERT_NE(service, nullptr);
    // Seeds the old key and its signing key, which the next save either keeps, drops or replaces.
    ASSERT_TRUE(service->save_free("sk-1", {"a"}, stored));
    ASSERT_TRUE(service->save_free(c.key, {"a", "b"}, c.given));
    auto restarted = open();
    ASSERT_NE(restarted, nullptr);
    const SorbelStore slots = restarted->snapshot();
    EXPECT_EQ(slots.free.api_key, std::string(vintrel::utf8::trim(c.key)));
    EXPECT_EQ(slots.free.enabled_models, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(slots.free.sign_key, c.expected);
  }
  auto service = open();
  // The key is trimmed before the emptiness check, so blanks alone are refused.
  EXPECT_EQ(service->save_free("  ", {}, std::nullopt).error(), "apikey 不能为空");
}

TEST_F(StoredSorbelServiceTest, RecordedMetadataIsStampedWithTheClocksTime) {
  // The stamp is stored in whole seconds since the epoch, so this exact number is expected back
  // from the file.
  vintrel::ManualClock clock(vintrel::WallTime(std::chrono::seconds(1'700'000'000)));
  auto service = StoredSorbelService::open(file, clock);
  ASSERT_TRUE(service);
  ModelInfo model{"m", "M"};
  model.context_len = 1000;
  ASSERT_TRUE((*service)->record_model_meta(kTierFree, {model}));
  // There is no pro slot yet, so recording for the pro tier creates one with the id "pro".
  ASSERT_TRUE((*service)->record_model_meta(kTierPro, {model}));
  // An empty list still counts as a sync: the metadata stays empty but the time is stamped.
  ASSERT_TRUE((*service)->record_model_meta_at("team", {}));
  // A name that matches no slot is refused and creates nothing, which is why one pro slot is
  // expected below.
  EXPECT_EQ((*service)->record_model_meta_at("y", {model}).error(), "Sorbel 槽位不存在：y");
  const SorbelStore slots = parse_store(read_file(file)).value();
  EXPECT_EQ(slots.free.models_synced_at, 1'700'000'000);
  EXPECT_EQ(slots.free.model_meta.at("m").context_len, 1000u);
  ASSERT_EQ(slots.pros.size(), 1u);
  EXPECT_EQ(slots.pros[0].id, "pro");
  EXPECT_EQ(slots.pros[0].binding.model_meta.size(), 1u);
  EXPECT_TRUE(slots.team.binding.model_meta.empty());
  EXPECT_EQ(slots.team.binding.models_synced_at, 1'700'000'000);
}

class SorbelModelsFetchTest : public StoredSorbelServiceTest {
 protected:
  vintrel::ManualClock clock;
  LoopbackHttpServer server;
  // Points the service's base address at the loopback server. It needs the server's URL, so it
  // must be declared after the server; it is then also destroyed before it.
  ScopedSorbelOrigin origin{server.url("")};
};

TEST_F(SorbelModelsFetchTest, AListIsFetchedWithTheKeyAndEveryFailureExplained) {
  auto opened = StoredSorbelService::open(file, clock);
  ASSERT_TRUE(opened);
  StoredSorbelService& service = **opened;
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool ok;
    std::optional<std::uint16_t> seen;
    std::string message;
    std::size_t models;
  };
  // Three entries give two models in the first row: "id" is read first, "model" stands in when it
  // is absent, and a numeric id is skipped. An empty data array is a success with no models, while
  // a missing one is a failure despite status 200.
  const Case cases[] = {
      {"a list", 200, R"({"data":[{"id":"a"},{"model":"b"},{"id":3}]})", true, 200,
       "已验证 · 共 2 个模型", 2},
      {"an empty list", 200, R"({"data":[]})", true, 200, "已验证 · 共 0 个模型", 0},
      {"no data", 200, "{}", false, 200, "解析模型列表失败：响应缺少 data 数组", 0},
      {"a refused key", 401, R"({"error":{"code":"invalid_api_key"}})", false, 401,
       "API Key 无效，请检查后重新填写", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.push(ConnectionScript::respond(c.status, c.body));
    // The trailing slashes and the blanks around the key are deliberate: the request below must
    // still go to /coding/v1/models with "Bearer sk-free".
    const FetchModelsResult got =
        service.fetch_models_at(sorbel_env::active_api_base() + "/coding/v1//", " sk-free ");
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.status, c.seen);
    EXPECT_EQ(got.message, c.message);
    EXPECT_EQ(got.models.size(), c.models);
  }
  ASSERT_TRUE(server.wait_for_requests(std::size(cases)));
  const auto requests = server.requests();
  EXPECT_EQ(requests[0].target, "/coding/v1/models");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-free");
  EXPECT_TRUE(requests[0].header(sorbel_env::kRequestIdHeader));

  // A blank key is refused before anything is sent, so there is no status and the server's request
  // count stays the same.
  const FetchModelsResult blank = service.fetch_models_at(server.url(""), "  ");
  EXPECT_EQ(blank.message, "API Key 不能为空");
  EXPECT_EQ(blank.status, std::nullopt);
  EXPECT_EQ(server.requests().size(), std::size(cases));

  // On the English page the slot's refresh says the same in English.
  kelvane::testing::ScopedLocale english(vintrel::i18n::Locale::English);
  server.push(ConnectionScript::respond(200, R"({"data":[{"id":"a"},{"id":"b"}]})"));
  EXPECT_EQ(service.fetch_models_at(server.url(""), "sk-free").message, "Verified: 2 models");
  server.push(ConnectionScript::respond(200, "{}"));
  EXPECT_EQ(service.fetch_models_at(server.url(""), "sk-free").message,
            "The model list could not be read: The response has no data array");
  EXPECT_EQ(service.fetch_models_at(server.url(""), " ").message, "The API key cannot be empty");
}

// Answers the scripted results in turn and counts the fetches, waking whoever waits for one.
class ScriptedFetches final : public NoSorbelService {
 public:
  explicit ScriptedFetches(std::vector<FetchModelsResult> script) : script_(std::move(script)) {}
  // Runs on the fetching thread while the test waits on its own, so bases_ is touched under the
  // mutex.
  FetchModelsResult fetch_models_at(std::string_view base, std::string_view) override {
    std::lock_guard guard(mutex_);
    bases_.emplace_back(base);
    changed_.notify_all();
    // The base was added first, so the first call reads index 0, and calls beyond the script
    // repeat its last result. With an empty script the index would wrap round and at() would
    // throw.
    return script_.at(std::min(bases_.size(), script_.size()) - 1);
  }
  // The count is tested under the lock, so a fetch that came before the wait is not missed.
  void wait_for_fetches(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return bases_.size() >= count; });
  }
  // Returns a copy made under the lock, so the caller can read it while fetches go on.
  std::vector<std::string> bases() {
    std::lock_guard guard(mutex_);
    return bases_;
  }

 private:
  std::vector<FetchModelsResult> script_;
  // Guards bases_; script_ is not changed after construction.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> bases_;
};

TEST(FetchFreeModels, AFailingOrEmptyListIsAskedThreeTimesWithGrowingPauses) {
  const FetchModelsResult down{false, 500, {}, "Sorbel 服务暂时不可用，请稍后重试"};
  const FetchModelsResult empty{true, 200, {}, "已验证 · 共 0 个模型"};
  vintrel::ManualClock clock;
  // A failure and an empty success are both retried. The third result is returned as it is, hence
  // the status 500 below.
  ScriptedFetches service({down, empty, down});
  const vintrel::TimePoint start = clock.now();
  FetchModelsResult got;
  // The fetch needs a thread of its own, because it pauses on the manual clock until this thread
  // advances it.
  std::thread fetching(
      [&] { got = fetch_free_models(service, "sk", clock, vintrel::CancellationToken::never()); });
  service.wait_for_fetches(1);
  // The pause must have begun before the clock moves. If the advance came first, the sleeper would
  // start counting from the later time and the second fetch would not come.
  clock.wait_for_sleepers(1);
  clock.advance(std::chrono::milliseconds(800));
  // Waiting for the second fetch first ensures that the sleeper counted next belongs to the second
  // pause, not to the one just ended.
  service.wait_for_fetches(2);
  clock.wait_for_sleepers(1);
  clock.advance(std::chrono::milliseconds(1600));
  // After the join, got can be read without a lock. The pauses add up to 800 + 1600 = 2400 ms,
  // with none after the third fetch.
  fetching.join();
  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(2400));
  EXPECT_EQ(service.bases(),
            std::vector<std::string>(3, sorbel_env::active_api_base() + "/coding/v1"));
}

TEST(FetchFreeModels, AListOrARefusedKeyIsAskedOnce) {
  ModelInfo model{"m", "m"};
  struct Case {
    const char* name;
    FetchModelsResult first;
  };
  // A list with a model, a 401 and a 403 each end the loop at once. That lets the call run on this
  // thread: a retry would pause on a clock that nobody advances.
  for (const Case& c : {Case{"a list", FetchModelsResult{true, 200, {model}, "ok"}},
                        Case{"401", FetchModelsResult{false, 401, {}, "no"}},
                        Case{"403", FetchModelsResult{false, 403, {}, "no"}}}) {
    SCOPED_TRACE(c.name);
    vintrel::ManualClock clock;
    ScriptedFetches service({c.first});
    const FetchModelsResult got =
        fetch_free_models(service, "sk", clock, vintrel::CancellationToken::never());
    EXPECT_EQ(got.status, c.first.status);
    EXPECT_EQ(service.bases().size(), 1u);
  }
}

TEST_F(StoredSorbelServiceTest, AStoreThatCannotBeReadIsNoService) {
  // Creates a directory where the file should be, so the path exists but cannot be read as a
  // store. That fails to open, unlike a missing file.
  stdfs::create_directories(file);
  EXPECT_FALSE(StoredSorbelService::open(file));
}

}  // namespace
}  // namespace kelvane::sorbel
