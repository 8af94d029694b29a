// `telemetry_record_event` through the real dispatcher, with a recorder that hands each recorded
// event to the test.
#include "app/lib/commands/telemetry/telemetry_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/lib/commands/built_handlers.h"
#include "app/lib/ipc/handler_registry.h"
#include "engine/toolkit/channel.h"
#include "engine/toolkit/json.h"
#include "tests/support/ipc_calls.h"
#include "tests/support/real_time_limit.h"
#include "tests/support/temp_dir.h"

namespace kelvane::telemetry_commands {
namespace {

using vintrel::json::Json;

// One call to the recorder, flattened, so that the three recording methods can share one channel.
struct Recorded {
  std::string event;
  Json payload;
  std::optional<std::string> account;
};

// Passes each call on as a message instead of storing it, so a test can wait for an event and also
// see the order in which events came.
class ChannelRecorder final : public UiEventRecorder {
 public:
  explicit ChannelRecorder(vintrel::Sender<Recorded> out) : out_(std::move(out)) {}
  // The result of the send is dropped. A lost event shows up in the test instead, when
  // next_recorded() runs into its limit.
  void record_ui_event_with_payload(const std::string& event, const Json& payload,
                                    const std::optional<std::string>& account) override {
    (void)out_.send(Recorded{event, payload, account});
  }
  // The short keys are this recorder's own, chosen for the comparison in the tests. An absent
  // open_from is written as null, so it stays distinct from an empty text.
  void record_chat_open(const ChatOpen& open) override {
    (void)out_.send(Recorded{"chat_open",
                             Json{{"session", open.session_id},
                                  {"project", open.is_project},
                                  {"new", open.is_new},
                                  {"empty", open.is_empty},
                                  {"repo", open.repo_host},
                                  {"from", vintrel::json::or_null(open.open_from)}},
                             open.account_id});
  }
  // Differs from the open report in having attach, model and provider and no empty flag. An empty
  // model stays "" while an absent one becomes null.
  void record_chat_send(const ChatSend& send) override {
    (void)out_.send(Recorded{"chat_send",
                             Json{{"session", send.session_id},
                                  {"project", send.is_project},
                                  {"new", send.is_new},
                                  {"attach", send.has_attach},
                                  {"repo", send.repo_host},
                                  {"from", vintrel::json::or_null(send.open_from)},
                                  {"model", vintrel::json::or_null(send.model)},
                                  {"provider", vintrel::json::or_null(send.provider)}},
                             send.account_id});
  }

 private:
  vintrel::Sender<Recorded> out_;
};

// One object serves both as the application state and as the telemetry view. The last test uses a
// state without that second view.
class TestState final : public ipc::AppState, public UiEventState {
 public:
  explicit TestState(vintrel::Sender<Recorded> out)
      : recorder_(std::make_shared<ChannelRecorder>(std::move(out))) {}
  // Read from the public member on every call, so a test can sign out between two commands by
  // resetting it.
  std::optional<std::string> event_account_id() override { return account; }
  Json runtime_facts() override { return unknown_runtime_facts(); }
  std::shared_ptr<UiEventRecorder> ui_events() override { return recorder_; }

  std::optional<std::string> account = "u-7";

 private:
  std::shared_ptr<UiEventRecorder> recorder_;
};

class TelemetryCommandsTest : public ::testing::Test {
 protected:
  TelemetryCommandsTest() { commands::register_built_handlers(handlers_); }

  // The payload here is the command's whole argument object; the event's own payload, if there is
  // one, sits inside it under the key "payload".
  ipc::Answer call(Json payload, std::string_view command = "telemetry_record_event") {
    return ipc::testing::answer_of(context_, runtime_, command, std::move(payload));
  }
  // The next recorded event; the limit only keeps a broken recorder from hanging the test.
  Recorded next_recorded() {
    auto received = inbox_.receive_for(vintrel::Clock::real(), kelvane::testing::kRealTimeLimit);
    // Since the function returns a value, the check cannot stop the test. After a timeout the
    // caller gets an empty record, and its comparisons fail instead of reading a missing value.
    EXPECT_TRUE(received);
    return received ? std::move(received).value() : Recorded{};
  }

