#include "app/kernel_host/hooks/project_folders.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/workspace/project_scope.h"
#include "engine/kernel/conversation.h"
#include "engine/kernel/message.h"
#include "tests/engine/kernel/agent/session_harness.h"

namespace kelvane::project_folders {
namespace {

using vintrel::kernel::Conversation;
using vintrel::kernel::Message;
using workspace::ProjectRoot;
using workspace::ProjectScope;

constexpr std::string_view kClosing =
    "\nResolve relative paths from the primary task folder; use absolute paths for the other "
    "folders.\nOnly the primary folder's AGENTS.md / skills / MCP servers are loaded "
    "automatically. If another folder contains its own AGENTS.md or CLAUDE.md, read it yourself "
    "before editing files there.";

ProjectRoot root(std::string name, std::string path, bool available, bool task) {
  return ProjectRoot{.folder_id = "f-" + name,
                     .path = std::move(path),
                     .name = std::move(name),
                     .available = available,
                     .is_task_root = task};
}

ProjectScope scope_of(std::vector<ProjectRoot> roots) {
  return ProjectScope{.project_id = "p1", .task_root = "/w/app", .accessible_roots = roots};
}

TEST(ProjectFoldersTest, TheBlockListsTheAvailableFoldersInScopeOrder) {
  struct Case {
    std::string_view name;
    std::vector<ProjectRoot> roots;
    std::optional<std::string> block;
  };
  const std::vector<Case> cases = {
      {"a single folder has none", {root("app", "/w/app", true, true)}, std::nullopt},
      {"two folders, the task folder first",
       {root("app", "/w/app", true, true), root("lib", "/w/lib", true, false)},
       "## Project folders\n- app (primary task folder): /w/app\n- lib: /w/lib\n" +
           std::string(kClosing)},
      {"three folders, the second the task folder",
       {root("docs", "/w/docs", true, false), root("app", "/w/app", true, true),
        root("lib", "/w/lib", true, false)},
       "## Project folders\n- docs: /w/docs\n- app (primary task folder): /w/app\n"
       "- lib: /w/lib\n" +
           std::string(kClosing)},
      {"a folder that is not available is left out",
       {root("app", "/w/app", true, true), root("gone", "/w/gone", false, false),
        root("lib", "/w/lib", true, false)},
       "## Project folders\n- app (primary task folder): /w/app\n- lib: /w/lib\n" +
           std::string(kClosing)},
      {"one folder left available has none",
       {root("app", "/w/app", true, true), root("gone", "/w/gone", false, false)},
       std::nullopt},
      {"names and paths are shown as they are",
       {root("前端 app", "/w/前端", true, true), root("{}", "/w/{}", true, false)},
       "## Project folders\n- 前端 app (primary task folder): /w/前端\n- {}: /w/{}\n" +
           std::string(kClosing)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_block(scope_of(c.roots)), c.block);
  }
}

TEST(ProjectFoldersTest, SessionStartPlacesExactlyOneBlock) {
  const std::string block = *render_block(
      scope_of({root("app", "/w/app", true, true), root("lib", "/w/lib", true, false)}));
  const std::string stale = "## Project folders\n- app (primary task folder): /old\n";
  struct Case {
    std::string_view name;
    bool resumed;
    std::vector<Message> before;
    std::vector<Message> after;
  };
  const std::vector<Case> cases = {
      {"a new session inserts it after the leading system messages",
       false,
       {Message::system("persona"), Message::system("context")},
       {Message::system("persona"), Message::system("context"), Message::system(block)}},
      {"a restored session replaces the earlier block in place",
       true,
       {Message::system(stale), Message::system("persona"), Message::user("hi")},
       {Message::system(block), Message::system("persona"), Message::user("hi")}},
      {"a restored session without one gets it at the head",
       true,
       {Message::system("persona"), Message::user("hi"), Message::system(stale)},
       {Message::system("persona"), Message::system(block), Message::user("hi"),
        Message::system(stale)}},
  };
  ProjectFoldersHook hook(block);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conversation conversation(c.before);
    hook.session_start(conversation, c.resumed);
    EXPECT_EQ(conversation.messages, c.after);
    hook.session_start(conversation, true);
    EXPECT_EQ(conversation.messages, c.after) << "restoring again leaves one block";
  }

  ProjectFoldersHook none(std::nullopt);
  Conversation conversation({Message::system("persona")});
  none.session_start(conversation, false);
  EXPECT_EQ(conversation.messages, (std::vector<Message>{Message::system("persona")}));
}

TEST(ProjectFoldersTest, ARunningSessionSendsTheBlockWithItsFirstRequest) {
  using vintrel::kernel::AgentBuilder;
  using vintrel::kernel::AgentCommand;
  using vintrel::kernel::testing::SessionHarness;
  using vintrel::kernel::testing::text_reply;
  const std::optional<std::string> block = render_block(
      scope_of({root("app", "/w/app", true, true), root("lib", "/w/lib", true, false)}));
  const std::vector<Message> stored = {Message::system("persona"),
                                       Message::system("## Project folders\n- old: /old\n"),
                                       Message::user("earlier"), Message::assistant("ok", {})};
  SessionHarness session(SessionHarness::Options{.configure = [&](AgentBuilder builder) {
    return std::move(builder)
        .hook(std::make_shared<ProjectFoldersHook>(block))
        .resume(vintrel::kernel::SessionSnapshot{.messages = stored});
  }});
  session.provider().push(text_reply("fine"));
  session.send(AgentCommand::SendMessage{"go", {}});
  (void)session.until_turn_complete();
  const std::vector<Message> sent = session.provider().requests().at(0).messages;
  EXPECT_EQ(sent, (std::vector<Message>{Message::system("persona"), Message::system(*block),
                                        Message::user("earlier"), Message::assistant("ok", {}),
                                        Message::user("go")}));
}

}  // namespace
}  // namespace kelvane::project_folders
