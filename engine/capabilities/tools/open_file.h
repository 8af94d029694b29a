// open_file: shows the user a file, a directory or a web page in the desktop's default
// application, and returns at once.
//
// The target is an http(s) URL or a path (resolved against the working directory and made
// canonical). `LocalOpener` hands it to this machine's launcher: `xdg-open` on a Linux desktop,
// `wslview` under WSL, `open` on macOS. A session without a desktop (over SSH, in CI, or on Linux
// without a graphical display) launches nothing and says why, with the path or URL for the user
// to open by hand. The launcher runs detached from the engine, in a session of its own, with the
// null device for its standard streams and without the product's secrets; it is not waited for.
//
//   registry.register_tool(std::make_shared<OpenFileTool>());
//   // {"file_path": "docs/report.html"}  ->  "Opened /proj/docs/report.html via `xdg-open`."
//
// Every call needs the user's approval (`risk`), unless `OpenFileWorkspaceGate`
// (open_file_gate.h) grants it first.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"
#include "engine/kernel/tool.h"
#include "engine/kernel/tool_context.h"

namespace vintrel::tools {

// The arguments of open_file: `file_path`, or `path` in its place.
struct OpenFileArgs {
  std::string file_path;
};

// Reads the arguments; the error is the reader's message.
[[nodiscard]] Result<OpenFileArgs, std::string> read_open_file_args(std::string_view arguments);

// True when `text` begins with "http://" or "https://" in any letter case.
[[nodiscard]] bool is_web_url(std::string_view text);

struct OpenFileTarget {
  enum class Kind { Path, Url };

  Kind kind = Kind::Path;
  std::filesystem::path path{};  // for `Path`
  std::string url{};             // for `Url`, without surrounding white space

  [[nodiscard]] static OpenFileTarget of_path(std::filesystem::path path) {
    return {Kind::Path, std::move(path), {}};
  }
  [[nodiscard]] static OpenFileTarget of_url(std::string url) {
    return {Kind::Url, {}, std::move(url)};
  }
};

// How this machine opens things.
struct OpenStrategy {
  enum class Kind { Open, XdgOpen, Explorer, WslView, Headless };

  Kind kind = Kind::Headless;
  std::string reason{};  // why, for `Headless`

  // "open", "xdg-open", "explorer.exe", "wslview" or "(headless)".
  [[nodiscard]] std::string_view display_name() const;

  friend bool operator==(const OpenStrategy&, const OpenStrategy&) = default;
};

// Decided anew from the environment at every call: headless over SSH (`SSH_CLIENT`,
// `SSH_CONNECTION`, `SSH_TTY`) or in CI (`CI`, `GITHUB_ACTIONS`, `GITLAB_CI`, `BUILDKITE`), the
// first variable set to a non-empty value naming the reason; then `open` on macOS; on Linux
// `wslview` under WSL (`WSL_DISTRO_NAME` or `WSL_INTEROP` set), headless when neither `DISPLAY`
// nor `WAYLAND_DISPLAY` is set, else `xdg-open`.
[[nodiscard]] OpenStrategy pick_open_strategy();

// Opens targets somewhere the user can see them.
class Opener {
 public:
  virtual ~Opener() = default;

  // Where things open, for the model.
  virtual std::string describe() const = 0;
  // Opens `target`; the result's text and error flag are the tool's answer.
  virtual kernel::ToolResult open(const OpenFileTarget& target) = 0;
};

// This machine's desktop, through `pick_open_strategy`.
class LocalOpener final : public Opener {
 public:
  // "this machine's desktop via `{display name}`".
  std::string describe() const override;
  kernel::ToolResult open(const OpenFileTarget& target) override;
};

class OpenFileTool final : public kernel::Tool {
 public:
  // Opens through a `LocalOpener`.
  OpenFileTool();
  explicit OpenFileTool(std::shared_ptr<Opener> opener);

  std::string name() const override;
  std::string description() const override;
  json::Json parameters_schema() const override;
  // Always: something appears on the user's screen.
  bool risk(std::string_view arguments) const override;
  bool parallel_safe(std::string_view arguments) const override;
  // Uses the working directory of `context`.
  kernel::ToolResult execute(std::string_view arguments,
                             const kernel::ToolContext& context) override;

 private:
  std::shared_ptr<Opener> opener_;
};

}  // namespace vintrel::tools
