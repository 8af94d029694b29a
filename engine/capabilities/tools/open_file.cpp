/*
 * Hands a file, directory or web URL to the desktop's launcher program and turns the outcome into
 * the tool's answer. `execute` decodes the arguments, sorts URLs from paths and passes a target to
 * the `Opener`; `LocalOpener` checks that a path exists, picks a strategy from the environment,
 * and starts the launcher through `spawn_detached`. No strategy is cached, so a changed
 * environment shows at the next call. Refusals and launch failures repeat the path or URL, so the
 * user can still open it by hand.
 */
#include "engine/capabilities/tools/open_file.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/capabilities/pathnorm.h"
#include "engine/capabilities/secret_env.h"
#include "engine/capabilities/tools/program_path.h"
#include "engine/capabilities/tools/tool_args.h"
#include "engine/capabilities/tools/tool_errors.h"
#include "engine/capabilities/tools/tool_paths.h"
#include "engine/capabilities/world/process.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::tools {
namespace {

namespace stdfs = std::filesystem;
using kernel::ToolResult;

constexpr std::string_view kOpenFileName = "open_file";
// Passed to `invalid_arguments` along with the reader's message when the arguments cannot be read.
// It names only `file_path`, although `path` is accepted too.
constexpr std::string_view kOpenFileExpected = R"({"file_path":"<path>"}.)";

constexpr std::string_view kOpenFileDescription =
    "Open a local file, directory, or URL in the user's default GUI application \xE2\x80\x94 a "
    "browser for HTML/URLs, an image viewer for PNG/JPG, a PDF reader for PDF, or the OS file "
    "manager for directories. Supports http:// and https:// URLs (opens in the default browser). "
    "USE ONLY when the user asks to preview/open/view a file or directory, or when previewing is "
    "the obvious next step AND you have asked first \xE2\x80\x94 do NOT auto-open after every "
    "write_file/edit_file. Prefer this tool over shelling out to `open`, `xdg-open`, `start`, or "
    "`wslview`. Cross-platform dispatch is built in; headless / SSH / CI sessions refuse with a "
    "clear reason so you can give the user the path instead of pretending a window opened.";

// Searched in order, and the first one set is named in the refusal: with both SSH_CONNECTION and
// SSH_TTY set, the reason names SSH_CONNECTION.
constexpr std::array<std::string_view, 3> kSshVariables = {"SSH_CLIENT", "SSH_CONNECTION",
                                                           "SSH_TTY"};
constexpr std::array<std::string_view, 4> kCiVariables = {"CI", "GITHUB_ACTIONS", "GITLAB_CI",
                                                          "BUILDKITE"};

// A variable set to the empty string counts as unset, but its value is not interpreted otherwise:
// CI=0 still counts as set. The name is copied into a string because getenv needs a terminating
// null, which a string_view does not promise.
bool env_set(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value != nullptr && *value != '\0';
}

// Takes the error number as an argument instead of reading errno, so callers can save it before
// cleanup calls overwrite it, or pass one that arrived through the pipe from another process.
std::string os_message(int error) {
  return std::system_category().message(error);
}

// Starts `program` with `argument` so that it outlives this call and is never our child to
// reap: a short-lived intermediate process starts it in a new session and exits at once, so the
// launcher is adopted by init. Whether the launcher's exec worked comes back through a
// close-on-exec pipe: end of file means it did, an errno value that it did not. Between fork and
// exec only async-signal-safe calls are made, everything they need being built beforehand.
Result<void, std::string> spawn_detached(std::string_view program, std::string_view argument) {
  // Looked up before any process exists, so a launcher that is not installed is reported as ENOENT
  // without a fork.
  const std::optional<stdfs::path> found = find_on_path(program);
  if (!found) return Err(os_message(ENOENT));

  // This command is never run; it only serves to build the environment that is left after the
  // secrets are stripped.
  world::Command command(found->native());
  capabilities::secret_env::strip_secret_env(command);
  // `envp` points into these strings, and `argv` into the three copies below, so none of them may
  // be changed or destroyed before the exec. The null entry at the end of each array is what tells
  // execve where it stops.
  std::vector<std::string> env_text = command.environment();
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string path_text = found->native();
  // The launcher sees the name it was asked for as argv[0], for example "xdg-open", while the exec
  // itself uses the full path found above.
  std::string program_text(program);
  std::string argument_text(argument);
  std::array<char*, 3> argv = {program_text.data(), argument_text.data(), nullptr};

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Err(os_message(errno));
  const pid_t intermediate = ::fork();
  if (intermediate < 0) {
    // Saved first, because the close calls may overwrite errno.
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Err(os_message(error));
  }
  if (intermediate == 0) {
    ::close(report[0]);
    ::setsid();
    // `_Fork` runs no fork handlers: whatever locks they would take may be held by threads that
    // did not come along into this copy of the process.
    const pid_t launcher = ::_Fork();
    // This branch is the intermediate process. It reports only a failed second fork, then leaves
    // through `_exit`, which runs no exit handlers and flushes no stdio buffers copied from the
    // engine.
    if (launcher != 0) {
      if (launcher < 0) {
        const int error = errno;
        [[maybe_unused]] const ssize_t ignored = ::write(report[1], &error, sizeof error);
      }
      ::_exit(0);
    }
    // The copies made by dup2 do not carry the close-on-exec flag, so the three standard streams
    // survive the exec.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    // No descriptor of the engine reaches the launcher; the report pipe is closed by the exec.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    // A blocked signal mask is inherited through exec, so without this the launcher would start
    // with whatever signals the forking thread had blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Exec resets caught signals to their default but leaves ignored ones ignored, so a signal the
    // engine ignores would stay ignored in the launcher. SIGKILL and SIGSTOP are left out because
    // their action cannot be changed.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
      if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &default_action, nullptr);
    }
    ::execve(path_text.c_str(), argv.data(), envp.data());
    // Reached only when execve failed, since on success it does not return.
    const int error = errno;
    [[maybe_unused]] const ssize_t ignored = ::write(report[1], &error, sizeof error);
    ::_exit(127);
  }

  ::close(report[1]);
  // Waits for the intermediate process, not the launcher, so this ends quickly and leaves no
  // zombie. An errno value fits in the pipe's buffer, so a writer does not block while nobody is
  // reading yet.
  while (::waitpid(intermediate, nullptr, 0) < 0 && errno == EINTR) {
  }
  // The read ends only when an error arrives or the last write end is closed. That is why the
  // engine closes its own write end beforehand: otherwise a successful exec would leave this read
  // waiting forever.
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  // A write this small to a pipe is not split, so a full int means failure. A successful exec
  // yields 0 bytes and falls through to success.
  if (got == static_cast<ssize_t>(sizeof error)) return Err(os_message(error));
  return {};
}

