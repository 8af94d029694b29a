// A project directory, a store directory and an isolated home for the rewind store's tests.
//
// The home holds the only git configuration git sees (HOME points at it, the system file is off
// for the fixture's own git runs), so a developer's settings cannot change what a test observes.
// `git` runs the real git in the workspace; `store_files` reads a captured tree back from the
// store, file by file.
//
//   CheckpointFixture f;
//   f.init_repository();
//   f.write("a.txt", "one");
//   f.commit_all();
//   auto store = f.open();
//   EXPECT_EQ(f.store_files(*(*store)->capture().value()), (Files{{"a.txt", "one"}}));
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "engine/capabilities/session/workspace_checkpoint.h"
#include "tests/support/child_program.h"
#include "tests/support/roomy_disk.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vintrel::session::testing {

namespace stdfs = std::filesystem;

// Relative path to contents.
using Files = std::map<std::string, std::string>;

class CheckpointFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    git_program_ = kelvane::testing::find_program("git");
    if (!git_program_) GTEST_SKIP() << "git is not installed";
    stdfs::create_directories(home());
    stdfs::create_directories(workspace());
  }

 public:
  stdfs::path root_dir() const { return root_.path(); }
  stdfs::path home() const { return root_.path() / "home"; }
  stdfs::path workspace() const { return root_.path() / "ws"; }
  stdfs::path store_dir() const { return root_.path() / "store"; }

  // The environment of the fixture's own git runs.
  std::vector<std::string> git_env() const {
    const char* path = std::getenv("PATH");
    return {"HOME=" + home().string(),
            "GIT_CONFIG_NOSYSTEM=1",
            "LC_ALL=C",
            "GIT_AUTHOR_NAME=Test",
            "GIT_AUTHOR_EMAIL=test@example.invalid",
            "GIT_COMMITTER_NAME=Test",
            "GIT_COMMITTER_EMAIL=test@example.invalid",
            std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
  }

  // Runs git with `args` in `cwd` (the workspace by default); fails the test on a non-zero exit.
  std::string git(const std::vector<std::string>& args, std::string_view input = {},
                  const std::optional<stdfs::path>& cwd = std::nullopt) const {
    std::vector<std::string> argv{git_program_->string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto ran =
        kelvane::testing::run_program(argv, git_env(), input, cwd.value_or(workspace()));
    if (ran.exit_code != 0) {
      std::string shown;
      for (const auto& arg : args) shown += " " + arg;
      ADD_FAILURE() << "git" << shown << ": " << ran.err;
    }
    return ran.out;
  }

  // git on the store, as a reader of what the code under test wrote.
  std::string store_git(const std::vector<std::string>& args) const {
    std::vector<std::string> full{"--git-dir=" + store_dir().string()};
    full.insert(full.end(), args.begin(), args.end());
    return git(full);
  }

  void init_repository() const { git({"init", "--quiet", "--initial-branch=main"}); }
  void commit_all(std::string_view message = "snapshot") const {
    git({"add", "-A"});
    git({"commit", "--quiet", "--allow-empty", "-m", std::string(message)});
  }

  stdfs::path write(std::string_view relative, std::string_view content) const {
    const stdfs::path target = workspace() / relative;
    stdfs::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary) << content;
    return target;
  }
  void remove(std::string_view relative) const { stdfs::remove_all(workspace() / relative); }
  // Adds a submodule at `relative`, checked out from a repository beside the workspace that
  // holds one file, lib.c; the project commits it when the test says.
  void add_submodule(std::string_view relative) const {
    const stdfs::path upstream = root_dir() / "upstream";
    stdfs::create_directories(upstream);
    git({"init", "--quiet", "--initial-branch=main"}, {}, upstream);
    std::ofstream(upstream / "lib.c") << "lib\n";
    git({"add", "-A"}, {}, upstream);
    git({"commit", "--quiet", "-m", "lib"}, {}, upstream);
    git({"-c", "protocol.file.allow=always", "submodule", "add", "--quiet", upstream.string(),
         std::string(relative)});
  }

  [[nodiscard]] Result<std::unique_ptr<WorkspaceCheckpoint>, WorkspaceCheckpointError>
  open(CheckpointOptions options = {}) const {
    // Room to spare unless the test measures free space itself.
    if (!options.available_space) options.available_space = kelvane::testing::plenty_of_disk;
    return WorkspaceCheckpoint::with_store(workspace(), store_dir(), std::move(options));
  }

  // Every file of `tree` in the store, with its contents.
  Files store_files(const std::string& tree) const {
    Files files;
    const std::string listing = store_git({"ls-tree", "-r", "-z", tree});
    std::size_t at = 0;
    while (at < listing.size()) {
      const std::size_t end = listing.find('\0', at);
      const std::string record = listing.substr(at, end - at);
      at = end == std::string::npos ? listing.size() : end + 1;
      const std::size_t tab = record.find('\t');
      std::istringstream meta(record.substr(0, tab));
      std::string mode, type, oid;
      meta >> mode >> type >> oid;
      files[record.substr(tab + 1)] = store_git({"cat-file", "-p", oid});
    }
    return files;
  }

  // Captures and fails the test unless a tree came back.
  std::string capture_tree(const WorkspaceCheckpoint& store) const {
    auto tree = store.capture();
    EXPECT_TRUE(tree) << (tree ? "" : tree.error().display());
    if (!tree || !*tree) {
      ADD_FAILURE() << "capture returned no tree";
      return {};
    }
    return **tree;
  }

  // Blocks until a process waits for the store's lock file (as the kernel lists it).
  void wait_for_lock_waiter() const {
    struct stat info {};
    ASSERT_EQ(::stat((store_dir() / kLockFileName).c_str(), &info), 0);
    const std::string inode = ":" + std::to_string(info.st_ino) + " ";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
      std::istringstream locks(kelvane::testing::read_file("/proc/locks"));
      for (std::string line; std::getline(locks, line);) {
        if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
            line.find(inode) != std::string::npos) {
          return;
        }
      }
      std::this_thread::yield();
    }
    ADD_FAILURE() << "no process came to wait for the lock file";
  }

 private:
  kelvane::testing::TempDir root_;
  std::optional<stdfs::path> git_program_;
  // HOME for the code under test, whose git children inherit this process's environment.
  kelvane::testing::ScopedEnv home_env_{"HOME", (root_.path() / "home").string()};
  kelvane::testing::ScopedEnv xdg_env_{"XDG_CONFIG_HOME", std::nullopt};
};

}  // namespace vintrel::session::testing