  // Has to come before the two members below: inbox_ refers to its second half, and state_ takes a
  // copy of the sender in its first half.
  std::pair<vintrel::Sender<Recorded>, vintrel::Receiver<Recorded>> channel_ =
      vintrel::Channel<Recorded>::open();
  vintrel::Receiver<Recorded>& inbox_ = channel_.second;
  TestState state_{channel_.first};
  ipc::HandlerRegistry handlers_;
  ipc::testing::GivenManagedState managed_{&state_};
  ipc::testing::QueuedRuntime runtime_;
  ipc::DispatchContext context_{handlers_, managed_, runtime_};
};

TEST_F(TelemetryCommandsTest, AnAcceptedReportIsRecordedNormalisedUnderTheAccount) {
  // The number is parsed from text because its written form decides whether it is an integer. The
  // unknown key extra must vanish and the media type must lose its blanks.
  const ipc::Answer answer = call(
      Json{{"eventId", "chat_add_attach"},
           {"payload", vintrel::json::parse_strict(
                           R"({"kind":"image","count":2,"media_type":" image/png ","extra":1})")
                           .value()}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, nullptr);
  const Recorded recorded = next_recorded();
  EXPECT_EQ(recorded.event, "chat_add_attach");
  // Compared as text, which also fixes the order of the keys.
  EXPECT_EQ(vintrel::json::dump(recorded.payload),
            R"({"count":2,"kind":"image","media_type":"image/png"})");
  EXPECT_EQ(recorded.account, "u-7");
}

TEST_F(TelemetryCommandsTest, ARefusedReportAnswersItsTextAndIsNotRecorded) {
  struct Case {
    std::string_view name;
    Json payload;
    std::string_view error;
  };
  // An empty object already counts as a payload, so it is refused where none is allowed. Event
  // names are case-sensitive: the capital S makes the second one unknown.
  const Case cases[] = {
      {"payload where none is allowed",
       Json{{"eventId", "settings_page_about"}, {"payload", Json::object()}},
       "settings_page_about payload 须为空"},
      {"unknown event", Json{{"eventId", "Settings_page_about"}},
       "未知遥测事件：Settings_page_about"},
      {"missing payload", Json{{"eventId", "handoff_start"}}, "handoff_start 缺少 payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ipc::Answer answer = call(c.payload);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.error);
  }
  // Nothing of the refused reports reached the recorder: the next event is the accepted one.
  state_.account.reset();
  // An explicit null counts as no payload and is accepted, unlike the empty object above.
  ASSERT_TRUE(call(Json{{"eventId", "settings_page_about"}, {"payload", nullptr}}).ok);
  // The channel keeps the order of sending, so an event from a refused report would be received
  // here first.
  const Recorded recorded = next_recorded();
  EXPECT_EQ(recorded.event, "settings_page_about");
  // An event without a payload is recorded with an empty object, not with null.
  EXPECT_EQ(recorded.payload, Json::object());
  EXPECT_EQ(recorded.account, std::nullopt);
  // Nothing may be left over after the one accepted report.
  EXPECT_FALSE(inbox_.try_receive().has_value());
}

TEST_F(TelemetryCommandsTest, ChatReportsRecordTheRepositoryOfAProjectOnly) {
  // An existing but empty folder, so looking for a repository in it finds none.
  kelvane::testing::TempDir plain_folder;
  struct Case {
    std::string_view name;
    std::string_view command;
    Json payload;
    std::string recorded;
  };
  // In the first case the address is sent but isProject is false, so it is recorded as "". In the
  // second it passes unchanged, with an empty model kept and a null provider left null. The third
  // gives a local folder instead of an address and leaves out the optional fields, which are
  // recorded as null.
  const Case cases[] = {
      {"a chat outside a project ignores the repository", "telemetry_chat_open",
       Json{{"sessionId", "s-1"},
            {"isProject", false},
            {"isNew", true},
            {"isEmpty", true},
            {"repoHost", "git@example.com:o/r.git"}},
       R"({"session":"s-1","project":false,"new":true,"empty":true,"repo":"","from":null})"},
      {"a remote address is kept", "telemetry_chat_send",
       Json{{"sessionId", "s-2"},
            {"isProject", true},
            {"isNew", false},
            {"hasAttach", true},
            {"repoHost", "git@example.com:o/r.git"},
            {"openFrom", "sidebar"},
            {"model", ""},
            {"provider", nullptr}},
       R"({"session":"s-2","project":true,"new":false,"attach":true,)"
       R"("repo":"git@example.com:o/r.git","from":"sidebar","model":"","provider":null})"},
      {"a folder that is no repository gives the empty text", "telemetry_chat_send",
       Json{{"sessionId", "s-3"},
            {"isProject", true},
            {"isNew", false},
            {"hasAttach", false},
            {"repoHost", plain_folder.path().string()}},
       R"({"session":"s-3","project":true,"new":false,"attach":false,"repo":"","from":null,)"
       R"("model":null,"provider":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ipc::Answer answer = call(c.payload, c.command);
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, nullptr);
    const Recorded recorded = next_recorded();
    // The event name is the command without its first ten characters: telemetry_chat_open gives
    // chat_open.
    EXPECT_EQ(recorded.event, c.command.substr(std::string_view("telemetry_").size()));
    EXPECT_EQ(vintrel::json::dump(recorded.payload), c.recorded);
    EXPECT_EQ(recorded.account, "u-7");
  }
  // Signed out: recorded without an account.
  state_.account.reset();
  // Repeats the first case, so the missing account is the only difference.
  ASSERT_TRUE(call(cases[0].payload, cases[0].command).ok);
  EXPECT_EQ(next_recorded().account, std::nullopt);
}

TEST_F(TelemetryCommandsTest, AMissingOrMistypedEventIdIsTheDispatchersArgumentError) {
  // One payload lacks the event id and the other holds a number. Both fail while the arguments are
  // read, before any event name is looked up.
  for (const Json& payload : {Json::object(), Json{{"eventId", 3}}}) {
    const ipc::Answer answer = call(payload);
    EXPECT_FALSE(answer.ok);
    ASSERT_TRUE(answer.value.is_string());
    // Only the start of the text is checked, since the rest depends on what was wrong with the
    // argument.
    EXPECT_TRUE(answer.value.get<std::string>().starts_with(
        "invalid args `eventId` for command `telemetry_record_event`: "))
        << answer.value;
  }
}

TEST_F(TelemetryCommandsTest, AStateWithoutTheTelemetryViewIsNotManaged) {
  // Uses the same handlers with a different state, so the refusal comes from the state and not
  // from a missing command.
  ipc::testing::FullManagedState plain;
  ipc::DispatchContext context{handlers_, plain, runtime_};
  const ipc::Answer answer = ipc::testing::answer_of(context, runtime_, "telemetry_record_event",
                                                     Json{{"eventId", "settings"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "state not managed for field state on command telemetry_record_event");
}

}  // namespace
}  // namespace kelvane::telemetry_commands
