// Rewinds over a real workspace, a real rewind store and a real session database: two recorded
// turns, then the rewinds of the conversation, the code, both and of chosen files, the conflicts a
// user's own edit raises (and those an earlier code rewind does not), and a failing conversation
// cut that puts the files back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/ai_labels/aigc_label.h"
#include "app/sessions/rewind.h"
#include "app/sessions/rewind_ledger.h"
#include "app/sessions/rewind_listing.h"
#include "app/sessions/rewind_store.h"
#include "engine/toolkit/json.h"
#include "tests/app/sessions/edit_fixture.h"
#include "tests/support/roomy_disk.h"

namespace kelvane::sessions {
namespace {

namespace fs = std::filesystem;
using vintrel::json::Json;
using vintrel::kernel::Message;

// For the three known scope texts only: any other text makes parse answer an error, which leaves
// no value to take here.
RewindScope scope(std::string_view text) {
  return *RewindScope::parse(text);
}

// The set-up captures three trees. t0 has a.txt "one" and b.txt "two", t1 has a.txt "one v1", and
// t2 adds b.txt "two v2" and the new c.txt. Point 1 runs from t0 to t1 and point 2 from t1 to t2,
// so the end of one turn is the start of the next, and every expected file text below can be read
// off these trees.
class RewindExecutionTest : public EditTest {
 protected:
  void SetUp() override {
    fs::create_directories(workspace_);
    // canonical fails on a path that does not exist, so the folder is made first. The resolved
    // path is then used for the session row and for every request, even if the temporary folder
    // lies behind a symbolic link.
    workspace_ = fs::canonical(workspace_);
    write("a.txt", "one\n");
    write("b.txt", "two\n");
    put({.id = "s1",
         .working_dir = workspace_.string(),
         .messages = {user("one"), reply("r1"), user("two"), reply("r2")},
         .completed = {11, 21},
         .started = {10, 20}});
    // Turn 1 edits a.txt; turn 2 edits b.txt and creates c.txt.
    const std::string t0 = capture();
    write("a.txt", "one v1\n");
    const std::string t1 = capture();
    write("b.txt", "two v2\n");
    write("c.txt", "new\n");
    const std::string t2 = capture();
    record(1, 1, "one", 100, t0, t1);
    record(2, 2, "two", 200, t1, t2);
  }

