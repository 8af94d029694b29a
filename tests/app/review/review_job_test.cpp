// The snapshot of real git repositories and the review job over it with a scripted model: the
// order and markers of the diff, the folders outside git, the findings and the conclusion, the
// progress texts, and the runs the watchdog or a cancellation cut short.
#include "app/review/review_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/capabilities/digest.h"
#include "engine/review/diff.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"
#include "tests/support/child_program.h"
#include "tests/support/real_time_limit.h"
#include "tests/support/scripted_provider.h"
#include "tests/support/session_home.h"
#include "tests/support/temp_dir.h"

namespace kelvane::review {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::ScriptedProvider;
using kelvane::testing::ScriptedReply;
using vintrel::json::Json;
using workspace::DiffScope;

// The path and the priority are pasted into the JSON without escaping, so callers must pass texts
// free of quotes and backslashes.
std::string finding_args(std::string_view path, std::string_view priority) {
  return R"({"title":"fix: )" + std::string(path) + R"(","body":"b","priority":")" +
         std::string(priority) + R"(","confidence":0.8,"file_path":")" + std::string(path) +
         R"(","line_start":1})";
}

// Fixture for tests that build snapshots from real repositories under a temporary home and run the
// job with a scripted model and a hand-driven clock. The callbacks record what the job reports,
// writes and emits, and the tests compare these records after the run.
class ReviewJobTest : public ::testing::Test {
 protected:
  // Creates a repository with two commits, a.rs in the first and README in the second, so that
  // HEAD^ exists and can serve as a base. The edits are written afterwards and stay uncommitted;
  // with an empty list the work tree is clean.
  fs::path repo(std::string_view name, std::vector<std::pair<std::string, std::string>> edits) {
    const fs::path root = home_.path() / name;
    fs::create_directories(root);
    git(root, {"init", "-q", "-b", "main"});
    (void)home_.write(std::string(name) + "/a.rs", "fn a() {}\n");
    git(root, {"add", "."});
    git(root, {"commit", "-q", "-m", "one"});
    (void)home_.write(std::string(name) + "/README", "r\n");
    git(root, {"add", "."});
    git(root, {"commit", "-q", "-m", "two"});
    for (const auto& [path, text] : edits) (void)home_.write(std::string(name) + "/" + path, text);
    // Plain `git diff` leaves untracked files out. Marking them as intended additions makes new
    // files show up there while their content stays unstaged.
    git(root, {"add", "-N", "."});
    return root;
  }
  // The ASSERT macros require a function that returns void, and a failure leaves only this helper,
  // not the test that called it.
  void git(const fs::path& root, std::vector<std::string> args) const {
    const auto program = kelvane::testing::find_program("git");
    ASSERT_TRUE(program) << "git is needed on PATH for the review job tests";
    args.insert(args.begin(), program->string());
    std::vector<std::string> env = kelvane::testing::oracle_env(home_.path());
    // A commit needs an author and a committer; giving both here keeps it independent of any
    // configured git identity.
    env.push_back("GIT_AUTHOR_NAME=t");
    env.push_back("GIT_AUTHOR_EMAIL=t@example.com");
    env.push_back("GIT_COMMITTER_NAME=t");
    env.push_back("GIT_COMMITTER_EMAIL=t@example.com");
    const auto result = kelvane::testing::run_program(args, env, "", root);
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }
  std::string rev(const fs::path& root, std::string_view what) const {
    const auto program = kelvane::testing::find_program("git");
    const auto result =
        kelvane::testing::run_program({program->string(), "rev-parse", std::string(what)},
                                      kelvane::testing::oracle_env(home_.path()), "", root);
    // `git rev-parse` ends its output with a line feed, which would spoil the comparison with a
    // bare commit id.
    return std::string(vintrel::utf8::trim(result.out));
  }

