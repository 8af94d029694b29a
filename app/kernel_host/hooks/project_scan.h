// SessionProjectScanHook: a one-off snapshot of the project folder for the model at session
// start: the project types its marker files suggest, the top-level entries, one line per top-level
// folder and the head of the README, so the first turn starts with a map instead of a blind
// `list_directory`.
//
// The scan is bounded (50 top-level entries, 12 folders expanded with 20 entries each, 1200
// characters of README) and skips dot entries and build or dependency folders. File-system errors
// never fail it: an unreadable root gives no snapshot, an unreadable folder shows "(unreadable)".
//
//   agent = std::move(builder).hook(std::make_shared<SessionProjectScanHook>(config.working_dir))
//               .build();
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/kernel/conversation.h"
#include "engine/kernel/hook.h"

namespace kelvane::hooks {

// The opening text by which the snapshot message is recognised.
inline constexpr std::string_view kSnapshotPrefix = "=== PROJECT SNAPSHOT";

inline constexpr std::size_t kMaxTopLevelEntries = 50;
inline constexpr std::size_t kMaxExpandedFolders = 12;
inline constexpr std::size_t kMaxEntriesPerFolder = 20;
inline constexpr std::size_t kMaxReadmeReadBytes = 4800;
inline constexpr std::size_t kMaxReadmeChars = 1200;

// The snapshot text of `root`, or none when the root cannot be listed.
[[nodiscard]] std::optional<std::string> project_snapshot_text(const std::filesystem::path& root);

class SessionProjectScanHook final : public vintrel::kernel::LifecycleHooks {
 public:
  explicit SessionProjectScanHook(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }

  void session_start(vintrel::kernel::Conversation& conversation, bool resumed) override;

 private:
  std::filesystem::path root_;
};

}  // namespace kelvane::hooks
