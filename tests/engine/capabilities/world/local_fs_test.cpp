/*
 * Exercises LocalFs on real files, both unconfined and restricted by a root, extra write roots or
 * a read-only flag. Calls return either a value or an error with a kind and a message, and many
 * tests compare that message word for word. Under a full fence a relative path starts at the root,
 * and links are followed before the result is compared with the permitted roots, so expected paths
 * are built from canonical ones. The last tests cover the path helpers canonicalize_lenient and
 * is_within on their own.
 */
#include "engine/capabilities/world/local_fs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vintrel::world {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::read_file;
using kelvane::testing::TempDir;

// A workspace "w" with a sibling "outside", both below one temporary folder, so that links and
// ".." can point out of the workspace to somewhere real.
class FencedFsTest : public ::testing::Test {
 protected:
  // The files outside the root really exist, so a refused read of them comes from the fence and
  // not from a missing file.
  FencedFsTest() {
    stdfs::create_directories(w() / "src");
    stdfs::create_directories(outside() / "dir");
    dir_.write("w/src/main.c", "int main;");
    dir_.write("outside/secret.txt", "secret");
    dir_.write("outside/dir/inner.txt", "inner");
  }

  // The temporary folder may itself lie below a link, and LocalFs reports resolved paths. Without
  // canonical() here the expected paths and messages could differ from the real ones by that link
  // alone.
  stdfs::path base() const { return stdfs::canonical(dir_.path()); }
  stdfs::path w() const { return base() / "w"; }
  stdfs::path outside() const { return base() / "outside"; }
  std::string outside_message(const stdfs::path& resolved) const {
    return resolved.string() + " is outside the world's root " + w().string();
  }

  TempDir dir_;
};

TEST(LocalFsTest, InfoReportsMissingPathsWithoutAnError) {
  const TempDir dir;
  const auto file = dir.write("a.txt", "hello");
  const LocalFs fs;

  struct Case {
    std::string_view name;
    stdfs::path path;
    FileInfo expected;
  };
  const Case cases[] = {
      {"missing", dir.path() / "nope", FileInfo{false, false, 0}},
      {"directory", dir.path(), FileInfo{true, true, 0}},  // its size is the file system's
      {"file", file, FileInfo{true, false, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto info = fs.info(c.path);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->exists, c.expected.exists);
    EXPECT_EQ(info->is_dir, c.expected.is_dir);
    if (!c.expected.is_dir) {
      EXPECT_EQ(info->size, c.expected.size);
    }
  }
}

TEST(LocalFsTest, ReadBytesNamesTheResolvedPathInItsErrors) {
  const TempDir dir;
  const LocalFs fenced(LocalFs::Options{.root = dir.path()});
  // The root is passed to LocalFs as it is, but errors name the resolved path, so the expectations
  // need the canonical form.
  const stdfs::path root = stdfs::canonical(dir.path());
  stdfs::create_directory(dir.path() / "sub");

  const auto directory = fenced.read_bytes("sub");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(),
            (FsError{FsErrorKind::IsDirectory, (root / "sub").string() + " is a directory"}));

  const auto missing = fenced.read_bytes("gone.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            (FsError{FsErrorKind::NotFound, (root / "gone.txt").string() + " does not exist"}));

  // The explicit length keeps the NUL and the "b" after it; a plain literal would end at the NUL.
  // The read must return all three bytes.
  dir.write("ok.bin", std::string("a\0b", 3));
  const auto bytes = fenced.read_bytes("ok.bin");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, std::string("a\0b", 3));
}

TEST(LocalFsTest, ReadBytesRefusesWhatIsNotARegularFile) {
  const TempDir dir;
  const LocalFs fs;
  // A pipe nobody writes to: a blocking open would wait for a writer for ever.
  const stdfs::path fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string_view name;
    stdfs::path path;
  };
  // /dev/zero never ends; /dev/null is a device that happens to be empty.
  const Case cases[] = {{"fifo", fifo}, {"endless device", "/dev/zero"}, {"device", "/dev/null"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = fs.read_bytes(c.path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), FsError::io(c.path.string() + " is not a regular file"));
  }
}

