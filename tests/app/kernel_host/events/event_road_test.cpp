// The whole road of one engine turn to the front end: a scripted model asks for a tool whose output
// holds a private key and a token; the engine's real session runs it; every event goes through the
// session's event mapper and the coalescing stage into the real webview sink, with a recording
// window and a real session database. What the window got and what the display sidecar keeps are
// masked; the engine conversation, stored as the turn's snapshot, keeps the original text.
#include <gtest/gtest.h>

#include <memory>

#include "app/kernel_host/events/emit_coalesce.h"
#include "app/kernel_host/events/session_event_mapper.h"
#include "app/kernel_host/events/webview_sink.h"
#include "app/session_display/running_text.h"
#include "app/session_display/display_sidecar.h"
#include "app/session_store/body_decode.h"
#include "app/session_store/database.h"
#include "app/session_store/stored_session.h"
#include "app/sessions/display_event_batcher.h"
#include "app/sessions/session_service.h"
#include "engine/kernel/agent/builder.h"
#include "tests/app/kernel_host/events/secret_fixtures.h"
#include "tests/app/session_store/store_fixture.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/recording_sink.h"
#include "tests/support/scripted_provider.h"

namespace kelvane::event_map {
namespace {

using kelvane::testing::RecordingEmitter;
using kelvane::testing::RecordingSink;
using kelvane::testing::ScriptedProvider;
using kelvane::testing::ScriptedReply;
using vintrel::json::Json;
using vintrel::kernel::AgentCommand;
using vintrel::kernel::AgentEvent;
using vintrel::kernel::StreamEvent;
namespace fixtures = secret_redact::testing;

constexpr std::string_view kSession = "s1";
constexpr std::string_view kWorkingDir = "/work/app";

// Prints the file it is asked for, streaming it in small chunks as a shell command would.
class PrintFileTool final : public vintrel::kernel::Tool {
 public:
  explicit PrintFileTool(std::string contents) : contents_(std::move(contents)) {}

  std::string name() const override { return "print_file"; }
  std::string description() const override { return "Prints a file."; }
  Json parameters_schema() const override { return Json{{"type", "object"}}; }
  vintrel::kernel::ToolResult execute(std::string_view,
                                      const vintrel::kernel::ToolContext& context) override {
    for (std::size_t at = 0; at < contents_.size(); at += 6) {
      context.progress.emit(std::string_view(contents_).substr(at, 6));
    }
    return {.output = contents_};
  }

 private:
  std::string contents_;
};

class EventRoadTest : public session_store::StoreTest {
 protected:
  void SetUp() override {
    session_store::SessionRow row = sample_row(std::string(kSession));
    row.body = R"({"messages":[]})";
    sqlite::Connection db = open_store();
    ASSERT_TRUE(session_store::write_row(db, row));
  }

  // What the turn's snapshot hook stores: the engine's conversation as the session body.
  void store_conversation(const vintrel::kernel::SessionSnapshot& snapshot) {
    sqlite::Connection db = open_store();
    auto row = sessions::SessionService::load_row(db, kSession);
    ASSERT_TRUE(row) << row.error().display();
    session_store::BodyDecode read = session_store::parse_stored_session(*row);
    read.session.messages = snapshot.messages;
    row->body = session_store::to_body(read.session);
    ASSERT_TRUE(session_store::write_row(db, *row));
  }

  session_store::SessionRow stored_row() {
    sqlite::Connection db = open_store();
    auto row = sessions::SessionService::load_row(db, kSession);
    EXPECT_TRUE(row) << row.error().display();
    return row ? *row : session_store::SessionRow{};
  }

