// The language-server manager and the diagnostics tool over real files: which server serves a
// file and from which root, the answers given before any server starts, the memo of a failed
// start on a manual clock, the waits for a played server's reports, and real pylsp reporting a
// file's problems (skipped when pylsp is not installed; scripts/setup installs it).
#include "engine/capabilities/tools/codeintel/diagnostics_tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "tests/support/child_program.h"
#include "tests/support/fake_lsp_server.h"
#include "tests/support/real_time_limit.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watched_clock.h"

namespace vintrel::tools {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::FakeLspServer;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;
using kelvane::testing::WatchedClock;

// Takes the manager and the tool from plain lookups up to whole calls. The lookup tests start no
// process. The base fixture supplies a workspace, a HOME of its own and, on request, a shell
// script named pylsp whose start count shows whether an outcome was shared or a new process was
// run. The played-server fixture replaces the process with a server that the test answers for: the
// call runs on its own thread, and the test waits until that call is asleep on the clock before it
// moves time, publishes or cancels.
constexpr std::string_view kFallBack =
    ". Fall back to read_symbol, find_references, grep, or read_file; do not retry this LSP call "
    "in the current runtime.";

// Gives the whole file as one string. A file that does not exist reads as empty, because the
// iterator of an unopened stream is already at its end.
std::string lines_of(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(LspServerRegistryTest, ExtensionsFindTheirServerAndLanguageId) {
  struct Case {
    std::string_view file;
    std::optional<std::string_view> extension;
    std::optional<std::string_view> command;
  };
  // The extension comes back in lower case, as "Main.JAVA" shows. "notes." has an empty extension,
  // while "Makefile" and ".bashrc" have none, since a dot at the start of a name does not begin
  // one. An extension such as jsx may be known and still have no default server.
  const Case cases[] = {
      {"src/Main.JAVA", "java", "jdtls"},
      {"a.ts", "ts", "typescript-language-server"},
      {"a.tsx", "tsx", "typescript-language-server"},
      {"a.py", "py", "pylsp"},
      {"lib.rs", "rs", "rust-analyzer"},
      {"main.go", "go", "gopls"},
      {"app.jsx", "jsx", std::nullopt},
      {"main.cpp", "cpp", std::nullopt},
      {"notes.", "", std::nullopt},
      {"Makefile", std::nullopt, std::nullopt},
      {".bashrc", std::nullopt, std::nullopt},
  };
  const LspServerRegistry registry = LspServerRegistry::with_defaults();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto extension = LspManager::ext_of(c.file);
    EXPECT_EQ(extension, c.extension);
    if (!extension) continue;
    const codeintel::LspServerConfig* config = registry.get(*extension);
    EXPECT_EQ(config ? std::optional<std::string_view>(config->command) : std::nullopt, c.command);
  }
  struct Id {
    std::string_view extension;
    std::string_view id;
  };
  // An extension without an id of its own stands for itself, as kt does. C and C++ headers differ:
  // h gives c, and hpp gives cpp.
  for (const Id& c : {Id{"tsx", "typescriptreact"}, Id{"h", "c"}, Id{"hpp", "cpp"}, Id{"kt", "kt"},
                      Id{"py", "python"}}) {
    EXPECT_EQ(extension_to_language_id(c.extension), c.id) << c.extension;
  }
}

TEST(LspServerRegistryTest, TheRootIsTheNearestMarkedDirectoryInsideTheWorkspace) {
  TempDir dir;
  const fs::path top = fs::canonical(dir.path());
  const fs::path w = top / "w";
  dir.write("w/web/package.json", "{}");
  dir.write("w/web/src/a.ts", "");
  dir.write("w/deep/src/tsconfig.json", "{}");
  dir.write("w/deep/src/b.ts", "");
  dir.write("w/plain/c.ts", "");
  dir.write("tsconfig.json", "{}");  // above the workspace: never found
  struct Case {
    std::string file;
    fs::path root;
  };
  // The search climbs from the file's own folder. For web/src/a.ts it passes src and stops at web,
  // which holds package.json, while deep/src has its marker beside the file. With no marker up to
  // the workspace, as for plain/c.ts, the workspace itself is the root.
  const Case cases[] = {
      {"web/src/a.ts", w / "web"},
      {"deep/src/b.ts", w / "deep/src"},
      {"plain/c.ts", w},
      {(top / "tsconfig.json").string(), w},  // outside the workspace
  };
  const std::vector<std::string> markers = {"tsconfig.json", "package.json"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(LspManager::server_root(w, c.file, markers), c.root);
  }
}

TEST(WorkspaceDiagnosticsTest, TheListingIsBoundedAndCountsWhatItLeavesOut) {
  struct Case {
    std::string_view name;
    std::size_t files;
    std::size_t per_file;
    std::size_t lines;
    std::string_view suffix;
  };
  // The omitted count is in diagnostics, not files: three files too many with 2 each give 6. The
  // part in parentheses appears only when whole files are left out, so the single file with 7 too
  // many goes without it.
  const Case cases[] = {
      {"within the bounds", kWorkspaceMaxFiles, 2, kWorkspaceMaxFiles * 2, ""},
      {"too many in one file", 1, kWorkspaceMaxPerFile + 7, kWorkspaceMaxPerFile,
       "\n… 7 more omitted"},
      {"too many files", kWorkspaceMaxFiles + 3, 2, kWorkspaceMaxFiles * 2,
       "\n… 6 more omitted (3 files not listed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<codeintel::Diagnostic> list;
    for (std::size_t f = 0; f < c.files; ++f) {
      for (std::size_t n = 0; n < c.per_file; ++n) {
        // The severity is left as constructed, and the check below expects it to print as [ERROR].
        codeintel::Diagnostic d;
        // Starting at 1000 keeps the numbers equally wide, so the names sort as text in the order
        // they were made and f1000 comes first.
        d.file = "/w/f" + std::to_string(1000 + f) + ".py";
        d.message = "m";
        d.line = static_cast<std::uint32_t>(n + 1);
        d.column = 1;
        list.push_back(std::move(d));
      }
    }
    const std::string text = workspace_answer(list);
    // The heading counts the whole list, including what the bounds leave out.
    EXPECT_TRUE(text.starts_with("Found " + std::to_string(list.size()) +
                                 " diagnostics:\n/w/f1000.py:1:1 [ERROR] m"))
        << text;
    EXPECT_TRUE(text.ends_with(std::string(c.suffix))) << text;
    // Each listed diagnostic is preceded by one newline and the heading by none, so the newlines
    // equal the entries. The suffix begins with a newline of its own and has to be cut off before
    // counting.
    const std::string listed = text.substr(0, text.size() - c.suffix.size());
    EXPECT_EQ(static_cast<std::size_t>(std::count(listed.begin(), listed.end(), '\n')), c.lines);
  }
}

class DiagnosticsToolTest : public ::testing::Test {
 protected:
  DiagnosticsToolTest() { fs::create_directories(home_.path() / "home"); }

  // Only the temporary directory is resolved, because fs::canonical fails on a path that does not
  // exist and the project folder may not have been written yet.
  fs::path project() const { return fs::canonical(dir_.path()) / "project"; }

  // Every call gets a new context, so no cancellation carries over from one call to the next.
  kernel::ToolResult call(DiagnosticsTool& tool, std::string_view arguments) const {
    kernel::ToolContext context;
    context.working_dir = project();
    return tool.execute(arguments, context);
  }

  // A directory to put first on PATH holding a `pylsp` that counts its starts in `starts()` and
  // then runs `body`.
  void fake_pylsp(std::string_view body) {
    // The line is appended before the body runs, so a start that fails at once is still counted,
    // and two starts read back as two lines.
    const fs::path script =
        dir_.write("bin/pylsp", "#!/bin/sh\necho started >> '" + starts().string() + "'\n" +
                                    std::string(body) + "\n");
    // Without the execute permission the script could not be run as a program.
    fs::permissions(script, fs::perms::owner_all);
    // The old PATH follows the new folder, so other programs are still found while this pylsp wins
    // over an installed one.
    path_.emplace("PATH", (dir_.path() / "bin").string() + ":" + std::getenv("PATH"));
  }
  fs::path starts() const { return dir_.path() / "starts"; }

  // The order of these members matters. home_env_ reads home_ when it is built, and path_,
  // declared last, is destroyed first, so PATH stops naming the folder before the folder goes
  // away.
  TempDir dir_;
  TempDir home_;
  ScopedEnv home_env_{"HOME", (home_.path() / "home").string()};
  // Empty until a test replaces PATH; the tests that run the real pylsp leave it so.
  std::optional<ScopedEnv> path_;
};

TEST_F(DiagnosticsToolTest, CallsThatStartNoServerAnswerAtOnce) {
  dir_.write("project/notes.md", "# notes\n");
  dir_.write("project/a.py", "x = 1\n");
  dir_.write("outside.py", "x = 1\n");
  // The link lies inside the project but its target does not. The expected answer names the
  // target, so the check goes by the resolved path and not by the name that was passed.
  fs::create_symlink(dir_.path() / "outside.py", project() / "link.py");
  const std::string outside = fs::canonical(dir_.path() / "outside.py").string();
  struct Case {
    std::string_view arguments;
    std::string output;
    bool is_error;
  };
  // The order of the checks shows in the rows. Without a file and without a server, "warn" is not
  // looked at and the call gets the plain answer; with a file the same word is an error. A path of
  // blanks counts as empty. An extension that no server handles is an answer with advice, not an
  // error.
  const Case cases[] = {
      {"{}", "No diagnostics: no language server is running yet. Pass file_path to start one.",
       false},
      {R"({"severity":"warn"})",
       "No diagnostics: no language server is running yet. Pass file_path to start one.", false},
      {R"({"file_path":"a.py","severity":"warn"})",
       "lsp: invalid severity 'warn'; expected error, warning, or all", true},
      {R"({"file_path":"  "})", "lsp: file_path must not be empty", true},
      {R"({"file_path":"notes.md"})",
       "LSP unavailable: no language server configured for .md" + std::string(kFallBack), false},
      {R"({"file_path":"link.py"})", "lsp: file must be inside the workspace: " + outside, true},
  };
  auto manager = std::make_shared<LspManager>(
      LspServerRegistry::with_defaults(), std::chrono::milliseconds(350), std::chrono::seconds(10));
  DiagnosticsTool tool(manager);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const kernel::ToolResult result = call(tool, c.arguments);
    EXPECT_EQ(result.output, c.output);
    EXPECT_EQ(result.is_error, c.is_error);
  }
  // A number where text belongs already fails while the arguments are read, hence the different
  // prefix.
  const kernel::ToolResult bad = call(tool, R"({"severity":3})");
  EXPECT_TRUE(bad.is_error);
  EXPECT_TRUE(bad.output.starts_with("diagnostics: invalid arguments: ")) << bad.output;
  // The path that could not be resolved is shown whole, as resolved from the working directory.
  const kernel::ToolResult missing = call(tool, R"({"file_path":"gone.py"})");
  EXPECT_TRUE(
      missing.output.starts_with("lsp: cannot resolve " + (project() / "gone.py").string() + ": "))
      << missing.output;
  const kernel::ToolResult drive = call(tool, R"({"file_path":"C:/gone.py"})");
  EXPECT_TRUE(
      drive.output.starts_with("lsp: cannot resolve " + (project() / "C:/gone.py").string() + ": "))
      << drive.output;
  // All the calls above share this manager, so one check at the end covers every one of them.
  EXPECT_FALSE(manager->has_clients());
}

TEST_F(DiagnosticsToolTest, AFailedStartIsRememberedUntilTheMemoRunsOut) {
  // The script quits without answering the handshake, which makes the start fail.
  fake_pylsp("exit 1");
  dir_.write("project/a.py", "x = 1\n");
  dir_.write("project/b.py", "y = 2\n");
  // Time stands still unless the test advances it. The clock is declared before the manager that
  // uses it, so it is destroyed after it.
  ManualClock clock;
  LspManager manager(LspServerRegistry::with_defaults(), std::chrono::milliseconds(350),
                     std::chrono::seconds(10), clock);
  const auto start = [&](std::string_view file) {
    return manager.get_or_start_server(project(), project() / file, CancellationToken::never());
  };
  const auto first = start("a.py");
  ASSERT_FALSE(first);
  EXPECT_EQ(lines_of(starts()), "started\n");

  // Same root, same server: the remembered text, and no second start.
  clock.advance(kFailureMemo - std::chrono::seconds(1));
  const auto again = start("b.py");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), first.error());
  EXPECT_EQ(lines_of(starts()), "started\n");

  // This second brings the total to exactly kFailureMemo. The memo no longer holds at that moment,
  // so the script runs again.
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(start("a.py"));
  EXPECT_EQ(lines_of(starts()), "started\nstarted\n");
  EXPECT_FALSE(manager.has_clients());
}