  // Builds the snapshot of the unstaged changes. A failure is recorded with EXPECT, because ASSERT
  // cannot be used in a function that returns a value, and the caller goes on with an empty
  // snapshot.
  ReviewSnapshot snapshot(const std::vector<ReviewRepoRef>& roots) {
    auto built = build_snapshot(roots, {}, DiffScope{DiffScope::Unstaged{}});
    EXPECT_TRUE(built) << (built ? "" : built.error());
    return built ? std::move(*built) : ReviewSnapshot{};
  }

  // Runs the job on the runner's task and waits for its end; what it emitted and wrote.
  void run(ReviewSnapshot snap, const std::function<void(ReviewJob&)>& while_running = {}) {
    // Fulfilled by the `finished` callback. After the wait below, tests read the recorded turns
    // and events without the lock, which relies on `finished` coming after the job's last turn and
    // event.
    std::promise<void> ended;
    ReviewJob job{
        .snapshot = std::move(snap),
        .review_id = "rev-1",
        .session_id = "s1",
        .working_dir = home_.path(),
        .user_text = "/review",
        .provider = provider_,
        .settings = {.model = "m"},
        .cancel = cancel_,
        .progress = [this](std::string_view text) { record_progress(std::string(text)); },
        .repo_progress =
            [this](std::string_view name) {
              return [this, name = std::string(name)](std::string_view text) {
                record_progress(name + " · " + std::string(text));
              };
            },
        .emit =
            [this](std::string_view name, Json payload) {
              // The callbacks may run on the job's task while the test's own thread is active, so
              // the shared records are guarded by the mutex.
              std::lock_guard lock(mutex_);
              events_.emplace_back(std::string(name), std::move(payload));
            },
        .append_turn = [this](std::string_view request, std::string_view conclusion, std::uint64_t,
                              std::uint64_t) -> vintrel::Result<std::uint64_t, std::string> {
          // The turn is recorded even when the write is made to fail, so a test can still see what
          // the job tried to store. On success the ordinal 7 comes back, and the payload's
          // turnOrdinal must repeat it.
          turns_.emplace_back(std::string(request), std::string(conclusion));
          if (fail_turn_) return vintrel::Err(std::string("disk full"));
          return 7;
        },
        .finished =
            [&ended] {
              ended.set_value();
            }};
    // The job is moved into the runner, so the copy is what `while_running` gets to act on.
    // Cancelling through the copy's token reaches the running job, because copies of a token share
    // their state.
    ReviewJob copy = job;
    jobs_.run_review(std::move(job));
    if (while_running) while_running(copy);
    // This limit is in real time, unlike the manual clock given to the job, so a job that never
    // ends fails the test instead of blocking it.
    ASSERT_EQ(ended.get_future().wait_for(kelvane::testing::kRealTimeLimit),
              std::future_status::ready);
  }
  void record_progress(std::string text) {
    std::lock_guard lock(mutex_);
    progress_.push_back(std::move(text));
  }
  // Expects that the whole review emitted exactly one event. The checked `at` throws when there is
  // none, so the test fails there rather than reading past the end.
  const Json& findings_payload() {
    EXPECT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_.at(0).first, "agent-review-findings");
    return events_.at(0).second;
  }

  // Members are built in the order they are declared: the directory has to come first because the
  // environment below takes its path.
  kelvane::testing::TempDir home_;
  kelvane::testing::SessionHome environment_{home_.path()};
  // Time for the job moves only when a test advances this clock, which lets the watchdog fire
  // without a real wait.
  std::shared_ptr<vintrel::ManualClock> clock_ = std::make_shared<vintrel::ManualClock>();
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
  vintrel::CancellationToken cancel_;
  bool fail_turn_ = false;
  std::mutex mutex_;
  std::vector<std::string> progress_;
  std::vector<std::pair<std::string, Json>> events_;
  std::vector<std::pair<std::string, std::string>> turns_;
  // Declared last and therefore destroyed first, while the provider, the mutex and the records
  // that the job's callbacks use still exist.
  AgentReviewJobs jobs_{ReviewRuntime{.product_dirs =
                                          [this] {
                                            return vintrel::capabilities::ProductDirs(
                                                home_.path() / ".vintrel-home", ".vintrel");
                                          },
                                      .clock = clock_}};
};

