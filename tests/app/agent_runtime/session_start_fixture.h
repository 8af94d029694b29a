// The fixture of the tests of the session's start, steering and compaction over the real stack:
// the session database and turn journal in the case's HOME, the user's own provider in
// providers.json pointing at a loopback OpenAI-compatible service, run preparation, the
// assembled agent and the session driver.
//
//   TEST_F(SessionStartTest, Answers) {
//     server_.push(says("hi"));
//     ASSERT_TRUE(start("hello"));
//     ASSERT_TRUE(wait_for_events("agent-turn-complete", 1));
//   }
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent_runtime/session_start.h"
#include "app/auth/auth_service.h"
#include "tests/app/agent_runtime/registry_fixture.h"
#include "tests/app/sessions/service_fixture.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/openai_stream.h"
#include "tests/support/real_time_limit.h"

namespace kelvane::agent_runtime::testing {

namespace fs = std::filesystem;
using chat_message::ChatMessage;
using kelvane::testing::ConnectionScript;
using kelvane::testing::kSseStop;
using kelvane::testing::LoopbackHttpServer;
using kelvane::testing::says;
using kelvane::testing::sse_text;
using vintrel::json::Json;

inline constexpr auto kWaitLimit = kelvane::testing::kRealTimeLimit;

// An answer that says `before`, waits at `gate`, then says `after` and ends.
ConnectionScript says_after(std::string_view before, std::shared_ptr<kelvane::testing::Gate> gate,
                            std::string_view after);

// Run preparation as the host gives it: nobody signed in, no hosted slot, the stored sessions of
// the test's database.
class TestRunPrep final : public kernel_host::run_prep::RunPrepServices {
 public:
  explicit TestRunPrep(std::shared_ptr<const sessions::SessionService> sessions);
  ~TestRunPrep() override;
  auth::AuthService& auth() override;
  sorbel::SorbelService& sorbel() override;
  vintrel::Result<session_store::SessionMeta, std::string>
  load_session(std::string_view working_dir, std::string_view session_id) override;
  std::string device_id() override;
  bool sign_enabled() override;
  std::chrono::local_seconds local_now() override;
  void record_vision_caption(std::string_view, std::size_t, std::size_t,
                             const std::optional<std::string>&) override;
  const vintrel::http::HttpClient& http_client() override;
  const vintrel::Clock& clock() override;

  // How often the stored session was read.
  std::atomic<int> loads{0};

 private:
  std::shared_ptr<const sessions::SessionService> sessions_;
  // Nobody is signed in; nothing signs in, so the file is never written.
  auth::StoredAuthService auth_{"auth.json", {}, vintrel::Clock::real(), {}};
  sorbel::NoSorbelService sorbel_;
  vintrel::Result<vintrel::http::SharedHttpClient, vintrel::http::HttpError> client_ =
      vintrel::http::HttpClientBuilder{}.build();
};

class SessionStartTest : public sessions::ServiceTest {
 protected:
  SessionStartTest();
  ~SessionStartTest() override;

  void store_session(const std::string& id, session_settings::SessionKind kind);

  void set_column(std::string_view id, sqlite::Sql sql);

  vintrel::Result<void, AppError> start(std::string text, std::string id = "s1",
                                        std::optional<std::string> folder = std::nullopt);

  // Waits (in real time, at most `kWaitLimit`) until `ready` holds.
  static bool wait_until(const std::function<bool()>& ready);

  std::size_t events_named(std::string_view name) const;

  // Waits until the front end has seen `count` events named `name`.
  bool wait_for_events(std::string_view name, std::size_t count);

  // The journal's records of `kind`.
  std::vector<Json> journal(std::string_view kind) const;
  // The actors of the journal's teardown records, in order.
  std::vector<std::string> teardown_actors() const;

  std::string body_of(std::string_view id) { return stored(id).body; }

  fs::path project_ = dir_.path() / "project";
  fs::path journal_path_ = dir_.path() / "logs" / "turn-lifecycle.log";
  LoopbackHttpServer server_;
  std::shared_ptr<RecordingAgentSink> sink_ = std::make_shared<RecordingAgentSink>();
  std::shared_ptr<const sessions::SessionService> sessions_ =
      std::make_shared<const sessions::SessionService>(db_path());
  // What the case's registry is built over; a second registry over the same is the application
  // started again.
  RegistryServices registry_services() const;
  AgentRegistry registry_{registry_services()};
  StartServices services_{.sorbel = std::make_shared<sorbel::NoSorbelService>(),
                          .device_id = "device-1"};
  TestRunPrep prep_{sessions_};
};

}  // namespace kelvane::agent_runtime::testing
