/*
 * Checks how a file-writing tool call is judged before it runs: free helpers read the targets out
 * of the arguments, resolve them against folders and build a grant key, and the gate turns that
 * into allow, deny, ask or pass on. The gate tests share one fixture. Each queues the scripted
 * user's answers, runs calls, then compares the outcome, the note and the running count of
 * questions. Answers are used up in order, so they must be queued before the call that asks, and a
 * question too many or too few shifts every answer after it. Grants live in the fixture's store
 * and outlast a single call.
 */
#include "engine/capabilities/tools/approval/write_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/toolkit/blocking_pool.h"
#include "engine/toolkit/json.h"
#include "tests/engine/capabilities/tools/approval/approval_answer.h"
#include "tests/support/controlled_tool.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scripted_requester.h"
#include "tests/support/temp_dir.h"

namespace vintrel::tools {
namespace {

namespace fs = std::filesystem;
using json::Json;
using kelvane::testing::ControlledTool;
using kelvane::testing::ScopedEnv;
using kelvane::testing::ScriptedRequester;
using kelvane::testing::TempDir;
using kernel::BeforeOutcome;
using kernel::ToolCall;

// Allow settles the call at this gate, while Continue gives no ruling and leaves it to the
// middleware that follows, so the tests must tell the two apart.
const BeforeOutcome kAllow = BeforeOutcome::Allow{};
const BeforeOutcome kContinue = BeforeOutcome::Continue{};
// Outcomes are compared with their message. These two name write_file, so a denial of another tool
// needs its own string.
const BeforeOutcome kPolicyDenied = BeforeOutcome::deny("denied by approval policy: write_file");
const BeforeOutcome kSensitiveDenied =
    BeforeOutcome::deny("writing a sensitive path needs approval and was denied: write_file");

// Only this answer can leave a grant behind, and for a sensitive target even this one leaves none.
const Json kAlways = answer(R"({"decision":"allow_always"})");
const Json kOnce = answer(R"({"decision":"allow"})");
const Json kDeny = answer(R"({"decision":"deny"})");

std::string text(const fs::path& path) {
  return path.string();
}

// Dumping through the JSON library escapes whatever the temporary path contains, which pasting it
// into a literal would not.
std::string file_path_args(const fs::path& path) {
  return json::dump(Json{{"file_path", text(path)}});
}

// Returns once every job queued on the shared pool so far has finished: one job per worker waits
// until every worker holds one, which a worker can only do after finishing what it took before.
void drain_shared_pool() {
  // The count has to equal the pool's number of workers. With fewer jobs one worker could go
  // unproven, and with more the jobs would never all meet at the latch and the wait would not end.
  // hardware_concurrency may return 0, which the lower bound of 4 covers.
  const auto workers =
      static_cast<std::ptrdiff_t>(std::max(4u, std::thread::hardware_concurrency()));
  // Each job owns a share of both latches, so they stay alive when this function returns while a
  // worker is still leaving count_down.
  const auto together = std::make_shared<std::latch>(workers);
  const auto done = std::make_shared<std::latch>(workers);
  for (std::ptrdiff_t i = 0; i < workers; ++i) {
    BlockingPool::shared().post([together, done] {
      together->arrive_and_wait();
      done->count_down();
    });
  }
  done->wait();
}

// An empty result means that no target could be read, and it is all or nothing: one bad entry in a
// list of files drops the good ones too, so a caller never acts on half of a call's targets.
TEST(WriteTargetsTest, ReadsThePathsOfEachWriteTool) {
  struct Case {
    std::string_view tool;
    std::string_view arguments;
    std::vector<std::string> targets;
  };
  // Three kinds of odd input differ here. A blank path is kept as it stands, so the verdict can
  // refuse it later. A search_replace path that is absent or null becomes ".", but one of the
  // wrong type gives nothing. A file_path given twice gives nothing either, since "a" and "b"
  // could each be meant.
  const Case cases[] = {
      {"write_file", R"({"file_path":"a/b.txt","content":"x"})", {"a/b.txt"}},
      {"edit_file", R"({"file_path":"  "})", {"  "}},
      {"edit_file", R"({"path":"a.txt"})", {}},
      {"write_file", R"({"file_path":7})", {}},
      {"write_file", R"({"file_path":"a","file_path":"b"})", {}},
      {"write_file", R"(["a.txt","x"])", {}},
      {"write_file", "not JSON", {}},
      {"search_replace", R"({"path":"src"})", {"src"}},
      {"search_replace", R"({"search":"x"})", {"."}},
      {"search_replace", R"({"path":null})", {"."}},
      {"search_replace", R"({"path":["src"]})", {}},
      {"parallel_edit_files", R"({"files":[{"path":"a"},{"path":"b","edits":[]}]})", {"a", "b"}},
      {"parallel_edit_files", R"({"files":[]})", {}},
      {"parallel_edit_files", R"({"files":[{"path":"a"},{"file":"b"}]})", {}},
      {"parallel_edit_files", R"({"files":[{"path":"a"},"b"]})", {}},
      {"parallel_edit_files", R"({"files":{"path":"a"}})", {}},
      {"bash", R"({"file_path":"a"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + std::string(c.arguments));
    EXPECT_EQ(write_targets(c.tool, c.arguments), c.targets);
  }
}

TEST(TempRootsTest, HoldTheCanonicalTmpFolder) {
  const fs::path tmp = fs::canonical("/tmp");
  // Both iterators come from separate calls, so temp_roots() has to hand back the same container
  // each time for this search to work.
  EXPECT_NE(std::find(temp_roots().begin(), temp_roots().end(), tmp), temp_roots().end());
  // Targets are compared in canonical form, so a root that was itself a link, as /tmp is on some
  // systems, would match nothing.
  for (const fs::path& root : temp_roots()) EXPECT_EQ(root, fs::canonical(root));
}

// The path helpers on one project folder and one folder outside it, both real.
class WritePathsTest : public ::testing::Test {
 protected:
  // The real folders come first because the links are placed inside the project. The target of
  // "dangling" is never created: writing through that link would create a file outside, which is
  // why a missing target must not count as harmless.
  void SetUp() override {
    fs::create_directories(project() / "sub");
    fs::create_directories(outside() / "inner");
    fs::create_directory_symlink(outside() / "inner", project() / "out-link");
    fs::create_directory_symlink(project() / "sub", project() / "in-link");
    fs::create_symlink(outside() / "missing.txt", project() / "dangling");
  }

  // Only the temporary folder is made canonical, as canonical() fails on a path that does not
  // exist and SetUp calls this before "proj" is there.
  fs::path project() const { return fs::canonical(dir_.path()) / "proj"; }
  fs::path outside() const { return fs::canonical(dir_.path()) / "outside"; }

  TempDir dir_;
};

TEST_F(WritePathsTest, AWriteCountsAsUnderARootOnlyWhereItWouldReallyLand) {
  struct Case {
    std::string_view name;
    std::string target;
    bool under;
  };
  const std::string proj = text(project());
  // Links are followed before ".." is applied. "out-link/../a.txt" goes to outside/inner, then up
  // to outside, so it lands in outside/a.txt, although as plain text it reads as a file of the
  // project. Climbing up through a folder that does not exist is refused even when the result
  // would stay inside: "new/../a.txt" fails where "sub/../a.txt" passes, because sub exists. The
  // last case shows that whole path components are compared, as "proj2" begins with "proj" but is
  // another folder.
  const Case cases[] = {
      {"an existing folder", proj + "/sub/a.txt", true},
      {"folders that do not exist yet", proj + "/new/deeper/a.txt", true},
      {"relative to the base", "sub/a.txt", true},
      {"the root itself", proj, true},
      {"a dot", ".", true},
      {"climbing out", "../outside/a.txt", false},
      {"climbing through a missing folder", "new/../../outside/a.txt", false},
      {"absolute through a missing folder", proj + "/new/../../etc/passwd", false},
      {"down and back up inside", "sub/../a.txt", true},
      {"down through a missing folder, staying inside", "new/../a.txt", false},
      {"a link to a folder inside", "in-link/a.txt", true},
      {"a link to a folder outside", "out-link/a.txt", false},
      {"up from a link that leads outside", "out-link/../a.txt", false},
      {"a dangling link leading outside", "dangling", false},
      {"a sibling sharing the name's start", proj + "2/a.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(path_under_roots(c.target, project(), {project()}), c.under);
  }
  // An empty list of roots contains nothing; the base does not step in as a root at this level.
  EXPECT_FALSE(path_under_roots("sub/a.txt", project(), {}));
}

TEST_F(WritePathsTest, WithoutWorkspaceRootsTheBaseIsTheProject) {
  // The base counts as the project only while no roots are given. Once outside() is the root, the
  // same relative target still resolves against the base and therefore falls outside.
  EXPECT_TRUE(path_in_project("sub/a.txt", project(), {}));
  EXPECT_FALSE(path_in_project("sub/a.txt", project(), {outside()}));
  EXPECT_TRUE(path_in_project(text(outside() / "x"), project(), {outside()}));
  EXPECT_TRUE(path_in_workspace("new/a.txt", project()));
  EXPECT_FALSE(path_in_workspace("../outside/a.txt", project()));
  // A base that does not exist contains nothing, not even a plain file name.
  EXPECT_FALSE(path_in_workspace("a.txt", project() / "gone"));
  // The fixture's folder lies in the temporary folder.
  EXPECT_TRUE(path_in_temp_dir("../outside/a.txt", project()));
  EXPECT_TRUE(path_in_temp_dir("/tmp/kelvane-not-there/a.txt", project()));
}

TEST_F(WritePathsTest, TheFolderKeyIsTheCanonicalFolderTheFileWouldLandIn) {
  struct Case {
    std::string_view name;
    std::string target;
    fs::path folder;
  };
  // The key follows links as the root check does, but it is more lenient about missing folders:
  // "new/../sub/a.txt" still gets the key of sub, though the root check refuses a climb through
  // "new". Having a key therefore does not mean that the target was accepted.
  const Case cases[] = {
      {"an existing folder", "sub/a.txt", project() / "sub"},
      {"a missing folder", "new/deeper/a.txt", project() / "new/deeper"},
      {"a folder link", "out-link/a.txt", outside() / "inner"},
      {"up from a link", "out-link/../a.txt", outside()},
      {"up through a missing folder", "new/../sub/a.txt", project() / "sub"},
      {"absolute", text(outside() / "inner/x/y.txt"), outside() / "inner/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonical_dir_key(c.target, project()), text(c.folder));
  }
  // The two single-file tools share the "writedir::" prefix, so one grant on a folder serves both.
  // Without a target, or for a tool that can touch many files, the key is the tool's name and
  // "::", which covers the tool as a whole.
  EXPECT_EQ(grant_key("write_file", {"sub/a.txt"}, project()),
            "writedir::" + text(project() / "sub"));
  EXPECT_EQ(grant_key("edit_file", {"out-link/a.txt"}, project()),
            "writedir::" + text(outside() / "inner"));
  EXPECT_EQ(grant_key("write_file", {}, project()), "write_file::");
  EXPECT_EQ(grant_key("search_replace", {"sub"}, project()), "search_replace::");
  EXPECT_EQ(grant_key("parallel_edit_files", {"a"}, project()), "parallel_edit_files::");
}

TEST_F(WritePathsTest, TheVerdictNeedsEveryTargetAndNoBlankOne) {
  struct Case {
    std::string_view name;
    std::vector<std::string> targets;
    bool in_roots;
  };
  // A target may lie in the project or in a temporary folder, and the targets of one call may mix
  // the two. The last case would land in the fixture's own temporary folder, yet it is refused
  // because it climbs through the missing "new". An empty list is refused too, so that "every
  // target is inside" cannot hold for want of targets.
  const Case cases[] = {
      {"all inside", {"sub/a", "new/b"}, true},
      {"one outside the project, inside the temporary folder", {"sub/a", "../outside/b"}, true},
      {"none", {}, false},
      {"blank", {"  "}, false},
      {"empty", {""}, false},
      {"one refused", {"sub/a", "new/../../x"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The key comes back with a refusal as well, since the gate needs it to look up or store a
    // grant.
    EXPECT_EQ(write_verdict_in_roots(c.targets, project(), {project()}, temp_roots(),
                                     "parallel_edit_files"),
              (WriteVerdict{c.in_roots, "parallel_edit_files::"}));
  }
}

// The gate on a project and a foreign folder, with HOME pointed at a folder of the test. The gate's
// temporary folder is one of the test's own, so that the project and the foreign folder lie
// outside it wherever the system's temporary folders and the checkout are.
class WriteApprovalGateTest : public ::testing::Test {
 protected:
  // Gates built here share store_, so a grant given through one holds for the next. An empty list
  // of roots stands for the project folder.
  WriteApprovalGate gate(std::vector<fs::path> roots = {}) {
    return WriteApprovalGate::with_store(root_, store_, sensitive_, clock_)
        .with_workspace_roots(roots.empty() ? std::vector<fs::path>{project()} : roots)
        .with_temporary_roots({temporary()});
  }

  // The id counts up from "call-1" within a test, which the payload check relies on. The tool
  // object and the call carry the same name.
  WriteApprovalGate::Decision run(const WriteApprovalGate& gate, std::string_view tool,
                                  std::string arguments) {
    const ControlledTool called(ControlledTool::Options{.name = std::string(tool), .risk = true});
    ToolCall call{"call-" + std::to_string(++calls_), std::string(tool), std::move(arguments)};
    return gate.decide(call, called, host_.requests());
  }

  // This total covers the whole test and is never reset, so tests compare it with a running sum or
  // with a count taken just before.
  std::size_t asks() const { return host_.asked().size(); }

  const fs::path& project() const { return project_; }
  const fs::path& elsewhere() const { return elsewhere_; }
  const fs::path& temporary() const { return temporary_; }
  fs::path home() const { return home_dir_.path(); }

  // The order of these members matters, as each is built from earlier ones: HOME is set from
  // home_dir_, the canonical paths need their folders on disk, and root_ starts from project_.
  TempDir home_dir_;
  ScopedEnv home_{"HOME", text(home_dir_.path())};
  TempDir engine_home_;
  TempDir project_dir_;
  TempDir elsewhere_dir_;  // neither the project nor temporary
  TempDir temporary_dir_;  // the gate's only temporary folder
  // Grant keys hold canonical paths and are compared as text, so the expected paths must be
  // canonical as well or they would differ wherever the temporary folder sits behind a link.
  const fs::path project_ = fs::canonical(project_dir_.path());
  const fs::path elsewhere_ = fs::canonical(elsewhere_dir_.path());
  const fs::path temporary_ = fs::canonical(temporary_dir_.path());
  // The engine's own home folder is passed in here, and auth.toml in it is later expected to count
  // as sensitive.
  SensitivePaths sensitive_{engine_home_.path(), ".vintrel"};
  std::shared_ptr<SharedPath> root_ = std::make_shared<SharedPath>(project_);
  std::shared_ptr<InMemoryPermissionStore> store_ = std::make_shared<InMemoryPermissionStore>();
  ManualClock clock_;
  ScriptedRequester host_;
  int calls_ = 0;
};

TEST_F(WriteApprovalGateTest, WritesInTheProjectOrATemporaryFolderPassWithoutAsking) {
  struct Case {
    std::string_view name;
    std::string_view tool;
    std::string arguments;
  };
  // No answer is queued, so a pass can only come from the verdict. Without a path, search_replace
  // works on ".", which is the project folder itself.
  const std::vector<Case> cases = {
      {"a new file in a new folder", "write_file", file_path_args(project() / "new/dir/a.txt")},
      {"relative", "edit_file", R"({"file_path":"src/main.cpp"})"},
      {"search_replace without a path", "search_replace", R"({"search":"a","replace":"b"})"},
      {"search_replace in a folder", "search_replace", R"({"path":"src"})"},
      {"the temporary folder", "write_file", file_path_args(temporary() / "x/out.txt")},
  };
  const WriteApprovalGate subject = gate();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decision = run(subject, c.tool, c.arguments);
    EXPECT_EQ(decision.outcome, kAllow);
    EXPECT_EQ(decision.note, kNoteInWorkspace);
  }
  EXPECT_EQ(asks(), 0u);
}

TEST_F(WriteApprovalGateTest, TheSystemsTemporaryFoldersCountUnlessOthersAreGiven) {
  TempDir scratch;
  const std::string in_scratch = file_path_args(scratch.path() / "x/out.txt");
  const std::string in_tmp = file_path_args("/tmp/kelvane-write-gate-test/out.txt");
  // Built by hand because gate() would replace the system's temporary folders with the one of the
  // test.
  const WriteApprovalGate system = WriteApprovalGate::with_store(root_, store_, sensitive_, clock_)
                                       .with_workspace_roots({project()});
  EXPECT_EQ(system.temporary_roots(), temp_roots());
  for (const std::string& arguments : {in_scratch, in_tmp}) {
    SCOPED_TRACE(arguments);
    const auto decision = run(system, "write_file", arguments);
    EXPECT_EQ(decision.outcome, kAllow);
    EXPECT_EQ(decision.note, kNoteInWorkspace);
  }
  EXPECT_EQ(asks(), 0u);

  // Given temporary folders replace the system's instead of adding to them: the /tmp target that
  // has just passed now leads to a question.
  const WriteApprovalGate own = gate();
  EXPECT_EQ(own.temporary_roots(), std::vector<fs::path>{temporary()});
  host_.push(kDeny);
  EXPECT_EQ(run(own, "write_file", in_tmp).outcome, kPolicyDenied);
  EXPECT_EQ(asks(), 1u);
}

TEST_F(WriteApprovalGateTest, ParallelEditsInTheProjectAreLeftToTheApprovalMiddleware) {
  // Besides writing, the call runs the project's build check, so an in-project call is not
  // allowed here: the approval middleware asks, naming the command.
  const WriteApprovalGate subject = gate();
  const auto decision =
      run(subject, "parallel_edit_files", R"({"files":[{"path":"a.txt"},{"path":"b/c.txt"}]})");
  EXPECT_EQ(decision.outcome, kContinue);
  // The note is empty because the gate decided nothing.
  EXPECT_EQ(decision.note, "");
  EXPECT_EQ(asks(), 0u);
}

TEST_F(WriteApprovalGateTest, AWriteOutsideIsAskedOncePerFolder) {
  const WriteApprovalGate subject = gate();
  host_.push(kAlways);
  auto decision = run(subject, "write_file", file_path_args(elsewhere() / "a/b/c.txt"));
  EXPECT_EQ(decision.outcome, kAllow);
  EXPECT_EQ(decision.note, kNoteApprovedAlways);
  // The grant covers the folder that directly holds the file, a/b, and not the single file c.txt.
  EXPECT_TRUE(store_->is_granted("writedir::" + text(elsewhere() / "a/b")));
  // The user is shown the arguments as the raw string of the call, not as a parsed object.
  EXPECT_EQ(host_.asked().front().payload,
            (Json{{"call_id", "call-1"},
                  {"tool", "write_file"},
                  {"args", file_path_args(elsewhere() / "a/b/c.txt")},
                  {"allow_all_bash", false}}));

  // The key names the folder, not the tool.
  for (auto [tool, file] :
       {std::pair{"write_file", "a/b/d.txt"}, std::pair{"edit_file", "a/b/c.txt"}}) {
    SCOPED_TRACE(file);
    decision = run(subject, tool, file_path_args(elsewhere() / file));
    EXPECT_EQ(decision.outcome, kAllow);
    EXPECT_EQ(decision.note, kNotePreviouslyGranted);
  }
  EXPECT_EQ(asks(), 1u);

  // The file e.txt lies in a, the parent of the granted a/b, and its key differs, so it is asked.
  // Allowing it once stores nothing: the same call asks again and takes the queued denial, which
  // brings the total to three questions.
  host_.push(kOnce);
  host_.push(kDeny);
  decision = run(subject, "write_file", file_path_args(elsewhere() / "a/e.txt"));
  EXPECT_EQ(decision.outcome, kAllow);
  EXPECT_EQ(decision.note, kNoteApprovedOnce);
  EXPECT_EQ(run(subject, "write_file", file_path_args(elsewhere() / "a/e.txt")).outcome,
            kPolicyDenied);
  EXPECT_EQ(asks(), 3u);
}

TEST_F(WriteApprovalGateTest, TargetsThatClimbOutOfTheProjectAreAsked) {
  fs::create_directories(project() / "sub");
  fs::create_directories(elsewhere() / "inner");
  fs::create_directory_symlink(elsewhere() / "inner", project() / "link");
  fs::create_symlink(elsewhere() / "planted.txt", project() / "dangling");
  std::string to_etc = text(project()) + "/new";
  // Iterating over an absolute path also yields the root "/", which makes up for the extra "new".
  // For /tmp/p the parts are "/", "tmp" and "p", so three steps up are added, and they lead from
  // /tmp/p/new back to "/".
  for (const fs::path& part : project()) {
    if (!part.empty()) to_etc += "/..";  // "new" and every folder above it
  }
  to_etc += "/etc/passwd";

  struct Case {
    std::string_view name;
    std::string file_path;
    BeforeOutcome denied;
  };
  // The denial's text shows which rule applied. From proj/new, "../.." reaches only the project's
  // parent, so that etc/passwd is an ordinary outside file and falls under the policy. The path in
  // to_etc climbs to the real /etc/passwd and is refused as sensitive.
  const std::vector<Case> cases = {
      {"proj/new/../../etc/passwd", text(project()) + "/new/../../etc/passwd", kPolicyDenied},
      {"relative through a missing folder", "new/../../etc/passwd", kPolicyDenied},
      {"through a missing folder to the system's passwd", to_etc, kSensitiveDenied},
      {"through an existing folder", "sub/../../x.txt", kPolicyDenied},
      {"relative parent", "../x.txt", kPolicyDenied},
      {"up from a link that leads elsewhere", "link/../x.txt", kPolicyDenied},
      {"a dangling link", "dangling", kPolicyDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WriteApprovalGate subject = gate();
    // The total grows from case to case, so each one checks that it added exactly one question.
    const std::size_t before = asks();
    host_.push(nullptr);  // no answer comes: a denial
    EXPECT_EQ(run(subject, "write_file", json::dump(Json{{"file_path", c.file_path}})).outcome,
              c.denied);
    EXPECT_EQ(asks(), before + 1);
  }
}

TEST_F(WriteApprovalGateTest, ASensitiveWriteIsAskedEveryTimeWhateverWasGranted) {
  const fs::path key_file = home() / ".ssh/config";
  // Both grants that could cover this call, by folder and by tool, are in place beforehand, so a
  // question shows that neither is consulted for a sensitive path.
  store_->grant("writedir::" + canonical_dir_key(text(key_file), project()));
  store_->grant("write_file::");
  const WriteApprovalGate subject = gate();

  // The first two answers ask to be remembered. Had either been stored, the next call would pass
  // without taking an answer, and the final denial would never be reached.
  host_.push(kAlways);
  host_.push(answer(R"({"decision":"allow","remember":true,"grant_scope":"all"})"));
  host_.push(kOnce);
  host_.push(kDeny);
  // The third spelling checks that "~" is expanded to HOME before the path is judged.
  for (const std::string& target : {text(key_file), text(key_file), std::string("~/.ssh/config")}) {
    SCOPED_TRACE(target);
    const auto decision = run(subject, "write_file", json::dump(Json{{"file_path", target}}));
    EXPECT_EQ(decision.outcome, kAllow);
    EXPECT_EQ(decision.note, kNoteSensitiveApproved);
  }
  EXPECT_EQ(run(subject, "write_file", file_path_args(key_file)).outcome, kSensitiveDenied);
  EXPECT_EQ(asks(), 4u);
}

TEST_F(WriteApprovalGateTest, CredentialsInsideTheProjectAreAskedAsSensitive) {
  const WriteApprovalGate subject = gate();
  struct Case {
    std::string_view tool;
    std::string arguments;
  };
  // Being inside the project does not excuse these targets, so the sensitive check has to win over
  // the project pass. One sensitive file is enough for a call with several: a.txt is harmless, but
  // cfg/.npmrc turns the whole call into a question.
  const std::vector<Case> cases = {
      {"write_file", R"({"file_path":".env"})"},
      {"edit_file", file_path_args(project() / "deploy/server.pem")},
      {"write_file", file_path_args(project() / "config/credentials")},
      {"search_replace", R"({"path":"app/secrets/db","search":"a"})"},
      {"parallel_edit_files", R"({"files":[{"path":"a.txt"},{"path":"cfg/.npmrc"}]})"},
      {"write_file", file_path_args(engine_home_.path() / "auth.toml")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    host_.push(kAlways);
    const auto decision = run(subject, c.tool, c.arguments);
    EXPECT_EQ(decision.outcome, kAllow);
    EXPECT_EQ(decision.note, kNoteSensitiveApproved);
    // The same call is asked again right after "always", and the missing answer denies it, so
    // nothing was remembered.
    host_.push(nullptr);
    EXPECT_EQ(run(subject, c.tool, c.arguments).outcome,
              BeforeOutcome::deny("writing a sensitive path needs approval and was denied: " +
                                  std::string(c.tool)));
  }
  // Two questions for each of the six cases make twelve.
  EXPECT_EQ(asks(), 2 * cases.size());
}

TEST_F(WriteApprovalGateTest, ALinkInsideTheProjectThatLeadsToKeysIsSensitive) {
  fs::create_directories(home() / ".ssh");
  // As text the target stays inside the project, but the file would land in .ssh under HOME, so
  // the link must be followed before the project rule may let it pass.
  fs::create_directory_symlink(home() / ".ssh", project() / "keys");
  const WriteApprovalGate subject = gate();
  host_.push(kAlways);
  host_.push(kDeny);
  EXPECT_EQ(run(subject, "write_file", R"({"file_path":"keys/authorized_keys"})").note,
            kNoteSensitiveApproved);
  EXPECT_EQ(run(subject, "write_file", R"({"file_path":"keys/authorized_keys"})").outcome,
            kSensitiveDenied);
  EXPECT_EQ(asks(), 2u);
}

TEST_F(WriteApprovalGateTest, SeveralFilesWithOneOutsideAreAskedAsAWhole) {
  const WriteApprovalGate subject = gate();
  host_.push(kAlways);
  const std::string first =
      json::dump(Json{{"files", {{{"path", "a.txt"}}, {{"path", text(elsewhere() / "b.txt")}}}}});
  auto decision = run(subject, "parallel_edit_files", first);
  EXPECT_EQ(decision.note, kNoteApprovedAlways);
  // The stored key names the tool and no folder, so the next call passes although other/ was never
  // shown to the user.
  EXPECT_TRUE(store_->is_granted("parallel_edit_files::"));

  const std::string second =
      json::dump(Json{{"files", {{{"path", text(elsewhere() / "other/c.txt")}}}}});
  decision = run(subject, "parallel_edit_files", second);
  EXPECT_EQ(decision.note, kNotePreviouslyGranted);
  EXPECT_EQ(asks(), 1u);
}

TEST_F(WriteApprovalGateTest, UnreadableOrBlankTargetsAreAsked) {
  const WriteApprovalGate subject = gate();
  host_.push(kAlways);
  // Arguments that cannot be read give no target, so the grant falls back to the whole tool. The
  // next call has a "path" but no "file_path", has no target either, and finds that same grant.
  EXPECT_EQ(run(subject, "write_file", "{not json").note, kNoteApprovedAlways);
  EXPECT_TRUE(store_->is_granted("write_file::"));
  EXPECT_EQ(run(subject, "write_file", R"({"path":"a.txt"})").note, kNotePreviouslyGranted);

  // The grant for write_file does not extend to edit_file, so the blank path is asked afresh.
  host_.push(kDeny);
  EXPECT_EQ(run(subject, "edit_file", R"({"file_path":"   "})").outcome,
            BeforeOutcome::deny("denied by approval policy: edit_file"));
  EXPECT_EQ(asks(), 2u);
}

TEST_F(WriteApprovalGateTest, OtherToolsGoOnUntouched) {
  const WriteApprovalGate subject = gate();
  // Tool names are matched exactly, letter case included, so "Write_File" is not a write tool
  // here. Even a path to a private key changes nothing for tools this gate does not cover.
  for (std::string_view tool : {"bash", "read_file", "Write_File", "memory"}) {
    SCOPED_TRACE(tool);
    const auto decision = run(subject, tool, file_path_args(home() / ".ssh/id_rsa"));
    EXPECT_EQ(decision.outcome, kContinue);
    EXPECT_EQ(decision.note, "");
  }
  EXPECT_EQ(asks(), 0u);
}

TEST_F(WriteApprovalGateTest, WithoutAWorkingFolderOnlyTheSensitiveRuleApplies) {
  // With no working folder there is nothing to resolve against, and the gate passes the call on
  // even for an absolute target. The sensitive rule still applies, as app/.env is recognised from
  // its text alone.
  root_->set({});
  const WriteApprovalGate subject = gate();
  EXPECT_EQ(run(subject, "write_file", file_path_args(elsewhere() / "x.txt")).outcome, kContinue);
  EXPECT_EQ(run(subject, "write_file", R"({"file_path":"relative.txt"})").outcome, kContinue);
  EXPECT_EQ(asks(), 0u);
  host_.push(kDeny);
  EXPECT_EQ(run(subject, "write_file", R"({"file_path":"app/.env"})").outcome, kSensitiveDenied);
  EXPECT_EQ(asks(), 1u);
}

TEST_F(WriteApprovalGateTest, RelativeTargetsFollowTheSharedWorkingFolder) {
  const WriteApprovalGate subject = gate();
  EXPECT_EQ(run(subject, "write_file", R"({"file_path":"x.txt"})").note, kNoteInWorkspace);
  // The gate was built before this change, so it has to read the shared folder at each decision.
  // The project remains the only root, which puts the same "x.txt" outside.
  root_->set(elsewhere());
  host_.push(kAlways);
  EXPECT_EQ(run(subject, "write_file", R"({"file_path":"x.txt"})").note, kNoteApprovedAlways);
  EXPECT_TRUE(store_->is_granted("writedir::" + text(elsewhere())));
}

TEST_F(WriteApprovalGateTest, WorkspaceRootsAreCanonicalDistinctAndReplaceTheWorkingFolder) {
  fs::create_directories(project() / "a");
  fs::create_directory_symlink(project() / "a", project() / "a-link");
  // The link and its target collapse into one entry, the missing folder is dropped, and the detour
  // through ".." becomes the project itself. Order of first appearance is kept, and "a" stays
  // listed although the project contains it.
  const std::vector<fs::path> roots = {project() / "a-link", project() / "a", project() / "gone",
                                       project() / "../" / project().filename()};
  const WriteApprovalGate subject =
      WriteApprovalGate::pinned_with_roots(elsewhere(), sensitive_, roots, clock_)
          .with_temporary_roots({temporary()});
  EXPECT_EQ(subject.workspace_roots(), (std::vector<fs::path>{project() / "a", project()}));

  EXPECT_EQ(run(subject, "write_file", file_path_args(project() / "b.txt")).note, kNoteInWorkspace);
  host_.push(kDeny);
  // The working folder is no project folder of its own once roots are given.
  EXPECT_EQ(run(subject, "write_file", R"({"file_path":"x.txt"})").outcome, kPolicyDenied);
  EXPECT_EQ(asks(), 1u);

  // Without roots, the pinned folder takes the part of the project, so the same relative file now
  // passes.
  const WriteApprovalGate unrooted = WriteApprovalGate::pinned(elsewhere(), sensitive_, clock_)
                                         .with_temporary_roots({temporary()});
  EXPECT_TRUE(unrooted.workspace_roots().empty());
  EXPECT_EQ(run(unrooted, "write_file", R"({"file_path":"x.txt"})").note, kNoteInWorkspace);
}

TEST_F(WriteApprovalGateTest, AVerdictThatTakesLongerThanThreeSecondsCountsAsOutside) {
  // Hold every worker of the shared pool, so the verdict's job cannot start.
  const auto workers =
      static_cast<std::ptrdiff_t>(std::max(4u, std::thread::hardware_concurrency()));
  const auto release = std::make_shared<std::latch>(1);
  const auto holding = std::make_shared<std::latch>(workers);
  for (std::ptrdiff_t i = 0; i < workers; ++i) {
    BlockingPool::shared().post([release, holding] {
      holding->count_down();
      release->wait();
    });
  }
  // Until every worker is known to be held, a free one could still pick up the verdict's job and
  // finish it in time.
  holding->wait();

  const WriteApprovalGate subject = gate();
  host_.push(kAlways);
  std::optional<WriteApprovalGate::Decision> decision;
  // The decision blocks until the clock moves, so it needs a thread of its own while this one
  // moves the clock.
  std::jthread turn(
      [&] { decision = run(subject, "write_file", file_path_args(project() / "inside.txt")); });
  // Time may only advance once the gate is waiting on the clock; otherwise its wait would begin
  // after the jump and never end.
  clock_.wait_for_sleepers(1);
  clock_.advance(kWriteVerdictTimeout);
  turn.join();
  // The workers are let go only after the decision is in, so the verdict cannot arrive early, and
  // before the drain, which would otherwise wait for them forever. The drain lets the late verdict
  // finish before the fixture's folders are removed.
  release->count_down();
  drain_shared_pool();

  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->note, kNoteApprovedAlways);
  // The folder key comes with the verdict, so a verdict that never arrived leaves only the key of
  // the whole tool.
  EXPECT_TRUE(store_->is_granted("write_file::"));
  EXPECT_FALSE(store_->is_granted("writedir::" + text(project())));
  EXPECT_EQ(asks(), 1u);
}

TEST_F(WriteApprovalGateTest, BeforeGivesTheDecisionsOutcome) {
  WriteApprovalGate subject = gate();
  const ControlledTool tool(ControlledTool::Options{.name = "write_file", .risk = true});
  ToolCall inside{"c1", "write_file", R"({"file_path":"a.txt"})"};
  EXPECT_EQ(subject.before(inside, tool, host_.requests()), kAllow);
  ToolCall outside{"c2", "write_file", file_path_args(elsewhere() / "a.txt")};
  // No answer is queued for this call: the question is still counted, and going unanswered makes
  // it a denial.
  EXPECT_EQ(subject.before(outside, tool, host_.requests()), kPolicyDenied);
  EXPECT_EQ(asks(), 1u);
}

}  // namespace
}  // namespace vintrel::tools
