// The code-snapshot registry and its maintenance on real git stores in the case's temporary HOME:
// opening and caching stores, the capture budget, abandonment, deletion that never leaves the
// store root, retention to the ledger's tree points, pruning, the start-up sweep, and the session
// operations built on them.
#include "app/sessions/rewind_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/sessions/rewind_listing.h"
#include "app/sessions/rewind_store_paths.h"
#include "app/sessions/worktrees.h"
#include "tests/app/sessions/entry_mode.h"
#include "tests/app/sessions/git_repo_fixture.h"
#include "tests/support/roomy_disk.h"
#include "tests/support/temp_dir.h"

namespace kelvane::sessions {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::read_file;
using vintrel::session::kTurnRefPrefix;
using vintrel::session::WorkspaceCheckpointError;

// Runs the snapshot registry against a real git project and checks both what it answers and what
// it leaves on disk. get_or_init opens a store or refuses with a reason; later calls reuse the
// open store, and the sweep spares sessions the registry holds. The session tests hand the same
// registry to SessionService, so that the ledger rows, the store folders and the registry entries
// can be checked against each other. Opening a store therefore comes before marking, retaining,
// pruning or deleting it in most cases.
class RewindStoreTest : public GitRepoTest {
 protected:
  // Replaces the query for free disk space with one that reports plenty, so captures do not depend
  // on how full the machine's disk is.
  static RewindStore::Options options(CaptureBudget budget = {}) {
    RewindStore::Options made;
    made.budget = budget;
    made.checkpoint.available_space = kelvane::testing::plenty_of_disk;
    return made;
  }

  stdfs::path root() const { return dir_.path() / ".config" / "kelvane" / "rewind-store"; }
  // The key is taken from the canonical path, so the workspace must exist when this is called. A
  // case that removes its workspace has to ask for the folder first.
  stdfs::path store_of(const stdfs::path& workspace, std::string_view id) const {
    return root() / *workspace_key(stdfs::canonical(workspace)) / id;
  }
  // The service gets a pointer to the registry, so the store passed in must outlive the service
  // returned.
  SessionService service(RewindStore& store) const {
    return SessionService(db_path(), vintrel::Clock::real(), {.snapshots = &store});
  }
  // Asks git for the refs of the store and keeps those under the turn prefix, one per line, so
  // counting newlines in the result counts the refs.
  std::string turn_refs(const stdfs::path& store) const {
    std::string turns;
    const std::string refs = git(project_, {"--git-dir", store.string(), "for-each-ref",
                                            "--format=%(refname)", "refs/vintrel/"});
    for (std::size_t start = 0; start < refs.size();) {
      const std::size_t end = refs.find('\n', start);
      // When the last line has no newline, end is npos; the length is then huge and substr stops
      // at the end of the string.
      const std::string line = refs.substr(start, end - start);
      if (line.starts_with(kTurnRefPrefix)) turns += line + "\n";
      start = end == std::string::npos ? refs.size() : end + 1;
    }
    return turns;
  }

  RewindStore store_{options()};
};

TEST_F(RewindStoreTest, OpensOneStorePerSessionAndCachesIt) {
  auto first = store_.get_or_init(project_, "s1");
  ASSERT_TRUE(first) << first.error();
  // The same folder in another spelling must find the cached store, which the comparison of the
  // two pointers below confirms.
  auto again = store_.get_or_init(project_ / ".", "s1");
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get());
  const stdfs::path folder = store_of(project_, "s1");
  EXPECT_TRUE(stdfs::exists(folder / "HEAD"));
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder.parent_path()), 0700u);
  EXPECT_EQ(mode_of(root()), 0700u);
  auto tree = (*first)->capture();
  // A capture has three outcomes: an error, a success without a tree (skipped), and a tree. The
  // message tells the first two apart.
  ASSERT_TRUE(tree && *tree) << (tree ? "skipped" : tree.error().display());
  EXPECT_TRUE(store_.holds_session("s1"));
  EXPECT_FALSE(store_.holds_session("s2"));

  // An id that is not a plain name never becomes a path.
  auto climbing = store_.get_or_init(project_, "../../outside");
  ASSERT_FALSE(climbing);
  EXPECT_EQ(climbing.error(), kUnsafeWorktreeKey);
  EXPECT_FALSE(stdfs::exists(dir_.path() / ".config" / "outside"));

  // A missing folder is refused each time and never remembered.
  const stdfs::path later = dir_.path() / "later";
  auto missing = store_.get_or_init(later, "s3");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with(kInvalidWorkspacePath)) << missing.error();
  // The same call succeeds once the folder exists. A refusal over the capture budget behaves
  // differently: it is remembered for the session.
  stdfs::create_directories(later);
  EXPECT_TRUE(store_.get_or_init(later, "s3")) << "a later call tries again";
}