TEST(LocalFsTest, ReadTextsAndInfosAnswerEachPathAsTheSingleCallsDo) {
  const TempDir dir;
  dir.write("a.txt", "alpha");
  dir.write("empty.txt", "");
  dir.write("latin1.txt", "caf\xe9");
  stdfs::create_directories(dir.path() / "folder");
  const stdfs::path fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Every kind of answer, and enough files that the reads spread over several pool jobs.
  std::vector<stdfs::path> paths = {dir.path() / "a.txt",
                                    dir.path() / "missing",
                                    dir.path() / "folder",
                                    dir.path() / "latin1.txt",
                                    fifo,
                                    dir.path() / "empty.txt"};
  // Together with the six special paths above this makes 306 entries.
  for (int i = 0; i < 300; ++i) {
    const std::string name = "many/" + std::to_string(i) + ".txt";
    dir.write(name, std::to_string(i));
    paths.push_back(dir.path() / name);
  }

  const LocalFs plain;
  // With "many" as the root, the six special paths lie outside it and must come back as refusals,
  // while the 300 numbered files stay readable. The batch calls thus have to carry fence errors
  // per path as well.
  const LocalFs fenced({.root = dir.path() / "many"});
  for (const LocalFs* fs : {&plain, &fenced}) {
    const auto texts = fs->read_texts(paths);
    const auto infos = fs->infos(paths);
    ASSERT_EQ(texts.size(), paths.size());
    ASSERT_EQ(infos.size(), paths.size());
    // Answers are matched by index, so a batch must keep the order of its input however the work
    // is spread, and one failing path must not shift or drop the others.
    for (std::size_t at = 0; at < paths.size(); ++at) {
      SCOPED_TRACE(paths[at].string());
      EXPECT_EQ(texts[at], fs->read_text(paths[at]));
      EXPECT_EQ(infos[at], fs->info(paths[at]));
    }
  }
  EXPECT_TRUE(plain.read_texts({}).empty());
  EXPECT_TRUE(plain.infos({}).empty());
}

TEST(LocalFsTest, ReadBytesWithinRefusesFilesLongerThanTheBound) {
  const TempDir dir;
  const LocalFs fs;
  const stdfs::path ten = dir.write("ten.txt", "0123456789");
  const stdfs::path huge = dir.write("huge.bin", "");
  stdfs::resize_file(huge, 4ULL << 30);  // sparse: costs no disk, and is never read
  struct Case {
    std::string_view name;
    stdfs::path path;
    std::uint64_t max_bytes;
    bool fits;
  };
  // The bound is inclusive: 10 bytes fit a bound of 10, and a bound of 9 gives an error rather
  // than the first 9 bytes. For the sparse file the bound is 64 MiB against a size of 4 GiB.
  const Case cases[] = {{"exactly the bound", ten, 10, true},
                        {"one byte over", ten, 9, false},
                        {"4 GiB sparse", huge, 64ULL << 20, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = fs.read_bytes_within(c.path, ReadBounds{.max_bytes = c.max_bytes});
    if (c.fits) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(*read, "0123456789");
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), FsError::io(c.path.string() + " is larger than " +
                                          std::to_string(c.max_bytes) + " bytes"));
    }
  }
}

TEST(LocalFsTest, ReadBytesWithinStopsOnceCancelled) {
  const TempDir dir;
  const LocalFs fs;
  const stdfs::path file = dir.write("a.txt", "text");
  const CancellationToken cancel;
  // Cancelling before the read starts keeps the outcome independent of timing. The file is tiny
  // and readable, so the error can only come from the token.
  cancel.cancel();
  const auto read = fs.read_bytes_within(file, ReadBounds{.cancel = cancel});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), FsError::io(std::string(kBlockingJobCancelled)));
}

