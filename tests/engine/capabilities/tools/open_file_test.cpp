/*
 * Tests the path from a tool call to a started desktop launcher in three parts. The first picks a
 * strategy from environment variables, the second has the tool turn its arguments into a URL or
 * path target for an opener, and the third has the local opener launch a program. A recording
 * opener stands in where only the target matters. For the launch itself, a fake launcher on PATH
 * reports back through a FIFO, so no real desktop is needed.
 */
#include "engine/capabilities/tools/open_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/capabilities/pathnorm.h"
#include "engine/toolkit/json.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vintrel::tools {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;
using kernel::ToolResult;

// Every variable the strategy reads, cleared for the life of the object, then set as a case says.
class DesktopEnv {
 public:
  DesktopEnv() {
    for (const char* name :
         {"SSH_CLIENT", "SSH_CONNECTION", "SSH_TTY", "CI", "GITHUB_ACTIONS", "GITLAB_CI",
          "BUILDKITE", "WSL_DISTRO_NAME", "WSL_INTEROP", "DISPLAY", "WAYLAND_DISPLAY"}) {
      // Held by pointer so that the guards stay in place while the vector grows.
      cleared_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }
  // Writes to the environment directly, with no guard of its own. Pass only names from the
  // constructor's list, because a variable outside it would stay set for later tests.
  void set(const char* name, const char* value) { ::setenv(name, value, 1); }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
};

TEST(PickOpenStrategy, FollowsTheEnvironment) {
  using Kind = OpenStrategy::Kind;
  struct Case {
    std::string_view name;
    std::vector<std::pair<const char*, const char*>> env;
    OpenStrategy expected;
  };
  // The rows fix the order of precedence: SSH comes before CI, and CI before the look at the
  // display. Within SSH the order of checking decides which variable is named, not the order of
  // setting, so SSH_CLIENT is reported although SSH_TTY was set first. WSL needs no display
  // variable.
  const std::vector<Case> cases = {
      {"a desktop", {{"DISPLAY", ":0"}}, {Kind::XdgOpen, ""}},
      {"wayland", {{"WAYLAND_DISPLAY", "wayland-0"}}, {Kind::XdgOpen, ""}},
      {"an empty SSH variable counts as unset",
       {{"SSH_TTY", ""}, {"DISPLAY", ":0"}},
       {Kind::XdgOpen, ""}},
      {"no display",
       {},
       {Kind::Headless, "no graphical display ($DISPLAY and $WAYLAND_DISPLAY are not set)"}},
      {"WSL", {{"WSL_DISTRO_NAME", "Debian"}}, {Kind::WslView, ""}},
      {"CI", {{"CI", "1"}, {"DISPLAY", ":0"}}, {Kind::Headless, "running in CI ($CI is set)"}},
      {"GitLab", {{"GITLAB_CI", "true"}}, {Kind::Headless, "running in CI ($GITLAB_CI is set)"}},
      {"SSH wins over CI",
       {{"CI", "1"}, {"SSH_CONNECTION", "1.2.3.4 22"}},
       {Kind::Headless, "running over SSH ($SSH_CONNECTION is set)"}},
      {"the first SSH variable names the reason",
       {{"SSH_TTY", "/dev/pts/1"}, {"SSH_CLIENT", "x"}},
       {Kind::Headless, "running over SSH ($SSH_CLIENT is set)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so that variables from one row don't leak into the next.
    DesktopEnv env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    EXPECT_EQ(pick_open_strategy(), c.expected);
  }
  EXPECT_EQ(OpenStrategy{Kind::WslView}.display_name(), "wslview");
  EXPECT_EQ(OpenStrategy{Kind::Explorer}.display_name(), "explorer.exe");
  EXPECT_EQ(OpenStrategy{Kind::Headless}.display_name(), "(headless)");
}

// Records the targets instead of opening them.
class RecordingOpener final : public Opener {
 public:
  std::string describe() const override { return "a recorder"; }
  ToolResult open(const OpenFileTarget& target) override {
    targets.push_back(target);
    return ToolResult{.output = "recorded"};
  }
  std::vector<OpenFileTarget> targets;
};

TEST(OpenFileTool, DescribesItselfAsAToolThatAlwaysAsks) {
  OpenFileTool tool;
  EXPECT_EQ(tool.name(), "open_file");
  EXPECT_TRUE(tool.risk(R"({"file_path":"a"})"));
  EXPECT_FALSE(tool.parallel_safe("{}"));
  EXPECT_FALSE(tool.read_only_hint());
  // The scope is the full argument text, so it differs from one file to another and does not stand
  // for the tool as a whole.
  EXPECT_EQ(tool.always_grant_scope(R"({"file_path":"a"})"), R"({"file_path":"a"})");
  EXPECT_EQ(tool.parameters_schema()["required"], json::Json::array({"file_path"}));
}

TEST(OpenFileTool, HandsTheOpenerAUrlOrACanonicalPath) {
  TempDir dir;
  dir.write("docs/index.html", "<p>hi</p>");
  std::filesystem::create_symlink(dir.path() / "docs", dir.path() / "link");
  // Resolved on this side too, since the temporary directory may itself lie behind a symbolic link
  // and the plain path would then not match.
  const stdfs::path real = stdfs::canonical(dir.path() / "docs/index.html");
  struct Case {
    std::string_view arguments;
    OpenFileTarget::Kind kind;
    std::string target;
  };
  // URLs are recognized whatever the case of the scheme and passed on as written, without the
  // blanks around them. Existing paths lose their links and ".." steps. A missing file is no error
  // at this stage: it is joined to the working directory and left for the opener to report. "path"
  // is accepted as another name for "file_path".
  const std::vector<Case> cases = {
      {R"({"file_path": "  HTTPS://Example.com/x  "})", OpenFileTarget::Kind::Url,
       "HTTPS://Example.com/x"},
      {R"({"file_path": "http://localhost:3000"})", OpenFileTarget::Kind::Url,
       "http://localhost:3000"},
      {R"({"file_path": "link/index.html"})", OpenFileTarget::Kind::Path, real.native()},
      {R"({"path": " docs/../docs/index.html "})", OpenFileTarget::Kind::Path, real.native()},
      {R"({"file_path": "missing.txt"})", OpenFileTarget::Kind::Path,
       (dir.path() / "missing.txt").native()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    auto opener = std::make_shared<RecordingOpener>();
    OpenFileTool tool(opener);
    kernel::ToolContext context;
    context.working_dir = dir.path();
    EXPECT_EQ(tool.execute(c.arguments, context).output, "recorded");
    ASSERT_EQ(opener->targets.size(), 1u);
    EXPECT_EQ(opener->targets[0].kind, c.kind);
    EXPECT_EQ(c.kind == OpenFileTarget::Kind::Url ? opener->targets[0].url
                                                  : opener->targets[0].path.native(),
              c.target);
  }
}

TEST(OpenFileTool, RefusesUnreadableArguments) {
  auto opener = std::make_shared<RecordingOpener>();
  OpenFileTool tool(opener);
  // Giving both names at once is refused instead of letting one win, as the two could point to
  // different files.
  for (std::string_view arguments :
       {R"({})", R"({"file_path": 3})", R"({"file_path": "a", "path": "b"})", "not json"}) {
    SCOPED_TRACE(arguments);
    const ToolResult result = tool.execute(arguments, {});
    EXPECT_TRUE(result.is_error);
    EXPECT_TRUE(result.output.starts_with("open_file: invalid arguments: ")) << result.output;
    EXPECT_TRUE(result.output.ends_with(R"(. Expected {"file_path":"<path>"}.)"));
  }
  // Bad arguments must be caught before the opener is called, so that a refused call opens
  // nothing.
  EXPECT_TRUE(opener->targets.empty());
}

// A fake launcher on PATH that writes what it was started with into a FIFO the test reads.
class LocalOpenerTest : public ::testing::Test {
 protected:
  // PATH is replaced, not extended, so a real launcher on the machine can't be found and started
  // by a test. bin_ has to be declared before path_, because its path is read here.
  LocalOpenerTest() : path_("PATH", bin_.path().native()), secret_("EXA_API_KEY", "sk-test") {
    fifo_ = bin_.path() / "launched";
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
  }

  void fake_launcher(std::string_view name) {
    // The script reports its own name, its first argument and the API key variable. The form
    // ${VAR-text} uses the text only when the variable is unset; a key that was merely emptied
    // would print as nothing, so "no key" proves that it was removed. The shell is given by its
    // full path because PATH holds just the test directory.
    const stdfs::path file = bin_.write(
        name, "#!/bin/sh\nprintf '%s|%s|%s\\n' \"${0##*/}\" \"$1\" \"${EXA_API_KEY-no key}\" > '" +
                  fifo_.native() + "'\n");
    ::chmod(file.c_str(), 0755);
  }

  // What the launcher wrote, or nothing when it did not start within a generous bound. The
  // launcher is detached, so its line is the only sign that it ran.
  std::optional<std::string> launched() const {
    // Without O_NONBLOCK this open would wait until a writer appears, with no time limit, if the
    // launcher never started. The launcher's shell in turn blocks on its side of the FIFO until
    // this reader opens it, so calling launched() after open() loses nothing.
    const int fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    for (;;) {
      pollfd ready{fd, POLLIN, 0};
      // The limit applies to each wait, not to the whole loop. A launcher that never starts ends
      // the wait here, with the text still empty.
      if (::poll(&ready, 1, 30'000) <= 0) break;
      char buffer[512];
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      // Data may arrive in pieces, so reading goes on until the writer closes its end. A read of 0
      // bytes or a hang-up then ends the loop.
      if (got > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      if (got == 0 || (ready.revents & POLLHUP) != 0) break;
    }
    ::close(fd);
    if (text.empty()) return std::nullopt;
    return text;
  }

  // The order of declaration matters: the directories come before the environment guards, which
  // are destroyed first, so PATH no longer points to bin_ when that directory goes away.
  TempDir bin_;
  TempDir dir_;
  stdfs::path fifo_;
  ScopedEnv path_;
  ScopedEnv secret_;
  DesktopEnv desktop_;
};

TEST_F(LocalOpenerTest, StartsTheLauncherWithTheTargetAndWithoutSecrets) {
  // Needed because desktop_ has cleared the display variables; without one the opener would be
  // headless and start nothing.
  desktop_.set("DISPLAY", ":0");
  fake_launcher("xdg-open");
  const stdfs::path file = dir_.write("report.html", "<p>hi</p>");
  const std::string shown = capabilities::pathnorm::to_display(file);
  LocalOpener opener;
  EXPECT_EQ(opener.describe(), "this machine's desktop via `xdg-open`");

  const ToolResult opened = opener.open(OpenFileTarget::of_path(file));
  EXPECT_FALSE(opened.is_error);
  EXPECT_EQ(opened.output, "Opened " + shown + " via `xdg-open`.");
  // Each launch has to be read before the next one, or two launchers would be writing into the
  // same FIFO and their lines could not be told apart.
  EXPECT_EQ(launched(), "xdg-open|" + shown + "|no key\n");

  const ToolResult url = opener.open(OpenFileTarget::of_url("https://example.com/a?b=c"));
  EXPECT_EQ(url.output, "Opened URL `https://example.com/a?b=c` via `xdg-open`.");
  // The URL reaches the launcher as one argument with its query intact.
  EXPECT_EQ(launched(), "xdg-open|https://example.com/a?b=c|no key\n");
}

TEST_F(LocalOpenerTest, UnderWslOpensThroughWslview) {
  // No display variable is set, so opening works here on the strength of the WSL variable alone.
  desktop_.set("WSL_DISTRO_NAME", "Debian");
  fake_launcher("wslview");
  const stdfs::path file = dir_.write("a.pdf", "%PDF");
  EXPECT_EQ(LocalOpener().open(OpenFileTarget::of_path(file)).output,
            "Opened " + file.native() + " via `wslview`.");
  EXPECT_EQ(launched(), "wslview|" + file.native() + "|no key\n");
}

TEST_F(LocalOpenerTest, ExplainsWhyNothingOpened) {
  const stdfs::path file = dir_.write("a.png", "png");
  const std::string shown = capabilities::pathnorm::to_display(file);
  // A single opener serves all cases although it is built while no desktop variable is set. It
  // therefore has to pick its strategy on each call to open, not when it is constructed.
  LocalOpener opener;
  struct Case {
    std::string_view name;
    std::vector<std::pair<const char*, const char*>> env;
    OpenFileTarget target;
    std::string output;
  };
  // No test launcher is installed here, which is what makes the last two rows fail to launch. The
  // missing file is reported as such under the same conditions, so its existence is checked before
  // the launch is tried. When the file or URL itself is fine, the message repeats it so that the
  // user can open it by hand.
  const std::vector<Case> cases = {
      {"CI, a path",
       {{"CI", "1"}, {"DISPLAY", ":0"}},
       OpenFileTarget::of_path(file),
       "open_file: cannot open in GUI: running in CI ($CI is set).\n\nFile path for manual "
       "viewing:\n  " +
           shown},
      {"SSH, a URL",
       {{"SSH_TTY", "/dev/pts/0"}},
       OpenFileTarget::of_url("http://x.test"),
       "open_file: cannot open URL in GUI: running over SSH ($SSH_TTY is set).\n\nURL for manual "
       "access:\n  http://x.test"},
      {"a missing file",
       {{"DISPLAY", ":0"}},
       OpenFileTarget::of_path(dir_.path() / "gone.txt"),
       "open_file: file not found: " +
           capabilities::pathnorm::to_display(dir_.path() / "gone.txt")},
      {"no launcher, a path",
       {{"DISPLAY", ":0"}},
       OpenFileTarget::of_path(file),
       "open_file: failed to launch `xdg-open`: No such file or directory.\n\nFile path for manual "
       "viewing:\n  " +
           shown},
      {"no launcher, a URL",
       {{"DISPLAY", ":0"}},
       OpenFileTarget::of_url("https://x.test"),
       "open_file: failed to launch `xdg-open` to open URL: No such file or directory.\n\nURL for "
       "manual access:\n  https://x.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the variables again on top of the fixture's desktop_, so each case starts from an
    // empty desktop environment.
    DesktopEnv env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    const ToolResult result = opener.open(c.target);
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.output, c.output);
  }
}

}  // namespace
}  // namespace vintrel::tools
