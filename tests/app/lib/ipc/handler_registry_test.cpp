/*
 * Compares a handler registry with the command catalogue and the list of pending commands, using
 * audit, which returns a text for each mismatch and nothing when they fit. The tests start from a
 * registry that fits, spoil it in one way and look for the matching text. Expected names are taken
 * from the catalogue at run time, so the tests hold while commands move off the pending list.
 */
#include "app/lib/ipc/handler_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/lib/ipc/catalogue.h"
#include "engine/toolkit/json.h"

namespace kelvane::ipc {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using vintrel::json::Json;

Outcome answer_null(Call&) {
  return Json(nullptr);
}

// A registry with a handler for every command that is not pending: what a complete build has.
HandlerRegistry complete() {
  HandlerRegistry handlers;
  for (const CommandSpec& spec : catalogue()) {
    if (!is_pending(spec.name)) {
      // EXPECT and not ASSERT, because a fatal assertion needs a function returning void.
      EXPECT_TRUE(handlers.add(spec.name, answer_null));
    }
  }
  return handlers;
}

TEST(HandlerRegistryTest, ACompleteRegistryHasNoProblems) {
  EXPECT_TRUE(audit(complete()).empty());
}

TEST(HandlerRegistryTest, AuditNamesEveryMismatch) {
  // The first pending command when any is left; every command has its handler once all are built.
  const std::optional<std::string> pending =
      pending_commands().empty() ? std::nullopt
                                 : std::optional<std::string>(pending_commands().front());
  std::string handled;
  for (const CommandSpec& spec : catalogue()) {
    // Overwritten on each match, so this ends as the last catalogue command that is not pending.
    if (!is_pending(spec.name)) handled = std::string(spec.name);
  }
  ASSERT_FALSE(handled.empty());

  struct Case {
    std::string name;
    // A plain function pointer accepts only lambdas without captures, so the command name is
    // passed in as `subject`.
    void (*change)(HandlerRegistry&, const std::string& subject);
    std::string subject;
    std::string problem;
  };
  // With nothing pending, the empty handler is offered for a command that already has one. The
  // text expected is still the one about emptiness, so that check comes before the one for
  // duplicates.
  std::vector<Case> cases = {
      {"a handler outside the catalogue",
       [](HandlerRegistry& h, const std::string&) { (void)h.add("session_list_all", answer_null); },
       "", "a registration was refused: no command `session_list_all` in the catalogue"},
      {"an empty handler",
       [](HandlerRegistry& h, const std::string& name) { (void)h.add(name, Handler()); },
       pending.value_or(handled),
       "a registration was refused: an empty handler offered for `" + pending.value_or(handled) +
           "`"},
  };
  if (pending) {
    cases.push_back(
        {"a pending command gains a handler",
         [](HandlerRegistry& h, const std::string& name) { (void)h.add(name, answer_null); },
         *pending, "command `" + *pending + "` has a handler but is still on the pending list"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, since a refused registration stays recorded in the registry.
    HandlerRegistry handlers = complete();
    c.change(handlers, c.subject);
    EXPECT_THAT(audit(handlers), Contains(c.problem));
  }

  // A command that is neither handled nor pending (there is one as soon as one handler exists).
  if (handled.empty()) return;
  HandlerRegistry missing;
  EXPECT_THAT(audit(missing),
              Contains("command `" + handled + "` has no handler and is not on the pending list"));
}

TEST(HandlerRegistryTest, ACommandTakesOneHandler) {
  HandlerRegistry handlers;
  ASSERT_TRUE(handlers.add("session_list", answer_null));
  // The second registration is refused with a reason and also kept in refused(), while the first
  // handler stays in place.
  auto again = handlers.add("session_list", answer_null);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error(), HasSubstr("already has a handler"));
  EXPECT_NE(handlers.find("session_list"), nullptr);
  // Lookup is by the exact name: neither a longer name nor another case finds the handler.
  EXPECT_EQ(handlers.find("session_list_general"), nullptr);
  EXPECT_EQ(handlers.find("Session_list"), nullptr);
  EXPECT_EQ(handlers.refused().size(), 1U);
}

}  // namespace
}  // namespace kelvane::ipc