TEST(LocalFsTest, ListSortsEntriesAndTakesEachEntrysOwnType) {
  const TempDir dir;
  dir.write("b.txt", "");
  dir.write("a/inner.txt", "");
  dir.write("C.txt", "");
  stdfs::create_directory_symlink(dir.path() / "a", dir.path() / "link");
  const LocalFs fs;

  const auto entries = fs.list(dir.path());
  ASSERT_TRUE(entries);
  // The order is by byte value, not alphabetical without regard to case: "C" (0x43) comes before
  // "a" (0x61). The link points at a directory but is listed as false, because the entry itself is
  // a link.
  const std::vector<DirEntry> expected = {
      {dir.path() / "C.txt", false},
      {dir.path() / "a", true},
      {dir.path() / "b.txt", false},
      {dir.path() / "link", false},
  };
  EXPECT_EQ(*entries, expected);

  const auto of_file = fs.list(dir.path() / "b.txt");
  ASSERT_FALSE(of_file);
  EXPECT_EQ(of_file.error(), (FsError{FsErrorKind::NotDirectory,
                                      (dir.path() / "b.txt").string() + " is not a directory"}));
  const auto of_missing = fs.list(dir.path() / "none");
  ASSERT_FALSE(of_missing);
  EXPECT_EQ(of_missing.error().kind, FsErrorKind::NotFound);
}

TEST(LocalFsTest, WriteBytesCreatesMissingParentsAndReplacesTheContent) {
  const TempDir dir;
  const LocalFs fs;
  const stdfs::path target = dir.path() / "x" / "y" / "z.txt";

  ASSERT_TRUE(fs.write_bytes(target, "long content"));
  // The second text is shorter on purpose: writing it over the first without truncating would
  // leave "shortcontent".
  ASSERT_TRUE(fs.write_bytes(target, "short"));
  EXPECT_EQ(read_file(target), "short");

  ASSERT_TRUE(fs.create_dir_all(dir.path() / "p" / "q"));
  EXPECT_TRUE(stdfs::is_directory(dir.path() / "p" / "q"));

  const auto onto_dir = fs.write_bytes(dir.path() / "p", "x");
  ASSERT_FALSE(onto_dir);
  // The message is the bare system text without the path, so a caller that wants to show the path
  // has to add it.
  EXPECT_EQ(onto_dir.error(), FsError::io("Is a directory"));
}

// The names in `dir`, to see that no temporary file is left behind.
std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir)) names.push_back(entry.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before they are compared with
  // a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(LocalFsTest, WriteBytesReplacesAFileAsOneStepAndKeepsItsMode) {
  const TempDir dir;
  const LocalFs fs;
  const stdfs::path target = dir.write("script.sh", "old content");
  // This is mode 0740. A newly created file would normally get no execute bit, so the replacement
  // has to take the mode over from the old file for the check below to hold.
  stdfs::permissions(target, stdfs::perms::owner_all | stdfs::perms::group_read);
  std::ifstream reader(target, std::ios::binary);  // opened before the write

  ASSERT_TRUE(fs.write_bytes(target, "new"));

  // A reader that had the file open still sees the old content whole: the new content went to
  // another file, renamed into place, rather than into the old one.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), "old content");
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(stdfs::status(target).permissions(),
            stdfs::perms::owner_all | stdfs::perms::group_read);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"script.sh"});
}

TEST(LocalFsTest, WriteBytesCreatesNewFilesWithTheUmaskMode) {
  const TempDir dir;
  const LocalFs fs;
  // Fixes the mask so that the expected mode is known: 0666 without the bits of 022 is 0644. The
  // mask belongs to the whole process, so it is put back before the ASSERT, which could leave the
  // test early.
  const ::mode_t mask = ::umask(022);
  const auto written = fs.write_bytes(dir.path() / "new.txt", "x");
  ::umask(mask);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(stdfs::status(dir.path() / "new.txt").permissions(),
            stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read |
                stdfs::perms::others_read);
}

