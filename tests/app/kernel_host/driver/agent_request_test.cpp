// Run preparation over recording account and hosted-service fakes, with the user's providers in
// the case's own HOME and a loopback fake of the hosted chat endpoint for image descriptions.

#include "app/kernel_host/driver/agent_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/providers/providers.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::kernel_host::run_prep {
namespace {

using chat_message::ChatMessage;
using kelvane::testing::ConnectionScript;
using kelvane::testing::LogCapture;
using kelvane::testing::LoopbackHttpServer;
using sorbel::SorbelSignKey;
using sorbel::VisionSupport;
using vintrel::Err;
using vintrel::kernel::ImageContent;

// The content is 7 characters long (图, 1, colon, space, 登, 录, 页) but 15 bytes in UTF-8. The image
// test expects 7, so a count in bytes would fail there.
constexpr std::string_view kCaptionBody =
    R"({"choices":[{"message":{"role":"assistant","content":"图1: 登录页"}}]})";

// Answers from plain fields that a test sets before the run, and counts the calls that change the
// login. Nothing here alters the token, so a second run sees the same login as the first.
class FakeAuth final : public auth::AuthService {
 public:
  vintrel::Result<auth::AuthStatus, std::string> status() override {
    return auth::AuthStatus{true, auth::UserProfile{"u-1", "Ann"}};
  }
  std::optional<std::string> peek_access_token() override { return token; }
  vintrel::Result<bool, std::string> is_locally_expired() override { return expired; }
  vintrel::Result<std::string, auth::TokenError> access_token() override {
    if (!token) return Err(auth::TokenError{"未登录"});
    return *token;
  }
  vintrel::Result<auth::RefreshPayload, std::string>
  request_token_refresh(std::string_view sent, std::string_view device) override {
    // Recorded ahead of the failure check, so a refused refresh still shows up in the list. The
    // entry holds the token exactly as the caller sent it, then "@" and the device id.
    refreshes.push_back(std::string(sent) + "@" + std::string(device));
    if (!refresh_ok) return Err(std::string("refresh refused"));
    // A refresh can succeed and still bring no signing key: that is refreshed_key left empty.
    return auth::RefreshPayload{"new-token", std::nullopt, {"u-1", "Ann"}, refreshed_key};
  }
  vintrel::Result<void, std::string> persist_refresh_payload(const auth::RefreshPayload&) override {
    ++persisted;
    return {};
  }
  vintrel::Result<void, std::string> logout() override {
    ++logouts;
    return {};
  }
  vintrel::Result<auth::AuthStatus, std::string> mock_login_complete() override {
    return Err(std::string("unused"));
  }
  void register_login(std::string_view) override {}
  vintrel::Result<auth::AuthStatus, std::string>
  persist_login_success(std::string, std::optional<std::int64_t>, auth::UserProfile) override {
    return Err(std::string("unused"));
  }
  bool is_local_login_sid(std::string_view) override { return false; }
  void clear_pending() override {}
  vintrel::Result<auth::AuthStatus, std::string> handle_deep_link(std::string_view) override {
    return Err(std::string("unused"));
  }
  std::mutex& refresh_lock() override { return lock; }

