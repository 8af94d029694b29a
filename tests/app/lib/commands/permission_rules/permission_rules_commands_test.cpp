// The permission rules commands through the real dispatcher, with front-end JSON, in the case's
// own HOME.

#include "app/lib/commands/permission_rules/permission_rules_commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/kernel_host/telemetry/records.h"
#include "app/lib/commands/built_handlers.h"
#include "app/lib/ipc/command_dispatcher.h"
#include "app/lib/ipc/handler_registry.h"
#include "app/permission_rules/permission_rules.h"
#include "engine/toolkit/json.h"
#include "tests/app/lib/commands/built_commands_fixture.h"
#include "tests/support/ipc_calls.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::permission_rules_commands {
namespace {

using vintrel::json::Json;

// Runs the commands through the built handlers and creates the data directory before each test.
// Each test therefore starts with a place for data but no saved rules, which the load of defaults
// and the check for an absent file both depend on.
class PermissionRulesCommandsTest : public commands::testing::BuiltCommandsTest {
 protected:
  PermissionRulesCommandsTest() { std::filesystem::create_directories(data_dir()); }
};

// With nothing saved, loading answers the defaults and does not fail.
TEST_F(PermissionRulesCommandsTest, LoadSaveAndLoadAgain) {
  const ipc::Answer loaded = call("permission_rules_load", Json::object());
  ASSERT_TRUE(loaded.ok) << loaded.value;
  EXPECT_EQ(loaded.value, to_json(permission_rules::PermissionRules::defaults()));

  // Chosen so that saving must change it. "Git  Status" is lowercased and its double space reduced
  // to one, while "rm -rf /" and the prefix "curl x" are dropped. The save still succeeds, and the
  // kept prefix retains its time.
  const Json rules = {{"safe_commands_enabled", false},
                      {"safe_commands", {"Git  Status", "rm -rf /"}},
                      {"prefix_rules",
                       {Json{{"prefix", "npm test"}, {"created_at", 1700000000000}},
                        Json{{"prefix", "curl x"}, {"created_at", 2}}}}};
  const ipc::Answer saved = call("permission_rules_save", Json{{"rules", rules}});
  ASSERT_TRUE(saved.ok) << saved.value;
  const Json expected = {
      {"safe_commands_enabled", false},
      {"safe_commands", {"git status"}},
      {"prefix_rules", {Json{{"prefix", "npm test"}, {"created_at", 1700000000000}}}}};
  // The answer to a save is the cleaned set, not an echo of the input. Loading afterwards gives
  // the same, so the cleaned form is what was stored.
  EXPECT_EQ(saved.value, expected);
  EXPECT_EQ(call("permission_rules_load", Json::object()).value, expected);
}

// One prefix rule without its time refuses the whole save; it is not skipped like a rule that is
// dropped for its content.
TEST_F(PermissionRulesCommandsTest, MalformedRulesAreRefusedAndNothingIsWritten) {
  const ipc::Answer refused =
      call("permission_rules_save",
           Json{{"rules", Json{{"prefix_rules", Json::array({Json{{"prefix", "npm test"}}})}}}});
  EXPECT_FALSE(refused.ok);
  ASSERT_TRUE(refused.value.is_string());
  EXPECT_NE(refused.value.get<std::string>().find("missing field `created_at`"), std::string::npos)
      << refused.value;
  // No earlier step in this test saves, so the file can exist only if the refused call wrote it.
  EXPECT_FALSE(std::filesystem::exists(permission_rules::permission_rules_path()));
  EXPECT_FALSE(call("permission_rules_save", Json{{"rules", Json::array()}}).ok);
}

TEST_F(PermissionRulesCommandsTest, HistoryAnswersTheAuditRows) {
  // No rows yet gives an empty array, not an error.
  EXPECT_EQ(call("permission_approval_history", Json{{"limit", 5}}).value, Json::array());
  // Written straight through telemetry, as no command here records approvals. Designated
  // initializers must follow the order in which the record declares its fields.
  telemetry::record_approval_audit({.session_id = "s1",
                                    .call_id = "c1",
                                    .state = "denied",
                                    .request_id = std::nullopt,
                                    .wait_ms = 12,
                                    .tool = "bash",
                                    .command_name = "rm",
                                    .resolved_by = "user"});
  const ipc::Answer history = call("permission_approval_history", Json{{"limit", 5}});
  ASSERT_TRUE(history.ok) << history.value;
  ASSERT_EQ(history.value.size(), 1U);
  EXPECT_EQ(history.value[0]["command_name"], "rm");
  EXPECT_EQ(history.value[0]["wait_ms"], 12);
  EXPECT_EQ(history.value[0]["state"], "denied");
  // Negative limits are refused, whereas zero is raised to one, as the next step shows.
  EXPECT_FALSE(call("permission_approval_history", Json{{"limit", -1}}).ok);

  // A limit of 0 still answers the newest row.
  telemetry::record_approval_audit({.session_id = "s2",
                                    .call_id = "c2",
                                    .state = "approved",
                                    .request_id = std::nullopt,
                                    .wait_ms = std::nullopt,
                                    .tool = "edit",
                                    .command_name = std::nullopt,
                                    .resolved_by = std::nullopt});
  const ipc::Answer newest = call("permission_approval_history", Json{{"limit", 0}});
  ASSERT_TRUE(newest.ok) << newest.value;
  ASSERT_EQ(newest.value.size(), 1U);
  // Two rows exist by now, "s1" and "s2", and the single one answered is the later.
  EXPECT_EQ(newest.value[0]["session_id"], "s2");
  // A limit far above the number of rows simply yields both.
  EXPECT_EQ(call("permission_approval_history", Json{{"limit", 5000}}).value.size(), 2U);
}

}  // namespace
}  // namespace kelvane::permission_rules_commands
