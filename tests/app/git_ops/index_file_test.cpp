#include "app/git_ops/index_file.h"

#include <git2.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "app/git_ops/libgit2.h"
#include "tests/app/git_ops/git_fixture.h"

namespace kelvane::git_ops {
namespace {

using testing::GitFixture;
namespace stdfs = std::filesystem;

std::string file_bytes(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string be32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

// An index file of version 2 with `entries` (path, stage), `extensions` after them and a checksum
// of zeros, which the read does not check.
std::string index_of(const std::vector<std::pair<std::string, unsigned>>& entries,
                     const std::string& extensions = "") {
  std::string out = "DIRC" + be32(2) + be32(static_cast<std::uint32_t>(entries.size()));
  for (const auto& [path, stage] : entries) {
    std::string entry(24, '\0');
    entry += be32(0100644) + std::string(12, '\0') + std::string(20, '\x01');
    const auto flags = static_cast<std::uint16_t>((stage << 12) | path.size());
    entry += static_cast<char>(flags >> 8);
    entry += static_cast<char>(flags & 0xff);
    entry += path;
    entry.append(((62 + path.size() + 8) & ~std::size_t{7}) - entry.size(), '\0');
    out += entry;
  }
  return out + extensions + std::string(20, '\0');
}

class IndexFileTest : public GitFixture {
 protected:
  // The work tree `repo` with files of every kind in its index: nested folders, an executable, a
  // link, a submodule's commit and, unless `long_path` is false, a path too long for an entry's
  // name field (which libgit2 cannot read from an index of version 4).
  stdfs::path repo_of_every_kind(std::string_view name, bool long_path = true) {
    const stdfs::path repo = make_repo(name);
    commit_file(repo, "a.txt", "1\n", "one");
    commit_file(repo, "src/app/main.cpp", "2\n", "two");
    commit_file(repo, "src/app/main.h", "3\n", "three");
    commit_file(repo, "src/lib/util.cpp", "4\n", "four");
    write(repo / "run.sh", "echo\n");
    stdfs::permissions(repo / "run.sh", stdfs::perms::owner_exec, stdfs::perm_options::add);
    stdfs::create_symlink("a.txt", repo / "link");
    git(repo, {"add", "run.sh", "link"});
    const std::string head = git_line(repo, {"rev-parse", "HEAD"});
    git(repo, {"update-index", "--add", "--cacheinfo", "160000," + head + ",sub"});
    if (long_path) {
      std::string path;
      for (int i = 0; i < 20; ++i) path += std::string(220, static_cast<char>('a' + i)) + "/";
      path += "file.txt";
      const std::string blob = git_line(repo, {"hash-object", "-w", "a.txt"});
      git(repo, {"update-index", "--add", "--cacheinfo", "100644," + blob + "," + path});
    }
    git(repo, {"commit", "--quiet", "-m", "five"});
    return repo;
  }
};

// Every field the status summary compares, as libgit2 reads it from the same file.
TEST_F(IndexFileTest, ReadsTheEntriesAsLibgit2Does) {
  struct Case {
    std::string_view name;
    std::function<void(const stdfs::path&)> change;
    bool long_path = true;
  };
  const std::vector<Case> cases = {
      {"version 2",
       [](const stdfs::path&) {
       }},
      {"version 3: an entry added with intent to add",
       [&](const stdfs::path& repo) {
         write(repo / "later.txt", "5\n");
         git(repo, {"add", "--intent-to-add", "later.txt"});
       }},
      {"version 4: paths compressed against the one before",
       [&](const stdfs::path& repo) {
         git(repo, {"update-index", "--index-version", "4"});
       },
       /*long_path=*/false},
      {"conflicted entries",
       [&](const stdfs::path& repo) {
         merge_with_conflict(repo, "a.txt");
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path repo = repo_of_every_kind("every-kind-" + std::to_string(n++), c.long_path);
    c.change(repo);
    const std::optional<IndexFile> ours = read_index_file((repo / ".git/index").string());
    ASSERT_TRUE(ours);

    git_repository* opened = nullptr;
    ASSERT_EQ(::git_repository_open(&opened, repo.c_str()), 0);
    const Repository repository(opened);
    git_index* found = nullptr;
    ASSERT_EQ(::git_repository_index(&found, repository.get()), 0);
    const Index index(found);
    ASSERT_EQ(ours->entries.size(), ::git_index_entrycount(index.get()));
    for (std::size_t i = 0; i < ours->entries.size(); ++i) {
      const IndexFileEntry& entry = ours->entries[i];
      const git_index_entry& want = *::git_index_get_byindex(index.get(), i);
      SCOPED_TRACE(want.path);
      EXPECT_EQ(entry.path, want.path);
      EXPECT_EQ(entry.mode, want.mode);
      EXPECT_EQ(entry.dev, want.dev);
      EXPECT_EQ(entry.ino, want.ino);
      EXPECT_EQ(entry.uid, want.uid);
      EXPECT_EQ(entry.gid, want.gid);
      EXPECT_EQ(entry.file_size, want.file_size);
      EXPECT_EQ(entry.mtime_seconds, static_cast<std::uint32_t>(want.mtime.seconds));
      EXPECT_EQ(entry.mtime_nanoseconds, want.mtime.nanoseconds);
      EXPECT_EQ(entry.ctime_seconds, static_cast<std::uint32_t>(want.ctime.seconds));
      EXPECT_EQ(entry.ctime_nanoseconds, want.ctime.nanoseconds);
      EXPECT_TRUE(std::equal(entry.id.begin(), entry.id.end(), want.id.id));
      EXPECT_EQ(entry.stage, static_cast<unsigned>(::git_index_entry_stage(&want)));
      EXPECT_EQ(entry.extended, (want.flags_extended & GIT_INDEX_ENTRY_EXTENDED_FLAGS) != 0);
      EXPECT_EQ(entry.extended_flags & GIT_INDEX_ENTRY_EXTENDED_FLAGS,
                want.flags_extended & GIT_INDEX_ENTRY_EXTENDED_FLAGS);
      EXPECT_EQ(entry.assume_valid, (want.flags & GIT_INDEX_ENTRY_VALID) != 0);
    }
  }
}

// A commit leaves the cached trees of every folder known, each the tree that HEAD holds.
TEST_F(IndexFileTest, ReadsTheCachedTreesOfACommit) {
  const stdfs::path repo = repo_of_every_kind("cached");
  const std::optional<IndexFile> ours = read_index_file((repo / ".git/index").string());
  ASSERT_TRUE(ours);
  ASSERT_TRUE(ours->cached_trees);
  const auto id_of = [&](const std::string& spec) {
    return git_line(repo, {"rev-parse", spec});
  };
  const auto hex = [](const std::array<unsigned char, 20>& id) {
    std::string text;
    for (const unsigned char byte : id) {
      text += "0123456789abcdef"[byte >> 4];
      text += "0123456789abcdef"[byte & 15];
    }
    return text;
  };
  const CachedTree& top = *ours->cached_trees;
  EXPECT_TRUE(top.valid);
  EXPECT_EQ(hex(top.id), id_of("HEAD^{tree}"));
  const CachedTree* src = top.child("src");
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(hex(src->id), id_of("HEAD:src"));
  const CachedTree* lib = src->child("lib");
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(hex(lib->id), id_of("HEAD:src/lib"));
  EXPECT_EQ(src->child("none"), nullptr);

  // Staging a change forgets the trees above it, and only those.
  write(repo / "src/lib/util.cpp", "changed\n");
  git(repo, {"add", "src/lib/util.cpp"});
  const std::optional<IndexFile> staged = read_index_file((repo / ".git/index").string());
  ASSERT_TRUE(staged && staged->cached_trees);
  EXPECT_FALSE(staged->cached_trees->valid);
  EXPECT_FALSE(staged->cached_trees->child("src")->valid);
  EXPECT_FALSE(staged->cached_trees->child("src")->child("lib")->valid);
  EXPECT_TRUE(staged->cached_trees->child("src")->child("app")->valid);
}

// What the read does not know gives none, for libgit2 to read instead.
TEST_F(IndexFileTest, GivesNoneForWhatItDoesNotKnow) {
  const stdfs::path repo = repo_of_every_kind("refused");
  const std::string good = file_bytes(repo / ".git/index");
  ASSERT_TRUE(parse_index_file(good));

  struct Case {
    std::string_view name;
    std::string bytes;
  };
  std::string other_version = good;
  other_version[7] = 5;
  std::string bad_signature = good;
  bad_signature[0] = 'X';
  std::string too_many = good;
  too_many[8] = '\x7f';
  // A required extension (its name begins with a lower case letter) before the checksum.
  std::string required = good.substr(0, good.size() - 20);
  required += std::string("link") + std::string("\0\0\0\0", 4) + good.substr(good.size() - 20);
  const std::vector<Case> cases = {
      {"empty", ""},
      {"cut in the header", good.substr(0, 10)},
      {"cut in an entry", good.substr(0, 100)},
      {"cut in the checksum", good.substr(0, good.size() - 5)},
      {"another signature", bad_signature},
      {"version 5", other_version},
      {"more entries than the file holds", too_many},
      {"a required extension", required},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_index_file(c.bytes));
  }

  // Entries out of git's order; and a cached tree that claims more folders than its bytes hold,
  // at every level, which must not be taken at its word.
  ASSERT_TRUE(parse_index_file(index_of({{"a", 0}, {"b", 0}})));
  ASSERT_TRUE(parse_index_file(index_of({{"a", 1}, {"a", 2}, {"a", 3}})));
  EXPECT_FALSE(parse_index_file(index_of({{"b", 0}, {"a", 0}})));
  EXPECT_FALSE(parse_index_file(index_of({{"a", 0}, {"a", 0}})));
  EXPECT_FALSE(parse_index_file(index_of({{"a", 2}, {"a", 1}})));
  std::string inflated;
  for (int level = 0; level < 3000; ++level) inflated += std::string("\0-1 ", 4) + "9999\n";
  EXPECT_FALSE(parse_index_file(
      index_of({{"a", 0}}, "TREE" + be32(static_cast<std::uint32_t>(inflated.size())) + inflated)));
  const std::string cached = std::string("\0", 1) + "1 0\n" + std::string(20, '\x02');
  const std::optional<IndexFile> with_tree = parse_index_file(
      index_of({{"a", 0}}, "TREE" + be32(static_cast<std::uint32_t>(cached.size())) + cached));
  ASSERT_TRUE(with_tree && with_tree->cached_trees);
  EXPECT_TRUE(with_tree->cached_trees->valid);

  // Only a regular file is read: a link to a device that never ends is not.
  stdfs::create_symlink("/dev/zero", repo / ".git/endless-index");
  EXPECT_FALSE(read_index_file((repo / ".git/endless-index").string()));

  // An index split in two (its entries partly in a shared file) is one of them.
  git(repo, {"update-index", "--split-index"});
  EXPECT_FALSE(read_index_file((repo / ".git/index").string()));
  EXPECT_FALSE(read_index_file((repo / ".git/no-such-index").string()));
}

}  // namespace
}  // namespace kelvane::git_ops