TEST_F(DiagnosticsToolTest, CallsWaitingForAStartShareItOrGiveUpWhenCancelled) {
  // Opening a named pipe blocks until the other side opens it too. The two pipes therefore hold
  // the start at a known point without any sleeping.
  const fs::path ready = dir_.path() / "ready";
  const fs::path go = dir_.path() / "go";
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  // The start reports that it is under way, then fails once the test lets it go on.
  fake_pylsp("echo up > '" + ready.string() + "'\nread line < '" + go.string() + "'\nexit 1");
  dir_.write("project/a.py", "x = 1\n");
  LspManager manager(LspServerRegistry::with_defaults(), std::chrono::milliseconds(350),
                     std::chrono::seconds(10));
  const auto start = [&](const CancellationToken& cancel) {
    return manager.get_or_start_server(project(), project() / "a.py", cancel);
  };
  // Filled by the thread below and read only after it has been joined. Being declared first, it
  // also outlives that thread.
  std::optional<LspManager::ClientResult> first;
  std::jthread starting([&] { first.emplace(start(CancellationToken::never())); });
  std::string up;
  std::getline(std::ifstream(ready), up);  // the first call now holds the key's start
  ASSERT_EQ(up, "up");

  CancellationToken cancelled;
  cancelled.cancel();
  // The start is still held by the script at this point, so only the cancelled token can end this
  // call. It gets the cancellation text and leaves the running start alone.
  const auto given_up = start(cancelled);
  ASSERT_FALSE(given_up);
  EXPECT_EQ(given_up.error(), "language server startup cancelled");

  std::optional<LspManager::ClientResult> waiting;
  // This call may reach the manager while the start is still under way or just after it has
  // failed. Either way it gets the same text, by sharing the start or from the memo, so the test
  // does not depend on which happens.
  std::jthread waiter([&] { waiting.emplace(start(CancellationToken::never())); });
  // Opening the pipe for writing waits until the script is ready to read; the line then lets it go
  // on to its failing exit.
  std::ofstream(go) << "go\n";
  starting.join();
  waiter.join();
  ASSERT_TRUE(first && waiting);
  ASSERT_FALSE(*first);
  ASSERT_FALSE(*waiting);
  EXPECT_EQ(waiting->error(), first->error());
  // Three calls were made, and the script ran once.
  EXPECT_EQ(lines_of(starts()), "started\n");
}