  // The padding matters. The refresh test expects "jwt@dev-1" and this fake trims nothing, so the
  // caller has to strip the spaces before it sends the token.
  std::optional<std::string> token = " jwt ";
  bool expired = false;
  bool refresh_ok = true;
  std::optional<SorbelSignKey> refreshed_key;
  std::vector<std::string> refreshes;
  int persisted = 0;
  int logouts = 0;
  std::mutex lock;
};

// Returns the same prepared slot whatever binding is asked for, so a test learns how a session was
// routed from the recorded arguments and not from the slot it gets back.
class FakeSorbel final : public sorbel::SorbelService {
 public:
  vintrel::Result<std::optional<std::string>, std::string> default_model() override {
    return default_id;
  }
  std::optional<std::string> active_base_url() override { return std::nullopt; }
  vintrel::Result<sorbel::ResolvedSorbel, std::string>
  resolve_slot(std::string_view model, const std::optional<std::string>& named,
               const std::optional<std::string>& account, bool owner) override {
    // One string per call: model, named binding or "auto", account or "-", and "owner" when that
    // flag is set. An unbound session of user u-1 gives "deepseek-v3.2|auto|u-1|owner".
    resolved.push_back(std::string(model) + "|" + named.value_or("auto") + "|" +
                       account.value_or("-") + "|" + (owner ? "owner" : ""));
    return slot;
  }
  vintrel::Result<std::optional<SorbelSignKey>, std::string> free_sign_key() override {
    return saved_key;
  }
  vintrel::Result<void, std::string>
  save_free_sign_key(const std::optional<SorbelSignKey>& key) override {
    // Kept, so a later free_sign_key call on the same fake sees what the run saved, including an
    // empty value.
    saved_key = key;
    return {};
  }
  vintrel::Result<bool, std::string> has_model_meta(std::uint8_t) override { return has_meta; }
  vintrel::Result<bool, std::string> has_model_meta_at(std::string_view label) override {
    // The question and the later record both append their label here, so learning one labelled
    // slot's metadata leaves two entries.
    meta_labels.emplace_back(label);
    return has_meta;
  }
  vintrel::Result<void, std::string>
  record_model_meta(std::uint8_t, const std::vector<sorbel::ModelInfo>&) override {
    ++recorded;
    // Fails on every call, which lets the metadata test show that a run survives a record that
    // can't be written. The label variant below succeeds, so the choice of slot decides which
    // outcome a test sees.
    return Err(std::string("disk full"));
  }
  vintrel::Result<void, std::string>
  record_model_meta_at(std::string_view label, const std::vector<sorbel::ModelInfo>&) override {
    meta_labels.emplace_back(label);
    ++recorded;
    return {};
  }
  sorbel::FetchModelsResult fetch_models_at(std::string_view, std::string_view) override {
    ++fetches;
    return list;
  }
  vintrel::Result<std::vector<std::string>, std::string>
  plan_support_models(std::string_view) override {
    return plan;
  }
  vintrel::Result<void, std::string> save_free(std::string_view, const std::vector<std::string>&,
                                               const std::optional<SorbelSignKey>&) override {
    return {};
  }
  vintrel::Result<void, std::string> clear_free() override { return {}; }
  vintrel::Result<void, std::string> clear_team() override { return {}; }

  std::optional<std::string> default_id;
  vintrel::Result<sorbel::ResolvedSorbel, std::string> slot = sorbel::ResolvedSorbel{};
  std::optional<SorbelSignKey> saved_key;
  bool has_meta = true;
  sorbel::FetchModelsResult list;
  // An empty plan, the default, does not rule out the vision helper: the image test gets its first
  // description with this value in place. A list with entries does filter, and an error filters
  // nothing.
  vintrel::Result<std::vector<std::string>, std::string> plan = std::vector<std::string>{};
  std::vector<std::string> resolved;
  std::vector<std::string> meta_labels;
  int recorded = 0;
  int fetches = 0;
};

// Hands out its fakes by reference, so a test can change them between two runs of the same
// fixture. Counters and records add up over those runs unless the test builds a new instance.
class FakeServices final : public RunPrepServices {
 public:
  auth::AuthService& auth() override { return auth_; }
  sorbel::SorbelService& sorbel() override { return sorbel_; }
  vintrel::Result<session_store::SessionMeta, std::string> load_session(std::string_view,
                                                                        std::string_view) override {
    // Without a stored session the load fails. Run preparation takes this as a session with no
    // binding and goes on with automatic routing, so tests that never call bind still get a
    // request.
    if (!stored) return Err(std::string("会话不存在"));
    return *stored;
  }
  std::string device_id() override { return "dev-1"; }
  bool sign_enabled() override { return signing; }
  std::chrono::local_seconds local_now() override { return now; }
  void record_vision_caption(std::string_view session, std::size_t images, std::size_t chars,
                             const std::optional<std::string>& user) override {
    // Session, image count, character count and user, joined by colons: two images described in 7
    // characters for u-1 give "s-1:2:7:u-1".
    captions.push_back(std::string(session) + ":" + std::to_string(images) + ":" +
                       std::to_string(chars) + ":" + user.value_or("-"));
  }
  // The first dereference opens the Result and the second the shared client inside it, so this
  // relies on the build in the field's initializer having succeeded.
  const vintrel::http::HttpClient& http_client() override { return **client_; }
  const vintrel::Clock& clock() override { return vintrel::Clock::real(); }

