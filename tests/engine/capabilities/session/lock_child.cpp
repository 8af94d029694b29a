// The other process of the store-lock test: captures a workspace into a store and writes the
// tree's id to a file. The test holds the store's lock meanwhile and checks that this process
// waits for it.
//
//   vintrel_checkpoint_lock_child WORKSPACE STORE OUTPUT
#include <fstream>

#include "engine/capabilities/session/workspace_checkpoint.h"
#include "tests/support/roomy_disk.h"

int main(int argc, char** argv) {
  if (argc != 4) return 64;
  vintrel::session::CheckpointOptions options;
  options.available_space = kelvane::testing::plenty_of_disk;
  auto store = vintrel::session::WorkspaceCheckpoint::with_store(argv[1], argv[2], options);
  if (!store) return 2;
  auto captured = (*store)->capture();
  if (!captured || !*captured) return 3;
  std::ofstream(argv[3]) << **captured;
  return 0;
}
