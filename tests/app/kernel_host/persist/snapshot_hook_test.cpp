/*
 * Drives the snapshot hook through whole turns on a git work tree, a session database and a
 * snapshot store, and checks what it leaves behind. A turn is a fixed sequence: the prompt joins
 * the conversation, the start captures the files and writes the in-flight row, the files change,
 * and the completion captures again, saves the conversation, records a rewind point and clears the
 * row. When a capture is refused, fails or takes too long, the point is still recorded, but for
 * the conversation only. Time comes from a manual clock, so a limit runs out when a test says so.
 */
#include "app/kernel_host/persist/snapshot_hook.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/kernel_host/telemetry/inflight.h"
#include "app/session_display/display_sidecar.h"
#include "app/session_store/body_decode.h"
#include "app/session_store/display_records.h"
#include "engine/kernel/conversation.h"
#include "engine/kernel/message.h"
#include "engine/toolkit/blocking_pool.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/utf8.h"
#include "tests/app/sessions/git_repo_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/roomy_disk.h"

namespace kelvane::snapshot_hook {
namespace {

namespace stdfs = std::filesystem;
using vintrel::kernel::Conversation;
using vintrel::kernel::Message;
using vintrel::kernel::RoundContext;
using vintrel::kernel::StopReason;

TEST(LastRealUserPrompt, SkipsSyntheticAndBlankMessagesInTheNumbering) {
  struct Case {
    std::string_view name;
    std::vector<Message> messages;
    std::optional<RealUserPrompt> expected;
  };
  // In the last case "one" is number 1, the synthetic message and the blank one are passed over,
  // and " two \n" is number 2. Trimming only decides whether a message is blank; the text comes
  // back with its spaces. The ideographic space U+3000 counts as blank too.
  const Case cases[] = {
      {"none at all", {Message::system("sys"), Message::assistant("hi", {})}, std::nullopt},
      {"only synthetic and blank",
       {Message::synthetic_user("brief"), Message::user(" \n\u3000 ")},
       std::nullopt},
      {"numbered among real prompts only",
       {Message::user("one"), Message::synthetic_user("x"), Message::user("  "),
        Message::assistant("a", {}), Message::user(" two \n")},
       RealUserPrompt{2, " two \n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(last_real_user_prompt(c.messages), c.expected);
  }
}

TEST(ShortDuration, WholeSecondsAndMilliseconds) {
  // A duration that is a whole number of seconds is shown in seconds. 1500 ms would lose its half
  // second that way, so it stays in milliseconds.
  EXPECT_EQ(short_duration(std::chrono::seconds(10)), "10s");
  EXPECT_EQ(short_duration(std::chrono::milliseconds(1500)), "1500ms");
}

// Holds one session together with the services that the hooks need. The hooks get plain pointers
// to the store, the running text, the pool and the clock, so a hook and its background work must
// not outlive the test object.
class SnapshotHookTest : public sessions::GitRepoTest {
 protected:
  static constexpr std::string_view kSession = "s1";

  void SetUp() override {
    // Overriding replaces the base set-up, so it has to be called by hand, and first, because the
    // lines below build on it.
    GitRepoTest::SetUp();
    // The telemetry database (the in-flight rows) lies in the application data folder.
    stdfs::create_directories(dir_.path() / ".config" / "kelvane");
    seed({.id = std::string(kSession), .working_dir = project_.string()});
  }

  // Without a pool argument the hook uses the fixture's own. The test of the time limit passes
  // another one, whose single worker it can block.
  std::shared_ptr<SqliteSnapshotHook> make_hook(const std::string& working_dir,
                                                vintrel::BlockingPool* pool = nullptr) {
    return std::make_shared<SqliteSnapshotHook>(
        std::string(kSession), working_dir, service_,
        SqliteSnapshotHook::Options{.snapshots = &store_,
                                    .running_text = &running_,
                                    .pool = pool ? pool : &pool_,
                                    .clock = &clock_});
  }

  // One turn as the engine runs it: the prompt, turn start, the edit, the reply, completion.
  void run_turn(SqliteSnapshotHook& hook, const std::string& prompt, std::uint64_t turn_id,
                const std::function<void()>& edit) {
    // The prompt has to be in the conversation before the start, because the hook reads it from
    // there. The edit has to fall between the two hook calls, or both captures would see the same
    // files.
    conversation_.push(Message::user(prompt));
    hook.turn_start(conversation_);
    edit();
    conversation_.push(Message::assistant("done", {}));
    hook.turn_complete(conversation_, StopReason::Stopped, RoundContext{.turn_id = turn_id});
  }

  std::vector<sessions::RewindPointView> points() {
    auto listed = service_.list_rewind_points(kSession);
    // A failed listing fails the test with its message but does not stop it; the empty result then
    // fails the caller's size check before anything is indexed.
    EXPECT_TRUE(listed) << listed.error().display();
    return listed ? listed->points : std::vector<sessions::RewindPointView>{};
  }

  // Gives one text per point, ordered by turn id: the tree before, the tree after and the list of
  // files. In SQLite joining text with NULL gives NULL, so a missing tree is written as "none". A
  // conversation-only point therefore reads "none none []".
  std::vector<std::string> trees() {
    sqlite::Connection db = open_store();
    return texts(db, "SELECT coalesce(before_tree, 'none') || ' ' || coalesce(after_tree, 'none') "
                     "|| ' ' || files_json FROM session_rewind_points ORDER BY turn_id");
  }

  // The session folders below the store root (one per workspace folder).
  std::vector<stdfs::path> store_folders() const {
    std::vector<stdfs::path> out;
    // The iterator's constructor throws for a folder that does not exist, so a root that was not
    // created yet is answered as empty.
    if (!stdfs::exists(store_root_)) return out;
    for (const auto& workspace : stdfs::directory_iterator(store_root_)) {
      for (const auto& session : stdfs::directory_iterator(workspace.path())) {
        if (session.is_directory()) out.push_back(session.path());
      }
    }
    return out;
  }

  // The order of these members matters: the store needs its root, and the service and the running
  // text are given the clock and the store or database. Members are built from top to bottom and
  // destroyed in reverse, so what is borrowed has to stand above its borrower.
  vintrel::ManualClock clock_{
      std::chrono::system_clock::time_point(std::chrono::milliseconds(sessions::kFixtureNowMs))};
  stdfs::path store_root_ = dir_.path() / "rewind-store";
  // Free space is reported by a test function, so that a capture does not depend on how full the
  // machine's disk is.
  sessions::RewindStore store_{sessions::RewindStore::Options{
      .root = store_root_, .checkpoint = {.available_space = kelvane::testing::plenty_of_disk}}};
  sessions::SessionService service_{db_path(), clock_, {.snapshots = &store_}};
  running_text::RunningTextStore running_{db_path(), clock_};
  vintrel::BlockingPool pool_{2};
  Conversation conversation_;
};

TEST_F(SnapshotHookTest, TwoEditingTurnsRecordTwoPointsWithTreesAndFiles) {
  auto hook = make_hook(project_.string());
  // The output of git ends with a line break, which the stored commit id does not have.
  const std::string head(vintrel::utf8::trim(git(project_, {"rev-parse", "HEAD"})));

  conversation_.push(Message::user("edit a"));
  hook->turn_start(conversation_);
  // The row is read while the turn is still running and before the edit, hence the unchanged
  // commit and a dirty value of 0.
  auto inflight = telemetry::read_inflight(kSession);
  ASSERT_TRUE(inflight);
  EXPECT_EQ(inflight->user_text, "edit a");
  EXPECT_EQ(inflight->pre_turn_git_sha, head);
  EXPECT_EQ(inflight->pre_turn_dirty, 0);
  // One line more than the file had, which gives the 1 added and 0 removed expected for a.txt
  // below.
  write(project_ / "a.txt", "one\ntwo\n");
  conversation_.push(Message::assistant("done", {}));
  hook->turn_complete(conversation_, StopReason::Stopped, RoundContext{.turn_id = 1});
  EXPECT_FALSE(telemetry::read_inflight(kSession));

  run_turn(*hook, "add b", 2, [&] { write(project_ / "b.txt", "new\n"); });

  const std::vector<sessions::RewindPointView> listed = points();
  ASSERT_EQ(listed.size(), 2u);
  // Newest first.
  EXPECT_EQ(listed[0].prompt_number, 2);
  EXPECT_EQ(listed[0].prompt_preview, "add b");
  EXPECT_TRUE(listed[0].has_code);
  // Only b.txt is listed although a.txt still differs from the last commit: a turn is measured
  // against the files at its own start, not against git.
  EXPECT_EQ(listed[0].files, (std::vector<sessions::RewindFileView>{{"b.txt", 1, 0, false}}));
  EXPECT_EQ(listed[1].turn_id, 1);
  EXPECT_EQ(listed[1].files, (std::vector<sessions::RewindFileView>{{"a.txt", 1, 0, false}}));
  // No row may contain "none", so both turns have a tree before and a tree after.
  for (const std::string& row : trees()) EXPECT_EQ(row.find("none"), std::string::npos) << row;

  auto body = service_.read_stored_session(kSession);
  ASSERT_TRUE(body);
  // Two prompts and two replies, with one start time and one completion time per turn.
  EXPECT_EQ(body->session.messages.size(), 4u);
  EXPECT_EQ(body->session.turn_started_at.size(), 2u);
  EXPECT_EQ(body->session.turn_completed_at.size(), 2u);
}

TEST_F(SnapshotHookTest, CaptureOverTheLimitDegradesToConversationOnly) {
  vintrel::BlockingPool single(1);
  // Hold the only worker so that the turn-start capture cannot finish within the limit.
  std::promise<void> release;
  // The job waits until the promise is fulfilled further down. As the pool has no second worker,
  // the capture stays in the queue behind it.
  single.post([gate = release.get_future().share()] { gate.wait(); });
  auto hook = make_hook(project_.string(), &single);
  testing::LogCapture logs;

  conversation_.push(Message::user("slow"));
  // The start waits for the capture or for the limit, so it needs a thread of its own while this
  // one moves the clock.
  std::thread agent([&] { hook->turn_start(conversation_); });
  // The clock may move only once the hook is asleep on it. Moved earlier, the time would pass
  // before the wait begins, and the limit would then never be reached.
  clock_.wait_for_sleepers(1);
  clock_.advance(kCaptureTimeout);
  // The thread reads the conversation by reference, so it has to end before the next message is
  // pushed.
  agent.join();
  EXPECT_EQ(logs.count("[kernel_host] 会话 s1 代码快照超过 10s，已关闭，降级 conversation-only"),
            1u);

  conversation_.push(Message::assistant("done", {}));
  hook->turn_complete(conversation_, StopReason::Stopped, RoundContext{.turn_id = 1});
  // The point exists in spite of the missing capture, with neither a tree nor files.
  EXPECT_EQ(trees(), (std::vector<std::string>{"none none []"}));
  EXPECT_EQ(logs.count("capture after_tree"), 0u) << "no before tree was taken";

  // The abandoned job ends; the background task then deletes the session's store.
  EXPECT_FALSE(store_folders().empty());
  // Lets the worker finish the blocking job and go on to the late capture, which the cleanup has
  // to wait for. The store cannot be deleted earlier, as the check above shows.
  release.set_value();
  // The deletion runs in the background; without this wait the folder check would race with it.
  hook->join_background();
  EXPECT_TRUE(store_folders().empty());
  EXPECT_EQ(logs.count("删除超时的代码快照失败"), 0u);

  // Later turns wait for no capture and record conversation-only points.
  EXPECT_EQ(hook->get_checkpoint(), nullptr);
  // The pool is free again and a file really changes, yet the point has no trees: after one
  // capture over the limit, capturing stays off for this hook.
  run_turn(*hook, "next", 2, [&] { write(project_ / "c.txt", "c\n"); });
  EXPECT_EQ(trees(), (std::vector<std::string>{"none none []", "none none []"}));
}

TEST_F(SnapshotHookTest, WorkspaceWithoutStoreStillRecordsConversationOnlyPoints) {
  // A registry that refuses every workspace as too large to capture.
  sessions::RewindStore refusing(sessions::RewindStore::Options{
      .root = store_root_,
      .budget = {.max_files = 0},
      .checkpoint = {.available_space = kelvane::testing::plenty_of_disk}});
  // The refusing store is given to the service and to the hook alike, so that neither of them
  // works with the fixture's store.
  auto hook = std::make_shared<SqliteSnapshotHook>(
      std::string(kSession), project_.string(),
      sessions::SessionService(db_path(), clock_, {.snapshots = &refusing}),
      SqliteSnapshotHook::Options{
          .snapshots = &refusing, .running_text = &running_, .pool = &pool_, .clock = &clock_});
  testing::LogCapture logs;
  // A real edit, so the empty file list expected next comes from the refusal and not from an
  // unchanged folder.
  run_turn(*hook, "hello", 7, [&] { write(project_ / "a.txt", "changed\n"); });
  EXPECT_EQ(trees(), (std::vector<std::string>{"none none []"}));
  auto inflight_cleared = telemetry::read_inflight(kSession);
  EXPECT_FALSE(inflight_cleared);
  EXPECT_EQ(logs.count("shadow store 初始化失败"), 0u) << "a refused store is not a failure";
}

TEST_F(SnapshotHookTest, ConversationWithoutRealPromptWritesNoInflightRowAndNoPoint) {
  auto hook = make_hook(project_.string());
  // A synthetic message has the user role but is not a prompt someone typed, so there is nothing
  // to show as in flight and nothing to go back to.
  conversation_.push(Message::synthetic_user("handoff brief"));
  hook->turn_start(conversation_);
  EXPECT_FALSE(telemetry::read_inflight(kSession));
  conversation_.push(Message::assistant("ok", {}));
  hook->turn_complete(conversation_, StopReason::Stopped, RoundContext{.turn_id = 1});
  EXPECT_TRUE(trees().empty());
  auto body = service_.read_stored_session(kSession);
  ASSERT_TRUE(body);
  // Saving does not depend on a prompt: both messages are stored even though no point was
  // recorded.
  EXPECT_EQ(body->session.messages.size(), 2u) << "the conversation is still saved";
}

TEST_F(SnapshotHookTest, EachPromptTheConversationKeepsHasOnePointUnderItsOwnNumber) {
  struct Case {
    std::string_view name;
    // What the second turn leaves after its prompt, and how it ended.
    std::vector<Message> second_turn;
    // Needed besides the messages, because an empty second turn is cut back after a cancellation
    // but kept after a provider error.
    StopReason reason;
    std::vector<std::int64_t> numbers;  // of the points, newest first
  };
  // The turns are "first", "slow" and "third". If "slow" stays, "third" is prompt 3 and the points
  // are 3, 2, 1. If "slow" is cut, "third" becomes prompt 2 and the points are 2, 1, with no
  // number used twice.
  const Case cases[] = {
      {"stopped after it showed a reply: the prompt stays and keeps its point",
       {Message::assistant("half", {}), Message::user_interruption()},
       StopReason::Cancelled,
       {3, 2, 1}},
      {"stopped before it showed anything: cut back, no point, the next prompt takes the number",
       {},
       StopReason::Cancelled,
       {2, 1}},
      {"failed: the prompt stays and keeps its point", {}, StopReason::ProviderError, {3, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conversation_ = Conversation();
    {
      // The cases share one session, so the points of the case before would turn up in the list.
      // The inner block closes this connection before the hook works on the database.
      sqlite::Connection db = open_store();
      ASSERT_TRUE(db.execute("DELETE FROM session_rewind_points"));
    }
    auto hook = make_hook(project_.string());
    run_turn(*hook, "first", 1, [] {});
    // Remembers the length without the prompt, so that the cut below removes the prompt as well.
    const std::size_t before_prompt = conversation_.messages.size();
    conversation_.push(Message::user("slow"));
    hook->turn_start(conversation_);
    if (c.reason == StopReason::Cancelled && c.second_turn.empty()) {
      conversation_.messages.resize(before_prompt);  // the cancellation step's cut
      conversation_.push(Message::user_interruption());
    }
    for (const Message& message : c.second_turn) conversation_.push(message);
    // In the cut case the last real prompt is now "first" again, although the start saw "slow". A
    // point recorded from this conversation would be a second one with number 1, so none may be
    // written.
    hook->turn_complete(conversation_, c.reason, RoundContext{.turn_id = 2});
    run_turn(*hook, "third", 3, [] {});
    std::vector<std::int64_t> numbers;
    for (const auto& point : points()) numbers.push_back(point.prompt_number);
    EXPECT_EQ(numbers, c.numbers);
  }
}

TEST_F(SnapshotHookTest, AfterACompactionAPromptIsNumberedAsThePageCountsItArchiveIncluded) {
  // A compaction kept the first prompt and a summary; the display archived the three prompts the
  // user saw before it, the first of which the conversation still opens with.
  using session_store::DisplayMessage;
  session_display::DisplaySessionSidecar sidecar;
  sidecar.version = 1;
  // Six archived entries: three prompts, each followed by an empty reply. The replies must not
  // count towards the prompt number.
  for (const std::string_view text : {"first", "second", "third"}) {
    sidecar.archived.push_back(DisplayMessage(DisplayMessage::User{std::string(text), {}, {}}));
    sidecar.archived.push_back(DisplayMessage(DisplayMessage::Assistant{}));
  }
  // This prompt is also the first one in the archive and may be counted only once. The new prompt
  // is therefore number 4: three archived and itself. The conversation alone would give 2, and
  // simply adding both counts would give 5.
  conversation_.push(Message::user("first"));
  conversation_.push(Message::assistant("summary of the early work", {}));
  // Saved before the turn runs, because the archive is not part of the conversation handed to the
  // hook and has to be found in the stored session.
  ASSERT_TRUE(service_.save_kernel_messages_with_display(
      kSession, project_.string(), conversation_.messages,
      session_display::sidecar_to_text(sidecar)));
  auto hook = make_hook(project_.string());
  run_turn(*hook, "fourth", 4, [] {});
  const auto listed = points();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].prompt_number, 4);
  EXPECT_EQ(listed[0].prompt_preview, "fourth");
}

TEST_F(SnapshotHookTest, PreviewKeepsTheFirstEightyCharacters) {
  auto hook = make_hook(project_.string());
  std::string prompt;
  // This character takes three bytes in UTF-8, so the expected 80 characters are 240 bytes. A
  // limit counted in bytes would give a shorter preview and could cut a character in two.
  for (int i = 0; i < 100; ++i) prompt += "改";
  run_turn(*hook, prompt, 1, [] {});
  const auto listed = points();
  ASSERT_EQ(listed.size(), 1u);
  std::string expected;
  for (int i = 0; i < 80; ++i) expected += "改";
  EXPECT_EQ(listed[0].prompt_preview, expected);
}

TEST_F(SnapshotHookTest, CompletionWithoutStartFallsBackToTheFinalConversation) {
  auto hook = make_hook(project_.string());
  conversation_.push(Message::user("first"));
  conversation_.push(Message::assistant("a", {}));
  conversation_.push(Message::user("second"));
  conversation_.push(Message::assistant("b", {}));
  // No start came before this call. The prompt number is then taken from the final conversation,
  // where "second" is number 2, and without an earlier capture the point offers no code.
  hook->turn_complete(conversation_, StopReason::Stopped, RoundContext{.turn_id = 3});
  const auto listed = points();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].prompt_number, 2);
  EXPECT_FALSE(listed[0].has_code);
}

TEST_F(SnapshotHookTest, PlanReadyOnlyWhenTheModelStoppedWithText) {
  struct Case {
    std::string_view name;
    StopReason reason;
    Message last;
    bool ready;
  };
  // The first row meets all conditions; each of the others breaks one: the stop reason, text that
  // is not blank, or an assistant message at the end.
  const Case cases[] = {
      {"stopped with text", StopReason::Stopped, Message::assistant("the plan", {}), true},
      {"another stop reason", StopReason::MaxRounds, Message::assistant("the plan", {}), false},
      {"blank assistant text", StopReason::Stopped, Message::assistant(" \n", {}), false},
      {"ends with a tool result", StopReason::Stopped, Message::tool_result("c1", "out", false),
       false},
      {"ends with a user message", StopReason::Stopped, Message::user("more"), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A session of its own for each case, so that a ready mark set by one cannot be read by the
    // next.
    const std::string id = "plan-" + std::to_string(n++);
    seed({.id = id,
          .working_dir = project_.string(),
          .mode = session_settings::PermissionMode::Plan});
    {
      sqlite::Connection db = open_store();
      // Set to 3 so that the result can be told from the 0 of a plan that is not ready: a 3 read
      // back shows that the current generation was taken over.
      auto update = db.prepare("UPDATE sessions SET plan_generation = 3 WHERE id = ?1");
      ASSERT_TRUE(update && update->bind_text(1, id) && update->run());
    }
    SqliteSnapshotHook hook(
        id, project_.string(), service_,
        {.snapshots = &store_, .running_text = &running_, .pool = &pool_, .clock = &clock_});
    // A separate conversation instead of the fixture's, which would grow from case to case and
    // change what comes last.
    Conversation conversation({Message::user("plan it"), c.last});
    hook.turn_complete(conversation, c.reason, RoundContext{.turn_id = 1});
    sqlite::Connection db = open_store();
    auto select = db.prepare("SELECT plan_ready_generation FROM sessions WHERE id = ?1");
    // The step has to report a row before the column is read below; the && stops at the first part
    // that fails.
    ASSERT_TRUE(select && select->bind_text(1, id) && *select->step());
    EXPECT_EQ(*select->int_at(0), c.ready ? 3 : 0);
  }
}

TEST_F(SnapshotHookTest, AfterCaptureFailureGivesOneLineAndAConversationOnlyPoint) {
  auto hook = make_hook(project_.string());
  testing::LogCapture logs;
  conversation_.push(Message::user("edit"));
  // The capture at the start succeeds here, so a store exists that can be removed before the
  // second capture.
  hook->turn_start(conversation_);
  // The store disappears during the turn: the second capture fails.
  for (const stdfs::path& folder : store_folders()) stdfs::remove_all(folder);
  conversation_.push(Message::assistant("done", {}));
  hook->turn_complete(conversation_, StopReason::Stopped, RoundContext{.turn_id = 1});
  EXPECT_EQ(logs.count("[kernel_host] 会话 s1 capture after_tree 失败，降级 conversation-only"),
            1u);
  // The tree from the start is dropped as well: a point has both trees or neither, since one alone
  // could not tell what the turn changed.
  EXPECT_EQ(trees(), (std::vector<std::string>{"none none []"}));
}

TEST_F(SnapshotHookTest, FailedLedgerInsertStillEndsTheTurn) {
  auto hook = make_hook(project_.string());
  {
    sqlite::Connection db = open_store();
    // Without its table the insert of the point fails, while the rest of the database stays usable
    // for the other steps of the completion.
    ASSERT_TRUE(db.execute("DROP TABLE session_rewind_points"));
  }
  testing::LogCapture logs;
  conversation_.push(Message::user("edit"));
  hook->turn_start(conversation_);
  // Shows that the row was there, so that its absence at the end means it was cleared and not that
  // it was never written.
  ASSERT_TRUE(telemetry::read_inflight(kSession));
  conversation_.push(Message::assistant("done", {}));
  hook->turn_complete(conversation_, StopReason::Stopped, RoundContext{.turn_id = 1});
  EXPECT_EQ(logs.count("[kernel_host] 会话 s1 登记回退点失败："), 1u);
  EXPECT_FALSE(telemetry::read_inflight(kSession)) << "the in-flight row is still cleared";
  // The session also no longer counts as running, so the failed insert did not cut the completion
  // short.
  EXPECT_FALSE(running_.running(kSession));
}

TEST_F(SnapshotHookTest, CompactionSaveStoresTheMessagesOrReportsTheFailure) {
  auto hook = make_hook(project_.string());
  vintrel::kernel::SessionSnapshot snapshot;
  snapshot.messages = {Message::user("q"), Message::assistant("summary", {})};
  // Saves without any turn around it: no start, no completion, just the messages of the snapshot.
  ASSERT_TRUE(hook->save(snapshot));
  auto body = service_.read_stored_session(kSession);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->session.messages, snapshot.messages);

  // A database that cannot be opened: the error reaches the engine.
  auto broken = std::make_shared<SqliteSnapshotHook>(
      std::string(kSession), project_.string(),
      sessions::SessionService(dir_.path() / "missing" / "dir" / "x.db", clock_,
                               {.snapshots = &store_}),
      SqliteSnapshotHook::Options{
          .snapshots = &store_, .running_text = &running_, .clock = &clock_});
  // A plain file is put where the database path needs a folder. The database can then neither be
  // opened nor be created, whatever rights the test runs with.
  stdfs::create_directories(dir_.path() / "missing");
  dir_.write("missing/dir", "a file in the folder's place");
  auto failed = broken->save(snapshot);
  // Fatal, because the error may be read only when there is one.
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().message.empty());
}

}  // namespace
}  // namespace kelvane::snapshot_hook
