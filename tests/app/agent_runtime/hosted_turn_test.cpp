// A hosted turn from the stored slots: run preparation over the real slot store and stored
// login in a temporary folder, then the turn's provider talking to a loopback fake of the
// hosted service's OpenAI-compatible chat endpoint.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/agent_runtime/provider_choice.h"
#include "app/auth/auth_service.h"
#include "app/kernel_host/driver/agent_request.h"
#include "app/sorbel/sorbel_service.h"
#include "engine/kernel/message.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/openai_stream.h"
#include "tests/support/scoped_sorbel_origin.h"
#include "tests/support/temp_dir.h"

namespace kelvane::agent_runtime {
namespace {

using kernel_host::run_prep::RunPrepServices;

// Gives run preparation the real login and slot store, held by reference, so both must outlive
// this object. The remaining answers are fixed, which leaves the two stores as the source of what
// the test checks.
class StoredRunServices final : public RunPrepServices {
 public:
  StoredRunServices(auth::AuthService& auth, sorbel::SorbelService& sorbel)
      : auth_(auth), sorbel_(sorbel) {}
  auth::AuthService& auth() override { return auth_; }
  sorbel::SorbelService& sorbel() override { return sorbel_; }
  vintrel::Result<session_store::SessionMeta, std::string> load_session(std::string_view,
                                                                        std::string_view) override {
    // Every session lookup fails, so the model and context length in the resolved request cannot
    // come from a session record.
    return vintrel::Err(std::string("会话不存在"));
  }
  std::string device_id() override { return "dev-1"; }
  bool sign_enabled() override { return true; }
  std::chrono::local_seconds local_now() override {
    // Midnight of a fixed day, so the outcome does not hang on the day the test is run.
    return std::chrono::local_days(std::chrono::year(2029) / 6 / 1);
  }
  void record_vision_caption(std::string_view, std::size_t, std::size_t,
                             const std::optional<std::string>&) override {}
  // The first star takes the client pointer out of the result, the second the client out of the
  // pointer; this relies on the build below having succeeded.
  const vintrel::http::HttpClient& http_client() override { return **client_; }
  const vintrel::Clock& clock() override { return clock_; }

 private:
  auth::AuthService& auth_;
  sorbel::SorbelService& sorbel_;
  vintrel::ManualClock clock_;
  vintrel::Result<vintrel::http::SharedHttpClient, vintrel::http::HttpError> client_ =
      vintrel::http::HttpClientBuilder{}.build();
};

TEST(HostedTurnTest, TheFreeSlotsDefaultModelRunsWithSignedRequests) {
  kelvane::testing::TempDir dir;
  kelvane::testing::LoopbackHttpServer server;
  // Needs the server's address, so it comes after the server; being destroyed in reverse order, it
  // is also undone while the server still exists. It must be in place before the request is
  // resolved, whose base URL is expected to start with this address.
  kelvane::testing::ScopedSorbelOrigin origin(server.url(""));
  vintrel::ManualClock clock;
  auth::StoredAuthService login(dir.path() / "auth.json", {}, clock, {});
  ASSERT_TRUE(login.persist_login_success("jwt-1", std::nullopt, {"ann", "Ann"}));
  auto slots = sorbel::StoredSorbelService::open(dir.path() / "sorbel.json", clock).value();
  sorbel::ModelInfo glm{"glm-5", "GLM"};
  // The one place where 200000 is given; finding it as the request's context window shows that the
  // recorded model data was looked up.
  glm.context_len = 200000;
  ASSERT_TRUE(slots->record_model_meta(sorbel::kTierFree, {glm}));
  // Two models are stored, so the later check for glm-5 also shows which of them is picked. The
  // key id k-1 saved here is the one expected in the request's header.
  ASSERT_TRUE(slots->save_free("sk-free-0001", {"glm-5", "deepseek-v3.2"},
                               sorbel::SorbelSignKey{"c2VjcmV0", "k-1", "2030-01-01 00:00:00"}));

  StoredRunServices services(login, *slots);
  // Resolving and building are separate steps: this one turns the stored slot into plain request
  // data, and `build_provider_for` then makes a provider from that data, the device id and the
  // slots.
  auto request = kernel_host::run_prep::resolve_agent_request(services, "s-1", "/work",
                                                              {{"user", "hi"}}, std::nullopt,
                                                              vintrel::CancellationToken::never());
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->model, "glm-5");
  EXPECT_EQ(request->base_url, server.url("") + "/coding/v1");
  EXPECT_EQ(request->context_window, 200000U);
  EXPECT_EQ(request->slot_kind, sorbel::kTierFree);

  auto built = build_provider_for(*request, "dev-1", *slots);
  ASSERT_TRUE(built) << built.error();
  // Queued before the call, so that an answer is ready when the request arrives.
  server.push(kelvane::testing::says("hello"));
  const std::vector<vintrel::kernel::Message> messages = {vintrel::kernel::Message::user("hi")};
  auto stream = built->provider->chat_stream(messages, {}, vintrel::kernel::ChatOptions{},
                                             vintrel::CancellationToken::never());
  ASSERT_TRUE(stream);
  // A returned stream does not show that the server has recorded the request; without this wait,
  // `sent[0]` could read an empty list.
  ASSERT_TRUE(server.wait_for_requests(1));
  const auto sent = server.requests();
  EXPECT_EQ(sent[0].target, "/coding/v1/chat/completions");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer sk-free-0001");
  EXPECT_EQ(sent[0].header("x-sb-keyid"), "k-1");
  EXPECT_EQ(sent[0].header("x-sb-device-id"), "dev-1");
  // Only the length of the signature is checked, not its value. A missing header becomes an empty
  // string of size 0 and fails the comparison instead of throwing.
  EXPECT_EQ(sent[0].header("x-sb-sign").value_or("").size(), 64U);
  // The quotes are part of the search, so a longer model name that merely contains glm-5 does not
  // match.
  EXPECT_NE(sent[0].body.find("\"glm-5\""), std::string::npos);
}

}  // namespace
}  // namespace kelvane::agent_runtime