  vintrel::ManualClock clock_;
  sessions::DisplayEventBatcher batcher_{sessions::SessionService(db_path(), clock_), clock_};
  running_text::RunningTextStore text_{db_path(), clock_};
  RecordingEmitter windows_;
  events::WebviewEventSink sink_{windows_, text_, batcher_, clock_};
};

TEST_F(EventRoadTest, AnEngineTurnReachesTheWindowMaskedAndTheStoreUnchanged) {
  const std::string key = fixtures::anthropic_key();
  const std::string pem = fixtures::pem_block();
  const std::string masked_key = key.substr(0, 4) + "***REDACTED***" + key.substr(key.size() - 4);
  const std::string file = "ANTHROPIC_API_KEY=" + key + "\n" + pem + "\n";
  const std::string arguments = R"({"path":"/home/u/.env","token":")" + key + R"("})";

  auto provider = std::make_shared<ScriptedProvider>();
  std::vector<StreamEvent> first;
  for (std::size_t at = 0; at < arguments.size(); at += 4) {
    first.push_back(StreamEvent::ToolCallDelta{
        0, at == 0 ? std::optional<std::string>("call_1") : std::nullopt,
        at == 0 ? std::optional<std::string>("print_file") : std::nullopt,
        arguments.substr(at, 4)});
  }
  first.push_back(StreamEvent::ToolCall{"call_1", "print_file", arguments});
  first.push_back(StreamEvent::Done{});
  provider->push(ScriptedReply::events(std::move(first)));
  provider->push(ScriptedReply::events({StreamEvent::TextDelta{"Done."}, StreamEvent::Done{}}));

  vintrel::kernel::ToolRegistry registry;
  registry.register_tool(std::make_shared<PrintFileTool>(file));
  auto agent = vintrel::kernel::AgentBuilder()
                   .provider(provider)
                   .tools(registry.mount({"print_file"}))
                   .build();
  ASSERT_TRUE(agent) << agent.error().message;
  vintrel::kernel::AgentHandle session = std::move(*agent).spawn();
  auto commands = std::move(session.commands);
  RecordingSink engine_events(std::move(session.events));
  (void)commands.send(AgentCommand::SendMessage{"show my env file", {}});
  ASSERT_TRUE(engine_events.wait_for<AgentEvent::TurnComplete>());
  (void)commands.send(AgentCommand::SyncMessages{});
  const auto synced = engine_events.wait_for<AgentEvent::MessagesSync>();
  ASSERT_TRUE(synced);

  // The driver's path: mapper, coalescer, sink.
  emit_coalesce::Coalescer coalescer([&](std::string_view name, Json payload) {
    sink_.frontend_event({std::string(name), std::move(payload)}, kSession, kWorkingDir);
  });
  SessionEventMapper mapper(AccessMode::Account);
  for (AgentEvent& event : engine_events.events()) {
    for (UiEmit& emit : mapper.map(std::move(event)).emits) {
      coalescer.push({std::move(emit.name), std::move(emit.payload)}, clock_.now());
    }
  }
  coalescer.finish();
  batcher_.flush();  // before the body is rewritten: both writers replace the whole row
  store_conversation(synced->snapshot);

  // The window: every event in its envelope, no secret anywhere, the masks where they belong.
  std::vector<std::string> names;
  std::string streamed_hint;
  std::string chunks;
  Json result;
  for (const auto& sent : windows_.events()) {
    const std::string text = vintrel::json::dump(sent.payload);
    EXPECT_EQ(text.find(key.substr(8, 16)), std::string::npos) << sent.name;
    EXPECT_EQ(text.find("MIIEowIBAAKCAQEA7abc"), std::string::npos) << sent.name;
    EXPECT_EQ(sent.payload["session_id"], kSession);
    EXPECT_EQ(sent.payload["working_dir"], kWorkingDir);
    if (names.empty() || names.back() != sent.name) names.push_back(sent.name);
    if (sent.name == "agent-tool-call-streaming")
      streamed_hint += sent.payload["hint"].get<std::string>();
    if (sent.name == "agent-tool-output-chunk") chunks += sent.payload["chunk"].get<std::string>();
    if (sent.name == "agent-tool-call-result") result = sent.payload;
    if (sent.name == "agent-tool-call-started") {
      EXPECT_EQ(sent.payload["arguments"],
                R"({"path":"/home/u/.env","token":")" + masked_key + R"("})");
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "agent-phase-change", "agent-stream-opened", "agent-tool-call-streaming",
                       "agent-token-usage", "agent-tool-call-started", "agent-phase-change",
                       "agent-tool-output-chunk", "agent-tool-call-result", "agent-stream-opened",
                       "agent-text-delta", "agent-token-usage", "agent-turn-complete",
                       "agent-phase-change", "agent-messages-sync"}));
  // The token was cut into fragments: it is shown once whole, masked.
  EXPECT_EQ(streamed_hint, R"({"path":"/home/u/.env","token":")" + masked_key + R"("})");
  const std::string file_masked =
      "ANTHROPIC_API_KEY=" + masked_key + "\n***PRIVATE KEY REDACTED***\n";
  EXPECT_EQ(chunks, file_masked);
  EXPECT_EQ(result["output"], file_masked);
  EXPECT_EQ(result["success"], true);

  // The display sidecar keeps the masked copies only.
  const session_store::SessionRow row = stored_row();
  std::string recorded;
  for (const auto& record : session_display::parse_sidecar(row).events) {
    recorded += record.event_type + " " + vintrel::json::dump(record.data) + "\n";
    EXPECT_NE(record.event_type, "agent-tool-call-streaming");
  }
  EXPECT_NE(recorded.find(R"(agent-tool-call-result {"call_id":"call_1")"), std::string::npos)
      << recorded;
  EXPECT_NE(recorded.find(R"(agent-tool-output-chunk {"call_id":"call_1","chunk":)"),
            std::string::npos);
  EXPECT_NE(recorded.find("***PRIVATE KEY REDACTED***"), std::string::npos);
  EXPECT_NE(recorded.find(masked_key), std::string::npos);
  EXPECT_EQ(recorded.find(key), std::string::npos);
  EXPECT_EQ(recorded.find(pem), std::string::npos);

  // The engine conversation keeps what the model wrote and what the tool gave it.
  const session_store::BodyDecode stored = session_store::parse_stored_session(row);
  ASSERT_TRUE(stored.clean()) << *stored.problem;
  bool saw_call = false;
  bool saw_result = false;
  for (const auto& message : stored.session.messages) {
    for (const auto& call : message.tool_calls) saw_call |= call.arguments == arguments;
    saw_result |= message.tool_call_id == "call_1" && message.text.find(file) != std::string::npos;
  }
  EXPECT_TRUE(saw_call);
  EXPECT_TRUE(saw_result);
}

}  // namespace
}  // namespace kelvane::event_map
