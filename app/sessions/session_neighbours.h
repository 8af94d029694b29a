// SessionNeighbours: what a `SessionService` reaches outside the session database, each through a
// pointer that the caller owns: the capability anchors and the experts of installed plugins, the
// removal of a deleted session's snapshots and worktree and the registry of rewind stores. A null
// member is the application's own (the capabilities and experts installed now) or the stand-in.
// Which turns run is no neighbour with a stand-in: `delete_turn` is handed it.
//
//   // clang-format off
//   const GitWorktreeCleanup cleanup(snapshot_cleanup);
//   SessionService service(db_path, vintrel::Clock::real(), {.cleanup = &cleanup});
//   // clang-format on
#pragma once

namespace kelvane::plugins {
class CapabilityAnchors;
class ExpertCatalog;
}  // namespace kelvane::plugins

namespace kelvane::sessions {

class RewindStore;
class SessionCleanup;

// The neighbours a service reaches; a null member is the application's own: the capabilities
// and the plugin experts installed now (read at every call), the stand-in that removes no
// snapshot or worktree, and for `snapshots` the process's rewind store registry
// (`rewind_store()`). The pointees must outlive the service.
struct SessionNeighbours {
  const plugins::CapabilityAnchors* capabilities = nullptr;
  const plugins::ExpertCatalog* experts = nullptr;
  const SessionCleanup* cleanup = nullptr;
  RewindStore* snapshots = nullptr;
};

}  // namespace kelvane::sessions
