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

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/agent_runtime/session_start.h"
#include "app/auth/auth_service.h"
#include "app/providers/providers.h"
#include "app/session_store/rows.h"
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
inline ConnectionScript says_after(std::string_view before,
                                   std::shared_ptr<kelvane::testing::Gate> gate,
                                   std::string_view after) {
  ConnectionScript script;
  script.read_request()
      .head(200, {{"content-type", "text/event-stream"}})
      .chunk(sse_text(before))
      .wait(std::move(gate))
      .chunk(sse_text(after));
  for (const std::string& chunk : kSseStop) script.chunk(chunk);
  script.end_chunks();
  return script;
}

// Run preparation as the host gives it: nobody signed in, no hosted slot, the stored sessions of
// the test's database.
class TestRunPrep final : public kernel_host::run_prep::RunPrepServices {
 public:
  explicit TestRunPrep(std::shared_ptr<const sessions::SessionService> sessions)
      : sessions_(std::move(sessions)) {}
  auth::AuthService& auth() override { return auth_; }
  sorbel::SorbelService& sorbel() override { return sorbel_; }
  vintrel::Result<session_store::SessionMeta, std::string>
  load_session(std::string_view working_dir, std::string_view session_id) override {
    ++loads;
    auto meta = sessions_->load(working_dir, session_id);
    if (!meta) return vintrel::Err(meta.error().display());
    return std::move(*meta);
  }
  std::string device_id() override { return "device-1"; }
  bool sign_enabled() override { return true; }
  std::chrono::local_seconds local_now() override {
    return std::chrono::local_days(std::chrono::year(2030) / 1 / 1);
  }
  void record_vision_caption(std::string_view, std::size_t, std::size_t,
                             const std::optional<std::string>&) override {}
  const vintrel::http::HttpClient& http_client() override { return **client_; }
  const vintrel::Clock& clock() override { return vintrel::Clock::real(); }

  // How often the stored session was read.
  std::atomic<int> loads{0};

 private:
  std::shared_ptr<const sessions::SessionService> sessions_;
  auth::SignedOutAuth auth_;
  sorbel::NoSorbelService sorbel_;
  vintrel::Result<vintrel::http::SharedHttpClient, vintrel::http::HttpError> client_ =
      vintrel::http::HttpClientBuilder{}.build();
};

class SessionStartTest : public sessions::ServiceTest {
 protected:
  SessionStartTest() {
    fs::create_directories(project_);
    std::ofstream(project_ / "README.md") << "demo\n";
    providers::ProvidersConfigDto config;
    providers::ProviderDto mine;
    mine.type = "openai";
    mine.base_url = server_.url("/v1");
    mine.api_key = "sk-own-key";
    mine.models = {{"own-model"}};
    config.providers["mine"] = mine;
    EXPECT_TRUE(providers::save(config));
    store_session("s1", session_settings::SessionKind::Project);
  }

  void store_session(const std::string& id, session_settings::SessionKind kind) {
    session_store::StoredSession session;
    session.id = id;
    session.name = "demo";
    session.working_dir = project_.string();
    sqlite::Connection db = open_store();
    auto stored = session_store::store_new_session(
        db, session, kind, std::string("own-model"), session_settings::PermissionMode::AcceptEdits,
        std::string("mine"), std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(stored) << stored.error().display();
  }

  void set_column(std::string_view id, sqlite::Sql sql) {
    sqlite::Connection db = open_store();
    auto update = db.prepare(sql);
    ASSERT_TRUE(update) << update.error().message;
    ASSERT_TRUE(update->bind_text(1, id));
    ASSERT_TRUE(update->run());
  }

  vintrel::Result<void, AppError> start(std::string text, std::string id = "s1",
                                        std::optional<std::string> folder = std::nullopt) {
    return agent_start(registry_, services_, prep_, std::move(id),
                       folder.value_or(project_.string()), {ChatMessage{"user", std::move(text)}},
                       std::nullopt, vintrel::CancellationToken::never());
  }

  // Waits (in real time, at most `kWaitLimit`) until `ready` holds.
  static bool wait_until(const std::function<bool()>& ready) {
    const auto until = std::chrono::steady_clock::now() + kWaitLimit;
    while (!ready()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::size_t events_named(std::string_view name) const {
    std::size_t seen = 0;
    for (const std::string& n : sink_->names()) seen += n == name ? 1 : 0;
    return seen;
  }

  // Waits until the front end has seen `count` events named `name`.
  bool wait_for_events(std::string_view name, std::size_t count) {
    return wait_until([&] { return events_named(name) >= count; });
  }

  // The journal's records of `kind`.
  std::vector<Json> journal(std::string_view kind) const {
    return journal_records(journal_path_, kind);
  }
  // The actors of the journal's teardown records, in order.
  std::vector<std::string> teardown_actors() const {
    std::vector<std::string> actors;
    for (const Json& record : journal("turn_teardown")) actors.push_back(record.value("actor", ""));
    return actors;
  }

  std::string body_of(std::string_view id) { return stored(id).body; }

  fs::path project_ = dir_.path() / "project";
  fs::path journal_path_ = dir_.path() / "logs" / "turn-lifecycle.log";
  LoopbackHttpServer server_;
  std::shared_ptr<RecordingAgentSink> sink_ = std::make_shared<RecordingAgentSink>();
  std::shared_ptr<const sessions::SessionService> sessions_ =
      std::make_shared<const sessions::SessionService>(db_path());
  // What the case's registry is built over; a second registry over the same is the application
  // started again.
  RegistryServices registry_services() const {
    return {
        .sink = sink_,
        .app = nullptr,
        .workspace = nullptr,
        .mcp = nullptr,
        .sessions = sessions_,
        .journal = turn_journal::TurnJournal(journal_path_, vintrel::Clock::real()),
        .clock = nullptr,
    };
  }
  AgentRegistry registry_{registry_services()};
  StartServices services_{.sorbel = std::make_shared<sorbel::NoSorbelService>(),
                          .device_id = "device-1"};
  TestRunPrep prep_{sessions_};
};

}  // namespace kelvane::agent_runtime::testing
