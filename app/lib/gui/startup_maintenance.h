// Start-up maintenance: the jobs that tidy the application database and the host's folders once
// per start.
//
// `submit_startup_maintenance` runs, on the calling start-up thread, the one step that must not
// meet a running session: a VACUUM of a fragmented file (above 10000 free pages; an ordinary
// start only reads the count), which holds the write lock for its whole length. It queues three
// independent jobs on the blocking pool, so that the window never waits for them:
//
// - the maintenance job: the search-index rebuild ("[fts-migrate]"), the purge of the retired
//   archive ("[archive-purge]"), the search-index upkeep ("[fts-maintenance]", always one line)
//   and the sweep of rewind stores ("[rewind-sweep]"), one after another, each whatever
//   the previous one did, a failure printed as one tagged line and otherwise dropped;
// - the sidecar job: the removal of the obsolete top-level keys from display sidecars, then the
//   purge of stored streaming events from them ("[sidecar-purge]", printed only when it changed
//   something or failed);
// - the temporary-file job: the removal of the temporary files that replacements interrupted by
//   an earlier run left in the host's own folders ("[temp-sweep]", printed only when it removed
//   something or failed). Those beside "providers.json" hold API keys.
//
// It runs only in the process that holds the single-instance claim: a later launch, which hands its
// arguments over and leaves, touches neither the database nor the shared pool. The jobs use the
// process's static state (the database set-up record, the log), so the process must not reach its
// static destructors under them: the returned `StartupJobs` waits for them when it is dropped.
//
//   const gui::StartupJobs jobs = gui::submit_startup_maintenance();  // start-up step 8
//   ...                                                               // the window runs
//   // leaving the scope waits for whatever maintenance is still running
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/toolkit/oneshot.h"

namespace kelvane::sessions {
class SessionService;
}  // namespace kelvane::sessions

namespace kelvane::gui {

// Runs the maintenance job on the calling thread; `vacuumed` is the action of the VACUUM that
// ran before it, for the upkeep's summary.
void startup_maintenance(const sessions::SessionService& service,
                         std::optional<std::string> vacuumed = std::nullopt);

// Runs the sidecar job on the calling thread.
void sidecar_purge(const sessions::SessionService& service);

// The folders the host replaces its own files in: the application data directory, its logs, the
// engine home (which holds the database) and the display backups beside the database.
[[nodiscard]] std::vector<std::filesystem::path> own_write_dirs();

// When this process started, by the system clock and never later than it did; none when the
// system does not say.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> process_start_time();

// Runs the temporary-file job on the calling thread: in each folder, the temporary files of
// interrupted replacements last written more than a second before `started` are removed (file
// times may lag the system clock by a tick; a file that close to the start may be a concurrent
// writer's).
void remove_interrupted_writes(const std::vector<std::filesystem::path>& dirs,
                               std::chrono::system_clock::time_point started);

// The queued start-up jobs. Dropping it waits for each of them to finish; their results, which
// are nothing, are discarded.
class StartupJobs {
 public:
  StartupJobs() = default;
  StartupJobs(StartupJobs&&) noexcept = default;
  StartupJobs& operator=(StartupJobs&&) = delete;
  ~StartupJobs();

  void add(vintrel::OneShotReceiver<std::monostate> job) { jobs_.push_back(std::move(job)); }

 private:
  std::vector<vintrel::OneShotReceiver<std::monostate>> jobs_;
};

// The temporary-file job queued on the shared blocking pool (when the process's start is known),
// the VACUUM check on this thread, then the other two jobs queued as well; the window does not
// wait for them, the caller's end does.
[[nodiscard]] StartupJobs submit_startup_maintenance();

}  // namespace kelvane::gui
