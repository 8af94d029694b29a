// review_start over the real session database and run preparation, with a scripted review side
// that hands out the snapshot the case needs and keeps the started jobs: the refusals, the
// confirmation of an oversized review, and what a started review holds in the registry.
#include "app/agent_runtime/review_start.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tests/app/agent_runtime/session_start_fixture.h"

namespace kelvane::agent_runtime {
namespace {

using testing::Json;
using ::testing::MatchesRegex;
using testing::SessionStartTest;
using workspace::DiffScope;

// Builds the snapshot it was given (or fails with `refusal`) and keeps every job it is handed.
class ScriptedReviewJobs final : public review::ReviewJobs {
 public:
  // Both overrides take the mutex, since a started review may call them from a thread other than
  // the test's.
  vintrel::Result<review::ReviewSnapshot, std::string>
  build_snapshot(const std::vector<review::ReviewRepoRef>& roots,
                 const review::GroupedSessionFiles& files, const DiffScope& scope) override {
    std::lock_guard lock(mutex_);
    // The arguments are recorded before the refusal is looked at, so a case can still read
    // last_scope after a call that failed.
    last_roots = roots;
    last_files = files;
    last_scope = scope;
    if (refusal) return vintrel::Err(*refusal);
    return snapshot;
  }
  // Nothing runs here. The job is only stored, so a review stays open until the test itself calls
  // the job's finished().
  void run_review(review::ReviewJob job) override {
    std::lock_guard lock(mutex_);
    jobs.push_back(std::move(job));
  }

  // Handed out as a copy on each call, so a case can put another snapshot here between two reviews
  // to play a diff that changed in the meantime.
  review::ReviewSnapshot snapshot;
  std::optional<std::string> refusal;
  std::vector<review::ReviewRepoRef> last_roots;
  review::GroupedSessionFiles last_files;
  DiffScope last_scope;
  std::vector<review::ReviewJob> jobs;

 private:
  std::mutex mutex_;
};

// The diff text is the same for every file count and hash. The count is set apart from the text,
// so 41 files need no 41-file diff.
review::ReviewSnapshot snapshot_of(std::uint64_t files, std::string hash) {
  review::ReviewSnapshot snapshot;
  snapshot.changed_files = files;
  snapshot.diff = "diff --git a/a.rs b/a.rs\n+fn main() {}\n";
  snapshot.diff_hash = std::move(hash);
  return snapshot;
}

class ReviewStartTest : public SessionStartTest {
 protected:
  ReviewStartTest() {
    // jobs_ has its own initializer and so exists before this body runs. The fixture and the
    // services share the object, which lets a test read it even after the services drop their
    // pointer.
    services_.review_jobs = jobs_;
    jobs_->snapshot = snapshot_of(3, "h1");
  }

  // By default the request carries neither scope nor token and goes to "s1", the session that the
  // base fixture stores. The cancellation token passed on is one that does not fire.
  vintrel::Result<ReviewStartResult, AppError> review(ReviewRequest request = {},
                                                      std::string_view id = "s1") {
    return review_start(registry_, services_, prep_, id, project_.string(), request,
                        vintrel::CancellationToken::never());
  }

