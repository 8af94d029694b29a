// OpenFileWorkspaceGate: the middleware that lets open_file show the user harmless things from
// the workspace without asking.
//
// A call of open_file is granted at once when its target is an http(s) URL, or an existing
// directory or plain file inside the workspace roots (the working directory when there are none),
// judged by its canonical path so that a link inside pointing outside does not count. A file that
// is executable, or that the desktop would run rather than show (a .desktop launcher, an
// installer, a Windows script), is not granted: opening it can start a program. Everything else,
// and every failure of the check, goes on to the ordinary approval; the gate never refuses a call.
//
//   auto gate = std::make_shared<OpenFileWorkspaceGate>(
//       OpenFileWorkspaceGate::pinned_with_roots(working_dir, project_folders));
//   builder.middleware(gate);
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/tools/approval/write_gate.h"
#include "engine/toolkit/clock.h"
#include "engine/kernel/middleware.h"

namespace vintrel::tools {

// How long a call waits for the workspace check.
inline constexpr Duration kOpenFileCheckTimeout = std::chrono::seconds(3);

// Why the gate granted a call.
inline constexpr std::string_view kOpenFileGrantReason = "open_file target is inside the workspace";

// True for a file name whose extension makes desktops run the file rather than show it:
// launchers, installers and packages, and script types that Windows or macOS run when opened.
[[nodiscard]] bool is_launcher_name(const std::filesystem::path& name);

class OpenFileWorkspaceGate final : public kernel::ToolMiddleware {
 public:
  // `working_dir` as given; `roots` canonicalized in order, without the ones that cannot be and
  // without duplicates. `clock` times the check's wait and must outlive the gate.
  static OpenFileWorkspaceGate pinned_with_roots(std::filesystem::path working_dir,
                                                 const std::vector<std::filesystem::path>& roots,
                                                 const Clock& clock = Clock::real());

  const std::vector<std::filesystem::path>& roots() const { return roots_; }

  // Replaces the working directory (the session moved).
  void set_working_dir(std::filesystem::path working_dir) {
    working_dir_->set(std::move(working_dir));
  }

  // Whether a call with `arguments` may open without asking: an http(s) URL, or an existing
  // directory or non-executable, non-launcher regular file whose canonical path lies under one of
  // `roots` (or, with none, under the canonical `working_dir`). Touches the disk.
  [[nodiscard]] static bool target_in_workspace(std::string_view arguments,
                                                const std::filesystem::path& working_dir,
                                                const std::vector<std::filesystem::path>& roots);

  // What `before` decides, with the reason of a granted call (empty otherwise).
  struct Decision {
    kernel::BeforeOutcome outcome;
    std::string reason;
  };
  [[nodiscard]] Decision decide(const kernel::ToolCall& call, const kernel::Tool& tool) const;

  // Allow for a granted open_file call, Continue for everything else.
  kernel::BeforeOutcome before(kernel::ToolCall& call, const kernel::Tool& tool,
                               const kernel::RequestCtx& requests) override;

 private:
  OpenFileWorkspaceGate(std::filesystem::path working_dir, std::vector<std::filesystem::path> roots,
                        const Clock& clock);

  std::vector<std::filesystem::path> roots_;
  std::shared_ptr<SharedPath> working_dir_;
  const Clock* clock_;
};

}  // namespace vintrel::tools
