// RestoreTest: the checkpoint fixture with what the restore and retention tests read back: the
// workspace's files (with links and executable bits), the store's refs, and rewind points.
//
//   TEST_F(RestoreTest, ...) {
//     auto store = open_roomy();
//     EXPECT_EQ(workspace_files(), (Files{{"a.txt", "one"}}));
//   }
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/capabilities/session/checkpoint_paths.h"
#include "engine/capabilities/session/workspace_checkpoint.h"
#include "tests/engine/capabilities/session/checkpoint_fixture.h"
#include "tests/support/temp_dir.h"

namespace vintrel::session::testing {

inline RewindPoint point(std::uint64_t turn, std::optional<std::string> before,
                  std::optional<std::string> after) {
  RewindPoint made;
  made.turn_id = turn;
  made.prompt_number = turn;
  made.before_tree = std::move(before);
  made.after_tree = std::move(after);
  return made;
}

// The bytes git reads from standard input as a NUL-terminated list of `paths` (-z --stdin).
inline std::string records(const std::vector<std::string>& paths) {
  return nul_terminated(paths);
}

class RestoreTest : public CheckpointFixture {
 public:
  // A store on a file system with room to spare, whatever the test machine has.
  std::unique_ptr<WorkspaceCheckpoint> open_roomy() const {
    CheckpointOptions options;
    options.available_space = [](const stdfs::path&) {
      return std::optional<std::uint64_t>(DISK_FLOOR_BYTES + 1);
    };
    auto store = open(std::move(options));
    EXPECT_TRUE(store) << (store ? "" : store.error().display());
    return store ? std::move(*store) : nullptr;
  }

  // An empty repository and no store, for the next case of a table.
  void start_over() const {
    stdfs::remove_all(workspace());
    stdfs::remove_all(store_dir());
    stdfs::create_directories(workspace());
    init_repository();
  }

  // Every file of the workspace outside ".git", links as "-> target".
  Files workspace_files() const {
    Files files;
    for (auto it = stdfs::recursive_directory_iterator(workspace());
         it != stdfs::recursive_directory_iterator(); ++it) {
      const std::string relative = it->path().lexically_relative(workspace()).generic_string();
      if (relative == ".git") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_symlink()) {
        files[relative] = "-> " + stdfs::read_symlink(it->path()).string();
      } else if (it->is_regular_file()) {
        files[relative] = kelvane::testing::read_file(it->path());
      }
    }
    return files;
  }

  // `workspace_files` with " +x" after the contents of an executable file.
  Files workspace_entries() const {
    Files files = workspace_files();
    for (auto& [path, shown] : files) {
      const stdfs::file_status status = stdfs::symlink_status(workspace() / path);
      if (status.type() == stdfs::file_type::regular &&
          (status.permissions() & stdfs::perms::owner_exec) != stdfs::perms::none) {
        shown += " +x";
      }
    }
    return files;
  }

  std::vector<std::string> store_refs() const {
    std::vector<std::string> refs;
    std::string listed = store_git({"for-each-ref", "--format=%(refname)"});
    for (std::size_t at = 0; at < listed.size();) {
      const std::size_t end = listed.find('\n', at);
      refs.push_back(listed.substr(at, end - at));
      at = end + 1;
    }
    return refs;
  }
};

}  // namespace vintrel::session::testing
