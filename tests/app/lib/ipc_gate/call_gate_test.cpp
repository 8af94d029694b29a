/*
 * Sends calls through deliver_call and checks what stops them and in which order: first the page's
 * origin, then the invoke key, then, for plugin commands, the grants of the calling window. A call
 * that passes goes to the command dispatcher or to the plugin modules. The fixture counts handler
 * runs and records plugin calls, so a refusal is checked both by its answer and by the absence of
 * any effect. Log lines are captured as well, because the reason for a refusal at the origin or
 * key stage appears there and not in the answer.
 */
#include "app/lib/ipc_gate/call_gate.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/context/command_authority.h"
#include "app/lib/ipc/handler_registry.h"
#include "tests/support/ipc_calls.h"
#include "tests/support/log_capture.h"

namespace kelvane::ipc_gate {
namespace {

using context::Grant;
using ipc::testing::Answers;
using ipc::testing::FakeWindow;
using ipc::testing::FullManagedState;
using ipc::testing::QueuedRuntime;
using kelvane::testing::LogCapture;
using vintrel::json::Json;

// Its handler answers without the queue being run, which lets deliver return the answer straight
// after the call.
constexpr std::string_view kAppCommand = "revision_author_get";

// Records what reaches the plugin side. Both lists grow together, so the same index in each
// belongs to the same call, and every call is resolved with null so that it has one answer like
// any other.
class RecordingPlugins final : public PluginModules {
 public:
  void handle(ipc::Invocation invocation, std::vector<Grant> grants) override {
    commands.push_back(invocation.command);
    received_grants.push_back(std::move(grants));
    invocation.resolver.resolve(Json(nullptr));
  }
  std::vector<std::string> commands;
  std::vector<std::vector<Grant>> received_grants;
};

class CallGateTest : public ::testing::Test {
 protected:
  CallGateTest() {
    // A constructor cannot hold a fatal assertion, hence EXPECT. The handler's only side effect is
    // the counter, which is how tests prove that a refused call never ran.
    EXPECT_TRUE(handlers_.add(kAppCommand, [this](ipc::Call&) -> ipc::Outcome {
      ++handler_runs_;
      return Json("Kelvane <noreply@kelvane.ai>");
    }));
  }

  // A source that passes the origin and key checks; tests copy it and change one field. The one
  // label serves as both window and webview.
  CallSource own_page(std::string_view window = "main") const {
    return CallSource{.origin = context::kAppOrigin,
                      .invoke_key = key_.value(),
                      .window_label = window,
                      .webview_label = window};
  }

  // Delivers one call and answers what it received.
  const std::vector<ipc::Answer>& deliver(std::string_view command, const CallSource& source,
                                          PluginModules* plugins) {
    // Each delivery gets a new list, and the reference returned points into it. The next deliver
    // replaces the list, so a result has to be read before another call is sent.
    answers_ = std::make_shared<Answers>();
    deliver_call(
        gate_, source,
        ipc::testing::invocation(command, Json::object(), answers_,
                                 std::make_shared<FakeWindow>(std::string(source.window_label))),
        dispatch_, plugins);
    return answers_->received;
  }