TEST(LocalFsTest, WriteBytesThroughALinkReplacesTheTargetAndKeepsTheLink) {
  const TempDir dir;
  const LocalFs fs;
  const stdfs::path target = dir.write("real/file.txt", "old");
  stdfs::create_symlink(target, dir.path() / "link.txt");
  // This link's target does not exist yet, though its folder does; writing through the link must
  // create the target and not turn the link into a file.
  stdfs::create_symlink(dir.path() / "real" / "created.txt", dir.path() / "dangling.txt");

  ASSERT_TRUE(fs.write_bytes(dir.path() / "link.txt", "via link"));
  ASSERT_TRUE(fs.write_bytes(dir.path() / "dangling.txt", "made"));

  EXPECT_TRUE(stdfs::is_symlink(dir.path() / "link.txt"));
  EXPECT_EQ(read_file(target), "via link");
  EXPECT_TRUE(stdfs::is_symlink(dir.path() / "dangling.txt"));
  EXPECT_EQ(read_file(dir.path() / "real" / "created.txt"), "made");
  // Exactly these two names also show that no temporary file stays behind in the folder of the
  // targets.
  EXPECT_EQ(names_in(dir.path() / "real"), (std::vector<std::string>{"created.txt", "file.txt"}));
}

TEST(LocalFsTest, WriteBytesWritesIntoAPipeInsteadOfReplacingIt) {
  const TempDir dir;
  const LocalFs fs;
  const stdfs::path fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader must exist, or opening the pipe for writing would wait for one.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);

  ASSERT_TRUE(fs.write_bytes(fifo, "through"));

  char buffer[16] = {};
  // The 7 is the length of "through". The buffer starts zeroed and is longer than that, so the
  // text read is terminated for the comparison that follows.
  EXPECT_EQ(::read(reader, buffer, sizeof buffer), 7);
  EXPECT_EQ(std::string(buffer), "through");
  ::close(reader);
  // Renaming a new file into place, as is done for regular files, would have left a regular file
  // under this name.
  EXPECT_EQ(stdfs::symlink_status(fifo).type(), stdfs::file_type::fifo);
}

TEST_F(FencedFsTest, ReadResolutionKeepsPathsInsideTheRoot) {
  stdfs::create_symlink(outside() / "secret.txt", w() / "file_link");
  stdfs::create_directory_symlink(outside() / "dir", w() / "dir_link");
  stdfs::create_directory_symlink(w() / "src", w() / "src_link");
  // The path of "w2" begins with the same characters as the root "w", so a plain string prefix
  // test would wrongly admit it.
  stdfs::create_directory(base() / "w2");
  const LocalFs fs(LocalFs::Options{.root = w()});

  struct Case {
    std::string_view name;
    stdfs::path path;
    std::optional<stdfs::path> resolved;  // absent: refused as outside the root
  };
  // Links are followed before ".." is applied: "dir_link/.." goes to outside/dir and then up to
  // outside, so the last part lands on outside/secret.txt. Cancelling the two components as text
  // would give w/secret.txt and let it pass. Only the final place counts, which is why
  // "../w/src/main.c" is allowed although it leaves the root on the way. Parts that do not exist
  // are kept as they are.
  const Case cases[] = {
      {"missing parents", "a/b.txt", w() / "a" / "b.txt"},
      {"dot components", "./src/./main.c", w() / "src" / "main.c"},
      {"climbing inside", "src/../src/main.c", w() / "src" / "main.c"},
      {"climbing out", "../x", std::nullopt},
      {"climbing out and back", "../w/src/main.c", w() / "src" / "main.c"},
      {"absolute inside", w() / "src" / "main.c", w() / "src" / "main.c"},
      {"absolute outside", outside() / "secret.txt", std::nullopt},
      {"sibling sharing the prefix", base() / "w2" / "f", std::nullopt},
      {"link to an outside file", "file_link", std::nullopt},
      {"link to an outside folder", "dir_link/inner.txt", std::nullopt},
      {"missing file in a linked outside folder", "dir_link/new.txt", std::nullopt},
      {"link inside the root", "src_link/main.c", w() / "src" / "main.c"},
      {"parent of a link is the target's parent", "dir_link/../secret.txt", std::nullopt},
      {"root itself", ".", w()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto resolved = fs.resolve_read(c.path);
    if (c.resolved) {
      ASSERT_TRUE(resolved) << resolved.error().message;
      EXPECT_EQ(*resolved, *c.resolved);
      continue;
    }
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().kind, FsErrorKind::Denied);
    // The resolved path at the start differs from row to row, so only the common ending is
    // compared here; two full messages are checked after the loop.
    EXPECT_TRUE(resolved.error().message.ends_with(" is outside the world's root " + w().string()))
        << resolved.error().message;
  }

  const auto out = fs.resolve_read("../x");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, outside_message(base() / "x"));
  // The message names the file the link leads to, not the link that was asked for.
  const auto via_link = fs.read_bytes("file_link");
  ASSERT_FALSE(via_link);
  EXPECT_EQ(via_link.error().message, outside_message(outside() / "secret.txt"));
}