// The program to run, which can differ from `display_name`: for a URL, `Explorer` runs "explorer"
// but is shown as "explorer.exe". `Headless` gives an empty name, so callers must turn it away
// first, as `LocalOpener::open` does.
std::string_view launcher_of(const OpenStrategy& strategy, OpenFileTarget::Kind kind) {
  switch (strategy.kind) {
  case OpenStrategy::Kind::Open: return "open";
  case OpenStrategy::Kind::XdgOpen: return "xdg-open";
  case OpenStrategy::Kind::WslView: return "wslview";
  case OpenStrategy::Kind::Explorer:
    return kind == OpenFileTarget::Kind::Path ? "explorer.exe" : "explorer";
  case OpenStrategy::Kind::Headless: break;
  }
  return "";
}

}  // namespace

Result<OpenFileArgs, std::string> read_open_file_args(std::string_view arguments) {
  VINTREL_TRY(ToolArgs args, ToolArgs::parse(arguments));
  const bool has_file_path = args.find("file_path") != nullptr;
  const bool has_path = args.find("path") != nullptr;
  // Giving both names is refused even if their values are equal, because they stand for one field.
  if (has_file_path && has_path) return Err(std::string("duplicate field `file_path` at $"));
  OpenFileArgs read;
  // With neither name present this asks for `file_path`, so the error names the main field. A
  // missing or mistyped value shows up in `status`, which must be checked before `read` is used.
  read.file_path = args.required<std::string>(has_path ? "path" : "file_path");
  VINTREL_TRY_VOID(args.status());
  return read;
}

bool is_web_url(std::string_view text) {
  const auto starts = [&](std::string_view prefix) {
    return text.size() >= prefix.size() &&
           text::ascii_iequals(text.substr(0, prefix.size()), prefix);
  };
  return starts("http://") || starts("https://");
}

std::string_view OpenStrategy::display_name() const {
  switch (kind) {
  case Kind::Open: return "open";
  case Kind::XdgOpen: return "xdg-open";
  case Kind::Explorer: return "explorer.exe";
  case Kind::WslView: return "wslview";
  case Kind::Headless: break;
  }
  return "(headless)";
}