  FakeAuth auth_;
  FakeSorbel sorbel_;
  std::optional<session_store::SessionMeta> stored;
  bool signing = true;
  // A fixed 11:00 on the day kFreshKey runs out at 12:00, half an hour before that key falls due.
  // Tests shift this value instead of waiting, so renewal does not depend on the machine's date.
  std::chrono::local_seconds now =
      std::chrono::local_days(std::chrono::year(2030) / 1 / 1) + std::chrono::hours(11);
  std::vector<std::string> captions;
  vintrel::Result<vintrel::http::SharedHttpClient, vintrel::http::HttpError> client_ =
      vintrel::http::HttpClientBuilder{}.build();
};

// A free slot that supports vision, so images pass through unless a test says otherwise. A test
// that expects chat requests must replace base_url with its own server's. models_base_url is
// copied here, so a later change to base_url does not carry over to it.
sorbel::ResolvedSorbel free_slot(std::optional<SorbelSignKey> key) {
  sorbel::ResolvedSorbel slot;
  slot.base_url = "http://127.0.0.1:1/coding/v1";
  slot.models_base_url = slot.base_url;
  slot.api_key = "sk-slot";
  slot.sign_key = std::move(key);
  slot.tier = sorbel::kTierFree;
  slot.supports_vision = VisionSupport::Yes;
  return slot;
}

const SorbelSignKey kFreshKey{"c2VjcmV0", "k-1", "2030-01-01 12:00:00"};  // due at 11:30
// Runs out a whole day after kFreshKey, so it is not yet due at the fixture's 11:00 and suits
// tests that are not about renewal.
const SorbelSignKey kNewKey{"bmV3", "k-2", "2030-01-02 12:00:00"};

class ResolveAgentRequestTest : public ::testing::Test {
 protected:
  // Runs the preparation for session "s-1" with a single user message and a token that is never
  // cancelled. Whatever bind stored last decides the route.
  vintrel::Result<AgentRequest, std::string> resolve(std::vector<ImageContent> images = {}) {
    return resolve_agent_request(services_, "s-1", "/work", {{"user", "看图"}}, std::move(images),
                                 vintrel::CancellationToken::never());
  }
  // Replaces the stored session as a whole. A model given to an earlier bind does not survive, so
  // bind("sorbel/pro/abc") after bind("sorbel/gold", "m-x") leaves the session without a model of
  // its own.
  void bind(std::string provider, std::optional<std::string> model = std::nullopt) {
    session_store::SessionMeta meta;
    meta.id = "s-1";
    meta.provider = std::move(provider);
    meta.model = std::move(model);
    meta.reasoning_effort = "high";
    meta.project_id = "p-9";
    meta.permission_mode = session_settings::PermissionMode::Plan;
    services_.stored = meta;
  }

  kelvane::testing::TempDir home_;
  // Must be declared after home_, whose path it reads while being constructed. Members are
  // destroyed in reverse, so this object also goes before the directory it points at.
  kelvane::testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  FakeServices services_;
  LogCapture logs_;
};

TEST_F(ResolveAgentRequestTest, AUserProviderSessionGetsItsProviderAndKeepsItsImages) {
  providers::ProvidersConfigDto config;
  providers::ProviderDto mine;
  mine.type = "ollama";
  mine.base_url = "http://127.0.0.1:11434";
  mine.models = {{"qwen3:8b"}, {"llava"}};
  config.providers["mine"] = mine;
  ASSERT_TRUE(providers::save(config));
  bind("mine");
  // Set to show it is ignored: the session names no model, and the run must take the first one its
  // provider lists, qwen3:8b, and not the hosted default.
  services_.sorbel_.default_id = "hosted-default";

  auto request = resolve({ImageContent{"image/png", "AAAA"}});
  ASSERT_TRUE(request) << request.error();
  ASSERT_TRUE(request->user_provider);
  EXPECT_EQ(request->user_provider->model, "qwen3:8b");
  EXPECT_EQ(request->model, "qwen3:8b");
  EXPECT_EQ(request->images.size(), 1U);
  // Support is unknown here, not denied, and that is enough for the image to stay in the request.
  // Only a definite No leads to a description in these tests.
  EXPECT_EQ(request->vision_support, VisionSupport::Unknown);
  EXPECT_EQ(request->slot_kind, sorbel::kNoTier);
  EXPECT_EQ(request->tier_label, std::nullopt);
  EXPECT_EQ(request->api_key, "");
  EXPECT_EQ(request->user_id, "u-1");
  EXPECT_EQ(request->reasoning_effort, "high");
  EXPECT_EQ(request->project_id, "p-9");
  EXPECT_EQ(request->permission_mode, session_settings::PermissionMode::Plan);
  // The hosted service was never asked for a slot, which fits the empty API key and the missing
  // tier above.
  EXPECT_TRUE(services_.sorbel_.resolved.empty());
  EXPECT_EQ(request->description_chars, std::nullopt);

  // A binding to a provider absent from the saved config is an error that names it. The run does
  // not drop back to hosted routing, which would change the user's model without a word.
  bind("gone");
  auto gone = resolve();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "会话绑定的模型服务「gone」已不存在，请重新选择模型");
}