TEST_F(DiagnosticsToolTest, AServerMissingFromPathIsNamed) {
  // Replaces PATH completely with a folder that was never created, so an installed pylsp cannot be
  // found either.
  path_.emplace("PATH", (dir_.path() / "empty").string());
  dir_.write("project/a.py", "x = 1\n");
  LspManager manager(LspServerRegistry::with_defaults(), std::chrono::milliseconds(350),
                     std::chrono::seconds(10));
  const auto started =
      manager.get_or_start_server(project(), project() / "a.py", CancellationToken::never());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "language server 'pylsp' is not installed or not on PATH");
}

TEST_F(DiagnosticsToolTest, PylspReportsAFilesProblemsThroughOneServer) {
  if (!kelvane::testing::find_program("pylsp")) GTEST_SKIP() << "pylsp is not installed";
  dir_.write("project/pkg/bad.py", "import os\n\n\ndef f():\n    return undefined_name\n");
  dir_.write("project/pkg/other.py", "def g():\n    return missing_too\n");
  auto manager = std::make_shared<LspManager>(LspServerRegistry::with_defaults(),
                                              kelvane::testing::kRealTimeLimit,
                                              kelvane::testing::kRealTimeLimit);
  DiagnosticsTool tool(manager);

  // Without a severity only errors are listed, so the count is 1 here and 2 with "all".
  const kernel::ToolResult errors = call(tool, R"({"file_path":"pkg/bad.py"})");
  EXPECT_FALSE(errors.is_error);
  EXPECT_TRUE(errors.output.starts_with("Found 1 diagnostics:\npkg/bad.py:5:12 [ERROR]"))
      << errors.output;
  EXPECT_NE(errors.output.find("undefined name 'undefined_name'"), std::string::npos)
      << errors.output;
  const kernel::ToolResult all = call(tool, R"({"file_path":"pkg/bad.py","severity":"all"})");
  EXPECT_TRUE(all.output.starts_with("Found 2 diagnostics:\npkg/bad.py:5:12 [ERROR]"))
      << all.output;
  EXPECT_NE(all.output.find("\npkg/bad.py:1:1 [WARN]"), std::string::npos) << all.output;

  // A second file of the same root goes to the running server.
  const auto first =
      manager->get_or_start_server(project(), project() / "pkg/bad.py", CancellationToken::never());
  ASSERT_TRUE(first) << first.error();
  const kernel::ToolResult other = call(tool, R"({"file_path":"pkg/other.py"})");
  EXPECT_NE(other.output.find("undefined name 'missing_too'"), std::string::npos) << other.output;
  const auto second = manager->get_or_start_server(project(), project() / "pkg/other.py",
                                                   CancellationToken::never());
  ASSERT_TRUE(second) << second.error();
  // Comparing the addresses proves that both files got the very same client, not merely an equal
  // one.
  EXPECT_EQ(first->get(), second->get());

  // Across the workspace: what the server published, errors first, then by file.
  const std::string bad = (project() / "pkg/bad.py").string();
  const std::string other_file = (project() / "pkg/other.py").string();
  // Without a file the paths are shown in full, unlike in the answers for a single file above. The
  // count is the two problems of bad.py plus the one of other.py.
  const kernel::ToolResult listed = call(tool, R"({"severity":"all"})");
  ASSERT_TRUE(listed.output.starts_with("Found 3 diagnostics:\n" + bad + ":5:12 [ERROR]"))
      << listed.output;
  // The leading newline ties the match to the start of a line.
  const auto at_other = listed.output.find("\n" + other_file + ":2:12 [ERROR]");
  const auto at_warning = listed.output.find("\n" + bad + ":1:1 [WARN]");
  EXPECT_NE(at_other, std::string::npos) << listed.output;
  EXPECT_NE(at_warning, std::string::npos) << listed.output;
  EXPECT_LT(at_other, at_warning);
  // Now that a server is running the word is checked, whereas the same call without a server got
  // the plain answer.
  EXPECT_EQ(call(tool, R"({"severity":"warn"})").output, "diagnostics: invalid severity 'warn'");
}

