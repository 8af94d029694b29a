/*
 * Follows a call from its command name to its answer: command_dispatcher returns whether it took
 * the command, and the answer itself comes through the invocation's resolver. The fixture shares
 * one registry, one set of managed state and one runtime that holds tasks until run_all, so a test
 * can tell an answer given before the dispatcher returned from one given by a task. A handler has
 * to be registered before the dispatch that needs it, and a test that expects another answer
 * clears the shared list first. The last test replaces the queue with a pool of real threads.
 */
#include "app/lib/ipc/command_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/lib/ipc/handler_registry.h"
#include "app/lib/ipc/payload_json.h"
#include "engine/toolkit/blocking_pool.h"
#include "engine/toolkit/json.h"
#include "tests/support/ipc_calls.h"

namespace kelvane::ipc {
namespace {

using testing::Answers;
using testing::FakeWindow;
using testing::FullManagedState;
using testing::QueuedRuntime;
using vintrel::json::Json;

class CommandDispatcherTest : public ::testing::Test {
 protected:
  // The result says only whether the command was taken, not whether it succeeded; success or
  // failure is in the answer. Every call made through here answers into the same answers_, and a
  // null window makes a call that has no calling window.
  bool dispatch(std::string_view command, Payload payload,
                std::shared_ptr<CallingWindow> window = std::make_shared<FakeWindow>("main")) {
    return command_dispatcher(context_,
                              testing::invocation(command, std::move(payload), answers_, window));
  }
  // Goes through parse_payload instead of building a Json directly, so number forms such as `-0`
  // arrive as the payload parser reads them.
  static Json json(std::string_view text) { return parse_payload(text).value(); }

  const std::vector<Answer>& received() const { return answers_->received; }
  // The ASSERT leaves only this helper, not the test that called it: with a count other than one
  // the element checks are skipped and the test body goes on.
  void expect_one(bool ok, const Json& value) const {
    ASSERT_EQ(received().size(), 1U);
    EXPECT_EQ(received()[0].ok, ok);
    EXPECT_EQ(received()[0].value, value);
  }