TEST_F(RewindStoreTest, BudgetCountsWhatACaptureTakes) {
  const stdfs::path ws = dir_.path() / "budget";
  write(ws / "a.txt", "a");
  write(ws / ".hidden", "h");
  write(ws / ".gitignore", "*.log\n");
  write(ws / "ignored.log", std::string(1000, 'x'));
  // Each of these folders holds 1000 bytes, as does the ignored log, so counting any one of them
  // would break the limits of 8 bytes and 3 files below.
  for (std::string_view skipped :
       {"node_modules", "target", "dist", "build", ".git", ".next", "__pycache__", ".venv"}) {
    write(ws / skipped / "inside.txt", std::string(1000, 'x'));
  }
  // The link points to a file that is already counted; if links counted too, the total would be
  // four files and the first case would exceed its budget.
  stdfs::create_symlink(ws / "a.txt", ws / "link.txt");
  struct Case {
    std::string_view name;
    CaptureBudget budget;
    bool exceeded;
  };
  // Counted: a.txt, .hidden, .gitignore (1 + 1 + 6 bytes).
  for (const Case& c :
       {Case{"exactly the files", {3, 1000}, false}, Case{"one file too many", {2, 1000}, true},
        Case{"exactly the bytes", {10, 8}, false}, Case{"one byte too many", {10, 7}, true}}) {
    SCOPED_TRACE(c.name);
    // Both limits are inclusive: 3 files against 3 and 8 bytes against 8 are within the budget,
    // while 2 files or 7 bytes are not enough.
    EXPECT_EQ(workspace_exceeds_capture_budget(ws, c.budget), c.exceeded);
  }

  // The real limits: 512 MiB in one sparse file is within, one byte more is not.
  const stdfs::path big = dir_.path() / "big";
  write(big / "sparse.bin", "");
  // Growing the file with resize_file sets its length without writing the data, and the budget
  // goes by that length, not by the disk blocks used.
  stdfs::resize_file(big / "sparse.bin", kMaxCaptureBytes);
  EXPECT_FALSE(workspace_exceeds_capture_budget(big));
  write(big / "one.txt", "x");
  EXPECT_TRUE(workspace_exceeds_capture_budget(big));

  // The refusal is remembered: the workspace is not walked again for the session.
  auto refused = store_.get_or_init(big, "s1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kCaptureBudgetExceeded);
  // The workspace would now fit the budget, as the success for s2 at the end shows; s1 still gets
  // its first answer.
  stdfs::remove(big / "sparse.bin");
  EXPECT_EQ(store_.get_or_init(big, "s1").error(), kCaptureBudgetExceeded);
  EXPECT_EQ(store_.code_snapshot_unavailable_reason(big, "s1"), kCaptureBudgetExceeded);
  EXPECT_TRUE(store_.get_or_init(big, "s2"));
}

TEST_F(RewindStoreTest, RealFileCountLimit) {
  const stdfs::path many = dir_.path() / "many";
  stdfs::create_directories(many);
  // The files are empty, so the byte total stays at zero and the count is the one limit that can
  // be reached.
  for (std::uint64_t i = 0; i < kMaxCaptureFiles; ++i) {
    std::FILE* file = std::fopen((many / ("f" + std::to_string(i))).c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
  }
  EXPECT_FALSE(workspace_exceeds_capture_budget(many));
  write(many / "one-more", "");
  EXPECT_TRUE(workspace_exceeds_capture_budget(many));
}

TEST_F(RewindStoreTest, AbandonedSnapshotsSwitchTheWorkspaceOff) {
  auto a = store_.get_or_init(project_, "a");
  auto b = store_.get_or_init(project_, "b");
  ASSERT_TRUE(a && b);
  // Marking session a affects the whole workspace: a is refused, and so is c, which had no store
  // yet. Session b, whose store was already open, keeps it.
  store_.mark_snapshots_abandoned(project_, "a", kSnapshotTimedOut);

  EXPECT_EQ(store_.get_or_init(project_, "a").error(), kSnapshotTimedOut);
  EXPECT_EQ(store_.get_or_init(project_, "c").error(), kSnapshotTimedOut);
  auto still = store_.get_or_init(project_, "b");
  ASSERT_TRUE(still);
  EXPECT_EQ(still->get(), b->get());
  EXPECT_EQ(store_.code_snapshot_unavailable_reason(project_, "a"), kSnapshotTimedOut);
  EXPECT_EQ(store_.code_snapshot_unavailable_reason(project_, "b"), std::nullopt);
  // The marker is an empty file in the session's own store folder. The start-up sweep looks for it
  // by name, so a store abandoned in an earlier run can still be recognised.
  const stdfs::path marker = store_of(project_, "a") / kAbandonedMarker;
  EXPECT_TRUE(stdfs::exists(marker));
  EXPECT_EQ(mode_of(marker), 0600u);
  EXPECT_EQ(read_file(marker), "");
  // The registry has let go of this store, but the handle obtained earlier still works, so a
  // capture in progress does not lose the object under it.
  EXPECT_TRUE((*a)->capture()) << "a caller's handle outlives the registry's reference";
}

TEST_F(RewindStoreTest, DeletionNeverLeavesTheStoreRoot) {
  // No store folder yet: both succeed.
  EXPECT_TRUE(store_.drop_code_snapshots(project_, "s1"));
  EXPECT_TRUE(store_.delete_session_snapshots(project_, "s1"));
  // A workspace that no longer resolves: success, and the registry keeps its entry.
  const stdfs::path gone = dir_.path() / "gone";
  stdfs::create_directories(gone);
  ASSERT_TRUE(store_.get_or_init(gone, "g"));
  stdfs::remove_all(gone);
  // The key needs the resolved path, which is gone, so there is no folder to look for. The call
  // reports success and forgets nothing.
  EXPECT_TRUE(store_.delete_session_snapshots(gone, "g"));
  EXPECT_TRUE(store_.holds_session("g"));

  ASSERT_TRUE(store_.get_or_init(project_, "s1"));
  const stdfs::path folder = store_of(project_, "s1");
  // The two ways to delete differ in the registry: drop_code_snapshots removes the folder and
  // keeps the entry, delete_session_snapshots removes both.
  ASSERT_TRUE(store_.drop_code_snapshots(project_, "s1"));
  EXPECT_FALSE(stdfs::exists(folder));
  EXPECT_TRUE(store_.holds_session("s1"));  // drop keeps the registry's entry
  ASSERT_TRUE(store_.get_or_init(project_, "s2"));
  ASSERT_TRUE(store_.delete_session_snapshots(project_, "s2"));
  EXPECT_FALSE(stdfs::exists(store_of(project_, "s2")));
  EXPECT_FALSE(store_.holds_session("s2"));

  const stdfs::path outside = dir_.path() / "outside";
  write(outside / "x" / "keep.txt", "keep");
  // Ids that climb, a climb hidden behind a plain first part, and the empty id, which would name
  // the workspace folder itself. They are refused before any path is deleted.
  for (std::string_view id : {"../../../outside/x", "..", "a/../../x", ""}) {
    SCOPED_TRACE(id);
    auto dropped = store_.drop_code_snapshots(project_, id);
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error(),
              std::string(kDeleteStoreDirFailed) + std::string(kUnsafeWorktreeKey));
    EXPECT_FALSE(store_.delete_session_snapshots(project_, id));
  }
  // A link planted where the workspace folder belongs is not followed.
  const stdfs::path other = dir_.path() / "other";
  stdfs::create_directories(other);
  // The target really contains a folder x, so following the link would delete keep.txt; its
  // content is checked at the end.
  stdfs::create_directory_symlink(outside, root() / *workspace_key(stdfs::canonical(other)));
  auto linked = store_.delete_session_snapshots(other, "x");
  ASSERT_FALSE(linked);
  // The prefix differs from the one for a bad id: here the store folder could not be located, so
  // no deletion was tried.
  EXPECT_EQ(linked.error(), std::string(kCannotLocateStoreDir) + std::string(kStoreDirOutsideRoot));
  EXPECT_FALSE(store_.drop_code_snapshots(other, "x"));
  EXPECT_EQ(read_file(outside / "x" / "keep.txt"), "keep");
}

TEST(CheckpointErrorTextTest, EveryKindHasItsText) {
  struct Case {
    std::string_view name;
    WorkspaceCheckpointError error;
    std::string_view text;
  };
  using E = WorkspaceCheckpointError;
  // Some parts of an error do not reach the text: Io shows the path but not "denied", and
  // CompensationFailed shows its first message alone. Git output is trimmed, so "  fatal: x\n"
  // becomes "fatal: x". Unsupported has a text of its own for the message about Git worktrees and
  // quotes any other.
  for (const Case& c : {
           Case{"not a worktree", E::Unsupported{"code rewind requires a Git worktree"},
                "当前工作区不是 Git 仓库，无法创建代码快照"},
           Case{"other unsupported", E::Unsupported{"no"}, "代码回退不支持：no"},
           Case{"disk", E::InsufficientDisk{"low"},
                "磁盘剩余空间不足，无法安全回退代码，请清理磁盘后重试"},
           Case{"io", E::Io{"/s/index", "denied"}, "代码回退 IO 错误：/s/index"},
           Case{"git", E::Git{"write rewind tree", "  fatal: x\n"},
                "代码回退 Git 操作「write rewind tree」失败：fatal: x"},
           Case{"unsafe", E::UnsafePath{"../x"}, "代码回退路径无效：../x"},
           Case{"conflict", E::WorkspaceChanged{{"a.txt", "b/c.txt"}},
                "代码回退存在冲突：a.txt, b/c.txt"},
           Case{"ledger", E::LedgerPersistence{"busy"}, "代码回退持久化失败：busy"},
           Case{"compensation", E::CompensationFailed{"restore broke", "undo broke"},
                "代码回退补偿操作失败：restore broke"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checkpoint_error_to_chinese(c.error), c.text);
  }
}

TEST(LooseObjectsTest, OnlyTheSizeLineCounts) {
  struct Case {
    std::string_view output;
    std::uint64_t kib;
  };
  // The line must start with "size: " including the blank, so "size-pack: 999999" and "size:5"
  // give 0. A value that is not a number is passed over, and the next line, " +12 " with sign and
  // trailing blank, gives 12.
  for (const Case& c :
       {Case{"count: 3\nsize: 65535\nin-pack: 0\n", 65535}, Case{"count: 3\nsize: 65536\n", 65536},
        Case{"count: 0\nsize-pack: 999999\n", 0}, Case{"size: many\nsize: +12 \n", 12},
        Case{"size:5\n", 0}, Case{"", 0}}) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(loose_objects_kib(c.output), c.kib);
  }
  // Together these two lines fix the threshold at 65536 KiB, which is 64 MiB, and show that
  // reaching it is enough to prune.
  EXPECT_LT(loose_objects_kib("size: 65535\n"), kPruneLooseObjectsKib);
  EXPECT_GE(loose_objects_kib("size: 65536\n"), kPruneLooseObjectsKib);
}

TEST_F(RewindStoreTest, PruneReclaimsLooseObjectsOnlyPastTheThreshold) {
  // Pruning a session that was never opened succeeds and must not create its folder as a side
  // effect.
  EXPECT_TRUE(store_.prune_snapshot_objects(project_, "none"));  // no HEAD: nothing runs
  EXPECT_FALSE(stdfs::exists(store_of(project_, "none")));
  ASSERT_TRUE(store_.get_or_init(project_, "s1"));
  const stdfs::path store = store_of(project_, "s1");

  // An unreachable loose object below the threshold stays.
  write(dir_.path() / "small.bin", "small");
  // hash-object -w stores the blob without any ref to it, which makes it unreachable. The first 40
  // characters are the object id; the cut removes the newline after it.
  const std::string small = git(project_, {"--git-dir", store.string(), "hash-object", "-w",
                                           (dir_.path() / "small.bin").string()})
                                .substr(0, 40);
  ASSERT_TRUE(store_.prune_snapshot_objects(project_, "s1"));
  // Git keeps a loose object in a folder named after the first two digits of its id, with the
  // remaining digits as the file name.
  EXPECT_TRUE(stdfs::exists(store / "objects" / small.substr(0, 2) / small.substr(2)));

  // 65 MiB that do not compress push the loose objects past 64 MiB: both go. Stored without
  // compression, the object takes its size on disk without the cost of deflating it.
  std::string noise(65 * 1024 * 1024, '\0');
  // The start value must not be zero: with these shifts and XORs a zero state stays zero and every
  // byte would be the same. A fixed value gives the same noise on every run.
  std::uint64_t state = 88172645463325252ull;
  for (char& byte : noise) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state);
  }
  write(dir_.path() / "noise.bin", noise);
  noise.clear();
  // The -c setting holds for this one command and leaves the configuration of the store as it is.
  git(project_, {"--git-dir", store.string(), "-c", "core.looseCompression=0", "hash-object", "-w",
                 (dir_.path() / "noise.bin").string()});
  const std::uint64_t before = vintrel::session::store_size(store);
  ASSERT_TRUE(store_.prune_snapshot_objects(project_, "s1"));
  EXPECT_FALSE(stdfs::exists(store / "objects" / small.substr(0, 2) / small.substr(2)));
  // Both sizes are unsigned, so 60 MiB is added on the left; subtracting could wrap around. Of the
  // 65 MiB written, more than 60 must be gone.
  EXPECT_LT(vintrel::session::store_size(store) + 60 * 1024 * 1024, before);

  auto failed = run_git_with_git_dir(dir_.path() / "not-a-store", "count-objects", "-v");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("not-a-store"), std::string::npos) << failed.error();
}