TEST_F(DiagnosticsToolTest, CancellingACallEndsItsWaitForTheServersReport) {
  if (!kelvane::testing::find_program("pylsp")) GTEST_SKIP() << "pylsp is not installed";
  dir_.write("project/bad.py", "def f():\n    return undefined_name\n");
  dir_.write("project/clean.py", "X = 1\n");
  ManualClock clock;
  // The clock never moves: only a report or the cancellation ends a wait.
  auto manager = std::make_shared<LspManager>(LspServerRegistry::with_defaults(),
                                              std::chrono::hours(1), std::chrono::hours(1), clock);
  DiagnosticsTool tool(manager);
  // Starts the server and takes its report, so the next call is past the startup when it begins to
  // wait.
  ASSERT_TRUE(call(tool, R"({"file_path":"bad.py"})").output.starts_with("Found 1 diagnostics:"));

  // Built by hand because the test needs to keep hold of the context in order to cancel it.
  kernel::ToolContext context;
  context.working_dir = project();
  std::optional<kernel::ToolResult> result;
  std::jthread waiting(
      [&] { result.emplace(tool.execute(R"({"file_path":"clean.py"})", context)); });
  // Cancelling only once the call sleeps on the clock makes sure that the wait is what gets
  // cancelled, not an earlier step.
  clock.wait_for_sleepers(1);
  context.cancel.cancel();
  waiting.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->output, "LSP diagnostics query cancelled.");
  // A cancelled query is an ordinary answer, not an error.
  EXPECT_FALSE(result->is_error);
}