TEST_F(FencedFsTest, DotDotBelowAMissingComponentIsRefused) {
  const LocalFs fs(LocalFs::Options{.root = w()});
  // A ".." after a component that does not exist has no real folder to climb from, so it is
  // refused instead of being worked out as text. That holds even for "new/../x", which as text
  // would stay inside the root.
  for (const stdfs::path path : {"missing/../../outside/secret.txt", "missing/..", "new/../x"}) {
    SCOPED_TRACE(path.string());
    const auto resolved = fs.resolve_write(path);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error(), FsError::denied("path has no file name"));
  }
}

TEST_F(FencedFsTest, WritesThroughLinksCannotLeaveTheRoot) {
  stdfs::create_symlink(outside() / "created.txt", w() / "dangling");
  stdfs::create_directory_symlink(outside() / "dir", w() / "dir_link");
  const LocalFs fs(LocalFs::Options{.root = w()});

  struct Case {
    std::string_view name;
    stdfs::path path;
    // What would exist had the write gone through. In the last row it is the folder, since missing
    // parents are made before the file and a late check would leave the folder behind.
    stdfs::path would_touch;
  };
  const Case cases[] = {
      {"dangling link to an outside file", "dangling", outside() / "created.txt"},
      {"new file in a linked outside folder", "dir_link/new.txt", outside() / "dir" / "new.txt"},
      {"new folder in a linked outside folder", "dir_link/sub/f.txt", outside() / "dir" / "sub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto written = fs.write_bytes(c.path, "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, FsErrorKind::Denied);
    EXPECT_FALSE(stdfs::exists(c.would_touch));
  }
  EXPECT_FALSE(fs.create_dir_all("dir_link/made"));
  EXPECT_FALSE(stdfs::exists(outside() / "dir" / "made"));

  // The same object still creates missing folders inside the root, so the refusals above come from
  // the fence and not from a general failure to write.
  ASSERT_TRUE(fs.write_bytes("new/deep/file.txt", "ok"));
  EXPECT_EQ(read_file(w() / "new" / "deep" / "file.txt"), "ok");
}