TEST_F(RewindStoreTest, RetentionKeepsTheTreesOfTheLedgerPoints) {
  seed({.id = "s1", .working_dir = project_.string()});
  SessionService sessions = service(store_);
  auto store = store_.get_or_init(project_, "s1");
  ASSERT_TRUE(store);
  // One turn more than the tree cap, so the last record pushes turn 1 out of the ledger and the
  // retention after it has to drop the refs of that turn.
  for (std::int64_t turn = 1; turn <= kMaxPointsWithTrees + 1; ++turn) {
    auto before = (*store)->capture();
    // The change between the two captures makes the trees of a turn differ. The before tree of
    // turn 2 has the content of the after tree of turn 1, and both still get a ref of their own.
    write(project_ / "a.txt", "turn " + std::to_string(turn) + "\n");
    auto after = (*store)->capture();
    ASSERT_TRUE(before && *before && after && *after);
    ASSERT_TRUE(sessions.record_rewind_point_with_trees(project_.string(), "s1", turn, turn, "p",
                                                        turn, *before, *after, "[]"));
    ASSERT_TRUE(sessions.retain_rewind_store(project_.string(), "s1"));
  }
  const std::string refs = turn_refs(store_of(project_, "s1"));
  // Two refs, before and after, for each of the 20 turns left: 40.
  EXPECT_EQ(std::count(refs.begin(), refs.end(), '\n'), 2 * kMaxPointsWithTrees) << refs;
  // The slash at the end matters: without it the search would also match turn-10 to turn-19.
  EXPECT_EQ(refs.find("refs/vintrel/turn-1/"), std::string::npos) << refs;
  EXPECT_NE(refs.find("refs/vintrel/turn-21/after"), std::string::npos) << refs;

  // A session without a store (a folder that does not exist) succeeds without the database.
  RewindStore unopened(options());
  // The database path lies in a folder that does not exist, so the check below that it still does
  // not exist shows that the database was left alone.
  const SessionService no_db(dir_.path() / "missing" / "kelvane.db", vintrel::Clock::real(),
                             {.snapshots = &unopened});
  EXPECT_TRUE(no_db.retain_rewind_store((dir_.path() / "nowhere").string(), "s1"));
  EXPECT_FALSE(stdfs::exists(dir_.path() / "missing"));
}

