// A session of several shapes over the real stack, then a rewind of a prompt that wrote a file:
// the session database, the display sidecar recorded through the desktop's event sink, the rewind
// store over a git workspace, and a loopback OpenAI-compatible service whose streams the test
// holds open and stops. What the files hold, what the model was sent, what a reload shows and
// which rewind points are listed show that the engine, the store, the display and the page's
// numbering agree on which prompt is which.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent_runtime/goal_commands.h"
#include "app/agent_runtime/turn_control.h"
#include "app/kernel_host/events/webview_sink.h"
#include "app/providers/providers.h"
#include "app/session_store/display_records.h"
#include "app/sessions/display_event_batcher.h"
#include "app/sessions/rewind.h"
#include "app/sessions/rewind_listing.h"
#include "engine/capabilities/world/process.h"
#include "engine/kernel/message.h"
#include "engine/toolkit/json.h"
#include "tests/app/agent_runtime/session_start_fixture.h"
#include "tests/support/recording_emitter.h"

namespace kelvane::agent_runtime {
namespace {

using kelvane::testing::Gate;
using testing::ConnectionScript;
using testing::says;
using testing::says_after;
using testing::SessionStartTest;
using vintrel::json::Json;
using Texts = std::vector<std::string>;

// Every event goes to the desktop's sink (which records the display sidecar) and to the
// recording sink the fixture waits on.
class TeeSink final : public events::AgentEventSink {
 public:
  TeeSink(std::shared_ptr<events::AgentEventSink> desktop,
          std::shared_ptr<events::AgentEventSink> recording)
      : desktop_(std::move(desktop)), recording_(std::move(recording)) {}
  void frontend_event(events::FrontendAgentEvent event, std::string_view session_id,
                      std::string_view working_dir) override {
    desktop_->frontend_event(event, session_id, working_dir);
    recording_->frontend_event(std::move(event), session_id, working_dir);
  }
  void agent_event(std::string_view name, std::string_view session_id, std::string_view working_dir,
                   Json payload) override {
    desktop_->agent_event(name, session_id, working_dir, payload);
    recording_->agent_event(name, session_id, working_dir, std::move(payload));
  }

 private:
  std::shared_ptr<events::AgentEventSink> desktop_;
  std::shared_ptr<events::AgentEventSink> recording_;
};

// One streamed answer that calls write_file (call id `id`) on notes.txt with `content`.
ConnectionScript writes_notes(std::string_view id, std::string_view content) {
  const std::string chunk =
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":")" + std::string(id) +
      R"(","type":"function",)"
      R"("function":{"name":"write_file","arguments":"{\"file_path\":\"notes.txt\",)"
      R"(\"content\":\")" +
      std::string(content) +
      R"(\"}"}}]}}]})"
      "\n\ndata: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"tool_calls\"}]}"
      "\n\ndata: [DONE]\n\n";
  return ConnectionScript::stream(200, {chunk}, {{"content-type", "text/event-stream"}});
}

// A stream that opens and then says nothing until the test gives up on it.
ConnectionScript says_nothing(std::shared_ptr<Gate> gate) {
  ConnectionScript script;
  script.read_request().head(200, {{"content-type", "text/event-stream"}}).wait(std::move(gate));
  script.end_chunks();
  return script;
}

void run_git(const std::filesystem::path& folder, std::vector<std::string> args) {
  vintrel::world::Command git("git");
  git.arg("-C").arg(folder.string());
  for (const std::string& arg : args) git.arg(arg);
  auto output = vintrel::world::run_command(git, {});
  ASSERT_TRUE(output && output->status.exited && output->status.code == 0)
      << (output ? output->stderr : std::string("git did not run"));
}