TEST_F(ReviewJobTest, TheSnapshotWritesFilesInByteOrderWithMarkersStampsAndCommits) {
  std::string big;
  // The 30000 lines come to 318890 bytes, enough for this file's diff to be truncated.
  for (int i = 0; i < 30000; ++i) big += "line " + std::to_string(i) + "\n";
  // The edits are not given in path order, so the order checked below has to come from the
  // snapshot. z.txt sorts last, which puts its truncation note at the very end of the diff. The
  // binary content needs its explicit length of 3, since it starts with a zero byte that would
  // otherwise end the string.
  const fs::path root = repo("api", {{"b.rs", "b\n"},
                                     {"a.rs", "fn a() { 1 }\n"},
                                     {"A.rs", "A\n"},
                                     {"img.bin", std::string("\0\1\2", 3)},
                                     {"z.txt", big}});
  const ReviewSnapshot snap = snapshot({{"f1", root, "api", true}});
  ASSERT_EQ(snap.repos.size(), 1u);
  const ReviewRepoSnapshot& api = snap.repos[0];
  std::vector<std::string> paths;
  for (const ReviewFileStamp& stamp : api.stamps) paths.push_back(stamp.path);
  // Bytes are compared, not letters regardless of case: "A" is 0x41 and "a" is 0x61, so A.rs comes
  // first.
  EXPECT_EQ(paths, (std::vector<std::string>{"A.rs", "a.rs", "b.rs", "img.bin", "z.txt"}));
  EXPECT_LT(snap.diff.find("b/A.rs"), snap.diff.find("b/a.rs"));
  EXPECT_LT(snap.diff.find("b/a.rs"), snap.diff.find("b/b.rs"));
  EXPECT_NE(snap.diff.find("diff --git a/img.bin b/img.bin\nBinary file\n"), std::string::npos);
  EXPECT_EQ(snap.diff.find("=== 仓库"), std::string::npos) << "one repository has no header";
  // A stamp is the SHA-256 of the file's content in the work tree. It exists for a binary file
  // too, although the diff only holds a marker for it.
  EXPECT_EQ(api.stamps[3].stamp, vintrel::capabilities::sha256_hex(std::string("\0\1\2", 3)));
  EXPECT_EQ(api.stamps[0].folder_id, "f1");
  EXPECT_TRUE(
      snap.diff.ends_with("\n[note] 以上 z.txt 的 diff 已被截断，后续内容未包含在本次审查中。\n"));
  // One modified file and four new ones; the binary and the truncated file are included in this
  // count as well as in their own.
  EXPECT_EQ(snap.changed_files, 5u);
  EXPECT_EQ(snap.binary_files, 1u);
  EXPECT_EQ(snap.truncated_files, 1u);
  EXPECT_EQ(snap.scope_label, "未提交改动");
  // The hash covers the final diff text, including the binary marker and the truncation note.
  EXPECT_EQ(snap.diff_hash, vintrel::capabilities::sha256_hex(snap.diff));
  EXPECT_EQ(snap.head_oid, rev(root, "HEAD"));
  EXPECT_EQ(snap.base_oid, rev(root, "HEAD^"));
}