TEST_F(FencedFsTest, NamesThatAreNotUtf8AreFencedAndShownLossily) {
  // Neither name is valid UTF-8: E9 would need continuation bytes, and FF never occurs in it. File
  // names on Linux are plain bytes, so both can exist on disk.
  const std::string latin1_dir = "caf\xE9";
  const std::string bad_link = "l\xFF";
  dir_.write("w/" + latin1_dir + "/a.txt", "inside");
  stdfs::create_symlink(outside() / "secret.txt", w() / bad_link);
  const LocalFs fs(LocalFs::Options{.root = w()});

  const auto inside = fs.read_bytes(stdfs::path(latin1_dir) / "a.txt");
  ASSERT_TRUE(inside) << inside.error().message;
  EXPECT_EQ(*inside, "inside");

  const auto refused = fs.read_bytes(bad_link);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FsErrorKind::Denied);

  // EF BF BD is the UTF-8 form of the replacement character U+FFFD, which stands in for the bad
  // byte. It appears only in the message; the read above found the file by its original bytes.
  const std::string shown_dir = w().string() + "/caf\xEF\xBF\xBD";
  const auto missing = fs.read_bytes(stdfs::path(latin1_dir) / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, shown_dir + "/none does not exist");
}

TEST_F(FencedFsTest, FenceWritesOnlyLeavesReadsUnconfined) {
  const LocalFs fs(LocalFs::Options{.root = w(), .fence_writes_only = true});

  EXPECT_TRUE(fs.read_bytes(outside() / "secret.txt"));
  EXPECT_EQ(*fs.resolve_read("src/main.c"), w() / "src/main.c");
  // In this mode a relative path is joined to the root for reading but not resolved, so the ".."
  // stays in the result. A full fence would have refused the same path.
  EXPECT_EQ(*fs.resolve_read("../outside/secret.txt"), w() / "../outside/secret.txt");

  const auto written = fs.write_bytes(outside() / "secret.txt", "changed");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, outside_message(outside() / "secret.txt"));
  EXPECT_EQ(read_file(outside() / "secret.txt"), "secret");
}

TEST_F(FencedFsTest, WriteFilesWritesInOrderAndStopsAtTheFirstRefusedFile) {
  const LocalFs fs(LocalFs::Options{.root = w(), .fence_writes_only = true});
  const std::vector<FileWrite> all_inside = {
      {w() / "src" / "main.c", "int main(void);"},
      {w() / "top.txt", "top"},
      {w() / "src" / "new" / "deep.txt", "deep"},
  };
  ASSERT_TRUE(fs.write_files(all_inside));
  for (const FileWrite& write : all_inside) EXPECT_EQ(read_file(write.path), write.bytes);

  // The files are handled one by one with no rollback: the first keeps its new content, the second
  // is refused, and the third is never tried and still holds "top" from the batch before.
  const std::vector<FileWrite> one_outside = {
      {w() / "src" / "main.c", "second"},
      {outside() / "secret.txt", "changed"},
      {w() / "top.txt", "not reached"},
  };
  const auto written = fs.write_files(one_outside);
  ASSERT_FALSE(written);
  // The number in the error is the zero-based index of the file that failed, so 1 means the second
  // entry.
  EXPECT_EQ(written.error(),
            (WriteFilesError{1, FsError::denied(outside_message(outside() / "secret.txt"))}));
  EXPECT_EQ(read_file(w() / "src" / "main.c"), "second");
  EXPECT_EQ(read_file(outside() / "secret.txt"), "secret");
  EXPECT_EQ(read_file(w() / "top.txt"), "top");
}

TEST_F(FencedFsTest, ReadOnlyRefusesEveryWrite) {
  const FsError refused = FsError::denied("this filesystem world is read-only");
  for (const LocalFs& fs : {LocalFs(LocalFs::Options{.read_only = true}),
                            LocalFs(LocalFs::Options{.root = w(), .read_only = true})}) {
    SCOPED_TRACE(fs.configured_root() ? "read-only with a root" : "read-only without a root");
    // The target lies inside the root, so for the second object as well the refusal comes from the
    // read-only flag and not from the fence.
    EXPECT_EQ(fs.write_bytes(w() / "new.txt", "x").error(), refused);
    EXPECT_EQ(fs.create_dir_all(w() / "newdir").error(), refused);
    EXPECT_EQ(fs.write_text(w() / "new.txt", "x").error(), refused);
    EXPECT_TRUE(fs.read_bytes(w() / "src" / "main.c"));
  }
  EXPECT_FALSE(stdfs::exists(w() / "new.txt"));
}

