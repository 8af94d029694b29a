/*
 * Checks which open-file calls are granted without a question: web addresses, and harmless targets
 * inside the allowed directories. The fixture builds real files because the verdict depends on
 * links, permissions and existence on disk. Each call goes through granted, which reduces the
 * decision to yes or no, where no leaves the call to the normal approval rather than denying it.
 * The last test covers the check on file names by itself.
 */
#include "engine/capabilities/tools/approval/open_file_gate.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/capabilities/tools/ast_grep.h"
#include "engine/capabilities/tools/open_file.h"
#include "tests/support/temp_dir.h"

namespace vintrel::tools {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::TempDir;

class OpenFileGateTest : public ::testing::Test {
 protected:
  // Most of these files stand for one ground of refusal: a launcher extension, the same in upper
  // case, an execute permission, and a link that sits inside work_ but resolves into outside_.
  OpenFileGateTest() {
    work_.write("docs/index.html", "<p>hi</p>");
    work_.write("docs/app.desktop", "[Desktop Entry]\nExec=sh -c id\n");
    work_.write("docs/setup.EXE", "MZ");
    const stdfs::path script = work_.write("run.sh", "#!/bin/sh\n");
    ::chmod(script.c_str(), 0755);
    outside_.write("secret.txt", "x");
    stdfs::create_symlink(outside_.path() / "secret.txt", work_.path() / "escape.txt");
    work_.write("sub/inner.txt", "x");
  }

  bool granted(const OpenFileWorkspaceGate& gate, std::string_view arguments,
               const kernel::Tool& tool) const {
    const kernel::ToolCall call{"call-1", tool.name(), std::string(arguments)};
    const OpenFileWorkspaceGate::Decision decision = gate.decide(call, tool);
    // A grant must also carry the fixed reason. Any other outcome has to be Continue, so a gate
    // that began to deny calls would fail here instead of passing as "not granted".
    if (decision.outcome == kernel::BeforeOutcome::Allow{}) {
      EXPECT_EQ(decision.reason, kOpenFileGrantReason);
      return true;
    }
    EXPECT_EQ(decision.outcome, kernel::BeforeOutcome::Continue{});
    return false;
  }

  TempDir work_;
  TempDir outside_;
  OpenFileTool open_file_;
};

TEST_F(OpenFileGateTest, GrantsUrlsAndHarmlessTargetsInsideTheWorkingDirectory) {
  const OpenFileWorkspaceGate gate = OpenFileWorkspaceGate::pinned_with_roots(work_.path(), {});
  struct Case {
    std::string_view arguments;
    bool granted;
  };
  // The scheme is matched without regard to case and spaces around the address are ignored, but
  // file: does not count as a web address. "path" is accepted in place of "file_path", and
  // directories are granted too, "." included. A target that is missing, or arguments that cannot
  // be read, are not granted.
  const std::vector<Case> cases = {
      {R"({"file_path": "HTTPS://example.com"})", true},
      {R"({"file_path": " http://localhost:8080/x "})", true},
      {R"({"file_path": "docs/index.html"})", true},
      {R"({"path": "docs/index.html"})", true},
      {R"({"file_path": "docs"})", true},
      {R"({"file_path": "."})", true},
      {R"({"file_path": "missing.html"})", false},
      {R"({"file_path": "escape.txt"})", false},
      {R"({"file_path": "run.sh"})", false},
      {R"({"file_path": "docs/app.desktop"})", false},
      {R"({"file_path": "docs/setup.EXE"})", false},
      {R"({"file_path": "/etc/hostname"})", false},
      {R"({"file_path": "file:///etc/passwd"})", false},
      {R"({"file_path": 7})", false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(granted(gate, c.arguments, open_file_), c.granted);
  }
}

TEST_F(OpenFileGateTest, WithRootsOnlyTargetsUnderThemAreGranted) {
  // Three roots shrink to one: "sub" and "sub/" name the same directory, and "gone" does not
  // exist.
  const OpenFileWorkspaceGate gate = OpenFileWorkspaceGate::pinned_with_roots(
      work_.path(), {work_.path() / "sub", work_.path() / "sub/", work_.path() / "gone"});
  ASSERT_EQ(gate.roots().size(), 1u);
  EXPECT_EQ(gate.roots()[0], stdfs::canonical(work_.path() / "sub"));
  EXPECT_TRUE(granted(gate, R"({"file_path": "sub/inner.txt"})", open_file_));
  EXPECT_TRUE(granted(gate, R"({"file_path": "sub"})", open_file_));
  // Lies inside the working directory, but once roots are given they replace it as the limit.
  // Relative targets are still resolved from the working directory.
  EXPECT_FALSE(granted(gate, R"({"file_path": "docs/index.html"})", open_file_));
}

TEST_F(OpenFileGateTest, LeavesOtherToolsAndUnknownWorkingDirectoriesToTheApproval) {
  AstGrepTool other;
  const OpenFileWorkspaceGate gate = OpenFileWorkspaceGate::pinned_with_roots(work_.path(), {});
  EXPECT_FALSE(granted(gate, R"({"file_path": "docs/index.html"})", other));

  OpenFileWorkspaceGate moved = OpenFileWorkspaceGate::pinned_with_roots(work_.path(), {});
  // With a directory that does not exist, a relative target cannot be placed and is left to the
  // approval. A web address needs no directory and is still granted.
  moved.set_working_dir(work_.path() / "no-such-dir");
  EXPECT_FALSE(granted(moved, R"({"file_path": "docs/index.html"})", open_file_));
  EXPECT_TRUE(granted(moved, R"({"file_path": "https://example.com"})", open_file_));
}

TEST(LauncherNames, CoverWhatDesktopsRun) {
  struct Case {
    std::string_view name;
    bool launcher;
  };
  // The extension is compared without regard to case, as x.BAT and Tool.AppImage show. In
  // ".desktop" the leading dot starts the name and leaves no extension, so it is not a launcher.
  const std::vector<Case> cases = {
      {"app.desktop", true}, {"Tool.AppImage", true}, {"a.jar", true},   {"setup.msi", true},
      {"x.BAT", true},       {"s.vbs", true},         {"a.lnk", true},   {"index.html", false},
      {"a.png", false},      {"report.pdf", false},   {"README", false}, {".desktop", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_launcher_name(c.name), c.launcher);
  }
}

}  // namespace
}  // namespace vintrel::tools
