// SqliteSnapshotHook: how a running agent session persists itself, turn by turn.
//
// The agent assembly makes one per session and registers the same object twice, as a lifecycle
// hook and as the compaction checkpoint. At the start of a turn it saves the conversation, marks
// the turn start, takes back the plan-ready mark, writes the in-flight row (with the pre-turn
// commit and dirty count read from git), starts the running text and captures the workspace (the
// before tree). At the end it saves the final conversation, captures the workspace again, diffs
// the two trees and records the turn's rewind point with both trees and the changed files, then
// trims the rewind store to the ledger; it sets the plan-ready mark when the model stopped with
// text, and clears the running text and the in-flight row. Before a compaction is committed it
// saves the compacted conversation.
//
// Every failure is one "[kernel_host] ..." line and the sequence goes on: a turn never fails
// because of persistence, and a failed capture only makes its point conversation-only. Snapshot
// jobs run on the blocking pool and the turn waits for each at most `capture_timeout`; the first
// job that outlives it switches code snapshots off for the session (the registry marks the store
// abandoned) and is handed to a background task that deletes the store once the job has ended.
// The two git queries of turn start run with their own time-out on the agent's thread, take no
// optional locks and run no fsmonitor program of the repository.
//
//   auto hook = std::make_shared<snapshot_hook::SqliteSnapshotHook>(
//       session_id, working_dir, *sessions::SessionService::open_default());
//   hooks.push_back(hook);        // LifecycleHooks
//   agent.set_checkpoint(hook);   // CompactionCheckpoint
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/session_display/running_text.h"
#include "app/sessions/rewind_listing.h"
#include "app/sessions/rewind_store.h"
#include "app/sessions/session_service.h"
#include "engine/kernel/compaction.h"
#include "engine/kernel/hook.h"
#include "engine/kernel/message.h"
#include "engine/toolkit/blocking_pool.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/oneshot.h"
#include "engine/toolkit/task.h"

