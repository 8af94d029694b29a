// The usage profile command in the case's own HOME: the model that writes it (the hosted slot of
// a signed-in account, else the user's default own provider), a loopback model service that
// streams the replies over the OpenAI-compatible wire protocol, and the profile in the cache.
#include "app/lib/commands/settings/agent_assets_profile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/agent_assets/records.h"
#include "app/app_home/app_home.h"
#include "app/auth/auth_service.h"
#include "app/kernel_host/events/event_emitter.h"
#include "app/lib/commands/settings/settings_commands.h"
#include "app/lib/ipc/handler_registry.h"
#include "app/providers/providers.h"
#include "app/sorbel/sorbel_store.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json.h"
#include "tests/support/fake_sorbel.h"
#include "tests/support/ipc_calls.h"
#include "tests/support/loopback_account_service.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/openai_stream.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scoped_sorbel_origin.h"
#include "tests/support/shell_view.h"
#include "tests/support/temp_dir.h"

namespace kelvane::settings_commands {
namespace {

namespace stdfs = std::filesystem;
using agent_assets::AgentAssetsSnapshot;
using testing::says;
using vintrel::json::Json;

constexpr std::string_view kReply =
    "POSITIONING: 以 kelvane 为主的开发者\nTAG: kelvane | 开发\nSIGNAL: 共 7 个会话";
constexpr std::string_view kMarkdown =
    "## 画像定位\n\n以 kelvane 为主的开发者\n"
    "\n## 领域分布（按项目标签聚合）\n\n- **开发**：1 个项目、7 个会话（/home/u/kelvane）\n"
    "\n## 信号\n\n- 共 7 个会话\n";

// One streamed answer saying `text`, its line feeds escaped for the JSON of the stream.
testing::ConnectionScript answer(std::string_view text) {
  std::string escaped;
  for (const char c : text) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  return says(escaped);
}

AgentAssetsSnapshot sample_snapshot() {
  AgentAssetsSnapshot snapshot;
  agent_assets::ToolAssets tool;
  tool.tool = "claude";
  tool.display_name = "Claude Code";
  tool.installed = true;
  tool.usage.projects = {{"/home/u/kelvane", "kelvane", "/home/u/kelvane", 7}};
  snapshot.tools = {tool};
  snapshot.facts = {{"claude.sessions", "Claude Code 共 7 个会话。"}};
  return snapshot;
}

// A quota lookup that failed: the windows stay unknown.
QuotaWindows unknown_quota() {
  return [] {
    return vintrel::Result<std::optional<std::vector<agent_assets::QuotaWindow>>, std::string>(
        vintrel::Err(std::string("无法连接服务：refused")));
  };
}

// The windows of the application handle: the events they were sent.
class Windows final : public events::EventEmitter {
 public:
  bool emit_to_all(std::string_view name, const Json&) override {
    names.emplace_back(name);
    return true;
  }
  std::vector<std::string> names;
};

class AgentAssetsProfileTest : public ::testing::Test {
 protected:
  AgentAssetsProfileTest() {
    stdfs::create_directories(app_home::app_data_dir());
    agent_assets::save_snapshot_cache(snapshot_);
  }

  // The user's own provider "mine" with one model, made the default when `as_default`.
  void add_own_provider(bool as_default) {
    providers::ProvidersConfigDto config;
    providers::ProviderDto mine;
    mine.type = "openai";
    mine.base_url = model_.url("/v1");
    mine.api_key = "sk-own";
    mine.models = {{"own-model"}};
    config.providers["mine"] = mine;
    if (as_default) config.default_provider = "mine";
    ASSERT_TRUE(providers::save(config));
  }