  HandlerRegistry handlers_;
  FullManagedState managed_;
  QueuedRuntime runtime_;
  // Handlers that a test adds after this is built are still found, so the context refers to the
  // registry and does not copy it. The three members it is built from must therefore stay declared
  // above it.
  DispatchContext context_{handlers_, managed_, runtime_};
  std::shared_ptr<Answers> answers_ = std::make_shared<Answers>();
};

// Names match exactly: another case, a trailing space, an empty name or a missing last letter is
// enough for a false. On false the dispatcher has neither answered nor queued anything, so the
// answer is left to its caller, who has not_found_text for it.
TEST_F(CommandDispatcherTest, UnknownNamesAreNotTakenAndNotAnswered) {
  for (const std::string_view name :
       {"Session_list", "session_list ", "", "session_lis", "plugin:window|close"}) {
    SCOPED_TRACE(std::string(name));
    EXPECT_FALSE(dispatch(name, Json::object()));
    EXPECT_EQ(runtime_.queued(), 0U);
  }
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(not_found_text("Session_list"), "Command Session_list not found");
}

TEST_F(CommandDispatcherTest, SyncCommandAnswersBeforeTheDispatcherReturns) {
  ASSERT_TRUE(handlers_.add("session_search", [](Call& call) -> Outcome {
    Json result = Json::array();
    result.push_back(call.args.get<std::string>("query"));
    // An optional argument comes back as a pointer, null when absent, whereas `query` is fetched
    // by value.
    const std::int64_t* limit = call.args.find<std::int64_t>("limit");
    result.push_back(limit == nullptr ? Json(nullptr) : Json(*limit));
    return result;
  }));
  // `unasked` does not fail the call. With this payload the handler builds ["q",7], and the answer
  // is there without run_all.
  ASSERT_TRUE(dispatch("session_search", json(R"({"query":"q","limit":7,"unasked":1})")));
  EXPECT_EQ(runtime_.queued(), 0U);
  expect_one(true, json(R"(["q",7])"));
}

TEST_F(CommandDispatcherTest, SessionSearchWithLimitAsTextNeverReachesItsHandler) {
  bool ran = false;
  ASSERT_TRUE(handlers_.add("session_search", [&ran](Call&) -> Outcome {
    ran = true;
    return Json::array();
  }));
  // The text "5" is not converted to the number 5. Being optional does not exempt `limit` from the
  // type check, which happens before the handler is entered.
  ASSERT_TRUE(dispatch("session_search", json(R"({"query":"q","limit":"5"})")));
  EXPECT_FALSE(ran);
  expect_one(false, Json("invalid args `limit` for command `session_search`: invalid type at "
                         "limit: expected a 64-bit integer, found string"));
}

TEST_F(CommandDispatcherTest, AsyncCommandAnswersFromItsTaskEvenForArgumentErrors) {
  bool ran = false;
  ASSERT_TRUE(handlers_.add("agent_start", [&ran](Call&) -> Outcome {
    ran = true;
    return Json(nullptr);
  }));
  // `sessionId` is missing, yet the call counts as taken. The refusal is produced inside the
  // queued task, so a caller sees asynchronous commands answer at the same stage whether their
  // arguments are good or bad.
  ASSERT_TRUE(dispatch("agent_start", json(R"({"workingDir":"/w","messages":[]})")));
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(runtime_.queued(), 1U);
  runtime_.run_all();
  EXPECT_FALSE(ran);
  expect_one(false, Json("invalid args `sessionId` for command `agent_start`: command agent_start "
                         "missing required key sessionId"));
}

TEST_F(CommandDispatcherTest, AsyncCommandRunsItsHandlerInTheTask) {
  ASSERT_TRUE(handlers_.add("agent_cancel", [](Call& call) -> Outcome {
    // The managed state is injected for this command; terminal_close further down gets a null
    // here.
    EXPECT_NE(call.state, nullptr);
    return Json(call.args.get<std::string>("sessionId") == "s1");
  }));
  ASSERT_TRUE(dispatch("agent_cancel", json(R"({"sessionId":"s1"})")));
  EXPECT_TRUE(received().empty());
  runtime_.run_all();
  expect_one(true, Json(true));
}

// A known command without a handler is still taken and gets a refusal, unlike an unknown name,
// which returns false with no answer. The arguments are valid here, so the refusal can only be
// about the handler.
TEST_F(CommandDispatcherTest, ACommandWithoutAHandlerSaysItIsNotAvailable) {
  ASSERT_TRUE(dispatch("session_list", json(R"({"workingDir":"/w"})")));
  expect_one(false, Json("command `session_list` is not available in this build"));
}

// This command declares no arguments, so whatever the payload holds is passed over instead of
// being refused.
TEST_F(CommandDispatcherTest, ACommandWithoutArgumentsIgnoresMembers) {
  ASSERT_TRUE(
      handlers_.add("session_list_general", [](Call&) -> Outcome { return Json::array(); }));
  ASSERT_TRUE(dispatch("session_list_general", json(R"({"anything":[1,2]})")));
  expect_one(true, Json::array());
}

// An error text returned by a handler is the whole answer, with no command name put in front, in
// contrast to argument errors and thrown exceptions. The non-ASCII text must come through as it
// is.
TEST_F(CommandDispatcherTest, HandlerFailuresAnswerTheirTextUnchanged) {
  ASSERT_TRUE(handlers_.add(
      "session_load", [](Call&) -> Outcome { return vintrel::Err(std::string("会话不存在")); }));
  ASSERT_TRUE(dispatch("session_load", json(R"({"workingDir":"/w","sessionId":"x"})")));
  expect_one(false, Json("会话不存在"));
}

// A failure that is a JSON value other than a text reaches the caller as that value, not as a
// text of it.
TEST_F(CommandDispatcherTest, AStructuredFailureAnswersItsJsonValue) {
  const Json conflicts = Json{{"code", "conflicts"}, {"paths", Json::array({"a.txt"})}};
  ASSERT_TRUE(handlers_.add("session_rewind_points",
                            [&](Call&) -> Outcome { return vintrel::Err(conflicts); }));
  ASSERT_TRUE(dispatch("session_rewind_points", json(R"({"sessionId":"s"})")));
  expect_one(false, conflicts);
}

// An ordered command runs on the lane, not on the calling thread, and its calls answer in the
// order they arrived; without a lane it is an ordinary synchronous command.
TEST_F(CommandDispatcherTest, AnOrderedCommandAnswersFromItsLaneInArrivalOrder) {
  std::vector<std::string> seen;
  ASSERT_TRUE(handlers_.add_ordered("session_clear_inflight", [&](Call& call) -> Outcome {
    seen.push_back(call.args.get<std::string>("sessionId"));
    // Answers the number of calls seen so far: a gives 1, b gives 2, c gives 3. The answer thus
    // shows the position in which the call ran.
    return Json(seen.size());
  }));
  QueuedRuntime lane;
  // The fourth member is the lane; the fixture's context_ leaves it out, which the second half of
  // this test relies on.
  const DispatchContext with_lane{handlers_, managed_, runtime_, &lane};
  for (const std::string_view id : {"a", "b", "c"}) {
    ASSERT_TRUE(command_dispatcher(
        with_lane, testing::invocation("session_clear_inflight",
                                       Json{{"sessionId", std::string(id)}}, answers_)));
  }
  EXPECT_TRUE(received().empty());
  // The lane is a queue apart from the runtime that takes asynchronous commands, so nothing may
  // turn up in the latter.
  EXPECT_EQ(runtime_.queued(), 0U);
  lane.run_all();
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(received().size(), 3U);
  EXPECT_EQ(received()[2].value, 3);

  // The three earlier answers would break the count in expect_one.
  answers_->received.clear();
  // context_ has no lane, so the handler runs before dispatch returns. `seen` already holds three
  // entries, which makes this answer 4.
  ASSERT_TRUE(dispatch("session_clear_inflight", json(R"({"sessionId":"d"})")));
  expect_one(true, Json(4));

  // Ordering is not open to every command: add_ordered refuses this name even though the handler
  // is a valid one.
  EXPECT_FALSE(handlers_.add_ordered("session_rewind", [](Call&) -> Outcome { return Json(); }));
}

// The exception must not leave the dispatcher. It becomes a failed answer made of the command's
// name and the text of what(), here "boom".
TEST_F(CommandDispatcherTest, AThrowingHandlerFailsOnlyItsOwnCall) {
  ASSERT_TRUE(
      handlers_.add("path_is_dir", [](Call&) -> Outcome { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(dispatch("path_is_dir", json(R"({"path":"/"})")));
  expect_one(false, Json("command `path_is_dir` failed: boom"));
}

TEST_F(CommandDispatcherTest, AResultWithoutValueAnswersNull) {
  ASSERT_TRUE(handlers_.add("terminal_close", [](Call& call) -> Outcome {
    // Only the values this command declares are injected. The same managed_ supplies `state` to
    // agent_cancel, yet it is null here, so a handler may use only the fields of its own command.
    EXPECT_NE(call.term, nullptr);
    EXPECT_EQ(call.state, nullptr);
    return Json(nullptr);
  }));
  ASSERT_TRUE(dispatch("terminal_close", json(R"({"id":"t1"})")));
  expect_one(true, Json(nullptr));
}

TEST_F(CommandDispatcherTest, ACommandThatRestartsTheAppDoesNotAnswerItsSuccess) {
  int ran = 0;
  ASSERT_TRUE(handlers_.add("reset_app_data", [&ran](Call& call) -> Outcome {
    EXPECT_NE(call.app, nullptr);
    // The first run succeeds and the second fails, so one handler covers both halves of the rule.
    return ++ran == 1 ? Outcome(Json(nullptr)) : Outcome(vintrel::Err(std::string("denied")));
  }));
  ASSERT_TRUE(dispatch("reset_app_data", Json::object()));
  // The success is withheld altogether: the command was taken, but its caller hears nothing. After
  // the second call the list holds one answer, the failure.
  EXPECT_TRUE(received().empty());
  ASSERT_TRUE(dispatch("reset_app_data", Json::object()));
  expect_one(false, Json("denied"));
}

// The payloads are empty objects, and the expected text names the injected field instead of a
// missing argument, which shows that injection is checked first. No handler is registered either,
// and that is not what gets reported.
TEST_F(CommandDispatcherTest, MissingInjectedValuesRefuseTheCallBeforeItsArguments) {
  ipc::NoManagedState none;
  const DispatchContext bare{handlers_, none, runtime_};
  struct Case {
    std::string_view command;
    std::string_view text;
  };
  const Case cases[] = {
      {"session_project_scope",
       "state not managed for field state on command session_project_scope"},
      {"terminal_resize", "state not managed for field term on command terminal_resize"},
      {"workspace_reveal", "state not managed for field app on command workspace_reveal"},
      {"dev_status", "state not managed for field dev on command dev_status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command));
    // A list per case keeps the count at one; a shared list would grow with each command.
    auto answers = std::make_shared<Answers>();
    ASSERT_TRUE(command_dispatcher(bare, testing::invocation(c.command, Json::object(), answers)));
    // Draining the queue each time makes the check hold whether a command answers at once or from
    // a task.
    runtime_.run_all();
    ASSERT_EQ(answers->received.size(), 1U);
    EXPECT_EQ(answers->received[0].value, Json(c.text));
  }
}

TEST_F(CommandDispatcherTest, TheCallingWindowReachesItsHandler) {
  ASSERT_TRUE(handlers_.add("minimize_main_window", [](Call& call) -> Outcome {
    return Json(std::string(call.window->label()));
  }));
  ASSERT_TRUE(
      dispatch("minimize_main_window", Json::object(), std::make_shared<FakeWindow>("session-7")));
  expect_one(true, Json("session-7"));
  answers_->received.clear();
  // The calling window is an injected value like the others, so a call without one is refused
  // before the handler runs.
  ASSERT_TRUE(dispatch("minimize_main_window", Json::object(), nullptr));
  expect_one(false, Json("state not managed for field window on command minimize_main_window"));
}

TEST_F(CommandDispatcherTest, RawBodyReachesItsHandlerWithTheHeaders) {
  ASSERT_TRUE(handlers_.add("stage_dropped_attachment", [](Call& call) -> Outcome {
    // The payload holds either JSON or raw bytes; get_if gives null when it is not the raw form.
    const auto* body = std::get_if<RawBody>(&call.payload);
    if (body == nullptr) return vintrel::Err(std::string("expected the file's bytes"));
    EXPECT_EQ(call.headers.size(), 1U);
    // The header value and the byte count are joined: "a.png" and the three bytes of "abc" give
    // "a.png:3".
    return Json(call.headers.at(0).value + ":" + std::to_string(body->bytes.size()));
  }));
  Invocation call = testing::invocation("stage_dropped_attachment", RawBody{"abc"}, answers_);
  call.headers.push_back(Header{"x-kelvane-file-name", "a.png"});
  ASSERT_TRUE(command_dispatcher(context_, std::move(call)));
  runtime_.run_all();
  expect_one(true, Json("a.png:3"));
  // A command with JSON arguments cannot take a byte body.
  answers_->received.clear();
  // path_is_file has no handler in this test, yet the answer is about its argument, so arguments
  // are checked before a missing handler is noticed.
  ASSERT_TRUE(dispatch("path_is_file", RawBody{"abc"}));
  expect_one(false, Json("invalid args `path` for command `path_is_file`: command path_is_file "
                         "expected a value for key path but the IPC call used a bytes payload"));
}

TEST_F(CommandDispatcherTest, NegativeZeroIsNotAnUnsignedInteger) {
  ASSERT_TRUE(handlers_.add("session_fork", [](Call& call) -> Outcome {
    // Dereferenced directly because both payloads below carry messageIndex; the first of them
    // never gets this far.
    return Json(*call.args.find<std::uint64_t>("messageIndex"));
  }));
  // The parser does not treat `-0` as an integer, hence "found number" in the refusal, while a
  // plain `0` passes as the smallest index.
  ASSERT_TRUE(dispatch("session_fork", json(R"({"sessionId":"s","mode":"m","messageIndex":-0})")));
  expect_one(false, Json("invalid args `messageIndex` for command `session_fork`: invalid type at "
                         "messageIndex: expected an unsigned 64-bit integer, found number"));
  answers_->received.clear();
  ASSERT_TRUE(dispatch("session_fork", json(R"({"sessionId":"s","mode":"m","messageIndex":0})")));
  expect_one(true, Json(0));
}

// The first answer wins. Later resolve or reject calls return false and never reach the callback,
// so a caller can learn from the result whether its answer was delivered.
TEST(ResolverTest, AnswersOnce) {
  std::vector<Answer> seen;
  Resolver resolver([&seen](Answer answer) { seen.push_back(std::move(answer)); });
  EXPECT_FALSE(resolver.answered());
  EXPECT_TRUE(resolver.resolve(Json(1)));
  EXPECT_TRUE(resolver.answered());
  EXPECT_FALSE(resolver.reject(Json("late")));
  EXPECT_FALSE(resolver.resolve(Json(2)));
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_TRUE(seen[0].ok);
  EXPECT_EQ(seen[0].value, Json(1));
}

// Asynchronous calls on the real pool run side by side and each is answered once.
TEST(CommandDispatcherPoolTest, ConcurrentAsyncCallsEachAnswerOnce) {
  HandlerRegistry handlers;
  ASSERT_TRUE(handlers.add("agent_is_turn_running", [](Call& call) -> Outcome {
    return Json(call.args.get<std::string>("sessionId"));
  }));
  FullManagedState managed;
  constexpr int kCalls = 64;
  std::atomic<int> answered{0};
  // Sized before any task starts, so each callback writes only its own element and needs no lock.
  // The counter is shared by all of them and is therefore atomic.
  std::vector<std::string> values(kCalls);
  {
    // Its destructor at the end of this block waits for the tasks, which is why the results may be
    // read afterwards without further synchronisation. The runtime uses the pool and is declared
    // after it, so it goes first.
    vintrel::BlockingPool pool(4);
    PoolRuntime runtime(pool);
    const DispatchContext context{handlers, managed, runtime};
    for (int i = 0; i < kCalls; ++i) {
      Invocation call;
      call.command = "agent_is_turn_running";
      // Each call carries its own id, so call 5 must leave "s5" in slot 5; an answer sent to the
      // wrong resolver would show up as a wrong text.
      call.payload = Json{{"sessionId", "s" + std::to_string(i)}};
      call.resolver = Resolver([&values, &answered, i](Answer answer) {
        values[static_cast<std::size_t>(i)] = answer.value.get<std::string>();
        answered.fetch_add(1);
      });
      ASSERT_TRUE(command_dispatcher(context, std::move(call)));
    }
  }  // dropping the pool finishes the queued tasks
  // A call answered twice would push the count above 64, a lost one would leave it below.
  EXPECT_EQ(answered.load(), kCalls);
  for (int i = 0; i < kCalls; ++i)
    EXPECT_EQ(values[static_cast<std::size_t>(i)], "s" + std::to_string(i));
}

}  // namespace
}  // namespace kelvane::ipc
