// Forking sessions over real session databases and, for the worktree fork, a real git
// repository: the messages a cut at a display index keeps, the name numbering, the fork origin,
// the columns taken over and the inherited context statistics.
#include "app/sessions/fork.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/sessions/conversation_edits.h"
#include "engine/capabilities/world/process.h"
#include "tests/app/sessions/edit_fixture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scoped_time_zone.h"

namespace kelvane::sessions {
namespace {

namespace stdfs = std::filesystem;
using session_display::DisplaySessionSidecar;
using session_store::DisplayMessage;
using vintrel::json::Json;
using vintrel::kernel::Message;

// kFixtureNowMs is 2025-06-15 15:06:40 UTC.
constexpr std::string_view kForkTime = "06-15 15:06";

// Adds the conversation most forks start from. The same function gives the stored messages and the
// expected ones, so a kept count can be checked as a prefix of its result.
class ForkTest : public EditTest {
 protected:
  std::vector<Message> three_turns() {
    return {user("one"), reply("r1"), user("two"), reply("r2"), user("three"), reply("r3")};
  }
  // The fork's name carries a local time. With the zone fixed to UTC the suffix equals kForkTime
  // on any machine.
  testing::ScopedTimeZone zone_{"UTC0"};
};

// These are plain functions on names, so no session store is needed. The first name loses its time
// suffix to give "Refactor (2)", and then its number to give "Refactor".
TEST(ForkNames, TimeSuffixesAndNumbersAreReadOnlyInTheirExactShape) {
  struct Case {
    std::string_view name;
    std::string_view stripped;
    std::string base;
  };
  // A one-digit month is not the suffix shape, so "Plan · 3-04 10:15" stays whole. "(draft)" and
  // "()" hold no number and remain part of the base name.
  const Case names[] = {
      {"Refactor (2) · 03-04 10:15", "Refactor (2)", "Refactor"},
      {"Refactor", "Refactor", "Refactor"},
      {"Notes (draft)", "Notes (draft)", "Notes (draft)"},
      {"Plan · 3-04 10:15", "Plan · 3-04 10:15", "Plan · 3-04 10:15"},
      {"x (12)", "x (12)", "x"},
      {"x ()", "x ()", "x ()"},
  };
  for (const Case& c : names) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_fork_time_suffix(c.name), c.stripped);
    EXPECT_EQ(fork_base_name(c.name), c.base);
  }
  struct Number {
    std::string_view existing;
    std::optional<std::uint32_t> number;
  };
  // A bare base name counts as number 1, which makes its first fork number 2. A plus sign is
  // accepted. 4294967295 is the largest 32-bit value, and one more gives no number instead of
  // wrapping to 0. "Refactoring" only begins with the base, so it does not count.
  const Number numbers[] = {
      {"Refactor", 1},
      {"Refactor · 01-02 03:04", 1},
      {"Refactor (7) · 01-02 03:04", 7},
      {"Refactor (+4)", 4},
      {"Refactor (4294967295)", 4294967295u},
      {"Refactor (4294967296)", std::nullopt},
      {"Refactor (x)", std::nullopt},
      {"Refactoring (3)", std::nullopt},
      {"Other", std::nullopt},
  };
  for (const Number& c : numbers) {
    SCOPED_TRACE(c.existing);
    EXPECT_EQ(fork_name_number("Refactor", c.existing), c.number);
  }
}