  // Signed in, with the slots `edit` makes (by default the free slot offering the free model)
  // and "glm-5" as the default model; every model resolves to one loopback slot.
  void sign_in_with_hosted_models(
      std::optional<std::string> api_key,
      const std::function<void(sorbel::SorbelStore&)>& edit = [](sorbel::SorbelStore& slots) {
        slots.free.enabled_models = {"deepseek-v4-flash", "glm-5"};
      },
      std::optional<std::string> default_model = "glm-5") {
    ASSERT_TRUE(auth_.mock_login_complete());
    auto store = sorbel::SlotStore::open(dir_.path() / "sorbel.json");
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE((*store)->change([&edit](sorbel::SorbelStore& slots) {
      slots = {};
      slots.free.api_key = "sk-free";
      edit(slots);
    }));
    sorbel_.store = std::move(*store);
    sorbel_.default_model_id = std::move(default_model);
    sorbel::ResolvedSorbel slot;
    slot.base_url = model_.url("/v1");
    slot.api_key = std::move(api_key);
    sorbel_.slot = slot;
  }

  vintrel::Result<AgentAssetsProfileResult, std::string>
  generate(std::string_view stats, const std::optional<std::string>& preference = std::nullopt,
           QuotaWindows quota_windows = unknown_quota()) {
    const ProfileSources sources{auth_, sorbel_, std::move(quota_windows), clock_};
    return generate_agent_assets_profile(sources, stats, preference,
                                         vintrel::CancellationToken::never());
  }

  [[nodiscard]] std::optional<agent_assets::CacheProfile> cached_profile() const {
    auto cache = agent_assets::load_cache();
    return cache ? cache->profile : std::nullopt;
  }

  testing::TempDir dir_;
  testing::ScopedEnv home_{"HOME", (dir_.path() / "home").string()};
  testing::ScopedEnv vintrel_home_{"VINTREL_HOME", std::nullopt};
  const AgentAssetsSnapshot snapshot_ = sample_snapshot();
  const std::string stats_ = vintrel::json::dump(agent_assets::to_json(snapshot_));
  auth::StoredAuthService auth_{auth::auth_file_path(), {}, vintrel::Clock::real(), {}};
  testing::FakeSorbelService sorbel_;
  vintrel::ManualClock clock_;
  testing::LoopbackHttpServer model_;
};

TEST_F(AgentAssetsProfileTest, SignedOutTheDefaultOwnProviderWritesTheProfile) {
  add_own_provider(true);
  model_.push(answer(kReply));
  auto result = generate(stats_, "先测后写");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->markdown, kMarkdown);
  EXPECT_EQ(result->model, "own-model");
  EXPECT_EQ(result->note, std::nullopt);
  EXPECT_EQ(to_json(*result),
            (Json{{"markdown", kMarkdown}, {"model", "own-model"}, {"note", nullptr}}));
  EXPECT_TRUE(sorbel_.resolutions.empty());

  ASSERT_EQ(model_.requests().size(), 1U);
  EXPECT_EQ(model_.requests()[0].header("authorization"), "Bearer sk-own");
  const std::string body = model_.requests()[0].body;
  EXPECT_NE(body.find("claude.sessions｜Claude Code 共 7 个会话。"), std::string::npos) << body;
  EXPECT_NE(body.find("先测后写"), std::string::npos) << body;

  const std::optional<agent_assets::CacheProfile> cached = cached_profile();
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->markdown, kMarkdown);
  EXPECT_EQ(cached->model, "own-model");
}

TEST_F(AgentAssetsProfileTest, SignedInTheHostedDefaultModelWritesItWhileTheQuotaIsUnknown) {
  sign_in_with_hosted_models("sk-hosted");
  model_.push(answer(kReply));
  auto result = generate(stats_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->markdown, kMarkdown);
  EXPECT_EQ(result->model, "glm-5");
  EXPECT_EQ(result->note, "免费档配额查询不可用，已改用默认模型 glm-5");
  ASSERT_EQ(sorbel_.resolutions.size(), 1U);
  EXPECT_EQ(sorbel_.resolutions[0].model, "glm-5");
  EXPECT_EQ(sorbel_.resolutions[0].slot, std::nullopt);
  EXPECT_TRUE(sorbel_.resolutions[0].account);
  ASSERT_EQ(model_.requests().size(), 1U);
  EXPECT_EQ(model_.requests()[0].header("authorization"), "Bearer sk-hosted");
}