// The labels the agent's writes leave below ".kelvane/aigc" are neither reviewed nor counted, and a
// folder whose only changes are labels has nothing to review.
TEST_F(ReviewJobTest, AIContentLabelsAreNoPartOfTheSnapshot) {
  const fs::path root = repo("api", {{"a.rs", "fn a() { 1 }\n"},
                                     {".kelvane/aigc/a.rs.kelvane-aigc.json", "{\"AIGC\":{}}\n"},
                                     {".kelvane/aigc/a.rs.xmp", "<x:xmpmeta/>\n"}});
  const ReviewSnapshot snap = snapshot({{"f1", root, "api", true}});
  ASSERT_EQ(snap.repos.size(), 1u);
  ASSERT_EQ(snap.repos[0].stamps.size(), 1u);
  EXPECT_EQ(snap.repos[0].stamps[0].path, "a.rs");
  EXPECT_EQ(snap.changed_files, 1u);
  EXPECT_EQ(snap.diff.find("aigc"), std::string::npos);

  // Here the only change is a label, so once it is left out the repository counts as unchanged and
  // the build is refused with the ordinary "no changes" message.
  const fs::path labelled = repo("labelled", {{".kelvane/aigc/README.xmp", "<x:xmpmeta/>\n"}});
  auto refused =
      build_snapshot({{"l", labelled, "labelled", true}}, {}, DiffScope{DiffScope::Unstaged{}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "未提交改动里没有改动可审查。");
}

TEST_F(ReviewJobTest, FoldersOutsideGitAndFoldersWithoutChangesShapeTheSnapshot) {
  const fs::path one = repo("one", {{"a.rs", "fn one() {}\n"}});
  const fs::path two = repo("two", {{"a.rs", "fn two() {}\n"}});
  const fs::path clean = repo("clean", {});
  const fs::path plain = home_.path() / "plain";
  fs::create_directories(plain);

  // The folder outside git comes first and neither root is marked as primary, so the commits have
  // to come from the first entry that is a repository, not from the first entry.
  const ReviewSnapshot mixed = snapshot({{"p", plain, "plain", false}, {"o", one, "one", false}});
  ASSERT_EQ(mixed.repos.size(), 1u);
  ASSERT_EQ(mixed.non_git_folders.size(), 1u);
  EXPECT_EQ(mixed.non_git_folders[0].name, "plain");
  EXPECT_EQ(mixed.diff.find("=== 仓库"), std::string::npos);
  EXPECT_EQ(mixed.head_oid, rev(one, "HEAD")) << "the first repository stands in for the primary";

  // The primary root is deliberately last, which shows that the flag and not the position selects
  // the commits. The unchanged repository in the middle is dropped; with two repositories left,
  // each part of the diff gets a header with its name and path.
  const ReviewSnapshot both =
      snapshot({{"o", one, "one", false}, {"c", clean, "clean", false}, {"t", two, "two", true}});
  ASSERT_EQ(both.repos.size(), 2u);
  EXPECT_TRUE(both.non_git_folders.empty()) << "a repository without changes is skipped";
  EXPECT_TRUE(both.diff.starts_with("=== 仓库 one (" + one.string() + ") ===\n"));
  EXPECT_NE(both.diff.find("=== 仓库 two (" + two.string() + ") ===\n"), std::string::npos);
  EXPECT_EQ(both.head_oid, rev(two, "HEAD")) << "the primary task root's commits";

  struct Case {
    std::string_view name;
    std::vector<ReviewRepoRef> roots;
    DiffScope scope;
    std::string_view error;
  };
  // Which refusal applies depends on whether any root is in git. If none is, or the list is empty,
  // the text says so whatever the scope; otherwise it names the scope. In the commit case one root
  // is a repository, so the plain folder beside it does not change the message, and the id
  // 0123456789abcdef is shortened to its first eight characters.
  const Case refusals[] = {
      {"no changes",
       {{"c", clean, "clean", true}},
       {DiffScope::Unstaged{}},
       "未提交改动里没有改动可审查。"},
      {"no repository",
       {{"p", plain, "plain", true}},
       {DiffScope::Unstaged{}},
       "当前目录不是 git 仓库，无法审查改动。"},
      {"no roots", {}, {DiffScope::Staged{}}, "当前目录不是 git 仓库，无法审查改动。"},
      // The diff against a branch that does not exist fails; the folder is in git, so it is
      // skipped and not listed as outside it.
      {"a failing diff",
       {{"o", one, "one", true}},
       {DiffScope::Branch{"no-such-branch"}},
       "no-such-branch..HEAD里没有改动可审查。"},
      {"a commit",
       {{"c", clean, "clean", true}, {"p", plain, "plain", false}},
       {DiffScope::Commit{"0123456789abcdef"}},
       "提交 01234567里没有改动可审查。"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    auto refused = build_snapshot(c.roots, {}, c.scope);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
  }
}

TEST_F(ReviewJobTest, AReviewReportsProgressFindingsAndItsConclusion) {
  const fs::path root = repo("api", {{"a.rs", "fn a() { panic!() }\n"}});
  // The replies are handed out in the order they are pushed, one for each request to the model:
  // two tool calls, then the closing text.
  provider_->push(ScriptedReply::tool_call("c1", "report_finding", finding_args("a.rs", "P1")));
  // zz.rs is not among the changed files, so this finding is dropped despite its P0, and the
  // conclusion counts one.
  provider_->push(ScriptedReply::tool_call("c2", "report_finding", finding_args("zz.rs", "P0")));
  provider_->push(ScriptedReply::text("  一处问题需要修复。  "));
  ReviewSnapshot snap = snapshot({{"f1", root, "api", true}});
  // Passed as a copy, because the hash and the stamps of the same snapshot are compared with the
  // payload below.
  run(snap);

  ASSERT_EQ(turns_.size(), 1u);
  EXPECT_EQ(turns_[0].first, "/review");
  // The stored conclusion is the summary line, a blank line and the model's closing text with its
  // surrounding blanks trimmed. The payload's summary repeats it exactly.
  EXPECT_EQ(turns_[0].second, "审查完成 · 未提交改动：1 个文件，1 条发现。\n\n一处问题需要修复。");
  const Json& payload = findings_payload();
  EXPECT_EQ(payload["reviewId"], "rev-1");
  EXPECT_EQ(payload["turnOrdinal"], 7);
  EXPECT_EQ(payload["summary"], turns_[0].second);
  EXPECT_EQ(payload["complete"], true);
  EXPECT_EQ(payload["diffHash"], snap.diff_hash);
  EXPECT_EQ(payload["headOid"], rev(root, "HEAD"));
  EXPECT_EQ(payload["repos"],
            Json::parse(R"([{"folderId":"f1","name":"api","root":")" + root.string() +
                        R"(","isPrimaryTaskRoot":true,"isGit":true,)"
                        R"("changedFiles":1}])"));
  ASSERT_EQ(payload["findings"].size(), 1u);
  EXPECT_EQ(payload["findings"][0]["filePath"], "a.rs");
  // The stamp in the payload is the one taken when the snapshot was built, which ties the finding
  // to the content that was reviewed.
  EXPECT_EQ(payload["findings"][0]["fileStamp"], snap.repos[0].stamps[0].stamp);

  // The reviewer read the task with the diff numbered, and its progress went out as display text.
  const auto requests = provider_->requests();
  ASSERT_FALSE(requests.empty());
  std::lock_guard lock(mutex_);
  ASSERT_FALSE(progress_.empty());
  // With a single repository the texts begin with the general prefix and carry no repository name.
  for (const std::string& text : progress_) EXPECT_TRUE(text.starts_with("审查中 · ")) << text;
}