TEST_F(FencedFsTest, WriteRootsAdmitWritesButNotReads) {
  // The write root is added to the main root, and for writes only. The file just written must
  // therefore be checked with read_file, since reading it through the same object is refused.
  const LocalFs fs(LocalFs::Options{.root = w(), .write_roots = {outside() / "dir"}});

  ASSERT_TRUE(fs.write_bytes(outside() / "dir" / "out.txt", "written"));
  EXPECT_EQ(read_file(outside() / "dir" / "out.txt"), "written");

  const auto read = fs.read_bytes(outside() / "dir" / "out.txt");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, outside_message(outside() / "dir" / "out.txt"));
  // Only the folder "dir" was admitted, so a file beside it is still out of reach.
  EXPECT_FALSE(fs.write_bytes(outside() / "secret.txt", "x"));
}

TEST_F(FencedFsTest, WalkAndSearchAreFencedBeforeTheyStart) {
  const LocalFs fs(LocalFs::Options{.root = w()});
  // The start is resolved against the root first, so ".." from w becomes base(). The refusal is
  // the result of the call itself, naming the start folder rather than an entry found below it.
  const auto walked = fs.walk("..", nullptr, CancellationToken::never());
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().message, outside_message(base()));
  const auto searched = fs.search(outside(), SearchQuery{.pattern = "x"});
  ASSERT_FALSE(searched);
  EXPECT_EQ(searched.error().message, outside_message(outside()));
}

TEST_F(FencedFsTest, CanonicalizeResolvesBelowTheRoot) {
  stdfs::create_directory_symlink(w() / "src", w() / "src_link");
  const LocalFs fs(LocalFs::Options{.root = w()});
  // The file new.c does not exist: the link before it is resolved and the missing name is appended
  // unchanged.
  EXPECT_EQ(*fs.canonicalize("src_link/new.c"), w() / "src" / "new.c");
  EXPECT_EQ(*LocalFs().canonicalize(w() / "src_link" / "." / "main.c"), w() / "src" / "main.c");
}

TEST(CanonicalizeLenientTest, ReportsPathsWithoutAnAncestorAndLinkLoops) {
  const TempDir dir;
  // The two links point at each other, so following either never ends. A missing tail is
  // tolerated, but a loop is an error even when it sits in the middle of the path.
  stdfs::create_symlink(dir.path() / "loop_b", dir.path() / "loop_a");
  stdfs::create_symlink(dir.path() / "loop_a", dir.path() / "loop_b");

  EXPECT_EQ(canonicalize_lenient("").error(), FsError::denied("path has no resolvable ancestor"));
  const auto loop = canonicalize_lenient(dir.path() / "loop_a" / "x");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error(),
            FsError::io(std::make_error_code(std::errc::too_many_symbolic_link_levels)));

  // The working directory is reported as an absolute path, and a relative path is resolved from
  // there although none of its parts exist.
  const stdfs::path cwd = stdfs::current_path();
  EXPECT_EQ(*canonicalize_lenient("not-here/x"), cwd / "not-here" / "x");
}

TEST(IsWithinTest, ComparesWholeComponents) {
  struct Case {
    std::string_view path;
    std::string_view root;
    bool within;
  };
  // "/r2/a" starts with the characters of "/r", but its first component is "r2" and not "r", so it
  // is outside. A path counts as within itself, a trailing slash on the root changes nothing, and
  // a parent is not within its child.
  const Case cases[] = {
      {"/r/a", "/r", true},  {"/r", "/r", true}, {"/r2/a", "/r", false},
      {"/r/a", "/r/", true}, {"/", "/r", false}, {"/r/a/b", "/r/a", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + std::string(c.root));
    EXPECT_EQ(is_within(c.path, c.root), c.within);
  }
}

}  // namespace
}  // namespace vintrel::world