TEST_F(ForkTest, AWholeForkCopiesTheConversationAndNumbersTheName) {
  put({.id = "src",
       .name = "Refactor",
       .messages = three_turns(),
       .completed = {11, 21, 31},
       .started = {10, 20, 30}});
  // Without a display index the whole conversation is copied.
  auto meta = service_.fork("src", "plain", std::nullopt);
  ASSERT_TRUE(meta) << meta.error().display();
  EXPECT_EQ(meta->name, "Refactor (2) · " + std::string(kForkTime));
  EXPECT_EQ(meta->working_dir, "/work/app");
  EXPECT_EQ(meta->model, std::optional<std::string>("glm-5"));
  EXPECT_EQ(meta->provider, std::optional<std::string>("zhipu"));
  EXPECT_EQ(meta->project_id, std::optional<std::string>("p1"));
  EXPECT_EQ(meta->permission_mode, PermissionMode::Auto);
  EXPECT_FALSE(meta->is_worktree);
  EXPECT_EQ(meta->id.size(), 36u);

  const auto copy = body(meta->id);
  EXPECT_EQ(copy.messages, three_turns());
  EXPECT_EQ(copy.turn_completed_at, (std::vector<std::uint64_t>{11, 21, 31}));
  EXPECT_EQ(copy.created_at, static_cast<std::uint64_t>(kFixtureNowMs));
  EXPECT_EQ(copy.goal, std::nullopt);
  // The origin records the source id and 6, equal to the number of messages copied, and no
  // worktree.
  ASSERT_TRUE(copy.forked_from);
  EXPECT_EQ(*copy.forked_from,
            (session_store::ForkOrigin{"src", 6, false, std::nullopt, std::nullopt}));
  EXPECT_EQ(stored(meta->id).display, std::nullopt);
  EXPECT_EQ(stored(meta->id).group_dir, std::nullopt);
}

// Forking b must give 3: its base is "Refactor", and the largest number in use there is its own 2.
// For c, "(draft)" belongs to the base, so numbering starts after it at 2.
TEST_F(ForkTest, TheNumberCountsOnFromTheLargestNameOfTheBase) {
  put({.id = "a", .name = "Refactor", .messages = three_turns()});
  put({.id = "b", .name = "Refactor (2) · 03-04 10:15", .messages = three_turns()});
  put({.id = "c", .name = "Notes (draft)", .messages = three_turns()});
  auto third = service_.fork("b", "", std::nullopt);
  ASSERT_TRUE(third) << third.error().display();
  EXPECT_EQ(third->name, "Refactor (3) · " + std::string(kForkTime));
  auto notes = service_.fork("c", "", std::nullopt);
  ASSERT_TRUE(notes) << notes.error().display();
  EXPECT_EQ(notes->name, "Notes (draft) (2) · " + std::string(kForkTime));
}

// Every message here is shown on its own, so display index i is message i and a cut after it keeps
// i + 1 messages.
TEST_F(ForkTest, ADisplayIndexKeepsTheSelectedMessageAndItsTurn) {
  struct Case {
    std::string_view name;
    std::uint64_t index;
    std::size_t kept;
    std::vector<std::uint64_t> completed;
    std::string log_line;
  };
  // Index 1 is the first reply and keeps two messages and one turn. Index 2 is the prompt "two":
  // it is kept without its reply, so that turn is unfinished and only the time 11 remains. Index 5
  // is the last message and 40 lies past the end; both leave nothing to cut, and the fork copies
  // all six.
  const Case cases[] = {
      {"an assistant reply keeps the reply",
       1,
       2,
       {11},
       "fork cut session=src display_index=1 cut=2 kept_messages=2 kept_turns=1"},
      {"a prompt keeps the prompt but not its reply",
       2,
       3,
       {11},
       "fork cut session=src display_index=2 cut=3 kept_messages=3 kept_turns=1"},
      {"the last message copies everything",
       5,
       6,
       {11, 21, 31},
       "fork cut none session=src display_index=5 reason=last_display_message_or_unmappable"},
      {"beyond the list copies everything",
       40,
       6,
       {11, 21, 31},
       "fork cut none session=src display_index=40"},
  };
  // One stored source serves all cases, because a fork writes a new session and leaves the
  // source's messages as they were.
  put({.id = "src", .messages = three_turns(), .completed = {11, 21, 31}, .started = {10, 20, 30}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto meta = service_.fork("src", "", c.index);
    ASSERT_TRUE(meta) << meta.error().display();
    const auto copy = body(meta->id);
    const std::vector<Message> all = three_turns();
    EXPECT_EQ(copy.messages,
              std::vector<Message>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.kept)));
    EXPECT_EQ(copy.turn_completed_at, c.completed);
    EXPECT_NE(edit_log().find(c.log_line), std::string::npos) << edit_log();
  }
}