TEST_F(ResolveAgentRequestTest, WithoutAHostedSlotThereIsNoHostedRunAndTheErrorSaysSo) {
  sorbel::NoSorbelService none;
  // Puts the real NoSorbelService behind the interface while borrowing session loading, time and
  // HTTP client from the fixture. It holds the fixture's services by reference, so it must not
  // outlive them.
  struct Standin final : RunPrepServices {
    explicit Standin(FakeServices& base) : base_(base) {}
    auth::AuthService& auth() override { return auth_; }
    sorbel::SorbelService& sorbel() override { return none_; }
    vintrel::Result<session_store::SessionMeta, std::string>
    load_session(std::string_view w, std::string_view s) override {
      return base_.load_session(w, s);
    }
    std::string device_id() override { return "dev"; }
    bool sign_enabled() override { return true; }
    std::chrono::local_seconds local_now() override { return base_.now; }
    void record_vision_caption(std::string_view, std::size_t, std::size_t,
                               const std::optional<std::string>&) override {}
    const vintrel::http::HttpClient& http_client() override { return base_.http_client(); }
    const vintrel::Clock& clock() override { return vintrel::Clock::real(); }
    FakeServices& base_;
    auth::StoredAuthService auth_{auth::auth_file_path(), {}, vintrel::Clock::real(), {}};
    sorbel::NoSorbelService none_;
  } standin(services_);
  // No session is stored, so this takes the automatic hosted route, and the refusal of the slot
  // service has to come back as the error text.
  auto request = resolve_agent_request(standin, "s", "/w", {}, std::nullopt,
                                       vintrel::CancellationToken::never());
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error(), sorbel::kNoHostedSlot);
}

TEST_F(ResolveAgentRequestTest, AnUnstoredSessionRoutesAutomaticallyWithTheFallbackModel) {
  services_.sorbel_.slot = free_slot(kFreshKey);
  // Moves 11:00 back to 10:00, well ahead of the 11:30 at which kFreshKey falls due. The key is
  // then used as it stands, and the empty refresh list below confirms it.
  services_.now -= std::chrono::hours(1);
  auto request = resolve();
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->model, kFallbackModel);
  // With neither a session model nor a hosted default, the fallback model is asked for, and "auto"
  // shows that no binding was named.
  EXPECT_EQ(services_.sorbel_.resolved, (std::vector<std::string>{"deepseek-v3.2|auto|u-1|owner"}));
  EXPECT_EQ(request->permission_mode, session_settings::PermissionMode::AcceptEdits);
  EXPECT_FALSE(request->project_session);
  // The label stays empty under automatic routing although the slot itself reports the free tier
  // in slot_kind.
  EXPECT_EQ(request->tier_label, std::nullopt);
  EXPECT_EQ(request->slot_kind, sorbel::kTierFree);
  EXPECT_EQ(request->sign_key, kFreshKey);
  EXPECT_EQ(request->api_key, "sk-slot");
  EXPECT_TRUE(services_.auth_.refreshes.empty());
  EXPECT_EQ(signing_material(*request, "dev-1")->device_id, "dev-1");

  // "gold" is not a known tier, so the binding is logged and routed automatically instead of
  // failing the run. The session's own model, m-x, still wins over the hosted default set on the
  // next line.
  bind("sorbel/gold", "m-x");
  services_.sorbel_.default_id = "unused";
  ASSERT_TRUE(resolve());
  EXPECT_EQ(services_.sorbel_.resolved.back(), "m-x|auto|u-1|owner");
  EXPECT_EQ(logs_.lines().back(), "[sorbel] 未知的 Sorbel 档位标识，按自动路由处理：sorbel/gold");

  // No model is bound this time, so the hosted default is used. The "sorbel/" prefix is cut and
  // "pro/abc" goes to the slot service, while the label keeps just "pro". The fake's slot is still
  // a free one, so that label comes from the binding.
  bind("sorbel/pro/abc");
  services_.sorbel_.default_id = "pro-default";
  auto pro = resolve();
  ASSERT_TRUE(pro);
  EXPECT_EQ(services_.sorbel_.resolved.back(), "pro-default|pro/abc|u-1|owner");
  EXPECT_EQ(pro->tier_label, "pro");

  services_.sorbel_.slot = free_slot(std::nullopt);
  // A key of blanks counts as no key, so the run stops with the request to bind one.
  services_.sorbel_.slot->api_key = "  ";
  auto keyless = resolve();
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error(), kBindKeyFirst);
}

