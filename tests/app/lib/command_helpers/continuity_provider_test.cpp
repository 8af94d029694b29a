// The provider of background generation: the front end's choice read from its hints, the user's
// own provider from providers.json, the hosted slot through a fake slot store, each provider
// talking to a loopback model service that answers the naming request of a real session.
#include "app/lib/command_helpers/continuity_provider.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_home/app_home.h"
#include "app/providers/providers.h"
#include "app/sessions/auto_name_task.h"
#include "app/sessions/session_service.h"
#include "engine/kernel/message.h"
#include "tests/support/fake_sorbel.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/openai_stream.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::gui {
namespace {

namespace stdfs = std::filesystem;
using testing::FakeSorbelService;
using testing::LoopbackHttpServer;
using testing::ScopedEnv;
using testing::TempDir;
using Sorbel = ContinuityModelChoice::Sorbel;
using OwnProvider = ContinuityModelChoice::OwnProvider;

// A plain provider name such as "mine" must give the OwnProvider alternative with that id, while a
// missing or blank provider, or one that starts with "sorbel/", must give the hosted alternative.
// The slot is what follows that prefix, inner slash included: " sorbel/pro/work " is trimmed and
// yields "pro/work".
TEST(ContinuityModelChoiceTest, TheHintsChooseTheServiceAndTheSlot) {
  struct Case {
    std::string_view name;
    std::optional<std::string> model;
    std::optional<std::string> provider;
    // Empty stands for a hosted choice that names no slot. "sorbel/gold" expects this too: an
    // unknown slot name is dropped, not refused.
    std::optional<std::string> slot;         // for a hosted choice
    // Also selects the branch of the loop below: a value means the own provider is expected, no
    // value means the hosted service.
    std::optional<std::string> provider_id;  // for the user's own provider
  };
  const Case cases[] = {
      {"no provider: the service chooses", " m1 ", std::nullopt, std::nullopt, std::nullopt},
      {"a blank provider", "m1", "  ", std::nullopt, std::nullopt},
      {"the team slot", "m1", "sorbel/team", "team", std::nullopt},
      {"a labelled pro slot", "m1", " sorbel/pro/work ", "pro/work", std::nullopt},
      {"an unknown hosted slot", "m1", "sorbel/gold", std::nullopt, std::nullopt},
      {"the user's provider", "m1", "mine", std::nullopt, "mine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto choice = parse_continuity_model_choice(c.model, c.provider);
    ASSERT_TRUE(choice) << choice.error();
    if (c.provider_id) {
      // get_if gives a null pointer when the other alternative is held, so the assertion has to
      // come before the members are read.
      const auto* own = std::get_if<OwnProvider>(&choice->choice);
      ASSERT_NE(own, nullptr);
      EXPECT_EQ(own->provider_id, *c.provider_id);
      // The rows pass "m1" or " m1 ", and both must arrive as "m1", so the model is trimmed as
      // well as the provider.
      EXPECT_EQ(own->model, "m1");
    } else {
      const auto* hosted = std::get_if<Sorbel>(&choice->choice);
      ASSERT_NE(hosted, nullptr);
      EXPECT_EQ(hosted->slot, c.slot);
      EXPECT_EQ(hosted->model, "m1");
    }
  }
  // A model that is absent and one made of whitespace are refused alike, even with a provider that
  // would be accepted.
  for (const std::optional<std::string>& blank :
       {std::optional<std::string>(), std::optional<std::string>(" \t")}) {
    auto refused = parse_continuity_model_choice(blank, "mine");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kNoContinuityModel);
  }
}

// A loopback model service that answers one streamed chat with `title`.
void answer_title(LoopbackHttpServer& server, std::string_view title) {
  server.push(kelvane::testing::says(title));
}

// The members are initialised in the order they are declared, and that order matters: the
// temporary folder first, then the environment, then the services whose paths are worked out from
// it.
class ContinuityProviderTest : public ::testing::Test {
 protected:
  // The body runs after the members are built, so app_data_dir() is called with HOME already
  // pointing into the temporary folder.
  ContinuityProviderTest() {
    stdfs::create_directories(project_);
    stdfs::create_directories(app_home::app_data_dir());
  }

  // A session named automatically, after one question and its answer.
  std::string answered_session() {
    auto created = sessions_.create(project_.string(), std::nullopt,
                                    session_settings::PermissionMode::AcceptEdits, std::nullopt);
    // EXPECT rather than ASSERT, because the fatal macros return without a value and cannot be
    // used in a function that returns a string.
    EXPECT_TRUE(created) << created.error().display();
    const std::vector<vintrel::kernel::Message> turn = {
        vintrel::kernel::Message::user("修复解析器的崩溃"),
        vintrel::kernel::Message::assistant("已修好空指针。", {})};
    // The turn must be stored before naming starts: run_auto_name is handed the session id and not
    // the messages.
    EXPECT_TRUE(sessions_.save_kernel_messages(created->id, created->working_dir, turn));
    return created->id;
  }
  std::string name_of(const std::string& id) {
    auto meta = sessions_.load("", id);
    EXPECT_TRUE(meta) << meta.error().display();
    // A session that cannot be loaded gives an empty name next to the failed expectation, so the
    // caller's comparison still runs without reading an error as a value.
    return meta ? meta->name : "";
  }