  // Replaces the disk space check, so captures do not depend on how full the machine running the
  // tests is.
  static RewindStore::Options options() {
    RewindStore::Options made;
    made.checkpoint.available_space = kelvane::testing::plenty_of_disk;
    return made;
  }

  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((workspace_ / rel).parent_path());
    // Binary mode keeps the line ends as written on every platform, so texts can be compared
    // exactly.
    std::ofstream(workspace_ / rel, std::ios::binary) << text;
  }
  // A missing file gives no value while an empty one gives "", so a false result below means that
  // the file is gone.
  std::optional<std::string> read(const std::string& rel) const {
    std::ifstream in(workspace_ / rel, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // A capture can fail, or succeed without giving a tree, so both layers are checked before the id
  // is taken out. The method returns a value and so cannot use ASSERT; after a failure it hands
  // back an empty string.
  std::string capture() {
    auto store = store_.get_or_init(workspace_, "s1");
    EXPECT_TRUE(store) << store.error();
    auto tree = (*store)->capture();
    EXPECT_TRUE(tree && *tree);
    return tree && *tree ? **tree : std::string();
  }

  // A point may lack its before tree, its after tree or both. The tests use this for turns whose
  // code cannot be restored or compared.
  void record(std::int64_t turn, std::int64_t prompt, std::string preview, std::int64_t at,
              std::optional<std::string> before, std::optional<std::string> after) {
    sqlite::Connection db = open_store();
    ASSERT_TRUE(record_point_with_trees(db, "s1", turn, prompt, preview, at, std::move(before),
                                        std::move(after), "[]"));
  }

  // Prompt numbers come newest first, so the two points of the set-up read {2, 1}.
  std::vector<std::int64_t> ledger_prompts() {
    sqlite::Connection db = open_store();
    auto points = list_points(db, "s1");
    EXPECT_TRUE(points);
    std::vector<std::int64_t> prompts;
    for (const auto& point : *points) prompts.push_back(point.prompt_number);
    return prompts;
  }

  // The session parameter goes only into the edit request, while the files and the ledger stay
  // those of "s1". A wrong name therefore makes the cut of the conversation fail and nothing
  // before it. The index counts messages from 0: "two" is the third message, index 2.
  Result<RewindOutcome, RewindError> rewind(std::uint64_t ordinal, std::string_view scope_text,
                                            bool confirmed = false, std::string session = "s1") {
    const RewindEditRequest edit{.session_id = std::move(session),
                                 .working_dir = workspace_.string(),
                                 .client_message_id = std::nullopt,
                                 .display_index = ordinal == 2 ? 2u : 0u};
    return rewinder_.execute_rewind(workspace_, "s1", ordinal, scope(scope_text), confirmed, edit);
  }
  Result<RewindOutcome, RewindError>
  rewind_files(std::uint64_t prompt, std::vector<std::string> paths, bool confirmed = false) {
    return rewinder_.execute_rewind_files(workspace_, "s1", prompt, paths, confirmed);
  }

  std::vector<Message> conversation() { return body("s1").messages; }

  fs::path workspace_ = dir_.path() / "projects" / "app";
  // Declared before rewinder_, which is given its address. Members are destroyed in reverse order,
  // so the store outlives the service that points to it.
  RewindStore store_{options()};
  SessionService rewinder_{db_path(), clock_, {.snapshots = &store_}};
};

TEST_F(RewindExecutionTest, BothScopesRestoreTheFilesThenCutTheConversation) {
  auto done = rewind(2, "conversation_and_code");
  ASSERT_TRUE(done) << vintrel::json::dump(done.error().into_command_error());
  EXPECT_EQ(done->restored_prompt, "two");
  // c.txt counts as restored although it is deleted: it did not exist before turn 2, so putting
  // that state back means removing it.
  EXPECT_EQ(done->restored_files, (std::vector<std::string>{"b.txt", "c.txt"}));
  // The rewind goes back to the state just before turn 2, which still includes turn 1's edit.
  EXPECT_EQ(read("a.txt"), "one v1\n");
  EXPECT_EQ(read("b.txt"), "two\n");
  EXPECT_FALSE(read("c.txt"));
  EXPECT_EQ(conversation(), (std::vector<Message>{user("one"), reply("r1")}));
  // The cut drops the point of the removed turn along with its messages, leaving only that of turn
  // 1.
  EXPECT_EQ(ledger_prompts(), std::vector<std::int64_t>{1});
  EXPECT_EQ(vintrel::json::dump(to_json(*done)),
            R"({"restored_prompt":"two","restored_files":["b.txt","c.txt"]})");
}

TEST_F(RewindExecutionTest, CodeOnlyKeepsTheConversationAndComparesWithTheNewestTurn) {
  // The oldest point: the workspace is checked against turn 2's end, not turn 1's.
  auto done = rewind(1, "code");
  // Measured against t1, the changed b.txt and the new c.txt would look like the user's edits.
  // They match t2, so no confirmation is asked for.
  ASSERT_TRUE(done) << vintrel::json::dump(done.error().into_command_error());
  EXPECT_FALSE(done->restored_prompt);
  EXPECT_EQ(read("a.txt"), "one\n");
  EXPECT_EQ(read("b.txt"), "two\n");
  EXPECT_FALSE(read("c.txt"));
  EXPECT_EQ(conversation().size(), 4u);
  // Both points stay, because the conversation still contains both turns.
  EXPECT_EQ(ledger_prompts(), (std::vector<std::int64_t>{2, 1}));
}

TEST_F(RewindExecutionTest, AUserEditIsAConflictUntilConfirmed) {
  // This text is neither what turn 2 left nor what was there before it, so only the user can have
  // written it.
  write("b.txt", "the user's own\n");
  auto refused = rewind(2, "conversation_and_code");
  ASSERT_FALSE(refused);
  // c.txt is not named: it is still as turn 2 left it, so removing it would lose nothing of the
  // user's.
  EXPECT_EQ(refused.error().into_command_error(),
            (Json{{"code", "conflicts"}, {"paths", Json::array({"b.txt"})}}));
  // Nothing changed.
  EXPECT_EQ(read("b.txt"), "the user's own\n");
  EXPECT_EQ(read("c.txt"), "new\n");
  EXPECT_EQ(conversation().size(), 4u);
  EXPECT_EQ(ledger_prompts(), (std::vector<std::int64_t>{2, 1}));

  auto forced = rewind(2, "conversation_and_code", true);
  ASSERT_TRUE(forced) << vintrel::json::dump(forced.error().into_command_error());
  EXPECT_EQ(read("b.txt"), "two\n");
  EXPECT_FALSE(read("c.txt"));
  EXPECT_EQ(conversation().size(), 2u);
}

TEST_F(RewindExecutionTest, FilesACodeRewindWroteBackAreNoConflict) {
  // Turn 2's code back: the workspace no longer matches turn 2's end, but the user changed nothing.
  ASSERT_TRUE(rewind(2, "code"));
  // The same rewind again finds every file as it was before the turn.
  auto again = rewind(2, "code");
  ASSERT_FALSE(again);
  // A code rewind that would change no file is an error and not an empty success.
  EXPECT_EQ(again.error(), RewindError::message(std::string(kRewindNothingToRestore)));
  auto done = rewind(1, "conversation_and_code");
  ASSERT_TRUE(done) << vintrel::json::dump(done.error().into_command_error());
  // b.txt and c.txt are already back in the state of t0 after the first code rewind, so a.txt is
  // the only file left to write.
  EXPECT_EQ(done->restored_files, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(read("a.txt"), "one\n");
  EXPECT_EQ(read("b.txt"), "two\n");
  EXPECT_FALSE(read("c.txt"));
  // Cutting at the first prompt leaves no messages at all.
  EXPECT_TRUE(conversation().empty());
}

TEST_F(RewindExecutionTest, AFileNoCaptureKeepsStaysTheUsersAfterACodeRewind) {
  // Turn 3 deletes a.txt; the user then puts a file there too large for any capture.
  const std::string before = capture();
  fs::remove(workspace_ / "a.txt");
  // The second capture is taken after the removal, so the point's end tree has no a.txt.
  record(3, 3, "three", 300, before, capture());
  // At 6 MiB the file is left out of captures, so a capture taken now also shows no a.txt, just
  // like the end of turn 3. Comparing trees alone would find no change and the rewind would
  // overwrite the user's file, so it has to be reported as a conflict.
  const std::string large(6 * 1024 * 1024, 'x');
  write("a.txt", large);
  auto refused = rewind(3, "code");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (RewindError{RewindError::Conflicts{{"a.txt"}}}));
  EXPECT_EQ(read("a.txt"), large);
}

TEST_F(RewindExecutionTest, AConflictListsTheUsersFilesWithoutTheirLabels) {
  const std::string before = capture();
  const auto [json_label, xmp_label] = ai_labels::aigc_sidecar_paths("d.txt");
  write("d.txt", "by the agent\n");
  write(json_label, "{\"AIGC\":{}}\n");
  record(3, 3, "three", 300, before, capture());
  write("d.txt", "the user's own\n");
  // The label differs from the turn's end as well, yet the conflict below names only d.txt: a
  // label belongs to its file and is not listed by itself.
  write(json_label, "{\"AIGC\":{\"again\":1}}\n");
  auto refused = rewind(3, "code");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (RewindError{RewindError::Conflicts{{"d.txt"}}}));
  EXPECT_EQ(read("d.txt"), "the user's own\n");
}

TEST_F(RewindExecutionTest, AFailedCutPutsTheFilesBack) {
  // The cut is asked of a session that does not exist, so it fails after the files were written.
  auto failed = rewind(2, "conversation_and_code", false, "gone");
  ASSERT_FALSE(failed);
  const Json error = failed.error().into_command_error();
  // A failed cut is reported as a plain string, unlike conflicts, which are an object with a code
  // and paths.
  ASSERT_TRUE(error.is_string());
  EXPECT_TRUE(error.get<std::string>().starts_with(kRewindCutFailed)) << error;
  // Back to what turn 2 had left: a conversation that keeps the turn must not end up beside files
  // from before it.
  EXPECT_EQ(read("b.txt"), "two v2\n");
  EXPECT_EQ(read("c.txt"), "new\n");
  EXPECT_EQ(conversation().size(), 4u);
  EXPECT_EQ(ledger_prompts(), (std::vector<std::int64_t>{2, 1}));

  // A forced restore is undone from the tree captured before it: the user's edit comes back.
  write("b.txt", "the user's own\n");
  auto forced = rewind(2, "conversation_and_code", true, "gone");
  ASSERT_FALSE(forced);
  // Putting back turn 2's end tree would give "two v2" here and lose the user's edit, which no
  // recorded point contains.
  EXPECT_EQ(read("b.txt"), "the user's own\n");
  EXPECT_EQ(read("c.txt"), "new\n");
  EXPECT_EQ(conversation().size(), 4u);
}

TEST_F(RewindExecutionTest, PointsWithoutCodeAndMissingPoints) {
  // A point with neither tree still marks a place in the conversation but holds no code.
  record(3, 3, "three", 300, std::nullopt, std::nullopt);
  auto code = rewind(3, "code");
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().into_command_error(), Json(kNoCodeSnapshotToRestore));
  // The combined scope is refused as a whole. It does not fall back to cutting the conversation
  // alone.
  EXPECT_FALSE(rewind(3, "conversation_and_code"));
  EXPECT_EQ(read("b.txt"), "two v2\n");