TEST_F(RewindStoreTest, SweepLeavesWhatTheRegistryHolds) {
  seed({.id = "live"});
  seed({.id = "held"});
  seed({.id = "marked"});
  seed({.id = "exact"});
  const stdfs::path ws = root() / "0123456789abcdef";
  dir_.write(".config/kelvane/rewind-store/0123456789abcdef/held/kelvane-abandoned", "");
  dir_.write(".config/kelvane/rewind-store/0123456789abcdef/live/data", std::string(2048, 'x'));
  dir_.write(".config/kelvane/rewind-store/0123456789abcdef/marked/data", std::string(2048, 'x'));
  dir_.write(".config/kelvane/rewind-store/0123456789abcdef/marked/kelvane-abandoned", "");
  dir_.write(".config/kelvane/rewind-store/0123456789abcdef/exact/data", std::string(1024, 'x'));
  dir_.write(".config/kelvane/rewind-store/fedcba9876543210/orphan/kelvane-abandoned", "");
  const stdfs::path held_ws = dir_.path() / "held-ws";
  stdfs::create_directories(held_ws);
  // The registry entry belongs to held-ws, while the folder on disk lies under a made-up workspace
  // key, so the protection goes by session id and not by path.
  store_.mark_snapshots_abandoned(held_ws, "held", kSnapshotTimedOut);  // registered, disabled

  const SweepReport report = store_.sweep({"live", "held", "marked", "exact"}, 1024);
  // The orphan also has an abandoned marker but is counted once, as an orphan: that rule comes
  // before the other two.
  EXPECT_EQ(report.orphans, 1u);
  // The store live has a session row and 2048 bytes against a limit of 1024, so it goes; a session
  // row does not excuse its size.
  EXPECT_EQ(report.oversized, std::vector<std::string>{"live"});
  EXPECT_EQ(report.abandoned, std::vector<std::string>{"marked"});  // stale, though also large
  EXPECT_TRUE(stdfs::exists(ws / "held"));
  EXPECT_TRUE(stdfs::exists(ws / "exact"));  // exactly the limit stays
  EXPECT_FALSE(stdfs::exists(ws / "live"));
  EXPECT_FALSE(stdfs::exists(root() / "fedcba9876543210"));  // emptied workspace folder

  // The service's sweep consults the same registry.
  dir_.write(".config/kelvane/rewind-store/0123456789abcdef/gone/data", "x");
  auto line = service(store_).sweep_rewind_stores();
  ASSERT_TRUE(line) << line.error().display();
  // The folder gone has no session row and holds one byte, which the line reports as 0 MB.
  EXPECT_EQ(*line, "孤儿 1 个，超大 0 个，超时遗留 0 个，释放 0 MB");
  EXPECT_TRUE(stdfs::exists(ws / "held"));
}