// "role: text" of each message the model was sent, system messages left out.
Texts sent_conversation(const std::string& body) {
  Texts out;
  const auto parsed = vintrel::json::parse_strict(body);
  if (!parsed) return {"(not JSON)"};
  for (const Json& message : (*parsed)["messages"]) {
    const std::string role = message.value("role", "");
    if (role == "system") continue;
    std::string text;
    const auto content = message.find("content");
    if (content != message.end() && content->is_string()) {
      text = content->get<std::string>();
    } else if (content != message.end() && content->is_array()) {
      for (const Json& part : *content) text += part.value("text", "");
    }
    // The host adds its reminders to the user's text; a tool's output is the tool's business.
    if (const std::size_t reminder = text.find("\n\n<system-reminder>");
        reminder != std::string::npos) {
      text.resize(reminder);
    }
    if (role == "tool") text = "(result)";
    if (text.starts_with("[Goal continuation]")) text = "(goal continuation)";
    // A compaction's summary, with the engine's preamble, stands in for the turns it replaced.
    if (const std::size_t summary = text.find("<!-- vintrel:anchor");
        summary != std::string::npos) {
      const std::size_t end = text.find("\n\n", summary);
      text.replace(summary, end == std::string::npos ? std::string::npos : end - summary,
                   "(summary)");
    }
    out.push_back(role + ": " + text);
  }
  return out;
}

class StoppedTurnRewindTest : public SessionStartTest {
 protected:
  StoppedTurnRewindTest() {
    dir_.write(".gitconfig", "[user]\n\tname = Ada\n\temail = ada@example.com\n"
                             "[init]\n\tdefaultBranch = main\n");
    run_git(project_, {"init", "-q"});
    run_git(project_, {"add", "."});
    run_git(project_, {"commit", "-q", "-m", "first"});
    // A window small enough that a long answer is worth summarising.
    providers::ProvidersConfigDto config = providers::load();
    config.providers["mine"].models = {{"own-model", 32000, true}};
    EXPECT_TRUE(providers::save(config));
  }

  // The page's send: the prompt's client id is registered, then the turn starts.
  void send(const std::string& client_id, const std::string& text) {
    ASSERT_TRUE(sessions_->register_user_message(project_.string(), id_, client_id, text));
    ASSERT_TRUE(agent_start(road_, services_, prep_, id_, project_.string(),
                            {chat_message::ChatMessage{"user", text}}, std::nullopt,
                            vintrel::CancellationToken::never()));
    ++turns_;
  }
  // Waits until every turn sent so far has ended.
  void finished() {
    ASSERT_TRUE(wait_until([&] {
      return events_named("agent-turn-complete") >= turns_ && !road_.is_turn_running(id_);
    }));
  }
  // Waits for one more event named `name` than there were at `base`.
  void one_more(std::string_view name, std::size_t base) {
    ASSERT_TRUE(wait_for_events(name, base + 1)) << name;
  }
  void stop() { ASSERT_TRUE(road_.cancel(id_)); }