  auto missing = rewind(7, "conversation");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().into_command_error(), Json("未找到第 7 轮的回退点"));
  auto missing_files = rewind_files(7, {"a.txt"});
  ASSERT_FALSE(missing_files);
  // The same missing point has two forms: a plain string from a whole rewind, an object with the
  // code "unavailable" from a rewind of chosen files.
  EXPECT_EQ(missing_files.error().into_command_error(),
            (Json{{"code", "unavailable"}, {"message", "未找到第 7 轮的回退点"}}));
  auto no_code_files = rewind_files(3, {"a.txt"});
  ASSERT_FALSE(no_code_files);
  EXPECT_EQ(no_code_files.error().into_command_error(),
            (Json{{"code", "unavailable"}, {"message", kNoCodeSnapshotForFiles}}));
}

TEST_F(RewindExecutionTest, AConversationPointCutsOnlyTheConversation) {
  auto done = rewind(2, "conversation");
  ASSERT_TRUE(done) << vintrel::json::dump(done.error().into_command_error());
  EXPECT_EQ(done->restored_prompt, "two");
  // The point has trees, but this scope leaves the files alone, so the list is empty and b.txt
  // keeps turn 2's text.
  EXPECT_TRUE(done->restored_files.empty());
  EXPECT_EQ(read("b.txt"), "two v2\n");
  EXPECT_EQ(conversation().size(), 2u);
}