TEST_F(RewindStoreTest, RewindListReportsWhySnapshotsAreOff) {
  seed({.id = "s1", .working_dir = project_.string()});
  SessionService sessions = service(store_);
  // After the switch-off below a new store would be refused for this workspace, so s2 could not be
  // opened later for the deletion at the end.
  ASSERT_TRUE(store_.get_or_init(project_, "s2"));  // opened before the workspace is switched off
  ASSERT_TRUE(sessions.record_rewind_point_with_trees(project_.string(), "s1", 1, 1, "first", 10,
                                                      "aaaa", "bbbb", "[]"));
  auto listed = sessions.list_rewind_points("s1");
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->points.size(), 1u);
  EXPECT_TRUE(listed->points[0].has_code);
  EXPECT_EQ(listed->code_unavailable, std::nullopt);

  store_.mark_snapshots_abandoned(project_, "s1", kSnapshotTimedOut);
  // The reason is looked up when the list is read; the points recorded earlier are still returned.
  EXPECT_EQ(sessions.list_rewind_points("s1")->code_unavailable, kSnapshotTimedOut);

  // The points of a session whose row is gone still list, without a reason.
  ASSERT_TRUE(sessions.record_rewind_point("/w", "no-row", 1, 1, "p", 1));
  auto orphaned = sessions.list_rewind_points("no-row");
  ASSERT_TRUE(orphaned);
  EXPECT_EQ(orphaned->points.size(), 1u);
  EXPECT_EQ(orphaned->code_unavailable, std::nullopt);

  // Dropping the code deletes the store and leaves conversation-only points.
  ASSERT_TRUE(sessions.record_rewind_point_with_trees(project_.string(), "s2", 1, 1, "p", 1, "aaaa",
                                                      "bbbb", R"([{"path":"a"}])"));
  // Dropping clears the store folder and the trees in the ledger together, so the list does not
  // offer code that can no longer be restored. It works although the workspace is switched off.
  ASSERT_TRUE(sessions.drop_rewind_code(project_.string(), "s2"));
  EXPECT_FALSE(stdfs::exists(store_of(project_, "s2")));
  auto dropped = sessions.list_rewind_points("s2");
  ASSERT_TRUE(dropped);
  ASSERT_EQ(dropped->points.size(), 1u);
  EXPECT_FALSE(dropped->points[0].has_code);
  EXPECT_EQ(dropped->points[0].prompt_preview, "p");
}