  std::string notes() const {
    std::ifstream in(project_ / "notes.txt");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  Texts point_list() const {
    auto listed = sessions_->list_rewind_points(id_);
    EXPECT_TRUE(listed) << listed.error().display();
    Texts out;
    if (!listed) return out;
    for (const auto& point : listed->points) {
      out.push_back(std::to_string(point.prompt_number) + " " + point.prompt_preview);
    }
    return out;
  }

  // The display a reload shows: each user message, and each reply with its status.
  Texts reloaded() { return shown_display(id_); }
  // The same of a fork of the whole session.
  Texts forked() {
    batcher_.flush();
    auto fork = sessions_->fork(id_, "base", std::nullopt);
    EXPECT_TRUE(fork) << fork.error().display();
    return fork ? shown_display(fork->id) : Texts{};
  }
  Texts shown_display(const std::string& session_id) {
    batcher_.flush();
    auto display = sessions_->load_kernel_display(session_id);
    EXPECT_TRUE(display) << display.error().display();
    Texts out;
    if (!display) return out;
    for (const auto& message : *display) {
      if (const auto* user = message.get_if<session_store::DisplayMessage::User>()) {
        out.push_back("user: " + user->content);
      } else if (const auto* reply = message.get_if<session_store::DisplayMessage::Assistant>()) {
        out.push_back("assistant(" + reply->status + "): " + reply->content);
      } else {
        out.push_back("error");
      }
    }
    return out;
  }

  // Where the page shows the prompt with this client id.
  std::uint64_t shown_at(const std::string& client_id) {
    batcher_.flush();
    auto display = sessions_->load_kernel_display(id_);
    if (display) {
      for (std::size_t i = 0; i < display->size(); ++i) {
        const auto* user = (*display)[i].get_if<session_store::DisplayMessage::User>();
        if (user && user->client_message_id == client_id) return i;
      }
    }
    ADD_FAILURE() << client_id << " is not shown";
    return 0;
  }

  // The turn deletion's road: the run goes, then the store deletes the prompt's turn.
  void delete_turn(const std::string& client_id, std::uint64_t ordinal) {
    const std::uint64_t index = shown_at(client_id);
    road_.teardown_session(id_, turn_journal::TeardownActor::TurnDelete);
    auto deleted = sessions_->delete_turn(road_, id_, project_.string(), index, ordinal, client_id);
    ASSERT_TRUE(deleted) << deleted.error().display();
  }

  // The rewind command's road: the run goes, then the store rewinds to the prompt the page names
  // by its client id.
  vintrel::Result<sessions::RewindOutcome, sessions::RewindError> rewind(const std::string& id) {
    const std::uint64_t index = shown_at(id);
    road_.teardown_session(id_, turn_journal::TeardownActor::SessionRewind);
    return sessions_->execute_rewind(
        project_, id_, 0, sessions::RewindScope{sessions::RewindScope::Kind::ConversationAndCode},
        true,
        sessions::RewindEditRequest{.session_id = id_,
                                    .working_dir = project_.string(),
                                    .client_message_id = id,
                                    .display_index = index});
  }

  std::string id_ = "s1";
  std::size_t turns_ = 0;  // sent in every session of the case so far
  kelvane::testing::RecordingEmitter windows_;
  sessions::DisplayEventBatcher batcher_{sessions::SessionService(db_path()),
                                         vintrel::Clock::real(), std::chrono::milliseconds(1)};
  std::shared_ptr<events::WebviewEventSink> desktop_ = std::make_shared<events::WebviewEventSink>(
      windows_, running_text::RunningTextStore::process(), batcher_, vintrel::Clock::real());
  AgentRegistry road_{[this] {
    RegistryServices services = registry_services();
    services.sink = std::make_shared<TeeSink>(desktop_, sink_);
    return services;
  }()};
};

TEST_F(StoppedTurnRewindTest, EveryShapeKeepsOnePromptNumberingThroughARewind) {
  struct Case {
    std::string_view name;
    // Plays the shape's turns after the first prompt, which wrote "version A".
    std::function<void()> shape;
    Texts sent;    // what the model was sent with the prompt that writes "version B"
    Texts shown;   // a reload before the rewind
    Texts points;  // newest first, before the rewind
    Texts after;   // a reload after the rewind of the "version B" prompt
    Texts points_after;
    // A fork of the whole session, shown from its body alone (no recorded marks, errors or
    // archive); empty when it shows what `shown` says.
    Texts forked{};
  };
  // Each gate stays closed: the stop ends the stream.
  const auto stopped_with_reply = [this] {
    const std::size_t shown = events_named("agent-text-delta");
    server_.push(says_after("half an answer", std::make_shared<Gate>(), " never sent"));
    send("m2", "give me a slow answer");
    one_more("agent-text-delta", shown);
    stop();
    finished();
  };
  const auto stopped_before_output = [this] {
    const std::size_t opened = server_.requests().size();
    server_.push(says_nothing(std::make_shared<Gate>()));
    send("m2", "give me a slow answer");
    ASSERT_TRUE(server_.wait_for_requests(opened + 1));
    stop();
    finished();
  };
  const auto failed = [this] {
    server_.push(ConnectionScript::respond(400, R"({"error":{"message":"bad request"}})"));
    send("m2", "this one fails");
    finished();
  };
  // The model is told of a stop in the user message that follows it.
  const std::string interrupted = vintrel::kernel::Message::user_interruption().text;
  const auto deleted = [this] {
    server_.push(says("你好"));
    send("m2", "say hello");
    finished();
    delete_turn("m2", 2);
  };
  const auto steered = [this] {
    auto gate = std::make_shared<Gate>();
    server_.push(says_after("working", gate, " on it"));
    server_.push(says("switched"));
    send("m2", "fix the build");
    ASSERT_TRUE(wait_until([&] { return road_.session_turn_active(id_); }));
    // The page registers a steering message as it does a prompt.
    ASSERT_TRUE(
        sessions_->register_user_message(project_.string(), id_, "m2b", "use the other branch"));
    auto sent = agent_steer(road_, prep_, id_, "use the other branch", {},
                            vintrel::CancellationToken::never());
    ASSERT_TRUE(sent && *sent);
    gate->open();
    finished();
  };
  // A goal worked for one turn and judged not met, then paused while its next turn streams.
  const auto goal_paused = [this] {
    server_.push(says("drafted the notes"));
    server_.push(says("Verdict: no Code: unfinished_work Reason: the summary is missing"));
    server_.push(says_after("still drafting", std::make_shared<Gate>(), " never sent"));
    auto set = goal_set(road_, services_, prep_, id_, project_.string(), "finish the notes",
                        vintrel::CancellationToken::never());
    ASSERT_TRUE(set) << set.error().display();
    ASSERT_TRUE(wait_until([&] {
      for (const auto& event : sink_->events()) {
        if (event.name == "agent-text-delta" &&
            event.payload.value("text", "").find("still drafting") != std::string::npos) {
          return true;
        }
      }
      return false;
    }));
    const std::size_t iterations = events_named("agent-goal-iteration");
    auto paused = goal_pause(road_, id_);
    ASSERT_TRUE(paused) << paused.error().display();
    // The goal's state is published before its events reach the display: wait for both.
    ASSERT_TRUE(wait_until([&] {
      return road_.goal_phase_for(id_) == goal::GoalRuntimePhase::Idle &&
             !road_.is_session_busy(id_) && !road_.is_turn_running(id_) &&
             events_named("agent-goal-iteration") > iterations;
    }));
    // A goal's turns end without the ordinary end event, save the one a pause may send.
    turns_ = std::max(turns_, events_named("agent-turn-complete"));
  };
  std::string long_answer;
  for (int i = 0; i < 12000; ++i) long_answer += "word ";
  // Two turns long enough to be summarised, then a compaction on request.
  const auto compacted = [this, &long_answer] {
    server_.push(says(long_answer));
    send("m2", "tell me everything");
    finished();
    server_.push(says("In short: words."));
    send("m2b", "and briefly");
    finished();
    server_.push(says("SUMMARY: the user asked for everything and got many words."));
    const std::size_t before = events_named("agent-compacted");
    auto done = agent_compact(road_, services_, prep_, id_, std::string("keep the notes"),
                              vintrel::CancellationToken::never());
    ASSERT_TRUE(done && *done);
    one_more("agent-compacted", before);
    ASSERT_TRUE(wait_until([&] { return !road_.is_turn_running(id_); }));
  };
  const Case cases[] = {
      {"a goal paused while its second turn streamed",
       goal_paused,
       {"user: write A", "assistant: ", "tool: (result)", "assistant: wrote A",
        "user: finish the notes", "assistant: drafted the notes", "user: (goal continuation)",
        "assistant: still drafting", "user: " + interrupted + "\n\nwrite B"},
       {"user: write A", "assistant(completed): wrote A", "user: finish the notes",
        "assistant(completed): drafted the notes", "assistant(paused): still drafting",
        "user: write B", "assistant(completed): wrote B"},
       {"3 write B", "2 finish the notes", "1 write A"},
       {"user: write A", "assistant(completed): wrote A", "user: finish the notes",
        "assistant(completed): drafted the notes", "assistant(paused): still drafting"},
       {"2 finish the notes", "1 write A"},
       // The fork has no recorded marks: the paused reply reads as completed.
       {"user: write A", "assistant(completed): wrote A", "user: finish the notes",
        "assistant(completed): drafted the notes", "assistant(completed): still drafting",
        "user: write B", "assistant(completed): wrote B"}},
      {"a compacted conversation",
       compacted,
       {"user: write A\n\n(summary)\n\nand briefly", "assistant: In short: words.",
        "user: write B"},
       {"user: write A", "assistant(completed): wrote A", "user: tell me everything",
        "assistant(completed): " + long_answer, "user: and briefly",
        "assistant(completed): In short: words.", "user: write B", "assistant(completed): wrote B"},
       {"4 write B", "3 and briefly", "2 tell me everything", "1 write A"},
       {"user: write A", "assistant(completed): wrote A", "user: tell me everything",
        "assistant(completed): " + long_answer, "user: and briefly",
        "assistant(completed): In short: words."},
       {"3 and briefly", "2 tell me everything", "1 write A"},
       {"user: write A", "user: and briefly", "assistant(completed): In short: words.",
        "user: write B", "assistant(completed): wrote B"}},
      {"a turn steered by a second message",
       steered,
       {"user: write A", "assistant: ", "tool: (result)", "assistant: wrote A",
        "user: fix the build", "assistant: working on it", "user: use the other branch",
        "assistant: switched", "user: write B"},
       {"user: write A", "assistant(completed): wrote A", "user: fix the build",
        "assistant(completed): working on it", "user: use the other branch",
        "assistant(completed): switched", "user: write B", "assistant(completed): wrote B"},
       {"4 write B", "2 fix the build", "1 write A"},
       {"user: write A", "assistant(completed): wrote A", "user: fix the build",
        "assistant(completed): working on it", "user: use the other branch",
        "assistant(completed): switched"},
       {"2 fix the build", "1 write A"}},
      {"a turn deleted before the next prompt",
       deleted,
       {"user: write A", "assistant: ", "tool: (result)", "assistant: wrote A", "user: write B"},
       {"user: write A", "assistant(completed): wrote A", "user: write B",
        "assistant(completed): wrote B"},
       {"2 write B", "1 write A"},
       {"user: write A", "assistant(completed): wrote A"},
       {"1 write A"}},
      {"stopped while the reply streamed",
       stopped_with_reply,
       {"user: write A", "assistant: ", "tool: (result)", "assistant: wrote A",
        "user: give me a slow answer", "assistant: half an answer",
        "user: " + interrupted + "\n\nwrite B"},
       {"user: write A", "assistant(completed): wrote A", "user: give me a slow answer",
        "assistant(cancelled): half an answer", "user: write B", "assistant(completed): wrote B"},
       {"3 write B", "2 give me a slow answer", "1 write A"},
       {"user: write A", "assistant(completed): wrote A", "user: give me a slow answer",
        "assistant(cancelled): half an answer"},
       {"2 give me a slow answer", "1 write A"},
       {"user: write A", "assistant(completed): wrote A", "user: give me a slow answer",
        "assistant(completed): half an answer", "user: write B", "assistant(completed): wrote B"}},
      {"stopped before anything was shown",
       stopped_before_output,
       {"user: write A", "assistant: ", "tool: (result)", "assistant: wrote A",
        "user: " + interrupted + "\n\nwrite B"},
       {"user: write A", "assistant(completed): wrote A", "user: write B",
        "assistant(completed): wrote B"},
       {"2 write B", "1 write A"},
       {"user: write A", "assistant(completed): wrote A"},
       {"1 write A"}},
      {"a prompt that failed",
       failed,
       {"user: write A", "assistant: ", "tool: (result)", "assistant: wrote A",
        "user: this one fails\n\nwrite B"},
       {"user: write A", "assistant(completed): wrote A", "user: this one fails", "error",
        "user: write B", "assistant(completed): wrote B"},
       {"3 write B", "2 this one fails", "1 write A"},
       {"user: write A", "assistant(completed): wrote A", "user: this one fails", "error"},
       {"2 this one fails", "1 write A"},
       {"user: write A", "assistant(completed): wrote A", "user: this one fails", "user: write B",
        "assistant(completed): wrote B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each shape in a session of its own.
    if (id_ != "s1" || turns_ > 0) {
      id_ = "s" + std::to_string(turns_ + 1);
      store_session(id_, session_settings::SessionKind::Project);
    }
    server_.push(writes_notes("wA", "version A"));
    server_.push(says("wrote A"));
    send("m1", "write A");
    finished();
    ASSERT_EQ(notes(), "version A");
    ASSERT_NO_FATAL_FAILURE(c.shape());
    const std::size_t before_b = server_.requests().size();
    server_.push(writes_notes("wB", "version B"));
    server_.push(says("wrote B"));
    send("m3", "write B");
    finished();
    ASSERT_EQ(notes(), "version B");
    ASSERT_GT(server_.requests().size(), before_b);
    EXPECT_EQ(sent_conversation(server_.requests()[before_b].body), c.sent);
    EXPECT_EQ(reloaded(), c.shown);
    EXPECT_EQ(forked(), c.forked.empty() ? c.shown : c.forked);
    EXPECT_EQ(point_list(), c.points);

    auto rewound = rewind("m3");
    ASSERT_TRUE(rewound) << vintrel::json::dump(rewound.error().into_command_error());
    EXPECT_EQ(rewound->restored_prompt, "write B");
    EXPECT_EQ(notes(), "version A");
    EXPECT_EQ(reloaded(), c.after);
    EXPECT_EQ(point_list(), c.points_after);
  }
}

// A goal paused before its turn had an answer: the goal resumes from where it stopped, so its
// objective stays in the conversation with the stop told to the model, and a reload shows the
// turns before it as they were and the goal's turn as paused, before and after the next turn.
TEST_F(StoppedTurnRewindTest, AGoalPausedBeforeItsFirstAnswerKeepsItsTurn) {
  const std::string objective = "make notes.txt say version B";
  const std::string interrupted = vintrel::kernel::Message::user_interruption().text;
  server_.push(writes_notes("wA", "version A"));
  server_.push(says("wrote A"));
  send("m1", "write A");
  finished();

  const std::size_t opened = server_.requests().size();
  server_.push(says_nothing(std::make_shared<Gate>()));
  auto set = goal_set(road_, services_, prep_, id_, project_.string(), objective,
                      vintrel::CancellationToken::never());
  ASSERT_TRUE(set) << set.error().display();
  ASSERT_TRUE(server_.wait_for_requests(opened + 1));
  const std::size_t iterations = events_named("agent-goal-iteration");
  auto paused = goal_pause(road_, id_);
  ASSERT_TRUE(paused) << paused.error().display();
  // The session publishes the goal's idle state before the events that tell of it, so that a
  // page woken by them finds the state they describe; the display learns of the pause from the
  // iteration event, which the desktop's sink has once the recording sink has it.
  const auto idle = [&] {
    auto view = goal_status(road_, id_);
    return view && *view && (*view)->phase == goal::GoalRuntimePhase::Idle;
  };
  ASSERT_TRUE(wait_until([&] {
    return idle() && !road_.is_turn_running(id_) && !road_.session_turn_active(id_) &&
           events_named("agent-goal-iteration") > iterations;
  })) << "idle " << idle() << ", turn running " << road_.is_turn_running(id_)
      << ", session turn active " << road_.session_turn_active(id_) << ", iteration events "
      << events_named("agent-goal-iteration") - iterations;
  const Texts shown = {"user: write A", "assistant(completed): wrote A", "user: " + objective,
                       "assistant(paused): "};
  EXPECT_EQ(reloaded(), shown);

  const std::size_t before_b = server_.requests().size();
  server_.push(says("wrote B"));
  send("m3", "write B");
  finished();
  ASSERT_GT(server_.requests().size(), before_b);
  EXPECT_EQ(sent_conversation(server_.requests()[before_b].body),
            (Texts{"user: write A", "assistant: ", "tool: (result)", "assistant: wrote A",
                   "user: " + objective + "\n\n" + interrupted + "\n\nwrite B"}));
  Texts after = shown;
  after.insert(after.end(), {"user: write B", "assistant(completed): wrote B"});
  EXPECT_EQ(reloaded(), after);
}

}  // namespace
}  // namespace kelvane::agent_runtime