// The query against a language server the test plays, on a watched clock: what the query waits
// for and how long.
class PlayedServerTest : public DiagnosticsToolTest {
 protected:
  // The two lengths are far apart, so the time at which a call is due to wake tells which of the
  // two waits it is in.
  static constexpr std::chrono::milliseconds kDelay{350};
  static constexpr std::chrono::milliseconds kFirstReportLimit{10000};

  PlayedServerTest() {
    dir_.write("project/a.py", "print(undefined)\n");
    dir_.write("project/b.py", "X = 1\n");
    // The handshake is arranged before any call is made; the manager starts no server until then.
    server_.serve_handshake();
  }

  // Python files go to the played server.
  std::shared_ptr<LspManager> played_manager() {
    LspServerRegistry registry;
    registry.insert("py", server_.config());
    return std::make_shared<LspManager>(std::move(registry), kDelay, kFirstReportLimit, clock_);
  }

  // A diagnostics call for `file` on a thread of its own, while the test plays the server.
  struct Call {
    // Copying is ruled out because the thread keeps a pointer to this object.
    Call() = default;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    // A test that failed half-way does not leave the call waiting on the clock.
    ~Call() { context.cancel.cancel(); }

    kernel::ToolContext context;
    std::optional<kernel::ToolResult> result;
    // Declared last so that it is joined first, while the context and the result it uses still
    // exist.
    std::jthread thread;
  };
  std::unique_ptr<Call> begin(std::string_view file) {
    auto call = std::make_unique<Call>();
    call->context.working_dir = project();
    // The thread takes the plain pointer, which stays valid when the unique_ptr is handed to the
    // caller, and its own copy of the name, since the view may not last as long as the thread.
    call->thread = std::jthread([this, raw = call.get(), file = std::string(file)] {
      // The name goes into the JSON unescaped, so it must not contain quotes or backslashes.
      raw->result.emplace(tool_.execute(R"({"file_path":")" + file + R"("})", raw->context));
    });
    return call;
  }
  static std::string finish(Call& call) {
    // Blocks until the call returns, so the test must first have ended its wait by a report, a
    // clock advance or a cancellation. After the join the result can be read without a lock.
    call.thread.join();
    return call.result ? call.result->output : "no result";
  }
  // The file reaches the server; the call then waits until `wait` from now.
  ::testing::AssertionResult synced_and_waiting(std::string_view method, Duration wait) {
    server_.wait_connected();
    const std::string seen = server_.next_method();
    if (seen != method) return ::testing::AssertionFailure() << "the server got " << seen;
    // The wake-up time must match exactly, counted from the clock's present time, so the clock
    // must not be moved between the start of the call and this check.
    if (!clock_.wait_for_pending_at(clock_.now() + wait)) {
      return ::testing::AssertionFailure() << "no wait of " << wait.count() << " ns";
    }
    return ::testing::AssertionSuccess();
  }