  std::shared_ptr<ScriptedReviewJobs> jobs_ = std::make_shared<ScriptedReviewJobs>();
};

TEST_F(ReviewStartTest, AReviewWithinTheLimitsStartsAndHoldsTheSessionUntilItsJobEnds) {
  ReviewRequest request{
      .scope = {DiffScope::Staged{}},
      .session_files = {{std::nullopt, "src/a.rs", "modified"}, {"f1", "b.rs", "created"}}};
  auto started = review(request);
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(started->kind, ReviewStartResult::Kind::Started);
  // The pattern is that of a random (version 4) UUID behind "rev-": the third group starts with 4
  // and the fourth with 8, 9, a or b.
  EXPECT_THAT(
      started->review_id,
      MatchesRegex("rev-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(to_json(*started), (Json{{"kind", "started"}, {"reviewId", started->review_id}}));

  // Without a project scope the working folder is the one repository.
  ASSERT_EQ(jobs_->last_roots.size(), 1u);
  // The expected root is canonical, so the comparison also holds when project_ is reached through
  // a symbolic link.
  EXPECT_EQ(jobs_->last_roots[0],
            (review::ReviewRepoRef{"", testing::fs::canonical(project_), "project", true}));
  // Files come back grouped by folder id. The one sent without a folder is found under the empty
  // key, the one sent with "f1" under "f1".
  EXPECT_EQ(jobs_->last_files.at("").front().rel_path, "src/a.rs");
  EXPECT_EQ(jobs_->last_files.at("f1").front().rel_path, "b.rs");

  ASSERT_EQ(jobs_->jobs.size(), 1u);
  // A reference into the vector, valid only while no further job is pushed. The second review
  // below is refused, so it adds none.
  review::ReviewJob& job = jobs_->jobs[0];
  EXPECT_EQ(job.review_id, started->review_id);
  EXPECT_EQ(job.user_text, "/review staged");
  EXPECT_EQ(job.settings.model, "own-model");
  // The fixture's provider entry gives the model a name and no window, and the review default is
  // what the job must carry.
  EXPECT_EQ(job.settings.context_window, kReviewDefaultContextWindow);
  EXPECT_EQ(job.settings.round_budget, 24u);
  EXPECT_EQ(job.settings.time_limit, std::chrono::seconds(900));
  EXPECT_NE(job.provider, nullptr);

  job.progress("审查中 · 第 1 轮");
  // repo_progress takes a repository label and returns a callback that puts the label before the
  // text: "api" turns the line into "api · …". Both callbacks report under the same event name.
  job.repo_progress("api")("审查中 · 第 2 轮");
  std::vector<std::string> texts;
  for (const auto& event : sink_->events()) {
    if (event.name == "agent-review-progress") texts.push_back(event.payload.value("text", ""));
  }
  EXPECT_THAT(texts, ::testing::ElementsAre("审查中 · 第 1 轮", "api · 审查中 · 第 2 轮"));

  // No turn was marked in flight, so it is the review alone that makes the session busy and
  // refuses the second one.
  EXPECT_TRUE(registry_.is_session_busy("s1"));
  auto second = review(request);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), kReviewWhileBusy);

  // At its end the review takes the session's agent down, so that the next start builds one
  // whose history holds the review turn.
  auto agent = std::make_shared<testing::FakeAgent>();
  const RunFlags flags = RunFlags::fresh();
  registry_.install_run(
      "s1", AgentRun::with_flags(flags, std::make_unique<testing::FakeRunSession>(agent, flags),
                                 session_settings::PermissionMode::AcceptEdits));
  // The checks follow without a wait, so finished() must have freed the session and shut the agent
  // down by the time it returns.
  job.finished();
  EXPECT_FALSE(registry_.is_session_busy("s1"));
  EXPECT_EQ(registry_.active_review("s1"), std::nullopt);
  EXPECT_FALSE(registry_.has_running_session("s1"));
  EXPECT_THAT(agent->recorded(), ::testing::ElementsAre("cancel", "shutdown"));
}

TEST_F(ReviewStartTest, AReviewThatEndsAfterAnotherTookItsPlaceLeavesTheNewOnesEntries) {
  auto first = review();
  ASSERT_TRUE(first);
  // Overwrites the id that the first review registered. When that job ends it must see that the
  // active id is no longer its own; clearing the entries regardless would free a session that a
  // newer review still holds.
  registry_.set_active_review("s1", "rev-newer");
  jobs_->jobs[0].finished();
  EXPECT_EQ(registry_.active_review("s1"), "rev-newer");
  EXPECT_TRUE(registry_.is_session_busy("s1"));
}

TEST_F(ReviewStartTest, AnOversizedReviewStartsOnlyOnceTheUserConfirmsTheSameDiff) {
  // One file over the limit of 40. The diff itself stays tiny, so the reason names only the file
  // count.
  jobs_->snapshot = snapshot_of(41, "h1");
  auto asked = review();
  ASSERT_TRUE(asked) << asked.error().display();
  ASSERT_EQ(asked->kind, ReviewStartResult::Kind::NeedsConfirmation);
  EXPECT_EQ(asked->reason, "41 个文件（上限 40）");
  EXPECT_EQ(to_json(*asked), (Json{{"kind", "needsConfirmation"},
                                   {"reviewId", asked->review_id},
                                   {"files", 41},
                                   {"diffBytes", jobs_->snapshot.diff.size()},
                                   {"reason", "41 个文件（上限 40）"},
                                   {"diffHash", "h1"}}));
  // Asking must hold nothing: with a job started or the session left busy, the user's confirmation
  // would itself be refused.
  EXPECT_TRUE(jobs_->jobs.empty());
  EXPECT_FALSE(registry_.is_session_busy("s1"));

  // The diff changed before the user confirmed: a new question, and the old token is spent.
  jobs_->snapshot = snapshot_of(41, "h2");
  // The question's review id serves as the confirmation token. It was given out for h1 and the
  // diff is now h2, so it confirms nothing.
  auto changed = review({.confirm_token = asked->review_id});
  ASSERT_TRUE(changed);
  ASSERT_EQ(changed->kind, ReviewStartResult::Kind::NeedsConfirmation);
  EXPECT_EQ(changed->diff_hash, "h2");
  EXPECT_NE(changed->review_id, asked->review_id);
  // Back to the hash the first token was given out for. The diff matches again, so only the token
  // having been used up explains the new question.
  jobs_->snapshot = snapshot_of(41, "h1");
  auto stale = review({.confirm_token = asked->review_id});
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->kind, ReviewStartResult::Kind::NeedsConfirmation);