  // Members are built in declaration order: gate_ takes authority_ and key_, and dispatch_ takes
  // the registry, the managed state and the runtime. Each must stay below what it is built from.
  const context::CommandAuthority authority_ = context::CommandAuthority::builtin();
  const InvokeKey key_ = InvokeKey::generate().value();
  const CallGate gate_{authority_, key_};
  ipc::HandlerRegistry handlers_;
  FullManagedState managed_;
  QueuedRuntime runtime_;
  const ipc::DispatchContext dispatch_{handlers_, managed_, runtime_};
  std::shared_ptr<Answers> answers_;
  RecordingPlugins plugins_;
  int handler_runs_ = 0;
};

TEST_F(CallGateTest, CallsFromOtherOriginsOrWithoutTheKeyReachNoHandlerAndAreLogged) {
  // Shifted by one character and padded, for instance "3f…a" becomes "f…a0", so it has the right
  // length and the refusal cannot come from the length alone.
  const std::string wrong_key = std::string(key_.value().substr(1)) + "0";
  struct Case {
    std::string_view name;
    std::string_view origin;
    std::optional<std::string_view> key;
    std::string_view logged;
  };
  // The opaque origin also lacks a key, yet the reason logged is the page: the origin is judged
  // first. An absent key and an empty one are told apart, the latter counting as wrong.
  const Case cases[] = {
      {"a remote page", "https://evil.example", key_.value(), "the page is not the application's"},
      {"a preview frame of an agent's page", "http://127.0.0.1:5173", key_.value(),
       "the page is not the application's"},
      {"an opaque origin", "null", std::nullopt, "the page is not the application's"},
      {"no origin", "", key_.value(), "the page is not the application's"},
      {"an origin that only begins like ours", "kelvane-app://localhost.evil", key_.value(),
       "the page is not the application's"},
      {"our page without the key", context::kAppOrigin, std::nullopt,
       "the call carries no invoke key"},
      {"our page with a wrong key", context::kAppOrigin, wrong_key,
       "the call carries a wrong invoke key"},
      {"our page with an empty key", context::kAppOrigin, "",
       "the call carries a wrong invoke key"},
  };
  for (const Case& c : cases) {
    // An application command and a plugin command are refused in the same way, since these checks
    // come before the two paths part.
    for (std::string_view command : {kAppCommand, std::string_view("plugin:window|close")}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::string(command));
      // One capture per call, so the count below covers this refusal only.
      LogCapture logs;
      const CallSource source{
          .origin = c.origin, .invoke_key = c.key, .window_label = "main", .webview_label = "main"};
      const auto& answers = deliver(command, source, &plugins_);
      ASSERT_EQ(answers.size(), 1U);
      EXPECT_FALSE(answers[0].ok);
      // The page gets the same text for every reason and cannot learn from it which check failed;
      // the reason is only in the log line.
      EXPECT_EQ(answers[0].value, Json("Command " + std::string(command) + " not allowed by ACL"));

      const std::vector<std::string> lines = logs.lines();
      ASSERT_EQ(lines.size(), 1U);
      EXPECT_TRUE(
          lines[0].starts_with("[ipc] refused `" + std::string(command) + "` from window `main`"))
          << lines[0];
      EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
      // Neither the process's key nor what the call presented is ever written.
      EXPECT_EQ(lines[0].find(key_.value()), std::string::npos);
      EXPECT_EQ(lines[0].find(wrong_key), std::string::npos);
    }
  }
  // Checked after all 16 calls, eight sources with two commands each: none ran, none was queued.
  EXPECT_EQ(handler_runs_, 0);
  EXPECT_TRUE(plugins_.commands.empty());
  EXPECT_EQ(runtime_.queued(), 0U);
}

TEST_F(CallGateTest, OwnPagesReachTheDispatcherAndThePluginsTheirGrantsAllow) {
  LogCapture logs;
  {
    const auto& answers = deliver(kAppCommand, own_page("settings"), &plugins_);
    ASSERT_EQ(answers.size(), 1U);
    EXPECT_TRUE(answers[0].ok);
    EXPECT_EQ(handler_runs_, 1);  // the dispatcher does not look at the window
  }
  {
    // The call passes the gate, but the capital T makes the name unknown to the dispatcher, so the
    // answer is "not found" and not the ACL text.
    const auto& answers = deliver("session_lisT", own_page(), &plugins_);
    ASSERT_EQ(answers.size(), 1U);
    EXPECT_EQ(answers[0].value, Json("Command session_lisT not found"));
  }
  {
    const auto& answers = deliver("plugin:opener|open_url", own_page("session-42"), &plugins_);
    ASSERT_EQ(answers.size(), 1U);
    EXPECT_TRUE(answers[0].ok);
    ASSERT_EQ(plugins_.commands, (std::vector<std::string>{"plugin:opener|open_url"}));
    // The grants for the call are handed on with it, so the modules can apply their scopes. The
    // size is asserted before the second grant is read.
    ASSERT_EQ(plugins_.received_grants[0].size(), 2U);
    EXPECT_EQ(plugins_.received_grants[0][1].scope, 2U);
  }
  // Nothing is logged for these three calls, not even for the unknown name, which is no refusal by
  // the gate.
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(CallGateTest, UngrantedPluginCommandsAreRefusedWithTheAclText) {
  struct Case {
    std::string_view command;
    std::string_view window;
  };
  // Origin and key are right in all of these, so only the grants can refuse. A grant depends on
  // the window as well as the command: `plugin:window|close` fails from `settings` here but passes
  // from `main` in the next test.
  const Case cases[] = {
      {"plugin:window|set_title", "main"},
      {"plugin:window|set_title", "session-1"},
      {"plugin:window|close", "settings"},
      {"plugin:window-state|restore_state", "main"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " from " + std::string(c.window));
    const auto& answers = deliver(c.command, own_page(c.window), &plugins_);
    ASSERT_EQ(answers.size(), 1U);
    EXPECT_FALSE(answers[0].ok);
    EXPECT_EQ(answers[0].value, Json("Command " + std::string(c.command) + " not allowed by ACL"));
  }
  EXPECT_TRUE(plugins_.commands.empty());
}

TEST_F(CallGateTest, AGrantedPluginCommandWithoutModulesIsNotAvailable) {
  // The call has passed the grants, so the null modules are reported as unavailable and not with
  // the ACL text.
  const auto& answers = deliver("plugin:window|close", own_page(), nullptr);
  ASSERT_EQ(answers.size(), 1U);
  EXPECT_FALSE(answers[0].ok);
  EXPECT_EQ(answers[0].value, Json("command `plugin:window|close` is not available in this build"));
}

// A transport that hands the body over unread has it read only after every check has passed,
// and only for a call that will run; a failed read is the call's answer.
TEST_F(CallGateTest, TheBodyIsReadOnlyOnceTheCallHasPassedEveryCheck) {
  const std::string wrong_key(key_.value().size(), '0');
  struct Case {
    std::string_view name;
    std::string_view command;
    CallSource source;
    PluginModules* plugins;
    bool read;
    std::string_view answer;  // the refusal; empty when the call ran
  };
  // Each of these sources differs from a passing one in a single field, so each case fails exactly
  // one check.
  CallSource other_origin = own_page();
  other_origin.origin = "http://127.0.0.1:5173";
  CallSource no_key = own_page();
  no_key.invoke_key = std::nullopt;
  CallSource bad_key = own_page();
  bad_key.invoke_key = wrong_key;
  const Case cases[] = {
      {"another origin", kAppCommand, other_origin, &plugins_, false,
       "Command revision_author_get not allowed by ACL"},
      {"no key", kAppCommand, no_key, &plugins_, false,
       "Command revision_author_get not allowed by ACL"},
      {"a wrong key", kAppCommand, bad_key, &plugins_, false,
       "Command revision_author_get not allowed by ACL"},
      {"an ungranted plugin command", "plugin:window|set_title", own_page(), &plugins_, false,
       "Command plugin:window|set_title not allowed by ACL"},
      {"an unknown command", "no_such_command", own_page(), &plugins_, false,
       "Command no_such_command not found"},
      {"a plugin command without modules", "plugin:window|close", own_page(), nullptr, false,
       "command `plugin:window|close` is not available in this build"},
      {"an application command", kAppCommand, own_page(), &plugins_, true, {}},
      {"a granted plugin command", "plugin:window|close", own_page(), &plugins_, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    // Counts how often the body is asked for. The invocation itself carries only a null payload;
    // the real one comes from the callable below.
    int reads = 0;
    auto answers = std::make_shared<Answers>();
    deliver_call(
        gate_, c.source,
        ipc::testing::invocation(c.command, Json(nullptr), answers,
                                 std::make_shared<FakeWindow>("main")),
        [&reads]() -> vintrel::Result<ipc::Payload, std::string> {
          ++reads;
          return ipc::Payload(Json::object());
        },
        dispatch_, c.plugins);
    // Zero for every refusal, including an unknown command and absent modules, and exactly once
    // for the two calls that run.
    EXPECT_EQ(reads, c.read ? 1 : 0);
    ASSERT_EQ(answers->received.size(), 1U);
    EXPECT_EQ(answers->received[0].ok, c.answer.empty()) << answers->received[0].value;
    if (!c.answer.empty()) {
      EXPECT_EQ(answers->received[0].value, Json(c.answer));
    }
  }
  // Across the eight cases one application command and one plugin command ran.
  EXPECT_EQ(handler_runs_, 1);
  EXPECT_EQ(plugins_.commands, (std::vector<std::string>{"plugin:window|close"}));

  // A body that cannot be read answers the call with why, and nothing runs.
  auto answers = std::make_shared<Answers>();
  // The source and command are good, so only the read can fail. Its error text becomes the answer
  // as it stands, and the handler count stays at 1 from the loop above.
  deliver_call(
      gate_, own_page(), ipc::testing::invocation(kAppCommand, Json(nullptr), answers),
      []() -> vintrel::Result<ipc::Payload, std::string> {
        return vintrel::Err(std::string("the call's body is too large"));
      },
      dispatch_, &plugins_);
  ASSERT_EQ(answers->received.size(), 1U);
  EXPECT_EQ(answers->received[0].value, Json("the call's body is too large"));
  EXPECT_EQ(handler_runs_, 1);
}

TEST_F(CallGateTest, PageChosenTextsCannotForgeLogLines) {
  LogCapture logs;
  // The line break would otherwise start a second line that looks like a genuine entry. It is
  // expected as `?`, giving "x?[ipc] all fine" inside the one real line.
  const std::string command = "x\n[ipc] all fine" + std::string(500, 'y');
  const CallSource source{.origin = "https://evil\r\nexample",
                          .invoke_key = std::nullopt,
                          .window_label = "main",
                          .webview_label = "main"};
  (void)deliver(command, source, &plugins_);
  const std::vector<std::string> lines = logs.lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].find('\n'), std::string::npos);
  EXPECT_EQ(lines[0].find('\r'), std::string::npos);
  EXPECT_NE(lines[0].find("x?[ipc] all fine"), std::string::npos);
  // The command alone is 516 characters long; the whole line, origin and reason included, still
  // has to stay below 600.
  EXPECT_LT(lines[0].size(), 600U);
}

}  // namespace
}  // namespace kelvane::ipc_gate