TEST_F(ReviewJobTest, FoldersOutsideGitAreNamedAndASilentReviewerAddsNoClosingText) {
  const fs::path root = repo("api", {{"a.rs", "fn a() { 5 }\n"}});
  const fs::path plain = home_.path() / "plain";
  fs::create_directories(plain);
  // An empty closing text must not leave a blank paragraph: the summary line is followed directly
  // by the note on the folder outside git.
  provider_->push(ScriptedReply::text(""));
  run(snapshot({{"p", plain, "plain", false}, {"f1", root, "api", true}}));
  const Json& payload = findings_payload();
  EXPECT_EQ(payload["summary"],
            "审查完成 · 未提交改动：1 个文件，未发现问题。\n\nplain：不是 Git 仓库，未审查。");
  EXPECT_EQ(payload["nonGitFolders"],
            Json::parse(R"([{"folderId":"p","name":"plain","root":")" + plain.string() +
                        R"(","isPrimaryTaskRoot":false,"isGit":false,"changedFiles":0}])"));
  std::lock_guard lock(mutex_);
  // Two folders were given but only one is a repository, so the progress still goes out without a
  // name. Texts sent through `repo_progress` would begin with "api · ".
  for (const std::string& text : progress_) EXPECT_FALSE(text.starts_with("api")) << text;
}