  jobs_->snapshot = snapshot_of(41, "h3");
  auto question = review();
  ASSERT_TRUE(question);
  auto confirmed = review({.confirm_token = question->review_id});
  ASSERT_TRUE(confirmed);
  ASSERT_EQ(confirmed->kind, ReviewStartResult::Kind::Started);
  // The confirmed review gets an id of its own; the question's id was only a token.
  EXPECT_NE(confirmed->review_id, question->review_id);
  ASSERT_EQ(jobs_->jobs.size(), 1u);
  jobs_->jobs[0].finished();

  // The diff is still h3 and the earlier job has finished, so neither a changed diff nor a busy
  // session accounts for this question.
  auto again = review({.confirm_token = question->review_id});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, ReviewStartResult::Kind::NeedsConfirmation) << "a token works once";
}

TEST_F(ReviewStartTest, RefusalsComeBeforeAnyReviewIsRecorded) {
  session_store::StoredGoal goal;
  goal.objective = "ship it";
  goal.status = session_store::GoalStatus::Active;
  seed({.id = "g1", .working_dir = project_.string(), .goal = goal});
  // Gives the seeded session the provider and model that the fixture set up, so that the active
  // goal is what stands in the way.
  set_column("g1", "UPDATE sessions SET provider = 'mine', model = 'own-model' WHERE id = ?1");
  auto with_goal = review({}, "g1");
  ASSERT_FALSE(with_goal);
  EXPECT_EQ(with_goal.error().display(), kReviewWhileGoal);

  // The snapshot's own refusal must reach the caller word for word.
  jobs_->refusal = "本轮改动里没有改动可审查。";
  auto nothing = review();
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().display(), "本轮改动里没有改动可审查。");
  EXPECT_EQ(jobs_->last_scope, DiffScope{}) << "no scope reviews the last turn";

  // Only the services lose the object. jobs_ still owns it, which is why the job list can be
  // checked at the end.
  services_.review_jobs = nullptr;  // this build's reviewer is not there
  auto unavailable = review();
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().display(), review::kReviewUnavailable);
  EXPECT_FALSE(registry_.is_session_busy("s1"));
  EXPECT_TRUE(jobs_->jobs.empty());
}

TEST(ReviewUserTextTest, NamesTheScope) {
  EXPECT_EQ(review_user_text({DiffScope::LastTurn{}}), "/review");
  // LastTurn and Unstaged share the bare command, so the user text alone does not tell them apart.
  // Branch and Commit add their own value.
  EXPECT_EQ(review_user_text({DiffScope::Unstaged{}}), "/review");
  EXPECT_EQ(review_user_text({DiffScope::Staged{}}), "/review staged");
  EXPECT_EQ(review_user_text({DiffScope::Branch{"main"}}), "/review main");
  EXPECT_EQ(review_user_text({DiffScope::Commit{"0123abc"}}), "/review 0123abc");
}

}  // namespace
}  // namespace kelvane::agent_runtime