TEST_F(RewindExecutionTest, AFileRewindTouchesOnlyThatFileAndItsLabels) {
  const auto [json_label, xmp_label] = ai_labels::aigc_sidecar_paths("b.txt");
  write(json_label, "{\"label\":1}\n");  // written after the turn: restored with its file
  auto done = rewind_files(2, {"b.txt"});
  ASSERT_TRUE(done) << vintrel::json::dump(done.error().into_command_error());
  EXPECT_EQ(done->restored_files, std::vector<std::string>{"b.txt"});
  EXPECT_EQ(read("b.txt"), "two\n");
  // The label is not in the tree from before turn 2, so restoring it means deleting it. It goes
  // with b.txt without being asked for and without being listed.
  EXPECT_FALSE(read(json_label));
  // c.txt was created by the same turn but was not requested, so it stays.
  EXPECT_EQ(read("c.txt"), "new\n");
  EXPECT_EQ(read("a.txt"), "one v1\n");
  EXPECT_EQ(conversation().size(), 4u);

  // Changed since the turn ended and still unlike before it: a conflict until confirmed.
  write("c.txt", "the user's own\n");
  // a.txt is the same before and after turn 2 and raises no conflict. c.txt does, and it holds
  // back the whole request.
  auto refused = rewind_files(2, {"a.txt", "c.txt"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (RewindError{RewindError::Conflicts{{"c.txt"}}}));
  ASSERT_TRUE(rewind_files(2, {"c.txt"}, true));
  EXPECT_FALSE(read("c.txt"));

  // Without an after tree every requested file is a conflict.
  record(3, 3, "three", 300, capture(), std::nullopt);
  // a.txt still equals the before tree captured a moment ago, but without an end tree nothing
  // tells the agent's changes from the user's, so the request needs a confirmation.
  auto unknown = rewind_files(3, {"a.txt"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), (RewindError{RewindError::Conflicts{{"a.txt"}}}));
}

TEST_F(RewindExecutionTest, TheClientMessageIdNamesThePromptAndItsPoint) {
  // The screen shows a prompt whose turn never started ahead of the two stored ones, so its
  // count of user messages runs one ahead of the stored prompt numbers.
  for (const auto& [id, content] : {std::pair{"m0", "zero"}, {"m1", "one"}, {"m2", "two"}}) {
    ASSERT_TRUE(rewinder_.register_user_message(workspace_.string(), "s1", id, content));
  }
  // Sends the numbers as the screen counts them, which for these prompts are not the stored ones.
  const auto rewind_by_id = [this](std::string id, std::uint64_t screen_ordinal) {
    const RewindEditRequest edit{.session_id = "s1",
                                 .working_dir = workspace_.string(),
                                 .client_message_id = std::move(id),
                                 .display_index = screen_ordinal == 2 ? 1u : 0u};
    return rewinder_.execute_rewind(workspace_, "s1", screen_ordinal,
                                    scope("conversation_and_code"), false, edit);
  };

  // The prompt that never ran is not in the stored display: the screen, which does not number
  // it, sends 0.
  auto none = rewind_by_id("m0", 0);
  ASSERT_FALSE(none);
  // No stored message belongs to "m0", so the rewind goes by the number sent, and there is no
  // point 0.
  EXPECT_EQ(none.error().into_command_error(), Json("未找到第 0 轮的回退点"));
  EXPECT_EQ(read("a.txt"), "one v1\n");
  EXPECT_EQ(conversation().size(), 4u);

  // By its number alone this would be point 2, the prompt "two". The id has to win, so that prompt
  // "one" and its point are used.
  auto done = rewind_by_id("m1", 2);
  ASSERT_TRUE(done) << vintrel::json::dump(done.error().into_command_error());
  EXPECT_EQ(done->restored_prompt, "one");
  EXPECT_EQ(read("a.txt"), "one\n");
  EXPECT_EQ(read("b.txt"), "two\n");
  EXPECT_FALSE(read("c.txt"));
  EXPECT_TRUE(conversation().empty());
  // The rewind goes back to before turn 1, so both points are dropped with their turns.
  EXPECT_TRUE(ledger_prompts().empty());
}

TEST_F(RewindExecutionTest, AfterACompactionTheClientMessageIdFindsThePointThePageNumbers) {
  // A compaction archived the prompt "zero": the page numbers "one" 2 and "two" 3, and so do the
  // points of their turns.
  sqlite::Connection db = open_store();
  auto archive = db.prepare("UPDATE sessions SET display = ?1 WHERE id = 's1'");
  ASSERT_TRUE(archive);
  ASSERT_TRUE(archive->bind_text(1, session_display::sidecar_to_text(archived_turn("zero"))));
  ASSERT_TRUE(archive->run());
  // Moves the points from prompts 1 and 2 to 2 and 3, to match how the page counts once "zero" is
  // archived.
  ASSERT_TRUE(db.execute("UPDATE session_rewind_points SET prompt_number = prompt_number + 1"));
  // This count is the offset between the two numberings: stored prompt 2 plus 1 archived prompt is
  // page number 3.
  EXPECT_EQ(rewinder_.archived_prompt_count("s1"), std::uint64_t{1});
  for (const auto& [id, content] : {std::pair{"m0", "zero"}, {"m1", "one"}, {"m2", "two"}}) {
    ASSERT_TRUE(rewinder_.register_user_message(workspace_.string(), "s1", id, content));
  }
  // The index counts the archived part too: "two" is at index 2 among the stored messages but at 4
  // on the page.
  const RewindEditRequest edit{.session_id = "s1",
                               .working_dir = workspace_.string(),
                               .client_message_id = "m2",
                               .display_index = 4};
  auto done =
      rewinder_.execute_rewind(workspace_, "s1", 3, scope("conversation_and_code"), false, edit);
  ASSERT_TRUE(done) << vintrel::json::dump(done.error().into_command_error());
  EXPECT_EQ(done->restored_prompt, "two");
  EXPECT_EQ(read("a.txt"), "one v1\n");  // the turn before is left as it was
  EXPECT_EQ(read("b.txt"), "two\n");
  EXPECT_FALSE(read("c.txt"));
  EXPECT_EQ(conversation().size(), 2u);
  // The remaining point is that of "one", which the page numbers 2.
  EXPECT_EQ(ledger_prompts(), (std::vector<std::int64_t>{2}));
}

TEST_F(RewindExecutionTest, ACodeRewindThatFindsNothingToRestoreFails) {
  // A turn that changed no file: its point's trees are the same.
  const std::string now = capture();
  // The same tree on both sides makes a valid point with code that has no difference to undo.
  record(3, 3, "three", 300, now, now);
  auto nothing = rewind(3, "code");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), RewindError::message(std::string(kRewindNothingToRestore)));
  EXPECT_EQ(read("b.txt"), "two v2\n");
  // A rewind that fails leaves the ledger as it was, so point 3 is still there.
  EXPECT_EQ(ledger_prompts(), (std::vector<std::int64_t>{3, 2, 1}));
}