// Only the free and the pro slot's enabled, not disabled models are offered.
TEST_F(AgentAssetsProfileTest, TheHostedModelsAreTheFreeAndProSlotsActiveOnes) {
  using Edit = std::function<void(sorbel::SorbelStore&)>;
  struct Case {
    std::string_view name;
    Edit edit;
    std::optional<std::string> default_model;
    std::string model;
  };
  const Case cases[] = {
      {"the free model only in the team slot",
       [](sorbel::SorbelStore& slots) {
         slots.free.enabled_models = {"glm-5"};
         slots.team.binding.enabled_models = {"deepseek-v4-flash"};
       },
       "glm-5", "glm-5"},
      {"the free model disabled in the free slot",
       [](sorbel::SorbelStore& slots) {
         slots.free.enabled_models = {"deepseek-v4-flash", "glm-5"};
         slots.free.disabled_models = {"deepseek-v4-flash"};
       },
       "glm-5", "glm-5"},
      {"the free model in the pro slot and no default",
       [](sorbel::SorbelStore& slots) {
         slots.pros = {{"p1", "work", {}}};
         slots.pros[0].binding.enabled_models = {"deepseek-v4-flash"};
       },
       std::nullopt, "deepseek-v4-flash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in_with_hosted_models("sk-hosted", c.edit, c.default_model);
    model_.push(answer(kReply));
    auto result = generate(stats_);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->model, c.model);
    EXPECT_EQ(result->note, std::nullopt);
    EXPECT_EQ(sorbel_.resolutions.back().model, c.model);
  }
}

// Model and key problems come before the snapshot is looked at; a failed call keeps the cache.
TEST_F(AgentAssetsProfileTest, ClearErrorsWithoutAModelOrUsableStats) {
  struct Case {
    std::string_view name;
    enum class Setup { nothing, own_not_default, hosted_without_key, own } setup;
    std::string stats;
    std::string error;
  };
  const std::string no_model(agent_assets::kNoProfileModelText);
  const Case cases[] = {
      {"no provider at all", Case::Setup::nothing, "", no_model},
      {"an own provider that is not the default", Case::Setup::own_not_default, stats_, no_model},
      {"a hosted slot without a key", Case::Setup::hosted_without_key, "",
       "请先绑定 Sorbel API Key"},
      {"blank stats", Case::Setup::own, " \n", std::string(agent_assets::kEmptyStatsText)},
      {"stats that are no snapshot", Case::Setup::own, "{\"tools\":[]}",
       std::string(agent_assets::kUnreadableStatsText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    switch (c.setup) {
    case Case::Setup::nothing: break;
    case Case::Setup::own_not_default: add_own_provider(false); break;
    case Case::Setup::hosted_without_key: sign_in_with_hosted_models(std::nullopt); break;
    case Case::Setup::own: add_own_provider(true); break;
    }
    auto result = generate(c.stats);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    ASSERT_TRUE(auth_.logout());
  }
  EXPECT_TRUE(model_.requests().empty());
  EXPECT_EQ(cached_profile(), std::nullopt);
}

TEST_F(AgentAssetsProfileTest, AMalformedAnswerIsReportedAfterThreeAttempts) {
  add_own_provider(true);
  for (int i = 0; i < 3; ++i) model_.push(answer("画像如下"));
  std::optional<vintrel::Result<AgentAssetsProfileResult, std::string>> result;
  std::jthread worker([&] { result = generate(stats_); });
  // A pause is passed only once the worker sleeps in it, after the request before it.
  for (int pause = 1; pause <= 2; ++pause) {
    ASSERT_TRUE(model_.wait_for_requests(static_cast<std::size_t>(pause)));
    clock_.wait_for_sleepers(1);
    clock_.advance(pause * agent_assets::kProfileRetryStep);
  }
  worker.join();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), "画像生成 3 次尝试未成功（画像行协议解析失败：没有任何完整条目）");
  EXPECT_EQ(model_.requests().size(), 3U);
  EXPECT_EQ(cached_profile(), std::nullopt);
}