  FakeLspServer server_{dir_.path()};
  WatchedClock clock_;
  // Declared after the server and the clock because played_manager() reads both while this member
  // is being built.
  DiagnosticsTool tool_{played_manager()};
};

constexpr std::string_view kUndefined =
    R"([{"range":{"start":{"line":0,"character":6}},"severity":1,"message":"undefined name 'undefined'","source":"pyflakes"}])";

TEST_F(PlayedServerTest, AServerSlowOverItsFirstReportIsWaitedFor) {
  auto call = begin("a.py");
  ASSERT_TRUE(synced_and_waiting("textDocument/didOpen", kFirstReportLimit));
  // Well past the delay the call still waits, and takes the report when it comes.
  clock_.advance(kDelay * 3);
  server_.publish(project() / "a.py", kUndefined);
  EXPECT_EQ(finish(*call),
            "Found 1 diagnostics:\na.py:1:7 [ERROR] undefined name 'undefined' (pyflakes)");
}

TEST_F(PlayedServerTest, AServerThatNeverReportsGetsTheLimitThenTheDelay) {
  auto call = begin("a.py");
  ASSERT_TRUE(synced_and_waiting("textDocument/didOpen", kFirstReportLimit));
  clock_.advance(kFirstReportLimit);
  // The second wait has to be in place before the clock moves again, or the advance would go by
  // unnoticed and the call would sleep on. In all the call waits 10350 ms.
  ASSERT_TRUE(clock_.wait_for_pending_at(clock_.now() + kDelay));
  clock_.advance(kDelay);
  EXPECT_EQ(finish(*call), "No diagnostics found in a.py (filter: error).");
}

