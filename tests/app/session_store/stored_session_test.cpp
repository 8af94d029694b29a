/*
 * Checks the JSON body of a stored session in both directions. One test writes a session with its
 * optional parts filled, compares the key order and reads it back to an equal value; the other
 * starts from the smallest body that reads and varies it to separate defaults from errors.
 */
#include "app/session_store/stored_session.h"

#include <gtest/gtest.h>

#include "engine/toolkit/json.h"
#include "tests/app/session_store/goal_texts.h"

namespace kelvane::session_store {
namespace {

using vintrel::json::Json;
using vintrel::kernel::Message;

TEST(StoredSessionTest, AFullSessionRoundTripsWithItsKeysInOrder) {
  StoredSession session;
  session.id = "s";
  session.name = "n";
  session.working_dir = "/w";
  session.created_at = 1;
  session.updated_at = 2;
  session.messages = {Message::user("hi"), Message::assistant("yo", {})};
  session.turn_completed_at = {5};
  session.turn_started_at = {4};
  session.goal_generation = 3;
  session.goal = goal_from_text(kRequiredOnlyGoal).value();
  session.forked_from = ForkOrigin{"parent", 7, true, "log", std::nullopt};
  session.context_stats_seed = Json::parse(R"({"used":1})");
  const std::string body = to_body(session);
  // Position 0 makes this a check of the body's start. The text of the messages themselves is left
  // out of both comparisons and is covered by the equality after reading back.
  EXPECT_EQ(body.find(R"({"id":"s","name":"n","working_dir":"/w","created_at":1,"updated_at":2,)"
                      R"("messages":[)"),
            0u);
  // The origin's fifth field is nullopt and has no key in the expected text, since absent
  // optionals are left out here.
  EXPECT_NE(body.find(R"(],"turn_completed_at":[5],"turn_started_at":[4],"goal_generation":3,)"
                      R"("goal":)" + std::string(kRequiredOnlyGoalWritten) +
                      R"(,"forked_from":{"session_id":"parent",)"
                      R"("message_count":7,"worktree":true,"worktree_log":"log"},)"
                      R"("context_stats_seed":{"used":1}})"),
            std::string::npos)
      << body;
  auto back = stored_session_from_body(body);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, session);
}

TEST(StoredSessionTest, ReadingAppliesDefaultsAndRefusesWhatIsWrong) {
  // The closing brace is missing so that each case can append its keys; a use without extra keys
  // has to add the brace itself.
  const std::string minimal =
      R"({"id":"s","name":"n","working_dir":"/w","created_at":1,"updated_at":2,"messages":[])";
  auto read = stored_session_from_body(minimal + "}");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_TRUE(read->turn_completed_at.empty());
  EXPECT_EQ(read->goal_generation, 0u);
  // Empty lists and a zero generation are written out even though they were absent on reading.
  EXPECT_EQ(to_body(*read), minimal + R"(,"turn_completed_at":[],"turn_started_at":[],)"
                                      R"("goal_generation":0})");

  struct Case {
    std::string_view name;
    std::string body;
    bool reads;
  };
  // Null counts as absent for an optional part but is refused for a list, which may only be left
  // out. In a fork origin worktree may be missing, message_count may not.
  const Case cases[] = {
      {"optional nulls read as absent",
       minimal + R"(,"goal":null,"forked_from":null,"context_stats_seed":null})", true},
      {"unknown keys skipped", minimal + R"(,"extra":{"a":[1]}})", true},
      {"fork origin without worktree",
       minimal + R"(,"forked_from":{"session_id":"p",)"
                 R"("message_count":1}})",
       true},
      {"fork origin without message_count", minimal + R"(,"forked_from":{"session_id":"p"}})",
       false},
      {"null list", minimal + R"(,"turn_started_at":null})", false},
      {"repeated key", minimal + R"(,"id":"again"})", false},
      {"missing created_at",
       R"({"id":"s","name":"n","working_dir":"/w","updated_at":2,"messages":[]})", false},
      {"negative time",
       R"({"id":"s","name":"n","working_dir":"/w","created_at":-1,)"
       R"("updated_at":2,"messages":[]})",
       false},
      {"not JSON", "{", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = stored_session_from_body(c.body);
    EXPECT_EQ(decoded.has_value(), c.reads) << (decoded ? "" : decoded.error().message);
    if (decoded) {
      EXPECT_EQ(decoded->goal, std::nullopt);
      // Optionals that came in as null must disappear on writing instead of being passed on as
      // null.
      EXPECT_EQ(to_body(*decoded).find("null"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace kelvane::session_store