// A refresh is tried once in each row, because the key is either missing or due. The rows differ
// in what follows: a new key replaces the old one, a failed refresh leaves a due key in use, and
// without any key the run still goes ahead, unsigned and with a logged line.
TEST_F(ResolveAgentRequestTest, TheFreeSlotsSigningKeyIsRenewedWhenMissingOrDue) {
  struct Case {
    std::string_view name;
    std::optional<SorbelSignKey> current;
    bool refresh_ok;
    bool expired;
    std::optional<SorbelSignKey> brought;
    std::optional<SorbelSignKey> used;
    std::string line;  // empty: none
    int logouts;
  };
  const Case cases[] = {
      {"due, renewed", kFreshKey, true, false, kNewKey, kNewKey, "", 0},
      {"missing, refresh brings none", std::nullopt, true, false, std::nullopt, std::nullopt,
       "[agent_start] 免费档缺签名密钥，补领未拿到新密钥，本轮将不带签名头发出", 0},
      {"due, refresh fails", kFreshKey, false, false, std::nullopt, kFreshKey,
       "[agent_start] 免费档签名密钥临近过期但续期未成功，沿用现有密钥", 0},
      {"missing, refresh fails on an expired login", std::nullopt, false, true, std::nullopt,
       std::nullopt, "[agent_start] 免费档缺签名密钥且补领失败，本轮将不带签名头发出", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // New services for each row, since refreshes and logouts add up and a key saved by one row
    // could otherwise reach the next.
    FakeServices services;
    services.now += std::chrono::minutes(30);  // 11:30, the moment kFreshKey falls due
    services.sorbel_.slot = free_slot(c.current);
    services.auth_.refresh_ok = c.refresh_ok;
    services.auth_.expired = c.expired;
    services.auth_.refreshed_key = c.brought;
    // A capture of its own for each row, so the last line compared below can't be one left by an
    // earlier row.
    LogCapture logs;
    auto request = resolve_agent_request(services, "s", "/w", {}, std::nullopt,
                                         vintrel::CancellationToken::never());
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->sign_key, c.used);
    EXPECT_EQ(services.auth_.refreshes, (std::vector<std::string>{"jwt@dev-1"}));
    // A failed refresh ends the login when the token has expired locally, as in the last row. The
    // row before it fails the same way on a login that is still valid and must not log out.
    EXPECT_EQ(services.auth_.logouts, c.logouts);
    EXPECT_EQ(logs.lines().empty() ? "" : logs.lines().back(), c.line);
  }

  services_.sorbel_.slot = free_slot(kFreshKey);
  // With signing switched off the slot's key is dropped from the request even though it is present
  // and not yet due, so there is no signing material to build either.
  services_.signing = false;
  auto unsigned_run = resolve();
  ASSERT_TRUE(unsigned_run);
  EXPECT_EQ(unsigned_run->sign_key, std::nullopt);
  EXPECT_EQ(signing_material(*unsigned_run, "dev-1"), std::nullopt);
}

TEST_F(ResolveAgentRequestTest, ModelMetadataIsLearntFromTheSlotsListOnce) {
  sorbel::ResolvedSorbel team = free_slot(std::nullopt);
  team.tier = sorbel::kTierTeam;
  team.slot_id = "team";
  // Unknown leaves the answer to the model list. The session's model m-1 lists "image_url" among
  // its inputs, and that turns support into Yes below.
  team.supports_vision = VisionSupport::Unknown;
  services_.sorbel_.slot = team;
  // The missing metadata is what makes the run fetch the slot's model list; the window of 64000
  // comes from the m-1 entry.
  services_.sorbel_.has_meta = false;
  services_.sorbel_.list.ok = true;
  services_.sorbel_.list.models = {{"m-1", "m-1", 64000, {"text", "image_url"}},
                                   {"qwen3-vl-plus", "qwen3-vl-plus"}};
  bind("sorbel/team", "m-1");
  auto request = resolve();
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->context_window, 64000U);
  EXPECT_EQ(request->vision_support, VisionSupport::Yes);
  EXPECT_EQ(request->tier_label, "team");
  EXPECT_EQ(request->slot_kind, sorbel::kTierTeam);
  // The first "team" comes from asking whether metadata exists, the second from recording it. Both
  // must use the same label, or the record would not be found by the next question.
  EXPECT_EQ(services_.sorbel_.meta_labels, (std::vector<std::string>{"team", "team"}));
  EXPECT_EQ(services_.sorbel_.fetches, 1);

  services_.sorbel_.has_meta = true;
  ASSERT_TRUE(resolve());
  // Still 1: once metadata exists, the run does not fetch the list again.
  EXPECT_EQ(services_.sorbel_.fetches, 1);

  // The free binding's record fails: logged, the run goes on.
  services_.sorbel_.slot = free_slot(kNewKey);
  services_.sorbel_.has_meta = false;
  // The list is fetched but holds no such model. The window stays empty, and vision support
  // becomes Unknown although free_slot says Yes, so the slot's own answer does not stand in for a
  // model missing from the list.
  bind("sorbel/free", "unlisted");
  auto unlisted = resolve();
  ASSERT_TRUE(unlisted);
  EXPECT_EQ(unlisted->context_window, std::nullopt);
  EXPECT_EQ(unlisted->vision_support, VisionSupport::Unknown);
  EXPECT_EQ(logs_.lines().back(), "[agent_start] 记录模型上下文失败：disk full");
}