TEST_F(PlayedServerTest, AServerThatHasReportedGetsOnlyTheDelay) {
  // The first report is an empty list for another file: still a report.
  auto first = begin("b.py");
  ASSERT_TRUE(synced_and_waiting("textDocument/didOpen", kFirstReportLimit));
  // Ends the wait for a first report, but says nothing about b.py, so the call goes on to wait the
  // delay.
  server_.publish(project() / "a.py", "[]");
  ASSERT_TRUE(clock_.wait_for_pending_at(clock_.now() + kDelay));
  clock_.advance(kDelay);
  EXPECT_EQ(finish(*first), "No diagnostics found in b.py (filter: error).");

  // From then on the call waits the delay, or less once the server reports on the file.
  auto quiet = begin("b.py");
  // The server already has b.py open from the first call, so it is sent a change and not a second
  // open.
  ASSERT_TRUE(synced_and_waiting("textDocument/didChange", kDelay));
  clock_.advance(kDelay);
  EXPECT_EQ(finish(*quiet), "No diagnostics found in b.py (filter: error).");
  auto reported = begin("a.py");
  // The earlier report named a.py, but the file itself was never opened, so this is an open. The
  // wait is still the short one, because having reported counts for the server and not for a
  // single file.
  ASSERT_TRUE(synced_and_waiting("textDocument/didOpen", kDelay));
  server_.publish(project() / "a.py", kUndefined);
  EXPECT_TRUE(finish(*reported).starts_with("Found 1 diagnostics:\na.py:1:7 [ERROR]"));
}

TEST_F(PlayedServerTest, CancellingEndsTheWaitForTheFirstReport) {
  auto call = begin("a.py");
  ASSERT_TRUE(synced_and_waiting("textDocument/didOpen", kFirstReportLimit));
  // The clock has not moved and nothing was published, so only this can end the call.
  call->context.cancel.cancel();
  EXPECT_EQ(finish(*call), "LSP diagnostics query cancelled.");
}

}  // namespace
}  // namespace vintrel::tools
