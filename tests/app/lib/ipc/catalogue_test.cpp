/*
 * Pins the command catalogue down as data, from totals, names and order to argument rows and
 * injected values, and then checks the refusal a caller gets when a required argument is missing.
 * Most tests read the tables and the lookup directly; the last one sends calls through
 * command_dispatcher. The expected totals and lists are written out, so adding, removing or
 * reassigning a command means updating them as well.
 */
#include "app/lib/ipc/catalogue.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "app/lib/ipc/command_dispatcher.h"
#include "app/lib/ipc/handler_registry.h"
#include "engine/toolkit/json.h"
#include "tests/support/ipc_calls.h"

namespace kelvane::ipc {
namespace {

using testing::Answers;
using testing::FakeWindow;
using testing::FullManagedState;
using testing::QueuedRuntime;
using vintrel::json::Json;

TEST(CatalogueTest, TotalsByKindMatchTheCatalogue) {
  std::map<CommandKind, int> by_kind;
  for (const CommandSpec& spec : catalogue()) ++by_kind[spec.kind];
  // The three kinds below add up to this total, 124 + 186 + 15 = 325, so a row of any further kind
  // would break the sum.
  EXPECT_EQ(catalogue().size(), 325U);
  EXPECT_EQ(by_kind[CommandKind::Sync], 124);
  EXPECT_EQ(by_kind[CommandKind::Async], 186);
  EXPECT_EQ(by_kind[CommandKind::Inline], 15);
}

TEST(CatalogueTest, TotalsByOwnerMatchTheCatalogue) {
  std::map<std::string_view, int> by_owner;
  for (const CommandSpec& spec : catalogue()) ++by_owner[spec.owner];
  // These counts also add up to 325. Whole maps are compared, so a new or misspelled owner fails
  // even if the known counts still match.
  const std::map<std::string_view, int> expected = {
      {"agent_runtime", 23},
      {"shell", 23},
      {"session_handoff", 1},
      {"session_commands", 96},
      {"workspace_commands", 92},
      {"accounts", 3},
      {"account_commands", 44},
      {"project_services", 8},
      {"bot_core", 14},
      {"bot_channels", 18},
      {"updater", 2},
      {"agent_assets", 1},
  };
  EXPECT_EQ(by_owner, expected);
}

TEST(CatalogueTest, TheShellsInlineCommandsAreTheFifteen) {
  std::set<std::string_view> inline_commands;
  for (const CommandSpec& spec : catalogue()) {
    if (spec.kind == CommandKind::Inline) inline_commands.insert(spec.name);
  }
  const std::set<std::string_view> expected = {
      "app_status",
      "macos_major_version",
      "app_build_channel",
      "device_id_get",
      "debug_config_get",
      "debug_config_set",
      "minimize_main_window",
      "window_border_color_set",
      "deliverable_open_path",
      "reset_app_data",
      "auth_status",
      "auth_mock_login",
      "auth_logout",
      "auth_register_login",
      "auth_handle_deep_link",
  };
  // Comparing sets catches a swap of one inline command for another, which the count of 15 alone
  // would miss.
  EXPECT_EQ(inline_commands, expected);
}

TEST(CatalogueTest, EveryNameIsFoundAsItsOwnRow) {
  std::set<std::string_view> names;
  for (const CommandSpec& spec : catalogue()) {
    SCOPED_TRACE(spec.name);
    // insert reports false for a name already in the set, which turns a duplicate row into a
    // failure.
    EXPECT_TRUE(names.insert(spec.name).second);
    // Compares addresses, so the lookup must return this very row and not a copy or a similar one.
    EXPECT_EQ(find_command(spec.name), &spec);
    // The catalogue is in byte order, which the lookup index does not rely on but readers do.
    if (&spec != catalogue().data()) {
      EXPECT_LT((&spec - 1)->name, spec.name);
    }
  }
}

TEST(CatalogueTest, NamesMatchOnlyWhole) {
  struct Case {
    std::string_view name;
    bool known;
  };
  // The known names come in pairs where one begins the other, which would expose a lookup by
  // prefix. The unknown ones vary case, spaces and length. The entry with length 13 is the 12
  // characters of session_list plus a NUL byte, which has to count as part of the name.
  const Case cases[] = {
      {"workspace_open", true},
      {"workspace_open_path", true},
      {"session_list", true},
      {"session_list_general", true},
      {"agent_approve_tool", true},
      {"agent_approve_tool_always", true},
      {"session_clear_inflight", true},
      {"session_clear_inflight_if_untouched", true},
      {"Session_list", false},
      {"session_list ", false},
      {" session_list", false},
      {"session_lis", false},
      {"session", false},
      {"", false},
      {std::string_view("session_list\0", 13), false},
      {"plugin:event|listen", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const CommandSpec* spec = find_command(c.name);
    EXPECT_EQ(spec != nullptr, c.known);
    if (spec != nullptr) {
      EXPECT_EQ(spec->name, c.name);
    }
  }
}

TEST(CatalogueTest, RowsKeepTheirArgumentsTypesAndInjectedValues) {
  const CommandSpec* start = find_command("agent_start");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->kind, CommandKind::Async);
  EXPECT_EQ(start->owner, "agent_runtime");
  ASSERT_EQ(start->args.size(), 4U);
  EXPECT_EQ(start->args[0].key, "sessionId");
  EXPECT_EQ(start->args[1].key, "workingDir");
  EXPECT_EQ(start->args[2].type, ArgType::RecordList);
  EXPECT_EQ(start->args[2].record, "ChatMessage");
  EXPECT_FALSE(start->args[2].optional);
  EXPECT_EQ(start->args[3].key, "images");
  EXPECT_TRUE(start->args[3].optional);
  // Equality, not a bit test, so an additional injected value would fail here too.
  EXPECT_EQ(start->injected, kInjectState);

  const CommandSpec* terminal = find_command("terminal_create");
  ASSERT_NE(terminal, nullptr);
  EXPECT_EQ(terminal->injected, kInjectState | kInjectTerminal);
  EXPECT_EQ(terminal->args[2].type, ArgType::U16);

  const CommandSpec* search = find_command("session_search");
  ASSERT_NE(search, nullptr);
  EXPECT_EQ(search->args[1].key, "limit");
  EXPECT_EQ(search->args[1].type, ArgType::I64);
  EXPECT_TRUE(search->args[1].optional);

  const CommandSpec* drop = find_command("stage_dropped_attachment");
  ASSERT_NE(drop, nullptr);
  EXPECT_TRUE(drop->raw_body);
  EXPECT_TRUE(drop->args.empty());

  const CommandSpec* reset = find_command("reset_app_data");
  ASSERT_NE(reset, nullptr);
  EXPECT_FALSE(reset->answers_on_success);
  EXPECT_EQ(reset->injected, kInjectApp);
}

TEST(CatalogueTest, EveryPendingNameIsACatalogueCommand) {
  for (const std::string_view name : pending_commands()) {
    SCOPED_TRACE(std::string(name));
    EXPECT_NE(find_command(name), nullptr);
    EXPECT_TRUE(is_pending(name));
  }
  EXPECT_FALSE(is_pending("no_such_command"));
}

// One case per row with a required front-end argument, generated from the catalogue file itself:
// a call without arguments names exactly that first required key.
struct FirstRequired {
  const char* command;
  const char* key;
  // The complete error value the caller receives; it is compared as a whole, not searched for a
  // fragment.
  const char* text;
};

// The included file supplies only the initializers, so it must stay valid inside these braces.
constexpr FirstRequired kFirstRequired[] = {
#include "app/lib/ipc/catalogue_cases.inc"
};

TEST(CatalogueTest, EachRowRefusesAMissingFirstRequiredArgumentWithTheExactText) {
  // No handler is registered, yet the expected answers are argument errors, so the missing key has
  // to be reported without a handler being there.
  HandlerRegistry handlers;
  FullManagedState managed;
  QueuedRuntime runtime;
  const DispatchContext context{handlers, managed, runtime};
  std::size_t checked = 0;
  for (const FirstRequired& c : kFirstRequired) {
    SCOPED_TRACE(c.command);
    auto answers = std::make_shared<Answers>();
    ASSERT_TRUE(
        command_dispatcher(context, testing::invocation(c.command, Json::object(), answers,
                                                        std::make_shared<FakeWindow>("main"))));
    // Runs the queued work, so that answers given from there have arrived before they are counted.
    runtime.run_all();
    // Exactly one answer per call: none would leave the caller waiting, and a second would be a
    // duplicate.
    ASSERT_EQ(answers->received.size(), 1U);
    EXPECT_FALSE(answers->received[0].ok);
    EXPECT_EQ(answers->received[0].value, Json(c.text));
    ++checked;
  }
  // Rows without a required front-end argument: none at all, only optional ones, or a raw body.
  std::size_t without = 0;
  for (const CommandSpec& spec : catalogue()) {
    bool required = false;
    for (const ArgSpec& arg : spec.args) required = required || !arg.optional;
    if (!required) ++without;
  }
  // Each row should be either in the generated cases or free of required arguments, so the two
  // counts together cover the catalogue. A command with a required argument that lacks its case
  // makes the sum fall short.
  EXPECT_EQ(checked + without, catalogue().size());
  EXPECT_GT(checked, 200U);
}

}  // namespace
}  // namespace kelvane::ipc