// The command itself, through the dispatcher, as the settings page calls it.
TEST_F(AgentAssetsProfileTest, TheCommandAnswersTheProfileAndItsModel) {
  add_own_provider(true);
  model_.push(answer(kReply));
  testing::ShellView shell(nullptr);
  ipc::testing::FakeAppHandle app;
  ipc::testing::GivenManagedState managed(&shell, &app);
  ipc::testing::QueuedRuntime runtime;
  ipc::HandlerRegistry handlers;
  register_settings_commands(handlers, {});
  const ipc::DispatchContext context{handlers, managed, runtime};
  const ipc::Answer answer = ipc::testing::answer_of(context, runtime,
                                                     "agent_assets_generate_profile",
                                                     Json{{"statsJson", stats_}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value,
            (Json{{"markdown", kMarkdown}, {"model", "own-model"}, {"note", nullptr}}));
}

}  // namespace
}  // namespace kelvane::settings_commands

namespace kelvane::settings_commands {
namespace {

// The free tier's quota read from the signed-in account's coding plan on the same loopback
// server, in the account request frame, decides between the free and the default model.
TEST_F(AgentAssetsProfileTest, TheCodingPlansQuotaChoosesBetweenTheFreeAndTheDefaultModel) {
  using testing::account_envelope;
  const Json no_plan = nullptr;
  const Json spent{{"buckets", Json::array({Json{{"quotaCode", "1_week"}, {"usagePercent", 12.0}},
                                            Json{{"quotaCode", "5_hour"},
                                                 {"usagePercent", 96.4}}})}};
  const Json unspent{{"buckets", Json::array({Json{{"quotaCode", "5_hour"},
                                                   {"usagePercent", 40.0}}})}};
  struct Case {
    std::string_view name;
    testing::ConnectionScript overview;
    std::string model;
    std::optional<std::string> note;
  };
  const Case cases[] = {
      {"a spent five-hour window", testing::ConnectionScript::respond(200, account_envelope(spent)),
       "glm-5", "免费档5 小时窗口配额已满（已用 96%），已改用默认模型 glm-5"},
      {"no window spent", testing::ConnectionScript::respond(200, account_envelope(unspent)),
       "deepseek-v4-flash", std::nullopt},
      {"an account without a plan",
       testing::ConnectionScript::respond(200, account_envelope(no_plan)), "glm-5",
       "免费档配额查询不可用，已改用默认模型 glm-5"},
      {"the service failing", testing::ConnectionScript::respond(500, "busy"), "glm-5",
       "免费档配额查询不可用，已改用默认模型 glm-5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in_with_hosted_models("sk-hosted");
    testing::LoopbackHttpServer account;
    testing::ScopedSorbelOrigin origin(account.url(""));
    account.push(c.overview);
    model_.push(answer(kReply));
    Windows windows;
    const std::size_t asked = model_.requests().size();
    auto result = generate(stats_, std::nullopt,
                           quota_windows_of_plan({auth_, sorbel_, windows, "device-1"}, clock_));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->model, c.model);
    EXPECT_EQ(result->note, c.note);
    ASSERT_EQ(account.requests().size(), 1U);
    EXPECT_EQ(account.requests()[0].target, "/v1/ruroz/coding_plan/overview");
    EXPECT_EQ(account.requests()[0].header("authorization"), "Bearer " + std::string(auth::kMockToken));
    EXPECT_EQ(model_.requests().size(), asked + 1);
    EXPECT_TRUE(windows.names.empty());
  }
}

// Signed out, the own provider writes the profile and the account service is never asked.
TEST_F(AgentAssetsProfileTest, SignedOutTheQuotaIsNeverAskedFor) {
  add_own_provider(true);
  testing::LoopbackHttpServer account;
  testing::ScopedSorbelOrigin origin(account.url(""));
  model_.push(answer(kReply));
  Windows windows;
  auto result = generate(stats_, std::nullopt,
                         quota_windows_of_plan({auth_, sorbel_, windows, "device-1"}, clock_));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->model, "own-model");
  EXPECT_TRUE(account.requests().empty());
}

}  // namespace
}  // namespace kelvane::settings_commands