TEST_F(RewindStoreTest, SessionDeletionRemovesTheStoreThroughTheCleanup) {
  const UnavailableSessionCleanup rest;
  // The cleanup uses the same registry as the service, so deleting the session removes the folder
  // and the registry entry as well as the row.
  const RewindStoreCleanup cleanup(store_, rest);
  seed({.id = "s1", .working_dir = project_.string()});
  ASSERT_TRUE(store_.get_or_init(project_, "s1"));
  const SessionService sessions(db_path(), vintrel::Clock::real(),
                                {.cleanup = &cleanup, .snapshots = &store_});
  ASSERT_TRUE(sessions.delete_session("", "s1"));
  EXPECT_FALSE(stdfs::exists(store_of(project_, "s1")));
  EXPECT_FALSE(store_.holds_session("s1"));
}

TEST_F(RewindStoreTest, WorktreeSessionsAreListedAndRemoved) {
  const UnavailableSessionCleanup rest;
  const RewindStoreCleanup snapshots(store_, rest);
  // The cleanups are nested: the Git worktree one wraps the snapshot one, which wraps the basic
  // one, and the service is given the outermost.
  const GitWorktreeCleanup cleanup(snapshots);
  const SessionService sessions(db_path(), vintrel::Clock::real(),
                                {.cleanup = &cleanup, .snapshots = &store_});
  auto meta = sessions.create_project_worktree_session(project_.string(), std::nullopt,
                                                       PermissionMode::AcceptEdits, std::nullopt,
                                                       std::nullopt, std::nullopt);
  ASSERT_TRUE(meta) << meta.error().display();
  // A session in the project folder itself, which must neither be listed as a worktree nor be
  // removable as one.
  seed({.id = "plain", .working_dir = project_.string()});

  auto items = sessions.list_worktrees();
  ASSERT_TRUE(items) << items.error().display();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].session_id, meta->id);
  EXPECT_EQ((*items)[0].project_dir, project_.string());
  EXPECT_TRUE((*items)[0].git_ref);

  auto not_worktree = sessions.remove_worktree("plain");
  ASSERT_FALSE(not_worktree);
  EXPECT_EQ(not_worktree.error().display(), kNotAWorktreeSession);
  EXPECT_EQ(sessions.remove_worktree("unknown").error().display(), kSessionNotFound);

  // Recorded so that the removal has a ledger row to take along; the list of points must be empty
  // afterwards.
  ASSERT_TRUE(sessions.record_rewind_point("/w", meta->id, 1, 1, "p", 1));
  ASSERT_TRUE(sessions.remove_worktree(meta->id));
  EXPECT_FALSE(stdfs::exists(meta->working_dir));
  // The session plain is the one that remains.
  EXPECT_EQ(number_of_sessions(), 1);
  EXPECT_TRUE(sessions.list_rewind_points(meta->id)->points.empty());
  EXPECT_TRUE(sessions.list_worktrees()->empty());

  // Without the git cleanup the stand-in refuses, and the session stays listed.
  auto kept = sessions.create_project_worktree_session(project_.string(), std::nullopt,
                                                       PermissionMode::AcceptEdits, std::nullopt,
                                                       std::nullopt, std::nullopt);
  ASSERT_TRUE(kept);
  // This service has the same database and registry but no cleanup of its own. The refusal must
  // come before anything is deleted, so the folder and the listing are checked again afterwards.
  const SessionService bare(db_path(), vintrel::Clock::real(), {.snapshots = &store_});
  auto refused = bare.remove_worktree(kept->id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), kWorktreeRemovalUnavailable);
  EXPECT_EQ(sessions.list_worktrees()->size(), 1u);
  EXPECT_TRUE(stdfs::exists(kept->working_dir));
}

}  // namespace
}  // namespace kelvane::sessions
