/*
 * Checks repo_status and tree_git_statuses against what git itself says of the same repository.
 * For the summary, expected_status runs git and turns its porcelain output and commit counts into
 * a GitRepoStatus; for the tree, tree_status_of maps each porcelain entry to one status. Expected
 * paths are also written out by hand, so a mistake in that conversion cannot hide a wrong result.
 * Where libgit2 and git judge a file differently, a row drops the comparison with git and keeps
 * the hand-written lists.
 */
#include "app/git_ops/status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "engine/toolkit/utf8.h"
#include "tests/app/git_ops/git_fixture.h"
#include "tests/app/git_ops/porcelain.h"

namespace kelvane::git_ops {
namespace {

using testing::GitFixture;
using testing::parse_porcelain;
using testing::Porcelain;
using testing::PorcelainEntry;
namespace stdfs = std::filesystem;

}  // namespace

// googletest finds PrintTo through the namespace of the printed type, so both overloads stand
// outside the unnamed namespace, which is closed above and opened again below; inside it the
// lookup would miss them. A failed comparison then shows text such as "branch=main upstream=-
// ahead=2 behind=0 staged=0[ ] unstaged=1[ a.txt ]". A "+" after a count marks it as capped.
void PrintTo(const GitRepoStatus& status, std::ostream* out) {
  const auto list = [&](const std::vector<std::string>& paths) {
    *out << "[";
    for (const std::string& path : paths) *out << " " << path;
    *out << " ]";
  };
  *out << "branch=" << status.branch << " upstream=" << status.upstream_branch.value_or("-")
       << " ahead=" << status.ahead << (status.ahead_capped ? "+" : "")
       << " behind=" << status.behind << (status.behind_capped ? "+" : "")
       << (status.detached ? " detached" : "") << " staged=" << status.has_staged;
  list(status.staged_paths);
  *out << " unstaged=" << status.has_unstaged;
  list(status.unstaged_paths);
}

void PrintTo(const TreeGitStatusEntry& entry, std::ostream* out) {
  *out << entry.path << "=" << tree_git_status_name(entry.status);
}

namespace {

// Adds git's own answer in the form repo_status returns, so that a test can compare the two with
// one equality check.
class RepoStatusTest : public GitFixture {
 protected:
  // What `git status --porcelain=v2 --branch` and `git rev-list` say of the repository at `cwd`,
  // in the form of the summary: a staged rename under its former path, a conflicted path in
  // neither list (libgit2 reports it with no staged and no working-tree change).
  GitRepoStatus expected_status(const stdfs::path& cwd) {
    // With -z the paths come unquoted and end in NUL, so names with odd bytes survive. -uall lists
    // the files inside untracked folders one by one instead of the folder.
    const Porcelain seen =
        parse_porcelain(git(cwd, {"status", "--porcelain=v2", "--branch", "-z", "-uall"}));
    GitRepoStatus want;
    // A detached HEAD has no branch name, so the first seven digits of the commit id take its
    // place.
    want.branch = seen.head == "(detached)" ? seen.oid.substr(0, 7) : seen.head;
    want.detached = seen.head == "(detached)";
    // Sets put the paths in byte order and drop repeats, which is the form the returned lists are
    // compared in.
    std::set<std::string> staged;
    std::set<std::string> unstaged;
    // A path that is not UTF-8 counts, but is not listed.
    const auto note = [](std::set<std::string>& paths, const std::string& path) {
      if (vintrel::utf8::is_valid(path)) paths.insert(path);
    };
    for (const PorcelainEntry& entry : seen.entries) {
      if (entry.kind == '?') {
        note(unstaged, entry.path);
        want.has_unstaged = true;
      }
      // Kind 1 is an ordinary change and kind 2 a rename or copy, which is listed by its former
      // path. Unmerged entries end here, as do the untracked ones already noted above.
      if (entry.kind != '1' && entry.kind != '2') continue;
      const std::string& path = entry.kind == '2' ? entry.original : entry.path;
      // x is the index against HEAD, y the working tree against the index, and "." means no
      // change. A file staged and then edited again has both letters and goes into both lists.
      if (entry.x != '.') {
        note(staged, path);
        want.has_staged = true;
      }
      if (entry.y != '.') {
        note(unstaged, path);
        want.has_unstaged = true;
      }
    }
    want.staged_paths.assign(staged.begin(), staged.end());
    want.unstaged_paths.assign(unstaged.begin(), unstaged.end());

    // git gives ahead and behind figures just when the upstream's commit can be found, so an
    // upstream that is configured but absent leaves upstream_branch empty.
    if (seen.upstream && seen.ahead) {
      want.upstream_branch = seen.upstream;
      const std::string counts =
          git_line(cwd, {"rev-list", "--left-right", "--count", "HEAD...@{upstream}"});
      // The output is two numbers with a tab between them, HEAD's side first: "2\t3" means 2 ahead
      // and 3 behind.
      want.ahead = static_cast<std::uint32_t>(std::stoul(counts.substr(0, counts.find('\t'))));
      want.behind = static_cast<std::uint32_t>(std::stoul(counts.substr(counts.find('\t') + 1)));
      EXPECT_EQ(static_cast<int>(want.ahead), *seen.ahead);
      EXPECT_EQ(static_cast<int>(want.behind), *seen.behind);
    } else if (!git_line(cwd, {"for-each-ref", "refs/remotes"}).empty()) {
      // Without an upstream, ahead counts the commits that no remote-tracking branch reaches, and
      // behind stays 0. The check for remote refs keeps ahead at 0 in a repository without a
      // remote, and keeps rev-list from running on a fresh clone of an empty repository, where
      // HEAD names no commit.
      want.ahead = static_cast<std::uint32_t>(
          std::stoul(git_line(cwd, {"rev-list", "--count", "HEAD", "--not", "--remotes"})));
    }
    return want;
  }