// The display begins with the archived prompt and reply, so index 1 is "old reply" and "new" comes
// at index 2. The archived entries have no counterpart in the body where a cut could fall, so both
// messages are copied.
TEST_F(ForkTest, AnIndexInsideTheArchivedPrefixCopiesEverything) {
  const DisplaySessionSidecar archive = archived_turn("old");
  put({.id = "src", .messages = {user("new"), reply("r")}, .sidecar = archive});
  auto meta = service_.fork("src", "", 1);
  ASSERT_TRUE(meta) << meta.error().display();
  EXPECT_EQ(body(meta->id).messages.size(), 2u);
  EXPECT_NE(edit_log().find("fork cut skipped session=src display_index=1 archived_len=2 "
                            "reason=in_archived_prefix"),
            std::string::npos);
}

TEST_F(ForkTest, ContextStatisticsComeFromTheKeptTurnThenTheAncestry) {
  DisplaySessionSidecar recorded;
  recorded.version = 1;
  // Each turn reports its own figure, 100 and then 200, so the seed shows which turn it was taken
  // from.
  for (int n = 1; n <= 2; ++n) {
    recorded.events.push_back(event("agent-started"));
    recorded.events.push_back(event("agent-context-stats", {{"used", n * 100}}));
    recorded.events.push_back(event("agent-turn-complete"));
  }
  put({.id = "src",
       .messages = {user("one"), reply("r1"), user("two"), reply("r2")},
       .sidecar = recorded});
  // The cut after the first reply keeps turn one, so the seed must be 100. The later 200 describes
  // a context that this fork does not have.
  auto first_turn = service_.fork("src", "", 1);
  ASSERT_TRUE(first_turn) << first_turn.error().display();
  EXPECT_EQ(body(first_turn->id).context_stats_seed, Json({{"used", 100}}));
  auto whole = service_.fork("src", "", std::nullopt);
  ASSERT_TRUE(whole);
  EXPECT_EQ(body(whole->id).context_stats_seed, Json({{"used", 200}}));

  // A fork of a fork with no statistics of its own takes its grandparent's seed.
  put({.id = "grand",
       .messages = {user("a"), reply("b")},
       .context_stats_seed = Json{{"used", 7}}});
  // The parent has neither recorded events nor a seed, so the search follows its fork origin to
  // "grand" and finds 7 there.
  put({.id = "parent",
       .messages = {user("a"), reply("b")},
       .forked_from = session_store::ForkOrigin{"grand", 2, false, std::nullopt, std::nullopt}});
  auto child = service_.fork("parent", "", std::nullopt);
  ASSERT_TRUE(child) << child.error().display();
  EXPECT_EQ(body(child->id).context_stats_seed, Json({{"used", 7}}));

  // A parent that names itself ends the walk.
  put({.id = "loop",
       .messages = {user("a"), reply("b")},
       .forked_from = session_store::ForkOrigin{"loop", 2, false, std::nullopt, std::nullopt}});
  // Without a check for sessions already visited, following this origin would never end. The fork
  // still succeeds, just without a seed.
  auto looped = service_.fork("loop", "", std::nullopt);
  ASSERT_TRUE(looped) << looped.error().display();
  EXPECT_EQ(body(looped->id).context_stats_seed, std::nullopt);
}

