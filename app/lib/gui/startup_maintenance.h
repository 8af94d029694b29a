// Start-up maintenance of the session store: the jobs that tidy the application database once per
// start.
//
// `submit_startup_maintenance` first runs, on the calling start-up thread, the one step that must
// not meet a running session: a VACUUM of a fragmented file (above 10000 free pages; an ordinary
// start only reads the count), which holds the write lock for its whole length. It then queues two
// independent jobs on the blocking pool, so that the window never waits for them:
//
// - the maintenance job: the search-index rebuild ("[fts-migrate]"), the purge of the retired
//   archive ("[archive-purge]"), the search-index upkeep ("[fts-maintenance]", always one line)
//   and the sweep of code-snapshot stores ("[rewind-sweep]"), one after another, each whatever
//   the previous one did, a failure printed as one tagged line and otherwise dropped;
// - the sidecar job: the purge of stored streaming events from display sidecars
//   ("[sidecar-purge]", printed only when it changed something or failed).
//
//   gui::submit_startup_maintenance();  // start-up step 8; returns once the VACUUM check is done
#pragma once

#include <optional>
#include <string>

#include "app/sessions/session_service.h"

namespace kelvane::gui {

// Runs the maintenance job on the calling thread; `vacuumed` is the action of the VACUUM that
// ran before it, for the upkeep's summary.
void startup_maintenance(const sessions::SessionService& service,
                         std::optional<std::string> vacuumed = std::nullopt);

// Runs the sidecar job on the calling thread.
void sidecar_purge(const sessions::SessionService& service);

// The VACUUM check on this thread, then both jobs queued on the shared blocking pool; nobody
// waits for them.
void submit_startup_maintenance();

}  // namespace kelvane::gui