  // Two commits on top of a fresh clone of an origin that has one.
  stdfs::path clone_with_local_commits(std::string_view name) {
    const stdfs::path repo = make_clone(name);
    commit_file(repo, "local1.txt", "1\n", "local one");
    commit_file(repo, "local2.txt", "2\n", "local two");
    return repo;
  }
};

TEST_F(RepoStatusTest, MatchesGitStatusAndRevList) {
  struct Case {
    std::string_view name;
    // Run inside the loop, so a row's repository is made when its turn comes.
    std::function<stdfs::path()> build;  // returns the folder to ask from
    std::vector<std::string> staged;     // the expected lists, beside git's own
    std::vector<std::string> unstaged;
    bool as_git = true;  // git lists the same (it does not look for moves in the working tree)
  };
  // Over 4,095 bytes, where an index entry no longer holds the name's length, in folders that no
  // file of the work tree has.
  std::string long_path;
  // Twenty folders of 220 letters and a slash make 4,420 bytes, and "file.txt" brings it to 4,428.
  // Each folder name stays below the usual limit of 255 bytes.
  for (int i = 0; i < 20; ++i) long_path += std::string(220, static_cast<char>('a' + i)) + "/";
  long_path += "file.txt";
  const std::vector<Case> cases = {
      {"clean",
       [&] {
         const auto repo = make_repo("clean");
         commit_file(repo, "a.txt", "one\n", "first");
         return repo;
       },
       {},
       {}},
      {"dirty",
       [&] {
         const auto repo = make_repo("dirty");
         commit_file(repo, "a.txt", "one\n", "first");
         commit_file(repo, "b.txt", "one\n", "second");
         commit_file(repo, "c.txt", "one\n", "third");
         commit_file(repo, "gone.txt", "one\n", "fourth");
         write(repo / "a.txt", "two\n");  // unstaged
         write(repo / "b.txt", "two\n");  // staged, then changed again
         git(repo, {"add", "b.txt"});
         write(repo / "b.txt", "three\n");
         write(repo / "c.txt", "two\n");  // staged
         git(repo, {"add", "c.txt"});
         write(repo / "new.txt", "new\n");  // added
         git(repo, {"add", "new.txt"});
         std::filesystem::remove(repo / "gone.txt");  // deleted in the working tree
         return repo;
       },
       {"b.txt", "c.txt", "new.txt"},
       {"a.txt", "b.txt", "gone.txt"}},
      {"untracked files, nested folders listed file by file, ignored left out",
       [&] {
         const auto repo = make_repo("untracked");
         commit_file(repo, ".gitignore", "*.log\n", "ignore logs");
         write(repo / "top.txt", "x\n");
         write(repo / "deep/er/file.txt", "x\n");
         write(repo / "deep/other.txt", "x\n");
         write(repo / "debug.log", "x\n");
         return repo;
       },
       {},
       {"deep/er/file.txt", "deep/other.txt", "top.txt"}},
      {"staged rename under its former path",
       [&] {
         const auto repo = make_repo("renamed");
         commit_file(repo, "old.txt", "a long enough body for rename detection\n", "first");
         git(repo, {"mv", "old.txt", "new.txt"});
         return repo;
       },
       {"old.txt"},
       {}},
      {"conflicted merge",
       [&] {
         const auto repo = make_repo("conflicted");
         // f.txt is the path in conflict. g.txt merges without one and is staged, so it alone is
         // listed.
         merge_with_conflict(repo, "f.txt", "g.txt");
         return repo;
       },
       {"g.txt"},
       {}},
      {"detached HEAD counts the commits no remote holds",
       [&] {
         const auto repo = clone_with_local_commits("detached");
         // The two local commits are in no remote branch, so ahead is 2 although a detached HEAD
         // has no upstream.
         git(repo, {"checkout", "--quiet", "--detach", "HEAD"});
         write(repo / "local1.txt", "changed\n");
         return repo;
       },
       {},
       {"local1.txt"}},
      {"branch ahead of and behind its upstream",
       [&] {
         const auto repo = clone_with_local_commits("diverged");
         const auto other = root() / "diverged-other";
         git(root(),
             {"clone", "--quiet", (root() / "diverged-origin.git").string(), other.string()});
         for (int i = 0; i < 3; ++i) {
           commit_file(other, "theirs.txt", std::to_string(i), "theirs " + std::to_string(i));
         }
         git(other, {"push", "--quiet", "origin", "main"});
         // Fetching moves origin/main and leaves the local branch where it was. The two sides now
         // differ by 2 local commits and the 3 pushed from the other clone.
         git(repo, {"fetch", "--quiet"});
         return repo;
       },
       {},
       {}},
      {"branch without upstream counts what no remote holds",
       [&] {
         const auto repo = make_clone("no-upstream");
         // A branch made from the current HEAD gets no upstream. Its 3 commits are the ones origin
         // lacks, so ahead is 3.
         git(repo, {"checkout", "--quiet", "-b", "topic"});
         commit_file(repo, "t.txt", "1\n", "topic one");
         commit_file(repo, "t.txt", "2\n", "topic two");
         commit_file(repo, "t.txt", "3\n", "topic three");
         return repo;
       },
       {},
       {}},
      {"commits without any remote count nothing",
       [&] {
         const auto repo = make_repo("no-remote");
         commit_file(repo, "a.txt", "1\n", "one");
         commit_file(repo, "a.txt", "2\n", "two");
         return repo;
       },
       {},
       {}},
      {"no commit yet: the unborn branch lists its files",
       [&] {
         const auto repo = make_repo("unborn");
         write(repo / "a.txt", "1\n");
         git(repo, {"add", "a.txt"});
         write(repo / "b.txt", "1\n");
         return repo;
       },
       {"a.txt"},
       {"b.txt"}},
      {"no commit yet in a clone of an empty repository, on a branch of another name",
       [&] {
         git(root(), {"init", "--quiet", "--bare", (root() / "empty.git").string()});
         git(root(), {"clone", "--quiet", (root() / "empty.git").string(), "empty-clone"});
         const auto repo = root() / "empty-clone";
         // Points HEAD at a branch that does not exist yet, so there is neither a commit nor an
         // upstream set up for that name.
         git(repo, {"symbolic-ref", "HEAD", "refs/heads/first"});
         write(repo / "a.txt", "1\n");
         return repo;
       },
       {},
       {"a.txt"}},
      {"asked from a nested folder",
       [&] {
         const auto repo = make_repo("nested");
         commit_file(repo, "src/deep/a.txt", "1\n", "one");
         write(repo / "src/deep/a.txt", "2\n");
         return repo / "src" / "deep";
       },
       {},
       {"src/deep/a.txt"}},
      {"submodule with a new commit and untracked content",
       [&] {
         const auto library = make_repo("library");
         commit_file(library, "lib.txt", "1\n", "lib one");
         const auto repo = make_repo("super");
         commit_file(repo, "a.txt", "1\n", "one");
         git(repo, {"submodule", "--quiet", "add", library.string(), "sub"});
         git(repo, {"commit", "--quiet", "-m", "add sub"});
         // The submodule is now at another commit than the one recorded, and also gains an
         // untracked file. Both show as the single path "sub"; nothing inside it is listed.
         commit_file(repo / "sub", "lib.txt", "2\n", "lib two");
         write(repo / "sub" / "scratch.txt", "x\n");
         write(repo / "a.txt", "2\n");
         return repo;
       },
       {},
       {"a.txt", "sub"}},
      {"newly added submodule",
       [&] {
         const auto library = make_repo("library2");
         commit_file(library, "lib.txt", "1\n", "lib one");
         const auto repo = make_repo("super2");
         commit_file(repo, "a.txt", "1\n", "one");
         git(repo, {"submodule", "--quiet", "add", library.string(), "sub"});
         return repo;
       },
       {".gitmodules", "sub"},
       {}},
      {"linked worktree on its own branch",
       [&] {
         const auto repo = make_repo("main-tree");
         commit_file(repo, "a.txt", "1\n", "one");
         git(repo, {"worktree", "add", "--quiet", "-b", "feature", (root() / "linked").string()});
         write(root() / "linked" / "a.txt", "2\n");
         write(root() / "linked" / "b.txt", "new\n");
         return root() / "linked";
       },
       {},
       {"a.txt", "b.txt"}},
      {"ignore rules of every source; hidden files; a tracked file in an ignored folder",
       [&] {
         const auto repo = make_repo("ignores");
         commit_file(repo, ".gitignore", "*.log\n!keep.log\nbuild/\n", "ignores");
         commit_file(repo, "sub/.gitignore", "*.tmp\n", "sub ignores");
         write(repo / "build/tracked.txt", "1\n");
         // build/ is ignored, so the file has to be forced in. Once tracked, ignore rules no
         // longer apply to it and its later change is listed.
         git(repo, {"add", "--force", "build/tracked.txt"});
         git(repo, {"commit", "--quiet", "-m", "tracked in an ignored folder"});
         write(repo / ".git/info/exclude", "secret.txt\n");
         // The user-wide ignore file lies outside the repository and stays in place for the rows
         // that follow, none of which uses a .bak name.
         write(home() / ".config/git/ignore", "*.bak\n");
         write(repo / "build/tracked.txt", "2\n");
         // The first five names are each caught by another rule: "*.log", "build/", the nested
         // "*.tmp", the exclude file and the user-wide file. The last five are listed; keep.log is
         // let back in by "!keep.log", and a leading dot hides nothing.
         for (const char* name :
              {"a.log", "build/out.txt", "sub/x.tmp", "secret.txt", "z.bak", "keep.log",
               "sub/y.txt", ".hidden", ".hdir/f.txt", "sub/deep/.env"}) {
           write(repo / name, "x\n");
         }
         stdfs::create_directories(repo / "empty/folder");
         return repo;
       },
       {},
       {".hdir/f.txt", ".hidden", "build/tracked.txt", "keep.log", "sub/deep/.env", "sub/y.txt"}},
      {"links: retargeted, to a folder, dangling, and a file turned into a link",
       [&] {
         const auto repo = make_repo("links");
         commit_file(repo, "a.txt", "1\n", "one");
         commit_file(repo, "b.txt", "1\n", "two");
         commit_file(repo, "became-link", "1\n", "three");
         stdfs::create_symlink("a.txt", repo / "link");
         git(repo, {"add", "link"});
         git(repo, {"commit", "--quiet", "-m", "link"});
         stdfs::remove(repo / "link");
         // What git stores for a link is its target text, so pointing it at another file is a
         // change even if both files read the same.
         stdfs::create_symlink("b.txt", repo / "link");
         stdfs::create_directories(repo / "folder");
         write(repo / "folder/inside.txt", "1\n");
         git(repo, {"add", "folder"});
         git(repo, {"commit", "--quiet", "-m", "folder"});
         // Listed as a path of its own and not followed, so folder-link/inside.txt does not
         // appear.
         stdfs::create_directory_symlink("folder", repo / "folder-link");
         stdfs::create_symlink("missing", repo / "dangling");
         stdfs::remove(repo / "became-link");
         stdfs::create_symlink("a.txt", repo / "became-link");
         return repo;
       },
       {},
       {"became-link", "dangling", "folder-link", "link"}},
      {"names that are not UTF-8 count but are not listed",
       [&] {
         const auto repo = make_repo("bytes");
         commit_file(repo, "ok.txt", "1\n", "one");
         commit_file(repo, "tracked-\xFE.txt", "1\n", "two");
         // FE and FF occur in no valid UTF-8 text. Both lists are empty here, yet has_unstaged has
         // to be true, which the comparison with git checks.
         write(repo / "tracked-\xFE.txt", "2\n");
         write(repo / "new-\xFF.txt", "1\n");
         write(repo / "\xFF-folder/inner.txt", "1\n");
         return repo;
       },
       {},
       {}},
      {"changed within the instant the index was written, stat data alike",
       [&] {
         const auto repo = make_repo("racy");
         commit_file(repo, "a.txt", "1\n", "one");
         commit_file(repo, "r.txt", "aaaa\n", "two");
         // The new text is as long as the old one, so the size does not give the change away and
         // the content has to be compared.
         write(repo / "r.txt", "bbbb\n");
         record_racy_change(repo, "r.txt");
         return repo;
       },
       {},
       {"r.txt"}},
      {"changed files marked assumed unchanged and outside the sparse checkout",
       [&] {
         const auto repo = make_repo("marked");
         commit_file(repo, "assumed.txt", "1\n", "one");
         commit_file(repo, "skipped.txt", "1\n", "two");
         commit_file(repo, "plain.txt", "1\n", "three");
         // Both marks tell git not to look at the file in the working tree. plain.txt changes in
         // the same way without a mark and shows that changes are still found.
         git(repo, {"update-index", "--assume-unchanged", "assumed.txt"});
         git(repo, {"update-index", "--skip-worktree", "skipped.txt"});
         write(repo / "assumed.txt", "two\n");
         write(repo / "skipped.txt", "two\n");
         write(repo / "plain.txt", "two\n");
         return repo;
       },
       {},
       {"plain.txt"}},
      {"executable bit and a staged delete",
       [&] {
         const auto repo = make_repo("types");
         commit_file(repo, "run.sh", "echo\n", "one");
         commit_file(repo, "staged-gone.txt", "1\n", "two");
         stdfs::permissions(repo / "run.sh", stdfs::perms::owner_exec, stdfs::perm_options::add);
         git(repo, {"rm", "--quiet", "staged-gone.txt"});
         return repo;
       },
       {"staged-gone.txt"},
       {"run.sh"}},
      {"a file turned into a folder is listed by the file alone",
       [&] {
         const auto repo = make_repo("file-to-folder");
         commit_file(repo, "d", "1\n", "one");
         stdfs::remove(repo / "d");
         // git would list d as deleted and d/inner.txt as untracked; the summary has just d.
         write(repo / "d/inner.txt", "1\n");
         return repo;
       },
       {},
       {"d"},
       /*as_git=*/false},
      {"a repository inside the work tree that is no submodule is one folder",
       [&] {
         const auto repo = make_repo("outer");
         commit_file(repo, "a.txt", "1\n", "one");
         const auto inner = repo / "inner";
         stdfs::create_directories(inner);
         // The inner repository is not entered: it is one path with a slash at the end, and f.txt
         // is not listed.
         git(inner, {"init", "--quiet"});
         write(inner / "f.txt", "1\n");
         return repo;
       },
       {},
       {"inner/"}},
      {"a move in the working tree is found and listed under the former path",
       [&] {
         const auto repo = make_repo("moved");
         commit_file(repo, "old.txt", "a long enough body for rename detection\n", "first");
         commit_file(repo, "other.txt", "1\n", "second");
         // The move is not staged. git would show old.txt as deleted and new.txt as untracked,
         // while here the pair counts as one rename and new.txt is left out.
         stdfs::rename(repo / "old.txt", repo / "new.txt");
         write(repo / "other.txt", "2\n");
         return repo;
       },
       {},
       {"old.txt", "other.txt"},
       /*as_git=*/false},
      {"an index of version 4, its paths compressed against the one before",
       [&] {
         const auto repo = make_repo("index-v4");
         commit_file(repo, "src/app/main.cpp", "1\n", "one");
         commit_file(repo, "src/app/main.h", "1\n", "two");
         commit_file(repo, "src/lib/util.cpp", "1\n", "three");
         // Rewrites the index that the commits above filled; version 4 stores a path by what
         // differs from the one before, as with main.cpp and main.h here.
         git(repo, {"update-index", "--index-version", "4"});
         write(repo / "src/app/main.h", "2\n");
         write(repo / "src/lib/util.cpp", "2\n");
         git(repo, {"add", "src/lib/util.cpp"});
         return repo;
       },
       {"src/lib/util.cpp"},
       {"src/app/main.h"}},
      // git counts the file as not staged; libgit2, which judges, as staged too.
      {"a file added with intent to add (an index of version 3)",
       [&] {
         const auto repo = make_repo("intent-to-add");
         commit_file(repo, "a.txt", "1\n", "one");
         write(repo / "later.txt", "1\n");
         git(repo, {"add", "--intent-to-add", "later.txt"});
         return repo;
       },
       {"later.txt"},
       {"later.txt"},
       /*as_git=*/false},
      {"staged in one folder of several, the others' cached trees still HEAD's",
       [&] {
         const auto repo = make_repo("cached-trees");
         commit_file(repo, "a/b/c.txt", "1\n", "one");
         commit_file(repo, "a/d/e.txt", "1\n", "two");
         commit_file(repo, "f/g.txt", "1\n", "three");
         write(repo / "a/b/c.txt", "2\n");
         git(repo, {"add", "a/b/c.txt"});
         // --cached takes the file out of the index and leaves it on disk, so it is a staged
         // delete and an untracked file at once and appears in both lists.
         git(repo, {"rm", "--quiet", "--cached", "f/g.txt"});
         write(repo / "a/new.txt", "new\n");
         git(repo, {"add", "a/new.txt"});
         return repo;
       },
       {"a/b/c.txt", "a/new.txt", "f/g.txt"},
       {"f/g.txt"}},
      {"cached trees of another commit than HEAD's (a soft reset)",
       [&] {
         const auto repo = make_repo("soft-reset");
         commit_file(repo, "a/b/c.txt", "1\n", "one");
         commit_file(repo, "a/d/e.txt", "1\n", "two");
         write(repo / "a/b/c.txt", "2\n");
         git(repo, {"rm", "--quiet", "a/d/e.txt"});
         // "-" sorts before "/", so a/b-c.txt comes ahead of everything in a/b although "b" is the
         // shorter name. This tries the walk where folder and file names meet.
         write(repo / "a/b-c.txt", "next to a/b\n");
         git(repo, {"add", "-A"});
         git(repo, {"commit", "--quiet", "-m", "three"});
         // A soft reset moves HEAD and leaves index and files alone, so all that the third commit
         // changed is staged again.
         git(repo, {"reset", "--soft", "HEAD~1"});
         return repo;
       },
       {"a/b-c.txt", "a/b/c.txt", "a/d/e.txt"},
       {}},
      // git does not look at a path too long to reach; libgit2 finds it gone.
      {"a path longer than the index's name field holds",
       [&] {
         const auto repo = make_repo("long-path");
         commit_file(repo, "a.txt", "1\n", "one");
         const std::string blob = git_line(repo, {"hash-object", "-w", "a.txt"});
         // Puts the entry straight into the index without a file on disk. It is staged as new and,
         // as far as libgit2 can see, deleted in the working tree, hence the path in both lists.
         git(repo, {"update-index", "--add", "--cacheinfo", "100644," + blob + "," + long_path});
         return repo;
       },
       {long_path},
       {long_path},
       /*as_git=*/false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path cwd = c.build();
    const auto status = repo_status(cwd.string());
    ASSERT_TRUE(status) << status.error().display();
    if (c.as_git) {
      // Asked from the same folder as repo_status. This covers branch, upstream and counts too,
      // which the hand-written lists below do not.
      EXPECT_EQ(*status, expected_status(cwd));
    }
    EXPECT_EQ(status->staged_paths, c.staged);
    EXPECT_EQ(status->unstaged_paths, c.unstaged);
    EXPECT_FALSE(status->ahead_capped);
  }
}

TEST_F(RepoStatusTest, NamesTheCountsOfTheCommonCases) {
  // The figures themselves, beside the comparison with git above.
  const auto diverged = clone_with_local_commits("figures");
  const auto other = root() / "figures-other";
  git(root(), {"clone", "--quiet", (root() / "figures-origin.git").string(), other.string()});
  commit_file(other, "theirs.txt", "1\n", "theirs");
  git(other, {"push", "--quiet", "origin", "main"});
  git(diverged, {"fetch", "--quiet"});
  auto status = repo_status(diverged.string());
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ(status->branch, "main");
  EXPECT_EQ(status->upstream_branch, "origin/main");
  EXPECT_EQ(status->ahead, 2u);
  EXPECT_EQ(status->behind, 1u);

  // Only the first of the two local commits is left below HEAD, so ahead falls to 1. With no
  // branch there is no upstream, and so nothing to be behind of.
  git(diverged, {"checkout", "--quiet", "--detach", "HEAD~1"});
  status = repo_status(diverged.string());
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ(status->branch, git_line(diverged, {"rev-parse", "--short=7", "HEAD"}));
  EXPECT_EQ(status->upstream_branch, std::nullopt);
  EXPECT_EQ(status->ahead, 1u);
  EXPECT_EQ(status->behind, 0u);
}

TEST_F(RepoStatusTest, FailsOutsideARepository) {
  std::filesystem::create_directories(root() / "plain");
  const auto status = repo_status((root() / "plain").string());
  ASSERT_FALSE(status);
  // Start and end are checked apart because the folder's path stands between them and differs from
  // run to run.
  EXPECT_TRUE(status.error().display().starts_with("不是 Git 仓库：could not find repository"))
      << status.error().display();
  EXPECT_TRUE(status.error().display().ends_with("; class=Repository (6); code=NotFound (-3)"))
      << status.error().display();
}

// The file tree's status of a porcelain entry: git's own letters read by the rule the tree uses
// (a new file in the index first, then deletions, then changes).
std::optional<TreeGitStatus> tree_status_of(const PorcelainEntry& entry) {
  if (entry.kind == '?') return TreeGitStatus::untracked;
  if (entry.kind == '!') return TreeGitStatus::ignored;
  if (entry.kind != '1') return std::nullopt;  // unmerged: libgit2 reports a conflict only
  // The order of the tests decides mixed entries: a file added to the index and then deleted on
  // disk is "AD" and counts as added, while "MD" counts as deleted.
  if (entry.x == 'A') return TreeGitStatus::added;
  if (entry.x == 'D' || entry.y == 'D') return TreeGitStatus::deleted;
  return TreeGitStatus::modified;
}

TEST_F(RepoStatusTest, TreeStatusesMatchGitWithoutRenamesAndWithFoldersAsOneEntry) {
  const auto repo = make_repo("tree");
  commit_file(repo, ".gitignore", "*.log\nbuild/\n", "ignore");
  commit_file(repo, "modified.txt", "1\n", "one");
  commit_file(repo, "deleted.txt", "1\n", "two");
  commit_file(repo, "removed.txt", "1\n", "three");
  commit_file(repo, "moved.txt", "a body long enough to be seen as a rename\n", "four");
  // Comes before the staged changes below, since git refuses to start a merge over an index that
  // differs from HEAD.
  merge_with_conflict(repo, "conflict.txt");
  write(repo / "modified.txt", "2\n");
  std::filesystem::remove(repo / "deleted.txt");
  git(repo, {"rm", "--quiet", "removed.txt"});
  git(repo, {"mv", "moved.txt", "renamed.txt"});
  write(repo / "staged-new.txt", "x\n");
  git(repo, {"add", "staged-new.txt"});
  write(repo / "untracked.txt", "x\n");
  // All fifty files are untracked, so they come back as the one entry "fresh/".
  for (int i = 0; i < 50; ++i) write(repo / "fresh" / ("f" + std::to_string(i)), "x\n");
  write(repo / "debug.log", "x\n");
  write(repo / "build" / "out.o", "x\n");

  // Asked from a subfolder, the answer still covers the whole repository, with paths relative to
  // its root.
  const auto statuses = tree_git_statuses((repo / "fresh").string());
  ASSERT_TRUE(statuses) << statuses.error().display();
  EXPECT_EQ(statuses->repo_root, repo.string());

  // The options give git the tree's view: whole folders for untracked and ignored content, and a
  // move as a delete plus an add, so entries of kind 2 do not occur. The unmerged conflict.txt
  // maps to no status and is left out.
  std::vector<TreeGitStatusEntry> want;
  for (const PorcelainEntry& entry :
       parse_porcelain(git(repo, {"status", "--porcelain=v2", "-z", "--untracked-files=normal",
                                  "--ignored=traditional", "--no-renames"}))
           .entries) {
    if (const auto status = tree_status_of(entry)) want.push_back({entry.path, *status});
  }
  // Porcelain lists tracked changes first, then untracked and then ignored paths, whereas the
  // tree's entries are in path order throughout.
  std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  EXPECT_EQ(statuses->entries, want);

  // Written out by hand, so the test does not rest on tree_status_of alone. moved.txt and
  // renamed.txt are two entries, and conflict.txt is absent.
  const std::vector<TreeGitStatusEntry> named = {
      {"build/", TreeGitStatus::ignored},        {"debug.log", TreeGitStatus::ignored},
      {"deleted.txt", TreeGitStatus::deleted},   {"fresh/", TreeGitStatus::untracked},
      {"modified.txt", TreeGitStatus::modified}, {"moved.txt", TreeGitStatus::deleted},
      {"removed.txt", TreeGitStatus::deleted},   {"renamed.txt", TreeGitStatus::added},
      {"staged-new.txt", TreeGitStatus::added},  {"untracked.txt", TreeGitStatus::untracked}};
  EXPECT_EQ(statuses->entries, named);
}

TEST_F(RepoStatusTest, TreeStatusesRefuseABareRepository) {
  git(root(), {"init", "--quiet", "--bare", "bare.git"});
  // A bare repository can be opened but has no files to report on, so it gets a message of its own
  // instead of the one for a folder that is no repository.
  const auto statuses = tree_git_statuses((root() / "bare.git").string());
  ASSERT_FALSE(statuses);
  EXPECT_EQ(statuses.error().display(), "裸仓库无工作区");
}

}  // namespace
}  // namespace kelvane::git_ops