TEST_F(ReviewJobTest, TheWatchdogCutsARunAndTheNextRepositoryIsStillReviewed) {
  const fs::path a = repo("repo-a", {{"a.rs", "fn a() { 2 }\n"}});
  const fs::path b = repo("repo-b", {{"a.rs", "fn b() { 3 }\n"}});
  // The repositories are reviewed one after another, so repo-a takes the hanging reply and repo-b
  // takes the two that follow. Pushing them in another order would hang the wrong run.
  provider_->push(ScriptedReply::hang_until_cancelled());
  provider_->push(ScriptedReply::tool_call("c1", "report_finding", finding_args("a.rs", "P2")));
  provider_->push(ScriptedReply::text("好"));
  fail_turn_ = true;
  run(snapshot({{"a", a, "repo-a", true}, {"b", b, "repo-b", false}}), [this](ReviewJob&) {
    // The watchdog must already be sleeping on the clock before time moves. If the clock were
    // advanced earlier, its sleep would start from the later time and the 900 seconds would not
    // end it.
    clock_->wait_for_sleepers(1);
    clock_->advance(std::chrono::seconds(900));
  });
  const Json& payload = findings_payload();
  EXPECT_EQ(payload["complete"], false);
  // A failed write of the turn does not hold back the findings: the event is still emitted, with
  // the ordinal 0.
  EXPECT_EQ(payload["turnOrdinal"], 0) << "the turn could not be written";
  EXPECT_EQ(payload["findings"].size(), 1u);
  // One cut run makes the whole review incomplete even though repo-b finished. Both changed files
  // are still counted, and the closing text of repo-b comes before the note on repo-a although
  // repo-a ran first.
  EXPECT_EQ(payload["summary"],
            "审查未完成（已中止） · 未提交改动：2 个文件，1 条发现。\n\nrepo-b:好\n\n"
            "repo-a:审查超时中止，以下是已收集到的部分结果。");
  std::lock_guard lock(mutex_);
  // With more than one repository each progress text starts with the name of the one it belongs
  // to.
  for (const std::string& text : progress_) EXPECT_TRUE(text.starts_with("repo-")) << text;
}

TEST_F(ReviewJobTest, ACancelledReviewStopsItsRunAndReviewsNoFurtherRepository) {
  const fs::path a = repo("repo-a", {{"a.rs", "fn a() { 2 }\n"}});
  const fs::path b = repo("repo-b", {{"a.rs", "fn b() { 3 }\n"}});
  // One reply is enough, because the second repository must never reach the model.
  provider_->push(ScriptedReply::hang_until_cancelled());
  run(snapshot({{"a", a, "repo-a", true}, {"b", b, "repo-b", false}}), [this](ReviewJob& job) {
    // Waiting for the sleeper makes sure the run has begun, so the cancellation meets a review in
    // progress and not one that has yet to start.
    clock_->wait_for_sleepers(1);
    job.cancel.cancel();
  });
  const Json& payload = findings_payload();
  EXPECT_EQ(payload["complete"], false);
  // This is the difference from the watchdog: a timeout ends one repository's run and goes on to
  // the next, while a cancellation ends the whole review.
  EXPECT_EQ(provider_->request_count(), 1u) << "the second repository was not reviewed";
  const std::string summary = payload["summary"].get<std::string>();
  EXPECT_TRUE(summary.starts_with("审查未完成（已中止） · 未提交改动：2 个文件，尚未收集到发现。"))
      << summary;
  // The repository that was interrupted still gets its own note below the summary line; only its
  // start is checked here.
  EXPECT_NE(summary.find("\n\nrepo-a:"), std::string::npos) << summary;
}