TEST_F(ResolveAgentRequestTest, ImagesForAModelWithoutVisionAreDescribedOnce) {
  LoopbackHttpServer server;
  sorbel::ResolvedSorbel slot = free_slot(kNewKey);
  // The trailing slash is deliberate: the request target checked below is
  // "/coding/v1/chat/completions", with no doubled slash before "chat".
  slot.base_url = server.url("/coding/v1/");
  slot.supports_vision = VisionSupport::No;
  slot.vision_helper = "Qwen/Qwen3-VL-8B-Instruct";
  services_.sorbel_.slot = slot;
  bind("sorbel/free", "text-only");

  // Vision yes: the images stay and nothing is sent.
  services_.sorbel_.slot->supports_vision = VisionSupport::Yes;
  auto kept = resolve({ImageContent{"image/png", "AAAA"}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->images.size(), 1U);
  EXPECT_EQ(server.connections(), 0U);

  services_.sorbel_.slot->supports_vision = VisionSupport::No;
  // Queued before the run, because the description is requested during resolve and needs its
  // answer ready.
  server.push(ConnectionScript::respond(200, kCaptionBody));
  // Two images go out in a single request, as the connection count of 1 shows. Afterwards the
  // request carries no images, since their description has taken their place in the last message's
  // text.
  auto described = resolve({ImageContent{"image/png", "AAAA"}, ImageContent{"image/webp", "BBBB"}});
  ASSERT_TRUE(described) << described.error();
  EXPECT_TRUE(described->images.empty());
  ASSERT_TRUE(described->description_chars);
  EXPECT_EQ(*described->description_chars, 7U);
  EXPECT_NE(described->messages.back().content.find("图1: 登录页"), std::string::npos);
  EXPECT_EQ(services_.captions, (std::vector<std::string>{"s-1:2:7:u-1"}));
  // Wait before indexing: the server's list of requests is read from this thread and must hold the
  // entry first.
  ASSERT_TRUE(server.wait_for_requests(1));
  const auto request = server.requests()[0];
  EXPECT_EQ(request.target, "/coding/v1/chat/completions");
  EXPECT_TRUE(request.header("x-kelvane-sb-request-id").has_value());
  EXPECT_EQ(server.connections(), 1U);

  // A free plan whose models hold no vision model has no helper, whatever the slot had.
  services_.sorbel_.plan = std::vector<std::string>{"text-only", "other"};
  auto refused = resolve({ImageContent{"image/png", "AAAA"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kNoVisionHelper);
  EXPECT_EQ(server.connections(), 1U);

  // A plan that cannot be read filters nothing and says so.
  services_.sorbel_.plan = Err(std::string("无法连接服务：refused"));
  // The unreadable plan lets the slot's helper through again, so this run sends a request of its
  // own and needs a second scripted answer.
  server.push(ConnectionScript::respond(200, kCaptionBody));
  ASSERT_TRUE(resolve({ImageContent{"image/png", "AAAA"}}));
  bool logged = false;
  // Every line is searched, because the run may log others after the one wanted.
  for (const std::string& line : logs_.lines()) {
    logged =
        logged || line == "[sorbel] 取套餐模型清单失败，本次不按套餐过滤：无法连接服务：refused";
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace kelvane::kernel_host::run_prep
