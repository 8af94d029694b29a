/*
 * Pins down when a tool call may run without asking the user. The first test feeds is_delete_call
 * a table of shell calls, where doubt counts as a deletion. The second shows that run_predicates
 * combines that answer with the permission mode: automatic approval needs the Auto mode and a call
 * that does not delete. Both go through the tool name and the raw JSON arguments, and the mode is
 * read from a SharedPermission that can change after the predicates were built.
 */
#include "app/agent_runtime/run_predicates.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "engine/toolkit/json.h"

namespace kelvane::agent_runtime {
namespace {

using session_settings::PermissionMode;

// Building the text through Json escapes quotes and backslashes in the command, which pasting
// strings together would not. "rm a" becomes {"command":"rm a"}.
std::string command_args(std::string_view command) {
  return vintrel::json::Json{{"command", command}}.dump();
}

TEST(RunPredicatesTest, DeleteCallsOfEveryShellToolAreFound) {
  struct Case {
    std::string_view name;
    std::string_view tool;
    // Raw text and not a Json value, so that a row can hold malformed input such as "{not json".
    std::string arguments;
    bool deletes;
  };
  // What counts is the position of a word, not its presence: "echo rm" is no deletion, "ls | xargs
  // rm" is one. Arguments that cannot be parsed, a missing command and a command word like $TOOL
  // all count as deletions. The tool name is decisive too, since bash_poll with the same
  // unreadable arguments is not one.
  const Case cases[] = {
      {"bash rm", "bash", command_args("rm -rf build"), true},
      // A background job deletes as surely as a foreground command.
      {"bash_start rm", "bash_start", command_args("rm -rf build"), true},
      {"name trimmed and lowered", "  Bash_Start ", command_args("rmdir out"), true},
      {"after a separator", "bash", command_args("make && shred -u key.pem"), true},
      {"behind sudo", "bash", command_args("sudo -u root unlink /tmp/x"), true},
      {"full path", "bash", command_args("/bin/rm a"), true},
      {"powershell", "bash", command_args("Remove-Item -Recurse out"), true},
      {"sh -c script", "bash_start", command_args("sh -c 'cd out && rm -f a'"), true},
      {"eval", "bash", command_args("eval rm a"), true},
      {"xargs", "bash", command_args("ls | xargs rm"), true},
      {"find -delete", "bash", command_args("find . -name '*.o' -delete"), true},
      {"find -exec rm", "bash", command_args("find . -exec rm {} +"), true},
      // git clean deletes unless it is certainly a dry run.
      {"git clean", "bash", command_args("git -c clean.requireForce=false clean -dx"), true},
      {"git clean -f", "bash_start", command_args("git clean -ff"), true},
      {"git clean behind a wrapper", "bash", command_args("cd sub && sudo git clean -d"), true},
      {"git clean through an alias", "bash", command_args("git -c alias.t='clean -f' t"), true},
      {"git clean under xargs", "bash", command_args("echo . | xargs git clean -f"), true},
      {"git clean under find -exec", "bash", command_args("find . -exec git clean -f {} +"), true},
      {"after a command sent to the background", "bash", command_args("sleep 1 & rm -rf src"),
       true},
      {"glued to a background command", "bash", command_args("true&rm a"), true},
      {"git clean -n", "bash", command_args("git clean -n"), false},
      {"git status", "bash", command_args("git status"), false},
      {"command substitution", "bash", command_args("echo $(rm -rf out)"), true},
      {"backticks", "bash", command_args("echo `rm a`"), true},
      {"command word known at run time", "bash", command_args("$TOOL a"), true},
      {"unreadable arguments", "bash_start", "{not json", true},
      {"no command", "bash", R"({"cmd":"ls"})", true},
      {"listing", "bash", command_args("ls -la"), false},
      {"tests in the background", "bash_start", command_args("npm test"), false},
      {"rm as an argument", "bash", command_args("echo rm"), false},
      {"grep for rm", "bash", command_args("grep -r 'rm -rf' ."), false},
      {"another tool", "write_file", command_args("rm -rf build"), false},
      {"poll", "bash_poll", "{not json", false},
  };
  for (const Case& c : cases) {
    // Names the row in a failure. The check below does not stop the loop, so one run reports all
    // the wrong rows.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_delete_call(c.tool, c.arguments), c.deletes);
  }
}

TEST(RunPredicatesTest, AutoApprovalOnlyInTheAutoModeAndNeverForDeletes) {
  auto permission = std::make_shared<SharedPermission>(PermissionMode::Auto);
  // Built once and kept while the loop below changes the mode, so the predicates must read the
  // shared value at each call and not copy it here.
  const RunPredicates predicates = run_predicates(permission);
  EXPECT_TRUE(predicates.auto_approve_allows("bash_start", command_args("npm test")));
  EXPECT_FALSE(predicates.auto_approve_allows("bash_start", command_args("rm -rf dist")));
  EXPECT_FALSE(predicates.auto_approve_allows("bash", command_args("rm -rf dist")));
  // Empty arguments count as a deletion only for a shell tool; an edit passes in Auto mode.
  EXPECT_TRUE(predicates.auto_approve_allows("edit_file", "{}"));
  EXPECT_FALSE(predicates.confirm_required());

  struct Case {
    PermissionMode mode;
    bool allows;
    bool confirm;
  };
  // Not being approved automatically does not mean that confirmation is required: Plan and
  // AcceptEdits have false for both, and only Manual asks for it.
  const Case modes[] = {{PermissionMode::Plan, false, false},
                        {PermissionMode::Manual, false, true},
                        {PermissionMode::AcceptEdits, false, false},
                        {PermissionMode::Auto, true, false}};
  for (const Case& c : modes) {
    SCOPED_TRACE(std::string(session_settings::permission_mode_text(c.mode)));
    permission->set(c.mode);  // the running agent sees the change at once
    // "ls" deletes nothing, so the mode alone decides the result.
    EXPECT_EQ(predicates.auto_approve_allows("bash", command_args("ls")), c.allows);
    EXPECT_EQ(predicates.confirm_required(), c.confirm);
  }
}

}  // namespace
}  // namespace kelvane::agent_runtime