  // Declared first and therefore destroyed last, so the folder outlasts the session database and
  // the login file inside it.
  TempDir dir_;
  // Has to stay above sessions_ and auth_, whose initialisers call app_data_dir().
  ScopedEnv home_{"HOME", (dir_.path() / "home").string()};
  ScopedEnv vintrel_home_{"VINTREL_HOME", std::nullopt};
  const stdfs::path project_ = dir_.path() / "project";
  sessions::SessionService sessions_{app_home::app_data_dir() / "kelvane.db"};
  auth::StoredAuthService auth_{
      app_home::app_data_dir() / "auth.json", {}, vintrel::Clock::real(), {}};
  // Notes each slot lookup in `resolutions` and answers with `slot`. While `slot` is unset, a
  // lookup ends in the "no hosted slot" error.
  FakeSorbelService sorbel_;
  LoopbackHttpServer model_;
};

TEST_F(ContinuityProviderTest, TheUsersOwnProviderNamesASession) {
  providers::ProvidersConfigDto config;
  providers::ProviderDto mine;
  mine.type = "openai";
  mine.base_url = model_.url("/v1");
  mine.api_key = "sk-own-key";
  mine.models = {{"own-model"}};
  config.providers["mine"] = mine;
  // The provider table is not an argument of resolve_continuity_provider, so it has to be saved
  // before the call.
  ASSERT_TRUE(providers::save(config));

  auto chosen = resolve_continuity_provider(auth_, sorbel_, " own-model ", "mine");
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen->model, "own-model");
  EXPECT_EQ(chosen->model_label, "own-model");
  // Choosing the user's own provider must not consult the hosted slot store at all.
  EXPECT_TRUE(sorbel_.resolutions.empty());

  const std::string id = answered_session();
  // The reply is queued before run_auto_name, which makes its request inside the call.
  answer_title(model_, "解析器崩溃修复");
  sessions::run_auto_name(sessions_, project_.string(), id, chosen->provider);
  EXPECT_EQ(name_of(id), "解析器崩溃修复");
  ASSERT_EQ(model_.requests().size(), 1U);
  // Ties the saved configuration to the wire: the key from providers.json is the one the built
  // provider sends.
  EXPECT_EQ(model_.requests()[0].header("authorization"), "Bearer sk-own-key");

  // "theirs" is not in the saved table. The id is quoted in the message so the user can see which
  // binding was lost.
  auto gone = resolve_continuity_provider(auth_, sorbel_, "own-model", "theirs");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "会话绑定的模型服务「theirs」已不存在，请重新选择模型");
}

// The three refusals share one fake, so the number of recorded lookups tells how far each call
// got: 1 after the first, 2 after the second, still 2 after the third.
TEST_F(ContinuityProviderTest, AHostedSlotMustHoldAKeyForTheSignedInAccount) {
  auto none = resolve_continuity_provider(auth_, sorbel_, "deepseek-v4-flash", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), sorbel::kNoHostedSlot);
  ASSERT_EQ(sorbel_.resolutions.size(), 1U);
  EXPECT_EQ(sorbel_.resolutions[0].model, "deepseek-v4-flash");
  EXPECT_EQ(sorbel_.resolutions[0].slot, std::nullopt);
  EXPECT_EQ(sorbel_.resolutions[0].account, std::nullopt);  // nobody is signed in
  EXPECT_TRUE(sorbel_.resolutions[0].require_team_owner);

  // The team key was stored for another account: the slot comes back without it.
  sorbel::ResolvedSorbel team;
  // api_key is left unset on purpose: the lookup succeeds, and the refusal has to come from the
  // check for a key.
  team.base_url = model_.url("/v1");
  team.tier = sorbel::kTierTeam;
  sorbel_.slot = team;
  auto keyless = resolve_continuity_provider(auth_, sorbel_, "deepseek-v4-flash", "sorbel/team");
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error(), kNoSorbelApiKey);
  // The store is asked for "team", without the "sorbel/" prefix of the hint.
  EXPECT_EQ(sorbel_.resolutions.back().slot, "team");

  auto blank = resolve_continuity_provider(auth_, sorbel_, "  ", "sorbel/team");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), kNoContinuityModel);
  EXPECT_EQ(sorbel_.resolutions.size(), 2U);  // refused before any slot was looked at
}

// A DeepSeek model, in any mix of capitals, is asked without reasoning; "deep-seek" is not one.
TEST_F(ContinuityProviderTest, AHostedDeepSeekModelNamesASessionWithoutReasoning) {
  sorbel::ResolvedSorbel hosted;
  hosted.base_url = model_.url("/v1");
  hosted.api_key = "sk-hosted";
  sorbel_.slot = hosted;
  struct Case {
    std::string_view model;
    bool reasoning_off;
  };
  const Case cases[] = {{"DeepSeek-V4-Flash", true}, {"deep-seek-chat", false}};
  // The server keeps the requests of earlier rows, so row i finds its own at index i and expects i
  // + 1 in total.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.model);
    auto chosen = resolve_continuity_provider(auth_, sorbel_, std::string(c.model), std::nullopt);
    ASSERT_TRUE(chosen) << chosen.error();
    // A new session for each row. Both rows use the same title, so a reused session could pass on
    // the name left by the first.
    const std::string id = answered_session();
    answer_title(model_, "解析器修复");
    sessions::run_auto_name(sessions_, project_.string(), id, chosen->provider);
    EXPECT_EQ(name_of(id), "解析器修复");
    ASSERT_EQ(model_.requests().size(), i + 1);
    const std::string body = model_.requests()[i].body;
    // Compares two booleans, so the check works both ways: the quoted word "disabled" must be in
    // the body for the first row and must be missing from it for the second.
    EXPECT_EQ(body.find("\"disabled\"") != std::string::npos, c.reasoning_off) << body;
    EXPECT_EQ(model_.requests()[i].header("authorization"), "Bearer sk-hosted");
  }
}

}  // namespace
}  // namespace kelvane::gui