// SSH and CI are tested before the display, so an SSH session with a forwarded DISPLAY is still
// headless.
OpenStrategy pick_open_strategy() {
  for (std::string_view name : kSshVariables) {
    if (env_set(name)) {
      return {OpenStrategy::Kind::Headless, "running over SSH ($" + std::string(name) + " is set)"};
    }
  }
  for (std::string_view name : kCiVariables) {
    if (env_set(name)) {
      return {OpenStrategy::Kind::Headless, "running in CI ($" + std::string(name) + " is set)"};
    }
  }
#if defined(__APPLE__)
  return {OpenStrategy::Kind::Open, {}};
#else
  // WSL hands things to the Windows desktop, which needs no X or Wayland display.
  if (env_set("WSL_DISTRO_NAME") || env_set("WSL_INTEROP")) {
    return {OpenStrategy::Kind::WslView, {}};
  }
  if (!env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY")) {
    return {OpenStrategy::Kind::Headless,
            "no graphical display ($DISPLAY and $WAYLAND_DISPLAY are not set)"};
  }
  return {OpenStrategy::Kind::XdgOpen, {}};
#endif
}

std::string LocalOpener::describe() const {
  return "this machine's desktop via `" + std::string(pick_open_strategy().display_name()) + "`";
}

ToolResult LocalOpener::open(const OpenFileTarget& target) {
  const bool is_path = target.kind == OpenFileTarget::Kind::Path;
  const std::string shown = is_path ? capabilities::pathnorm::to_display(target.path) : "";
  if (is_path) {
    // Checked before the strategy, so a missing file is reported as such even in a headless
    // session. `stat` follows links, so a link whose target is gone counts as missing.
    struct stat st {};
    if (::stat(target.path.c_str(), &st) != 0) return err("open_file: file not found: " + shown);
  }

  const OpenStrategy strategy = pick_open_strategy();
  if (strategy.kind == OpenStrategy::Kind::Headless) {
    if (is_path) {
      return err("open_file: cannot open in GUI: " + strategy.reason +
                 ".\n\nFile path for manual viewing:\n  " + shown);
    }
    return err("open_file: cannot open URL in GUI: " + strategy.reason +
               ".\n\nURL for manual access:\n  " + target.url);
  }

  const std::string name(strategy.display_name());
  const std::string argument = is_path ? utf8::decode_lossy(target.path.native()) : target.url;
  // Success means that the launcher program started. Its exit status is not seen, so a launcher
  // that later fails still gives the "Opened" answer.
  auto launched = spawn_detached(launcher_of(strategy, target.kind), argument);
  if (!launched) {
    if (is_path) {
      return err("open_file: failed to launch `" + name + "`: " + launched.error() +
                 ".\n\nFile path for manual viewing:\n  " + shown);
    }
    return err("open_file: failed to launch `" + name + "` to open URL: " + launched.error() +
               ".\n\nURL for manual access:\n  " + target.url);
  }
  if (is_path) return ToolResult{.output = "Opened " + shown + " via `" + name + "`."};
  return ToolResult{.output = "Opened URL `" + target.url + "` via `" + name + "`."};
}

OpenFileTool::OpenFileTool() : OpenFileTool(std::make_shared<LocalOpener>()) {}

OpenFileTool::OpenFileTool(std::shared_ptr<Opener> opener) : opener_(std::move(opener)) {}

std::string OpenFileTool::name() const {
  return std::string(kOpenFileName);
}

std::string OpenFileTool::description() const {
  return std::string(kOpenFileDescription);
}

json::Json OpenFileTool::parameters_schema() const {
  json::Json file_path = json::Json::object();
  file_path["type"] = "string";
  file_path["description"] =
      "File or directory path to open, or an http:// / https:// URL. Absolute, or relative to the "
      "working directory. Must exist (for file paths).";
  json::Json schema = json::Json::object();
  schema["type"] = "object";
  schema["properties"] = json::Json::object();
  schema["properties"]["file_path"] = std::move(file_path);
  schema["required"] = json::Json::array({"file_path"});
  return schema;
}

bool OpenFileTool::risk(std::string_view) const {
  return true;
}

bool OpenFileTool::parallel_safe(std::string_view) const {
  return false;
}

ToolResult OpenFileTool::execute(std::string_view arguments, const kernel::ToolContext& context) {
  auto args = read_open_file_args(arguments);
  if (!args) return invalid_arguments(kOpenFileName, args.error(), kOpenFileExpected);
  const std::string trimmed(utf8::trim(args->file_path));
  // URLs leave before path resolution, which would otherwise join them to the working directory.
  if (is_web_url(trimmed)) return opener_->open(OpenFileTarget::of_url(trimmed));
  stdfs::path resolved = resolve_path(trimmed, context.working_dir);
  // If this fails, for example because the file does not exist, the resolved path is kept and the
  // opener decides what to answer.
  if (auto canonical = capabilities::pathnorm::canonicalize(resolved)) {
    resolved = std::move(canonical).value();
  }
  return opener_->open(OpenFileTarget::of_path(std::move(resolved)));
}

}  // namespace vintrel::tools
