/*
 * Lets tests start agents against a real session database, with model requests going to a scripted
 * test server. The constructor saves a provider pointing at that server and a session that uses
 * it; start() then runs agent_start with TestRunPrep, whose device id and local time are fixed.
 * Results are read from the recorded events and the turn journal. Tests wait for events by
 * polling, since a started agent may report them later.
 */
#include "tests/app/agent_runtime/session_start_fixture.h"

#include <fstream>
#include <thread>

#include "app/providers/providers.h"
#include "app/session_store/rows.h"

namespace kelvane::agent_runtime::testing {

// Streams the first text, then holds the reply open until the gate is opened. A test can thus act
// while the model is in mid-answer and let the rest follow afterwards.
ConnectionScript says_after(std::string_view before, std::shared_ptr<kelvane::testing::Gate> gate,
                            std::string_view after) {
  ConnectionScript script;
  script.read_request()
      .head(200, {{"content-type", "text/event-stream"}})
      .chunk(sse_text(before))
      .wait(std::move(gate))
      .chunk(sse_text(after));
  // The closing events come after the second text, so the reader does not take the stream for
  // finished while the gate is shut.
  for (const std::string& chunk : kSseStop) script.chunk(chunk);
  script.end_chunks();
  return script;
}

TestRunPrep::TestRunPrep(std::shared_ptr<const sessions::SessionService> sessions)
    : sessions_(std::move(sessions)) {}

TestRunPrep::~TestRunPrep() = default;

auth::AuthService& TestRunPrep::auth() {
  return auth_;
}

sorbel::SorbelService& TestRunPrep::sorbel() {
  return sorbel_;
}

vintrel::Result<session_store::SessionMeta, std::string>
TestRunPrep::load_session(std::string_view working_dir, std::string_view session_id) {
  // Counted before the load, so failed attempts are included.
  ++loads;
  auto meta = sessions_->load(working_dir, session_id);
  // This interface reports errors as plain text, so only the display form is passed on.
  if (!meta) return vintrel::Err(meta.error().display());
  return std::move(*meta);
}

std::string TestRunPrep::device_id() {
  return "device-1";
}

bool TestRunPrep::sign_enabled() {
  return true;
}

std::chrono::local_seconds TestRunPrep::local_now() {
  // The same midnight on every call, so that text built from the date does not vary between runs.
  // clock() below still runs in real time.
  return std::chrono::local_days(std::chrono::year(2030) / 1 / 1);
}

void TestRunPrep::record_vision_caption(std::string_view, std::size_t, std::size_t,
                                        const std::optional<std::string>&) {}

const vintrel::http::HttpClient& TestRunPrep::http_client() {
  return **client_;
}

const vintrel::Clock& TestRunPrep::clock() {
  return vintrel::Clock::real();
}

SessionStartTest::SessionStartTest() {
  // The folder has to exist before the file can be created in it.
  fs::create_directories(project_);
  std::ofstream(project_ / "README.md") << "demo\n";
  providers::ProvidersConfigDto config;
  providers::ProviderDto mine;
  mine.type = "openai";
  mine.base_url = server_.url("/v1");
  mine.api_key = "sk-own-key";
  mine.models = {{"own-model"}};
  config.providers["mine"] = mine;
  // EXPECT and not ASSERT: a fatal assertion returns from its function, which GoogleTest does not
  // support in a constructor.
  EXPECT_TRUE(providers::save(config));
  store_session("s1", session_settings::SessionKind::Project);
}

SessionStartTest::~SessionStartTest() = default;

void SessionStartTest::store_session(const std::string& id, session_settings::SessionKind kind) {
  session_store::StoredSession session;
  session.id = id;
  session.name = "demo";
  session.working_dir = project_.string();
  sqlite::Connection db = open_store();
  // The model and provider names must match the entry saved in the constructor, or a start could
  // not resolve them.
  auto stored = session_store::store_new_session(
      db, session, kind, std::string("own-model"), session_settings::PermissionMode::AcceptEdits,
      std::string("mine"), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(stored) << stored.error().display();
}

// The statement must take the session id as ?1. It is the one value bound, so the new column
// values are written into the SQL itself.
void SessionStartTest::set_column(std::string_view id, sqlite::Sql sql) {
  sqlite::Connection db = open_store();
  auto update = db.prepare(sql);
  ASSERT_TRUE(update) << update.error().message;
  ASSERT_TRUE(update->bind_text(1, id));
  ASSERT_TRUE(update->run());
}

vintrel::Result<void, AppError> SessionStartTest::start(std::string text, std::string id,
                                                        std::optional<std::string> folder) {
  return agent_start(registry_, services_, prep_, std::move(id), folder.value_or(project_.string()),
                     {ChatMessage{"user", std::move(text)}}, std::nullopt,
                     vintrel::CancellationToken::never());
}

// Checks at least once, then every 5 ms until kWaitLimit has passed. It returns false on timeout
// without failing the test, so the caller has to check the result.
bool SessionStartTest::wait_until(const std::function<bool()>& ready) {
  const auto until = std::chrono::steady_clock::now() + kWaitLimit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::size_t SessionStartTest::events_named(std::string_view name) const {
  std::size_t seen = 0;
  for (const std::string& n : sink_->names()) seen += n == name ? 1 : 0;
  return seen;
}

bool SessionStartTest::wait_for_events(std::string_view name, std::size_t count) {
  // At least and not exactly: several events may arrive between two polls, and an exact count
  // could be missed.
  return wait_until([&] { return events_named(name) >= count; });
}

std::vector<Json> SessionStartTest::journal(std::string_view kind) const {
  return journal_records(journal_path_, kind);
}

std::vector<std::string> SessionStartTest::teardown_actors() const {
  std::vector<std::string> actors;
  // A record without an actor gives an empty string, so the list keeps one entry per teardown.
  for (const Json& record : journal("turn_teardown")) actors.push_back(record.value("actor", ""));
  return actors;
}

RegistryServices SessionStartTest::registry_services() const {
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

}  // namespace kelvane::agent_runtime::testing