TEST(ReviewProgressTest, RawLinesBecomeDisplayTexts) {
  struct Case {
    std::string_view raw;
    std::string_view text;
  };
  // The leading control character and the "review" label are dropped. A round with a number
  // becomes the counted form and loses what follows, so "round 3 · reading files" shows only round
  // 3. "round" without a number is kept as plain text with its blanks trimmed, and other texts
  // pass through behind the prefix.
  const Case cases[] = {
      {"\x1e"
       "review · round 3 · reading files",
       "审查中 · 第 3 轮"},
      {"review · round 12", "审查中 · 第 12 轮"},
      {"round    ", "审查中 · round"},
      {"\x1e"
       "review · thinking",
       "审查中 · thinking"},
      {"thinking", "审查中 · thinking"},
      {"\x1e review · 2 findings · read_file · a.rs", "审查中 · 2 findings · read_file · a.rs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.raw));
    EXPECT_EQ(humanize_progress(c.raw), c.text);
  }
}

TEST(ReviewOutcomeTest, TheFirstMatchingRowDecides) {
  using vintrel::kernel::StopReason;
  // A row combines the stop reason, an optional error text and whether the watchdog fired. The
  // expected outcome holds whether the run was complete and the note to show, if there is one.
  struct Case {
    StopReason reason;
    std::optional<std::string> error;
    bool timed_out;
    RepoOutcome outcome;
  };
  // Several conditions hold at once in the first rows, which fixes their rank: an internal error
  // wins over everything and hides the text "boom", then comes an error text, then the timeout,
  // and only then the stop reason itself. A normal stop is the one complete outcome and has no
  // note, while a reason without its own wording, such as MaxRounds, is named in the general one.
  const Case cases[] = {
      {StopReason::InternalError,
       "boom",
       true,
       {false, "审查意外中止，以下是已收集到的部分结果。"}},
      {StopReason::Cancelled, "boom", true, {false, "审查中断：boom"}},
      {StopReason::Cancelled,
       std::nullopt,
       true,
       {false, "审查超时中止，以下是已收集到的部分结果。"}},
      {StopReason::Stopped, std::nullopt, false, {true, std::nullopt}},
      {StopReason::Cancelled, std::nullopt, false, {false, "审查已停止。"}},
      {StopReason::MaxRounds,
       std::nullopt,
       false,
       {false, "审查未跑完（原因：MaxRounds），以下是已收集到的部分结果。"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(vintrel::kernel::stop_reason_name(c.reason)));
    EXPECT_EQ(outcome_state(c.reason, c.error, c.timed_out), c.outcome);
  }
}

TEST(ReviewTaskTest, TheTaskHoldsInstructionsRulesPlanAndTheNumberedDiff) {
  ReviewRepoSnapshot repo;
  repo.stamps = {{"f", "src/a.rs", ""}};
  // The smallest useful diff: the file headers, one hunk, and one removed and one added line for
  // the numbering to work on.
  repo.diff = "diff --git a/src/a.rs b/src/a.rs\n--- a/src/a.rs\n+++ b/src/a.rs\n@@ -1,1 +1,1 @@\n"
              "-old\n+new\n";
  const std::string task = build_review_task(repo);
  EXPECT_TRUE(task.starts_with("Review the following changes. Report each issue via the "
                               "`report_finding` tool"));
  // For this snapshot the two instruction paragraphs follow each other directly, with just one
  // blank line between them.
  EXPECT_NE(task.find("CHANGED code.\n\nWhen you are done"), std::string::npos);
  // Comparing the end of the text also proves that nothing follows the diff. The task must hold
  // the numbered form, not the raw diff stored in the snapshot.
  EXPECT_TRUE(task.ends_with("\n\n=== DIFF ===\n" +
                             vintrel::review::annotate_diff_line_numbers(repo.diff)));
}

}  // namespace
}  // namespace kelvane::review
