// SessionContextHook: tells the model, once per session, where it works: the working directory,
// the platform and shell, the instruction files, and a snapshot of the project's git state.
//
// A fresh session gets one System message, "=== SESSION CONTEXT ===" first, right after the
// leading System messages. A resumed session has that message refreshed in place: environment and
// instructions are read again, while the git block keeps the snapshot taken when the session
// first started (and no git process runs).
//
//   hooks.push_back(std::make_shared<SessionContextHook>(project_dir, vintrel_home_dir()));
//
// The git probes run with the repository's fsmonitor hook switched off and no optional locks
// taken, each under a time-out, so a hostile or huge repository can neither run code nor stall
// the session's start.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/clock.h"
#include "engine/kernel/hook.h"
#include "engine/kernel/message.h"

namespace vintrel::session {

inline constexpr std::string_view kSessionContextHeader = "=== SESSION CONTEXT ===";
inline constexpr std::string_view kGitStatusHeader =
    "=== GIT STATUS (snapshot at session start, not live) ===";
// A probe still running after this long is killed and counts as failed.
inline constexpr Duration kGitProbeTimeout = std::chrono::seconds(10);
// Probes taking this long or longer are reported in the diagnostics.
inline constexpr Duration kSlowProbe = std::chrono::milliseconds(100);
// Status lines shown before the rest is summarised.
inline constexpr std::size_t kMaxStatusLines = 20;

// Header, environment lines and instruction blocks, without git.
[[nodiscard]] std::string session_context_text(const std::filesystem::path& project_dir,
                                               const std::filesystem::path& data_dir);
// `session_context_text` and, inside a git work tree, the git snapshot.
[[nodiscard]] std::string session_context_with_git(const std::filesystem::path& project_dir,
                                                   const std::filesystem::path& data_dir,
                                                   const Clock& clock);
// `git {args}` in `project_dir`: its standard output when it exited with 0, else nothing.
[[nodiscard]] std::optional<std::string> run_git_probe(const std::filesystem::path& project_dir,
                                                       const std::vector<std::string>& args,
                                                       const Clock& clock);

class SessionContextHook final : public kernel::LifecycleHooks {
 public:
  SessionContextHook(std::filesystem::path project_dir, std::filesystem::path data_dir,
                     const Clock& clock = Clock::real())
      : project_dir_(std::move(project_dir)), data_dir_(std::move(data_dir)), clock_(&clock) {}

  const std::filesystem::path& project_dir() const { return project_dir_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // The work of `session_start` on a message list.
  void place_context(std::vector<kernel::Message>& messages, bool resumed) const;

  // Writes into the conversation the session loop owns (see place_context).
  void session_start(kernel::Conversation& conversation, bool resumed) override;

 private:
  std::filesystem::path project_dir_;
  std::filesystem::path data_dir_;
  const Clock* clock_;
};

}  // namespace vintrel::session