namespace kelvane::snapshot_hook {

// How long a turn waits for one snapshot job (capture, diff, store retention).
inline constexpr std::chrono::seconds kCaptureTimeout{10};
// How long each of the git queries of turn start may run before it is killed.
inline constexpr std::chrono::seconds kGitProbeTimeout{10};
// Characters of the prompt kept as the rewind point's preview.
inline constexpr std::size_t kPromptPreviewChars = 80;
// Why the registry refuses the session once a snapshot job took too long.
inline constexpr vintrel::i18n::UiText kSnapshotTooSlowReason = sessions::kSnapshotTimedOut;

// How many messages of a conversation the rewind points number (`sessions::is_numbered_prompt`).
[[nodiscard]] std::uint64_t numbered_prompts(std::span<const vintrel::kernel::Message> messages);

// The last real user prompt of a conversation: a user message, not synthetic, whose text holds a
// character other than white space. `number` is its 1-based ordinal among the real prompts.
struct RealUserPrompt {
  std::uint64_t number = 0;
  std::string text;  // as stored, not trimmed
  friend bool operator==(const RealUserPrompt&, const RealUserPrompt&) = default;
};

[[nodiscard]] std::optional<RealUserPrompt>
last_real_user_prompt(std::span<const vintrel::kernel::Message> messages);

// A duration in the short form of the log lines: "10s", "1500ms".
[[nodiscard]] std::string short_duration(vintrel::Duration duration);

class SqliteSnapshotHook final : public vintrel::kernel::LifecycleHooks,
                                 public vintrel::kernel::CompactionCheckpoint {
 public:
  struct Options {
    // The code-snapshot registry; null is the process's (`sessions::rewind_store()`). It must be
    // the registry the service was built with.
    sessions::RewindStore* snapshots = nullptr;
    // Null is `RunningTextStore::process()`.
    running_text::RunningTextStore* running_text = nullptr;
    // Where snapshot jobs run; null is `BlockingPool::shared()`.
    vintrel::BlockingPool* pool = nullptr;
    // The clock of the snapshot time limit and of the recorded times; null is the real clock.
    const vintrel::Clock* clock = nullptr;
    // The clock of the git queries' time-out; null is the real clock.
    const vintrel::Clock* git_clock = nullptr;
    vintrel::Duration capture_timeout = kCaptureTimeout;
  };

  SqliteSnapshotHook(std::string session_id, std::string working_dir,
                     sessions::SessionService service);
  SqliteSnapshotHook(std::string session_id, std::string working_dir,
                     sessions::SessionService service, Options options);
  SqliteSnapshotHook(const SqliteSnapshotHook&) = delete;
  SqliteSnapshotHook& operator=(const SqliteSnapshotHook&) = delete;
  // Stops the background clean-ups that still wait for their job; the store they would have
  // deleted is marked abandoned, so the next start-up sweep takes it.
  ~SqliteSnapshotHook() override;

  void turn_start(vintrel::kernel::Conversation& conversation) override;
  void turn_complete(const vintrel::kernel::Conversation& conversation,
                     vintrel::kernel::StopReason reason,
                     const vintrel::kernel::RoundContext& round) override;

  vintrel::Result<void, vintrel::kernel::CompactionCheckpointError>
  save(const vintrel::kernel::SessionSnapshot& snapshot) override;

  // The session's rewind store, opened on first use and kept; null when the workspace or the
  // session has none (this is asked again at the next turn).
  [[nodiscard]] sessions::CheckpointHandle get_checkpoint();
  // Switches code snapshots off for the session, for the rest of the process.
  void disable_code_snapshot();
  // Hands a timed-out job to a background task that waits for it to end and then deletes the
  // session's store.
  template <class T>
  void reclaim_after(vintrel::OneShotReceiver<T> job) {
    auto shared = std::make_shared<vintrel::OneShotReceiver<T>>(std::move(job));
    reclaim_after_wait([shared](const vintrel::CancellationToken& cancel) {
      auto ended = shared->receive(cancel);
      return ended.has_value() || ended.error() != vintrel::RecvError::Cancelled;
    });
  }

  // Waits for the background clean-ups started so far to finish.
  void join_background();

 private:
  struct Trees {
    std::string before;
    std::string after;
    std::vector<sessions::RewindFileView> files;
  };

  // Waits for a snapshot job at most `capture_timeout`: its result, or none after logging a job
  // that failed, or after switching snapshots off and handing over a job that timed out.
  template <class T>
  std::optional<T> await_job(vintrel::OneShotReceiver<vintrel::Result<T, std::string>> job);
  void capture_before_tree();
  [[nodiscard]] vintrel::Result<void, errors::AppError>
  record_rewind_point(const vintrel::kernel::Conversation& conversation,
                      vintrel::kernel::StopReason reason, std::uint64_t turn_id);
  [[nodiscard]] std::optional<Trees> capture_after_tree(const sessions::CheckpointHandle& store,
                                                        std::string before);
  void retain_store();
  void write_inflight(const std::string& prompt);
  // The prompts of the stored display's archive ahead of the conversation's (0 when unreadable).
  [[nodiscard]] std::uint64_t archived_prompts() const;
  // `wait` returns true when the job ended (with or without a result), false when cancelled.
  void reclaim_after_wait(std::function<bool(const vintrel::CancellationToken&)> wait);
  void log(std::string_view pattern, std::string_view detail = {}) const;

  const vintrel::Clock& clock() const;

  std::string session_id_;
  std::string working_dir_;
  sessions::SessionService service_;
  Options options_;

  // Each slot has its own mutex, held only to read, replace or take the value.
  std::mutex before_tree_mutex_;
  std::optional<std::string> before_tree_;
  std::mutex turn_prompt_mutex_;
  std::optional<RealUserPrompt> turn_prompt_;
  std::uint64_t turn_archived_prompts_ = 0;  // `archived_prompts()` at the turn's start
  std::mutex checkpoint_mutex_;
  sessions::CheckpointHandle checkpoint_;

  std::mutex background_mutex_;
  std::vector<vintrel::Task> background_;
};

}  // namespace kelvane::snapshot_hook
