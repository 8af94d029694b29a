/*
 * Drives the session service's settings writes against a seeded store and checks both the returned
 * values and the stored rows. The tests share one pattern: seed a session, call the service, then
 * read the row, the body or the search text back, so that a reply that differs from what was saved
 * is caught. Plan mode, the ready mark, the goal guard, models and experts go through this path.
 * Where the service offers no way to reach a state, a test writes the row, the body or raw SQL
 * itself before calling the service.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/persona/persona.h"
#include "app/session_store/body_decode.h"
#include "app/sessions/session_service.h"
#include "app/sessions/settings.h"
#include "engine/toolkit/json.h"
#include "tests/app/sessions/service_fixture.h"

namespace kelvane::sessions {
namespace {

using vintrel::json::Json;
using vintrel::kernel::Message;

// Builds the expected system prompt with the persona builder itself, so a change of its wording
// does not break the comparison made after a model change.
std::string persona_for(std::string_view model) {
  const NoExperts plugins;
  return persona::session_persona_with_capability(model, true, std::nullopt, std::nullopt, plugins);
}

class SettingsTest : public ServiceTest {};

TEST_F(SettingsTest, PlanModeEntryAndExitKeepTheModeToReturnToAndCountGenerations) {
  seed({.id = "s", .mode = PermissionMode::Manual});
  // The steps run on one session and each starts from the row the step before it left, so their
  // order is part of the test.
  struct Step {
    std::string_view name;
    PermissionMode to;
    std::string permission;
    std::optional<std::string> before_plan;
    std::int64_t generation;
  };
  // The generation counts entries into plan mode, not writes: manual to plan gives 1, plan to plan
  // stays at 1, leaving for auto stays at 1, and the second entry gives 2. The repeated plan step
  // must also keep "manual"; saving the current mode there would make plan the mode to return to.
  const Step steps[] = {
      {"manual to plan saves manual", PermissionMode::Plan, "plan", "manual", 1},
      {"plan to plan changes nothing", PermissionMode::Plan, "plan", "manual", 1},
      {"plan to auto drops the saved mode", PermissionMode::Auto, "auto", std::nullopt, 1},
      {"auto to plan again", PermissionMode::Plan, "plan", "auto", 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    auto meta = service_.update_settings("s", {.permission = step.to});
    ASSERT_TRUE(meta) << meta.error().display();
    const session_store::SessionRow row = stored("s");
    EXPECT_EQ(row.permission, step.permission);
    EXPECT_EQ(row.permission_before_plan, step.before_plan);
    EXPECT_EQ(row.plan_generation, step.generation);
  }

  // The loop ends in plan mode with "auto" saved, so the exit returns to Auto and not to the
  // Manual the session was seeded with. The saved mode is used up by the exit, while the
  // generation stays at 2.
  auto restored = service_.exit_plan_mode("s");
  ASSERT_TRUE(restored) << restored.error().display();
  EXPECT_FALSE(restored->already_exited);
  EXPECT_FALSE(restored->restored_from_fallback);
  EXPECT_EQ(restored->meta.permission_mode, PermissionMode::Auto);
  EXPECT_EQ(stored("s").permission_before_plan, std::nullopt);
  EXPECT_EQ(stored("s").plan_generation, 2);

  // A second exit is a success that says there was nothing to leave, and the mode stays as it was.
  auto again = service_.exit_plan_mode("s");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->already_exited);
  EXPECT_FALSE(again->restored_from_fallback);
  EXPECT_EQ(again->meta.permission_mode, PermissionMode::Auto);

  // A plan-mode row without a saved mode falls back to accept_edits.
  sqlite::Connection db = raw(db_path());
  // Set by SQL because entering plan mode through the service saves a mode, as the steps above
  // show.
  ASSERT_TRUE(db.execute("UPDATE sessions SET permission = 'plan', permission_before_plan = NULL "
                         "WHERE id = 's'"));
  auto fallback = service_.exit_plan_mode("s");
  ASSERT_TRUE(fallback);
  EXPECT_TRUE(fallback->restored_from_fallback);
  EXPECT_EQ(fallback->meta.permission_mode, PermissionMode::AcceptEdits);
}

TEST_F(SettingsTest, PlanReadyFollowsTheCurrentGenerationOnly) {
  seed({.id = "s", .mode = PermissionMode::Manual});
  // This session never enters plan mode; it serves the checks at the end.
  seed({.id = "manual", .mode = PermissionMode::Manual});

  ASSERT_TRUE(service_.update_settings("s", {.permission = PermissionMode::Plan}));
  EXPECT_FALSE(service_.load("", "s")->plan_ready);
  const std::int64_t updated = stored("s").updated_at;
  // Without moving the clock, the later check that updated_at stayed the same would pass even if
  // marking the plan wrote a new time.
  clock_.advance(std::chrono::milliseconds(10));
  ASSERT_TRUE(service_.mark_plan_ready("s"));
  EXPECT_TRUE(service_.load("", "s")->plan_ready);
  EXPECT_EQ(stored("s").plan_ready_generation, 1);
  EXPECT_EQ(stored("s").updated_at, updated);

  // The ready plan belongs to its generation: leaving plan mode keeps it, entering plan mode again
  // starts a new generation without one.
  ASSERT_TRUE(service_.update_settings("s", {.permission = PermissionMode::Manual}));
  EXPECT_TRUE(service_.load("", "s")->plan_ready);
  // The entry raises the generation to 2, so the mark made for 1 no longer counts until the plan
  // is marked again and 2 is stored.
  ASSERT_TRUE(service_.update_settings("s", {.permission = PermissionMode::Plan}));
  EXPECT_FALSE(service_.load("", "s")->plan_ready);
  ASSERT_TRUE(service_.mark_plan_ready("s"));
  EXPECT_TRUE(service_.load("", "s")->plan_ready);
  EXPECT_EQ(stored("s").plan_ready_generation, 2);

  // A new turn in plan mode takes the ready mark back.
  ASSERT_TRUE(service_.clear_plan_ready("s"));
  EXPECT_FALSE(service_.load("", "s")->plan_ready);
  // The first entry gives generation 1, so 0 can stand for no ready plan without matching an
  // entered generation.
  EXPECT_EQ(stored("s").plan_ready_generation, 0);

  // Outside plan mode both calls succeed and leave the whole row equal. An unknown session is a
  // success too, unlike in update_settings, which reports it as not found.
  const session_store::SessionRow before = stored("manual");
  ASSERT_TRUE(service_.mark_plan_ready("manual"));
  ASSERT_TRUE(service_.clear_plan_ready("manual"));
  ASSERT_TRUE(service_.mark_plan_ready("no-such-session"));
  EXPECT_EQ(stored("manual"), before);
}

TEST_F(SettingsTest, TheGoalGuardStopsModelAndProviderChangesOnly) {
  // The seeded model equals the one in the first case: with an active goal, naming a model is
  // refused even if its value would not change.
  seed({.id = "s", .model = "glm-5", .goal = session_store::goal_with_status(session_store::GoalStatus::Active)});
  struct Case {
    std::string_view name;
    SettingsUpdate update;
    bool refused;
  };
  const Case cases[] = {
      {"same model", {.model = "glm-5"}, true},
      {"provider", {.provider = "sorbel"}, true},
      {"permission alone", {.permission = PermissionMode::Auto}, false},
      {"reasoning effort alone", {.reasoning_effort = "high"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read anew for each case, because the accepted updates change the row that later cases start
    // from.
    const session_store::SessionRow before = stored("s");
    auto meta = service_.update_settings("s", c.update);
    if (c.refused) {
      ASSERT_FALSE(meta);
      EXPECT_EQ(meta.error().display(), kModelChangeDuringGoal);
      EXPECT_EQ(stored("s"), before);
    } else {
      EXPECT_TRUE(meta) << meta.error().display();
    }
  }
  EXPECT_EQ(*service_.goal_is_active("s"), true);
  // The expert is guarded by the goal as well, with a text of its own.
  auto expert = service_.set_expert("s", "reviewer");
  ASSERT_FALSE(expert);
  EXPECT_EQ(expert.error().display(), kExpertChangeDuringGoal);
}

TEST_F(SettingsTest, SettingsValuesAndThePersonaOfANewModel) {
  // The old persona is the first message, so the model change has something to replace; the user
  // message after it must survive.
  const std::vector<Message> conversation = {Message::system("You are Kelvane, old"),
                                             Message::user("hi")};
  seed({.id = "s", .messages = conversation, .model = "glm-4"});

  auto meta = service_.update_settings(
      "s", {.model = "glm-5", .provider = "sorbel", .reasoning_effort = "high"});
  ASSERT_TRUE(meta) << meta.error().display();
  EXPECT_EQ(meta->model, "glm-5");
  EXPECT_EQ(meta->provider, "sorbel");
  EXPECT_EQ(meta->reasoning_effort, "high");
  auto read = service_.read_stored_session("s");
  // The new model's persona takes the place of message 0 in the stored body.
  EXPECT_EQ(read->session.messages[0].text, persona_for("glm-5"));
  EXPECT_EQ(read->session.updated_at, static_cast<std::uint64_t>(kFixtureNowMs));
  // The search text holds the name and the user's words, and the system prompt stays out of it.
  EXPECT_EQ(indexed("s"), "会话\nhi");

  // An empty string clears the stored value to null instead of storing "".
  ASSERT_TRUE(service_.update_settings("s", {.reasoning_effort = ""}));
  EXPECT_EQ(stored("s").reasoning_effort, std::nullopt);

  // The same model again, or no model, leaves the conversation alone.
  ASSERT_TRUE(service_.update_settings("s", {.model = "glm-5"}));
  ASSERT_TRUE(service_.update_settings("s", {.model = ""}));
  EXPECT_EQ(stored("s").model, std::nullopt);
  // Compared with the body read after the change to glm-5: clearing the model does not rebuild the
  // persona, so the glm-5 text stays.
  EXPECT_EQ(service_.read_stored_session("s")->session.messages, read->session.messages);

  ASSERT_TRUE(service_.set_expert("s", "reviewer"));
  EXPECT_EQ(stored("s").expert, "reviewer");
  ASSERT_TRUE(service_.set_expert("s", std::nullopt));
  EXPECT_EQ(stored("s").expert, std::nullopt);
  // Setting and clearing an expert changes its column and not the messages.
  EXPECT_EQ(service_.read_stored_session("s")->session.messages, read->session.messages);

  auto missing = service_.update_settings("gone", {.reasoning_effort = "low"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), kSessionNotFound);
}

TEST_F(SettingsTest, ASettingsWriteOnADamagedBodyKeepsTheBodyAndItsSearchText) {
  seed({.id = "s", .name = "名字"});
  session_store::StoredSession session;
  session.id = "s";
  session.name = "名字";
  session.working_dir = "/work/app";
  session.messages = {Message::user("读得出的话")};
  Json body = session_store::to_json(session);
  // The body stays valid JSON with one readable message, but the string beside it cannot be
  // decoded as a message. Writing back only what was decoded would lose that entry.
  body["messages"].push_back("not a message");
  const std::string damaged = vintrel::json::dump(body);
  put_raw_body("s", damaged);
  {
    sqlite::Connection db = open_store();
    // The third line of the search text is not in any readable message. If the settings write
    // rebuilt the text from the body, that line would vanish, and the search below would find
    // nothing.
    ASSERT_TRUE(session_store::write_session(db, stored("s"), "名字\n读得出的话\n另一句话"));
  }

  auto meta = service_.update_settings("s", {.model = "", .permission = PermissionMode::Plan});
  ASSERT_TRUE(meta) << meta.error().display();
  EXPECT_EQ(meta->permission_mode, PermissionMode::Plan);
  EXPECT_EQ(stored("s").body, damaged);
  EXPECT_EQ(indexed("s"), "名字\n读得出的话\n另一句话");
  auto hits = service_.search("另一句话", 10, std::nullopt);
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 1u);
}

TEST_F(SettingsTest, TurnStartsAreLinedUpWithCompletions) {
  struct Case {
    std::string_view name;
    std::vector<std::uint64_t> started;
    std::vector<std::uint64_t> completed;
    std::vector<std::uint64_t> expected;
  };
  const std::uint64_t now = kFixtureNowMs;
  // The expected list has one start more than there are completions. With completions 10 and 20
  // and no starts, these two fill the gaps and now is added for the new turn. With starts 1 to 4
  // and one completion, the list is cut to 1 and 2, and 2 already serves as the open turn's start.
  const Case cases[] = {
      {"no starts recorded", {}, {10, 20}, {10, 20, now}},
      {"too many starts", {1, 2, 3, 4}, {10}, {1, 2}},
      {"open turn keeps its start", {5}, {}, {5}},
      {"first turn", {}, {}, {now}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "s" + std::to_string(n++);
    seed({.id = id});
    session_store::SessionRow row = stored(id);
    session_store::StoredSession session = service_.read_stored_session(id)->session;
    session.turn_started_at = c.started;
    session.turn_completed_at = c.completed;
    // The lists are put into the body directly, since the mismatched ones are meant as input and
    // not as a result of the service.
    row.body = session_store::to_body(session);
    {
      sqlite::Connection db = open_store();
      ASSERT_TRUE(session_store::write_session(db, row, "x"));
    }
    ASSERT_TRUE(service_.mark_turn_started(id));
    EXPECT_EQ(service_.read_stored_session(id)->session.turn_started_at, c.expected);
    EXPECT_EQ(stored(id).updated_at, kFixtureNowMs);
  }
  // Marking a session that does not exist is a success with nothing to write.
  EXPECT_TRUE(service_.mark_turn_started("no-such-session"));
}

TEST_F(SettingsTest, ForkedFromNamesTheParentWhileItExists) {
  seed({.id = "parent", .name = "父"});
  seed({.id = "child"});
  session_store::SessionRow row = stored("child");
  session_store::StoredSession session = service_.read_stored_session("child")->session;
  // The child's body holds the parent's id, not its name; the name checked below has to come from
  // the parent's own row.
  session.forked_from = session_store::ForkOrigin{"parent", 4, true, "log", std::nullopt};
  row.body = session_store::to_body(session);
  {
    sqlite::Connection db = open_store();
    ASSERT_TRUE(session_store::write_session(db, row, "x"));
  }
  auto info = service_.forked_from("child");
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((*info)->parent->name, "父");
  EXPECT_EQ((*info)->boundary, 4u);
  EXPECT_TRUE((*info)->is_worktree);
  EXPECT_EQ((*info)->worktree_log, "log");

  ASSERT_TRUE(service_.delete_session("", "parent"));
  info = service_.forked_from("child");
  ASSERT_TRUE(info && *info);
  // With the parent's row gone only the parent is empty; the boundary is kept in the child's body
  // and stays.
  EXPECT_EQ((*info)->parent, std::nullopt);
  EXPECT_EQ((*info)->boundary, 4u);
  // Asking about the deleted session itself is an error, unlike asking about a child that outlived
  // its parent.
  EXPECT_EQ(service_.forked_from("parent").error().display(), kSessionNotFound);
  EXPECT_FALSE(*service_.goal_is_active("child"));
}

}  // namespace
}  // namespace kelvane::sessions