TEST_F(RewindExecutionTest, LabelsComeBackWithTheirFilesButAreNotListed) {
  const std::string before = capture();
  const auto [json_label, xmp_label] = ai_labels::aigc_sidecar_paths("d.txt");
  write("d.txt", "by the agent\n");
  write(json_label, "{\"AIGC\":{}}\n");
  write(xmp_label, "<x/>\n");
  record(3, 3, "three", 300, before, capture());
  auto done = rewind(3, "code");
  ASSERT_TRUE(done) << vintrel::json::dump(done.error().into_command_error());
  // d.txt did not exist before turn 3, so the rewind deletes it and both of its labels, but the
  // list names only the file itself.
  EXPECT_EQ(done->restored_files, std::vector<std::string>{"d.txt"});
  EXPECT_FALSE(read("d.txt"));
  EXPECT_FALSE(read(json_label));
  EXPECT_FALSE(read(xmp_label));
}

TEST_F(RewindExecutionTest, FilePathsMustStayInsideTheWorkspace) {
  // Some of these, such as "./a.txt", "a//b" and "dir/", do not leave the workspace. They are
  // refused too, as only a plain relative file path is accepted.
  for (std::string path :
       {"../outside.txt", "/etc/passwd", "a/../../b", "", "a//b", "./a.txt", "dir/"}) {
    SCOPED_TRACE(path);
    // The valid b.txt comes first on purpose: its unchanged text at the end shows that all paths
    // are checked before any file is written.
    auto refused = rewind_files(2, {"b.txt", path});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), RewindError::message(std::string(kInvalidRewindPath) + path));
  }
  // An empty list is an error of its own and does not mean every file of the turn.
  auto none = rewind_files(2, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), RewindError::message(std::string(kNoFilesToRewind)));
  EXPECT_EQ(read("b.txt"), "two v2\n");
}

TEST(RewindScopeTest, ParsesTheThreeScopesOnly) {
  EXPECT_EQ(RewindScope::parse("conversation")->kind, RewindScope::Kind::Conversation);
  EXPECT_EQ(RewindScope::parse("code")->kind, RewindScope::Kind::Code);
  EXPECT_EQ(RewindScope::parse("conversation_and_code")->kind,
            RewindScope::Kind::ConversationAndCode);
  // An unknown scope is an error that repeats the text it was given, with no default scope in its
  // place.
  EXPECT_EQ(RewindScope::parse("files").error(), "不支持的回退范围：files");
}

}  // namespace
}  // namespace kelvane::sessions