// Each refusal is paired with a distinct text, and the session counts show that no partly made
// fork is left behind.
TEST_F(ForkTest, RefusalsNameTheSourceProblem) {
  auto missing = service_.fork("nope", "", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), kSessionNotFound);

  put({.id = "damaged", .messages = {user("one"), reply("r1")}});
  put_raw_body("damaged", "not json");
  auto unreadable = service_.fork("damaged", "", std::nullopt);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().display(), kForkUnreadableSource);
  // The one session is "damaged" itself.
  EXPECT_EQ(number_of_sessions(), 1);

  // The folder really exists, so the refusal comes from the missing repository and not from a
  // missing path.
  const stdfs::path plain = dir_.path() / "plain";
  stdfs::create_directories(plain);
  put({.id = "nogit", .working_dir = plain.string(), .messages = {user("one"), reply("r1")}});
  auto no_repo = service_.fork("nogit", "worktree", std::nullopt);
  ASSERT_FALSE(no_repo);
  EXPECT_EQ(no_repo.error().display(), "当前目录不是 git 仓库，无法新建工作树");
  EXPECT_EQ(number_of_sessions(), 2);
}

// The source works in a worktree and is grouped under its project. A plain fork moves to that
// project folder, and since it then works there directly it carries no group of its own.
TEST_F(ForkTest, APlainForkOfAWorktreeSessionWorksInTheProjectFolder) {
  put({.id = "wt",
       .working_dir = "/worktrees/ab/app",
       .messages = {user("one"), reply("r1")},
       .group_dir = "/work/app"});
  auto meta = service_.fork("wt", "", std::nullopt);
  ASSERT_TRUE(meta) << meta.error().display();
  EXPECT_EQ(meta->working_dir, "/work/app");
  EXPECT_EQ(meta->group_dir, std::nullopt);
}

TEST_F(ForkTest, AWorktreeForkWorksInANewWorktreeGroupedUnderTheProject) {
  // Both settings keep the machine's own git configuration out of the test, so that git reads the
  // one written below.
  const kelvane::testing::ScopedEnv no_system("GIT_CONFIG_NOSYSTEM", "1");
  const kelvane::testing::ScopedEnv no_global("GIT_CONFIG_GLOBAL", std::nullopt);
  dir_.write(".gitconfig", "[user]\n\tname = Ada\n\temail = ada@example.com\n");
  const stdfs::path project = dir_.path() / "projects" / "app";
  stdfs::create_directories(project);
  // The commit is needed because a new worktree has to check something out. It may be empty, as
  // only the folder matters here.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"init", "-q"}, {"commit", "-q", "--allow-empty", "-m", "first"}}) {
    vintrel::world::Command command("git");
    command.args(args).current_dir(project);
    auto ran = vintrel::world::run_command(command);
    // A command that could not be started and one that exited with an error are told apart in the
    // message: the first has no stderr to show.
    ASSERT_TRUE(ran && ran->status.code == 0) << (ran ? ran->stderr : ran.error().message);
  }
  // Links in the temporary path are resolved first, so that the comparison with the recorded
  // project folder does not fail over two spellings of one folder.
  const std::string folder = stdfs::canonical(project).string();
  put({.id = "src", .working_dir = folder, .messages = {user("one"), reply("r1")}});
  auto meta = service_.fork("src", "worktree", std::nullopt);
  ASSERT_TRUE(meta) << meta.error().display();
  EXPECT_TRUE(meta->is_worktree);
  EXPECT_EQ(meta->group_dir, std::optional<std::string>(folder));
  // The fork must work in a folder of its own, while group_dir keeps it listed under the project.
  EXPECT_NE(meta->working_dir, folder);
  EXPECT_TRUE(stdfs::is_directory(meta->working_dir));
  const auto origin = body(meta->id).forked_from;
  ASSERT_TRUE(origin);
  EXPECT_TRUE(origin->worktree);
  ASSERT_TRUE(origin->worktree_log);
  EXPECT_NE(origin->worktree_log->find("Worktree created at"), std::string::npos);
}

}  // namespace
}  // namespace kelvane::sessions
