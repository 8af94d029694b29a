#include "app/session_store/session_meta.h"

#include <gtest/gtest.h>

#include "engine/toolkit/json.h"

namespace kelvane::session_store {
namespace {

using vintrel::json::dump;

// The optional fields, the kind and the permission mode stay unset, so the expected text also
// fixes their defaults: null, project and accept_edits.
SessionMeta bare_meta() {
  SessionMeta meta;
  meta.id = "s1";
  meta.name = "名字";
  meta.working_dir = "/w";
  meta.created_at = 1;
  meta.updated_at = 2;
  meta.message_count = 3;
  return meta;
}

// The outer braces are left out so that a record with keys of its own after the meta's can be
// expected as brace, this text, extra keys, brace. A key added to the meta must be added here, and
// in the full case below, at the position where it is written.
constexpr std::string_view kBareMetaKeys =
    R"("id":"s1","name":"名字","working_dir":"/w","created_at":1,"updated_at":2,"pinned_at":null,)"
    R"("message_count":3,"kind":"project","model":null,"permission_mode":"accept_edits",)"
    R"("provider":null,"reasoning_effort":null,"plan_ready":false,"is_worktree":false,)"
    R"("group_dir":null,"project_id":null,"expert":null,"anchor_capability_id":null,)"
    R"("anchor_plugin_version":null,"anchor_descriptor_hash":null)";

TEST(SessionMetaTest, RecordsAreWrittenWithEveryKeyInOrder) {
  SessionMeta full = bare_meta();
  full.pinned_at = 9;
  full.kind = session_settings::SessionKind::General;
  full.model = "m";
  full.permission_mode = session_settings::PermissionMode::Auto;
  full.plan_ready = true;
  full.is_worktree = true;
  full.group_dir = "/g";
  full.anchor_descriptor_hash = "h";

  const std::string bare = "{" + std::string(kBareMetaKeys) + "}";
  struct Case {
    std::string_view name;
    std::string written;
    std::string expected;
  };
  // A search hit and an exit-plan outcome write the meta's keys flat beside their own, whereas
  // forked-from nests the meta under parent. An absent worktree log is written as null, not left
  // out.
  const Case cases[] = {
      {"bare meta", dump(to_json(bare_meta())), bare},
      {"full meta", dump(to_json(full)),
       R"({"id":"s1","name":"名字","working_dir":"/w","created_at":1,"updated_at":2,)"
       R"("pinned_at":9,"message_count":3,"kind":"general","model":"m",)"
       R"("permission_mode":"auto","provider":null,"reasoning_effort":null,"plan_ready":true,)"
       R"("is_worktree":true,"group_dir":"/g","project_id":null,"expert":null,)"
       R"("anchor_capability_id":null,"anchor_plugin_version":null,"anchor_descriptor_hash":"h"})"},
      {"search hit, flat", dump(to_json(SessionSearchHit{bare_meta(), "…x…"})),
       "{" + std::string(kBareMetaKeys) + R"(,"match_snippet":"…x…"})"},
      {"exit plan outcome", dump(to_json(ExitPlanOutcome{bare_meta(), true, false})),
       "{" + std::string(kBareMetaKeys) +
           R"(,"restored_from_fallback":true,"already_exited":false})"},
      {"forked from, parent gone", dump(to_json(ForkedFromInfo{std::nullopt, 4, true, "log"})),
       R"({"parent":null,"boundary":4,"isWorktree":true,"worktreeLog":"log"})"},
      {"forked from, parent kept", dump(to_json(ForkedFromInfo{bare_meta(), 0, false, {}})),
       R"({"parent":)" + bare + R"(,"boundary":0,"isWorktree":false,"worktreeLog":null})"},
      {"worktree item", dump(to_json(WorktreeItem{"s", "n", "/wt", "/p", "p", 5, std::nullopt, 2})),
       R"({"sessionId":"s","sessionName":"n","worktreeDir":"/wt","projectDir":"/p",)"
       R"("projectName":"p","createdAt":5,"gitRef":null,"messageCount":2})"},
      {"todo item", dump(to_json(TodoSnapshotItem{"写测试", "in_progress"})),
       R"({"content":"写测试","status":"in_progress"})"},
      {"interrupted turn", dump(to_json(InterruptedTurn{"go", -1, "abc", 1, true})),
       R"({"userText":"go","startedAt":-1,"preTurnGitSha":"abc","preTurnDirty":1,"running":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.written, c.expected);
  }
}

}  // namespace
}  // namespace kelvane::session_store
