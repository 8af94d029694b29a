// Start-up maintenance of the session store: the jobs that tidy the application database once per
// start, run detached on the blocking pool so that the window never waits for them.
//
// The jobs belong to the session store: rebuilding the search index when its version calls for
// it ("[fts-migrate]"), purging the legacy archive ("[archive-purge]"), search-index maintenance
// ("[fts-maintenance]") and the sweep of code-snapshot stores ("[rewind-sweep]"), one after
// another, each whatever the previous one did, a failure printed as one tagged line and otherwise
// dropped. None of them exists in the session store yet, so for now the hook runs nothing; each
// joins it here, in that order, as the store gains it.
//
//   gui::submit_startup_maintenance();  // start-up step 8; returns at once
#pragma once

namespace kelvane::gui {

// Runs the maintenance jobs one after another on the calling thread, logging their failures.
void startup_maintenance();

// Queues `startup_maintenance` as one job on the shared blocking pool; nobody waits for it.
void submit_startup_maintenance();

}  // namespace kelvane::gui
