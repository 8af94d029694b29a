/*
 * Exercises the file-writing helpers on real files in temporary folders: appending, private
 * overwrites, atomic replacement, batches of replacements and the removal of what interrupted
 * writers leave. Atomic replacement fills a temporary file beside the target and then renames it
 * over the target, so a reader finds the old or the new content whole. To check that, some tests
 * fork a writer, wait for a byte on a pipe that says it runs, and kill or stop it while its
 * temporary file is partly filled.
 */
#include "engine/capabilities/fs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vintrel::capabilities::fs {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::read_file;
using kelvane::testing::TempDir;

// This must stay equal to the prefix the writer uses. With another prefix temp_files() would find
// nothing, and the checks that no temporary file is left would pass without testing anything.
constexpr std::string_view kTempPrefix = ".vintrel-tmp-";

// The mask 07777 keeps the set-id and sticky bits along with the permissions, so a stray special
// bit fails a comparison too. stat follows links; if it fails, the expectation is recorded and the
// zeroed struct gives mode 0.
std::uint32_t mode_of(const stdfs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

// Looks at the folder itself and not below it, in no particular order. A missing folder makes the
// iterator throw.
std::vector<stdfs::path> temp_files(const stdfs::path& dir) {
  std::vector<stdfs::path> found;
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(kTempPrefix)) found.push_back(entry.path());
  }
  return found;
}

// Sets the umask for the length of a scope. The umask belongs to the whole process, so the
// destructor has to restore the old one or later tests would create files under the wrong mask.
// Copying is disabled because a copy would restore it a second time, at another moment.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t old_;
};

TEST(AppendWholeTest, CreatesWithTheModeAndAppendsToWhatIsThere) {
  TempDir dir;
  const stdfs::path file = dir.path() / "journal.log";
  ASSERT_TRUE(append_whole(file, "one\n", 0600));
  ASSERT_TRUE(append_whole(file, "two\n", 0644));  // an existing file keeps its mode
  EXPECT_EQ(read_file(file), "one\ntwo\n");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Unlike atomic_replace, append_whole does not create missing parent folders: the open fails and
  // the message names that step.
  auto missing = append_whole(dir.path() / "no-such-folder" / "x.log", "x", 0600);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("append: open("), std::string::npos);
}

// A dump or spill file is written in place, private to its owner whatever was there before, and
// never through a link.
TEST(OverwritePrivateFileTest, LeavesTheBytesPrivateInPlaceAndNeverFollowsALink) {
  const TempDir dir;
  // A umask of 0 removes no bits, so the 0600 checked below has to come from the function and not
  // from the environment.
  const UmaskScope mask(0);
  const stdfs::path victim = dir.write("victim.txt", "keep");
  stdfs::create_symlink(victim, dir.path() / "link.log");
  // These 29 bytes are longer than the 6 of "output", so a write that did not cut the file first
  // would leave the old tail behind.
  dir.write("longer.log", "an older and much longer text");
  ::chmod((dir.path() / "longer.log").c_str(), 0644);
  struct Case {
    std::string_view name;
    std::string_view file;
    bool written;
  };
  const Case cases[] = {
      {"a new file", "new.log", true},
      {"a longer file of another mode", "longer.log", true},
      {"a link", "link.log", false},
      {"a missing folder", "missing/x.log", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path target = dir.path() / c.file;
    const auto done = overwrite_private_file(target, "output");
    ASSERT_EQ(done.has_value(), c.written) << (done ? "" : done.error().message());
    // The message names the open step, so a refused target fails before a byte is written. The
    // checks after this block would follow the link to the victim, which is why the case ends
    // here.
    if (!c.written) {
      EXPECT_NE(done.error().message().find("overwrite: open(" + target.string() + ")"),
                std::string::npos)
          << done.error().message();
      continue;
    }
    EXPECT_EQ(read_file(target), "output");
    EXPECT_EQ(mode_of(target), 0600u);
  }
  // Read after the loop, this shows that the attempt through link.log did not reach the file
  // behind it.
  EXPECT_EQ(read_file(victim), "keep");
}

TEST(AtomicReplaceTest, LeavesExactlyTheRequestedModeWhateverTheUmask) {
  const TempDir dir;
  struct Case {
    mode_t umask;
    std::uint32_t mode;
  };
  // The pairs separate the requested mode from what the umask would give: under 077 a plain create
  // turns 0644 into 0600 and 0755 into 0700. The last pair asks for a file its owner may not
  // write, so that mode must not get in the way of writing the content.
  const Case cases[] = {{022, 0600}, {077, 0644}, {0, 0600}, {077, 0755}, {022, 0400}};
  for (const Case& c : cases) {
    // The trace prints both values in decimal: 022 shows as 18 and 0600 as 384.
    SCOPED_TRACE(std::to_string(c.umask) + " " + std::to_string(c.mode));
    const UmaskScope mask(c.umask);
    const stdfs::path target = dir.path() / "file";
    ASSERT_TRUE(atomic_replace(target, "content", {.mode = c.mode}));
    EXPECT_EQ(mode_of(target), c.mode);
    EXPECT_EQ(read_file(target), "content");
    // Without this the next case would replace an existing file instead of creating one. Removing
    // works for mode 0400 too, since it needs write permission on the folder and not on the file.
    stdfs::remove(target);
  }
}

TEST(AtomicReplaceTest, ReplacesAnExistingFileAndLeavesNoTemporaryFile) {
  const TempDir dir;
  const stdfs::path target = dir.write("config.json", "old");
  // The old file gets 0777, so finding 0600 afterwards shows that the requested mode wins over the
  // mode of the file being replaced.
  stdfs::permissions(target, stdfs::perms::all);
  ASSERT_TRUE(atomic_replace(target, "new", {.mode = 0600}));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

TEST(AtomicReplaceTest, CreatesMissingParentDirectories) {
  const TempDir dir;
  const stdfs::path target = dir.path() / "a" / "b" / "c" / "tokens.json";
  ASSERT_TRUE(atomic_replace(target, "{}", {.mode = 0600}));
  EXPECT_EQ(read_file(target), "{}");
}

TEST(AtomicReplaceTest, BareFileNameIsWrittenInTheWorkingDirectory) {
  const TempDir dir;
  const stdfs::path before = stdfs::current_path();
  stdfs::current_path(dir.path());
  const auto written = atomic_replace("plain.txt", "x", {.mode = 0644});
  // The working directory is restored before the assertion: a failed ASSERT returns at once and
  // would leave the process inside a temporary folder.
  stdfs::current_path(before);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(read_file(dir.path() / "plain.txt"), "x");
}

TEST(AtomicReplaceTest, ReportsEachFailedStepWithItsContext) {
  const TempDir dir;
  const stdfs::path blocker = dir.write("blocker", "a file, not a directory");
  // A file cannot be renamed over a directory, so this target lets the write get as far as its
  // last step. That is the case in which a temporary file exists and has to be cleaned up.
  stdfs::create_directories(dir.path() / "occupied" / "child");

  struct Case {
    std::string_view name;
    stdfs::path target;
    std::string message_prefix;
  };
  // The cases fail at different steps: finding the parent, creating it, and the final rename.
  // Where the system adds its own error text, the expected prefix stops at the colon before it, as
  // that wording varies between platforms.
  const Case cases[] = {
      {"root directory", "/", "atomic_write: path has no parent"},
      {"empty path", "", "atomic_write: path has no parent"},
      {"parent is a file", blocker / "sub" / "x",
       "atomic_write: create_dir_all(" + (blocker / "sub").string() + "): "},
      {"target is a non-empty directory", dir.path() / "occupied",
       "atomic_write: persist(" + (dir.path() / "occupied").string() + "): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto written = atomic_replace(c.target, "x", {.mode = 0600});
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().message().starts_with(c.message_prefix))
        << written.error().message();
  }
  // Full equality here, where the loop compares a prefix: this failure has no system error, so
  // nothing may follow the message.
  EXPECT_EQ(atomic_replace("/", "x", {.mode = 0600}).error().message(),
            "atomic_write: path has no parent");
  EXPECT_TRUE(temp_files(dir.path()).empty()) << "a failed write left its temporary file";
  EXPECT_EQ(read_file(blocker), "a file, not a directory");
}

// A writer killed at any moment leaves the old or the new file, whole and with its own mode:
// with an exact mode, and as the tools write (the existing file's mode and owner kept).
TEST(AtomicReplaceTest, KilledWriterLeavesTheOldOrTheNewFile) {
  struct Writer {
    std::string_view name;
    bool keeps_mode;
  };
  const Writer writers[] = {{"exact mode", false}, {"existing attributes kept", true}};
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    const TempDir dir;
    const stdfs::path target = dir.path() / "state.json";
    // The two contents use different letters and sizes, so a mixed or shortened file equals
    // neither. At 16 MiB the new one takes long enough to write that the parent can catch the
    // child in the middle.
    const std::string old_content(1 << 20, 'o');
    const std::string new_content(16 << 20, 'n');
    ASSERT_TRUE(atomic_replace(target, old_content, {.mode = 0640}));
    // The old file has mode 0640. With an exact mode the new one gets 0600, so the mode shows
    // which file is in place; with kept attributes both are 0640.
    const std::uint32_t new_mode = writer.keeps_mode ? 0640u : 0600u;
    // Runs in the child, so existing_attributes() reads the target as it is just before the
    // replacement.
    const auto write_new = [&] {
      return writer.keeps_mode
                 ? atomic_replace(target, new_content, existing_attributes(target)).has_value()
                 : atomic_replace(target, new_content, {.mode = 0600}).has_value();
    };

    int killed_mid_write = 0;
    for (int round = 0; round < 16; ++round) {
      SCOPED_TRACE(round);
      // The child sends one byte when it is about to write. Until then the parent waits, so the
      // time needed to start the process does not count towards the moment of the kill.
      int ready[2];
      ASSERT_EQ(::pipe(ready), 0);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(ready[0]);
        const char go = 'x';
        // Leaving through _exit skips destructors and exit handlers. A normal return would run the
        // test framework in the child and destroy its copy of the TempDir while the parent still
        // uses the folder.
        if (::write(ready[1], &go, 1) != 1) ::_exit(2);
        ::_exit(write_new() ? 0 : 1);
      }
      ::close(ready[1]);
      // The parent has closed its own write end, so if the child dies early this read returns 0
      // instead of blocking, and the assertion fails.
      char go = 0;
      ASSERT_EQ(::read(ready[0], &go, 1), 1);
      ::close(ready[0]);

      if (round % 2 == 0) {
        // Kill once the temporary file holds part of the new bytes, or once the child is done.
        bool partial = false;
        int status = 0;
        // With WNOHANG waitpid returns 0 while the child still runs, so the loop ends either on a
        // partial file or when the child is done.
        while (!partial && ::waitpid(child, &status, WNOHANG) == 0) {
          for (const stdfs::path& temp : temp_files(dir.path())) {
            // The writer may rename the file between the listing and this call. The error is then
            // dropped and the entry is simply not counted.
            std::error_code ignored;
            const auto size = stdfs::file_size(temp, ignored);
            if (!ignored && size > 0 && size < new_content.size()) partial = true;
          }
        }
        if (partial) ++killed_mid_write;
      } else {
        // Kill at a different point of the write each round.
        std::atomic<int> spin{0};
        // Round 1 spins 200,000 times and round 15 spins 3,000,000 times, which spreads the kills
        // of the odd rounds over the write.
        while (spin.fetch_add(1, std::memory_order_relaxed) < round * 200'000) {
        }
      }
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);

      // The child has been waited for by now, so nothing changes the target while it is read.
      const std::string content = read_file(target);
      const bool is_old = content == old_content;
      const bool is_new = content == new_content;
      ASSERT_TRUE(is_old || is_new) << "target has " << content.size() << " bytes";
      // Mode and content have to change together: new bytes with the old mode would mean that the
      // mode was set after the rename.
      EXPECT_EQ(mode_of(target), is_old ? 0640u : new_mode);

      // A killed writer cannot clean up. A partial file left here would be found at once in the
      // next even round and counted as that round's catch.
      for (const stdfs::path& temp : temp_files(dir.path())) stdfs::remove(temp);
      // Puts the old content and mode back, so the next round again starts from a file that
      // differs from the new one.
      if (is_new) {
        ASSERT_TRUE(atomic_replace(target, old_content, {.mode = 0640}));
      }
    }
    // If no kill ever hit a partial write, the checks above would hold without testing an
    // interruption, so that outcome fails the test.
    EXPECT_GT(killed_mid_write, 0) << "no round killed the writer in the middle of the write";
  }
}

// Splits the time into whole seconds and the rest, as timespec wants it: 1,500,000,000 ns become 1
// s and 500,000,000 ns. Access and modification time are both set, and on a link it is the link's
// own time that changes, not its target's.
void set_written_at(const stdfs::path& path, std::chrono::system_clock::time_point at) {
  const std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  const timespec when{ns / 1'000'000'000, ns % 1'000'000'000};
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// lstat looks at the entry itself, so a link counts as present even if its target is gone.
bool present(const stdfs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Only what an interrupted replacement leaves is removed: a regular file of this user, named
// exactly as the writer names its temporary files, last written before the given time.
TEST(RemoveInterruptedTempFilesTest, RemovesOnlyTheWritersOwnOldTemporaryFiles) {
  using std::chrono::hours;
  using std::chrono::seconds;
  const TempDir dir;
  const stdfs::path folder = dir.path() / "data";
  const stdfs::path elsewhere = dir.path() / "elsewhere";
  stdfs::create_directories(folder);
  stdfs::create_directories(elsewhere);
  const auto before = std::chrono::system_clock::now();
  const auto old = before - hours(1);
  // The suffix "target" has six letters and the file is an hour old, so it would qualify for
  // removal itself. It survives if the removal neither follows the link that points here nor
  // enters this folder through one.
  const stdfs::path linked = elsewhere / ".vintrel-tmp-target";
  std::ofstream(linked) << "not ours to remove";
  set_written_at(linked, old);

  enum class Kind { File, Link, Folder, OtherUsersFile };
  struct Case {
    std::string_view name;
    std::string entry;
    Kind kind;
    std::chrono::system_clock::time_point written;
    bool removed;
  };
  // A removable name is the prefix plus exactly six letters or digits. The time limit is strict: a
  // file written exactly at the given time stays, and one from an hour earlier goes.
  const Case cases[] = {
      {"an old temporary file", ".vintrel-tmp-aB3xY9", Kind::File, old, true},
      {"another one", ".vintrel-tmp-000000", Kind::File, old, true},
      {"one written at the given time", ".vintrel-tmp-Nw0000", Kind::File, before, false},
      {"one written since", ".vintrel-tmp-Nw0001", Kind::File, before + seconds(1), false},
      {"a shorter suffix", ".vintrel-tmp-abc12", Kind::File, old, false},
      {"a longer suffix", ".vintrel-tmp-abc1234", Kind::File, old, false},
      {"a character the suffixes never hold", ".vintrel-tmp-ab-123", Kind::File, old, false},
      {"a name that only contains the pattern", "x.vintrel-tmp-abc123", Kind::File, old, false},
      {"the replaced file", "providers.json", Kind::File, old, false},
      {"a symbolic link", ".vintrel-tmp-link01", Kind::Link, old, false},
      {"a folder", ".vintrel-tmp-fold01", Kind::Folder, old, false},
      {"another user's file", ".vintrel-tmp-other1", Kind::OtherUsersFile, old, false},
  };
  // Giving a file to another user needs root, so that case is skipped otherwise, both here and in
  // the check of the results.
  const bool can_give_away = ::geteuid() == 0;
  std::size_t expected = 0;
  for (const Case& c : cases) {
    const stdfs::path path = folder / c.entry;
    switch (c.kind) {
    case Kind::File: std::ofstream(path) << "left"; break;
    case Kind::Link: stdfs::create_symlink(linked, path); break;
    case Kind::Folder: stdfs::create_directory(path); break;
    case Kind::OtherUsersFile:
      // This continues the loop over the cases, not just the switch, so neither the time nor the
      // expected count is touched for an entry that was not created.
      if (!can_give_away) continue;
      std::ofstream(path) << "theirs";
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
      break;
    }
    // Has to come after the entry is created, since writing a file sets its modification time to
    // now.
    set_written_at(path, c.written);
    if (c.removed) ++expected;
  }
  if (!can_give_away)
    std::printf("another user's file is not tried: the test does not run as root\n");

  const auto removed = remove_interrupted_temp_files(folder, before);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, expected);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.kind == Kind::OtherUsersFile && !can_give_away) continue;
    // The count alone could be right with the wrong files gone, so each entry is checked by name
    // as well.
    EXPECT_EQ(present(folder / c.entry), !c.removed);
  }
  EXPECT_EQ(read_file(linked), "not ours to remove");

  struct Place {
    std::string_view name;
    stdfs::path dir;
  };
  const stdfs::path link_to_folder = dir.path() / "link-to-elsewhere";
  stdfs::create_directory_symlink(elsewhere, link_to_folder);
  // Gives the linked folder something that would be removed if the link were followed; the last
  // line of the test checks that it is still there.
  const stdfs::path old_file = elsewhere / ".vintrel-tmp-old123";
  std::ofstream(old_file) << "left";
  set_written_at(old_file, old);
  const Place places[] = {
      {"a missing folder", dir.path() / "missing"},
      {"a symbolic link to a folder", link_to_folder},
      {"a file", linked},
  };
  for (const Place& place : places) {
    SCOPED_TRACE(place.name);
    const auto none = remove_interrupted_temp_files(place.dir, before);
    // A place that cannot be searched is a success with a count of 0, not an error, so a caller
    // need not check the folder first.
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_EQ(*none, 0u);
  }
  EXPECT_TRUE(present(old_file));
}

// Starts a child that replaces `target` with `content` and returns its id once it runs.
pid_t start_writer(const stdfs::path& target, const std::string& content) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    const char go = 'x';
    if (::write(ready[1], &go, 1) != 1) ::_exit(2);
    ::_exit(atomic_replace(target, content, {.mode = 0600}) ? 0 : 1);
  }
  ::close(ready[1]);
  char go = 0;
  // Testing the child id first skips the read when the fork failed. A child that dies before its
  // byte makes the read return 0, and the caller gets -1 in both cases. On success the caller has
  // to wait for the child.
  const bool started = child > 0 && ::read(ready[0], &go, 1) == 1;
  ::close(ready[0]);
  return started ? child : -1;
}

// Waits until the writer's temporary file (one not in `known`) holds part of `size` bytes, or
// until the writer is done; says which.
bool caught_mid_write(pid_t child, const stdfs::path& dir, std::size_t size,
                      const std::vector<stdfs::path>& known) {
  while (true) {
    for (const stdfs::path& temp : temp_files(dir)) {
      // A file left by an earlier killed writer stays partial for good, so without this check it
      // would be taken for the work of the current one.
      if (std::find(known.begin(), known.end(), temp) != known.end()) continue;
      std::error_code ignored;
      const auto written = stdfs::file_size(temp, ignored);
      if (!ignored && written > 0 && written < size) return true;
    }
    int status = 0;
    // A result of 0 means that the child still runs. Otherwise it has ended, and its exit status
    // is collected here.
    if (::waitpid(child, &status, WNOHANG) != 0) return false;
  }
}

// A writer killed in the middle of a replacement leaves its temporary file behind; the removal
// at a later start takes it, and spares the file of a writer that is still at work, which then
// completes its replacement.
TEST(RemoveInterruptedTempFilesTest, TakesWhatAKilledWriterLeftAndSparesAWriterAtWork) {
  const TempDir dir;
  const stdfs::path target = dir.path() / "providers.json";
  const std::string old_content(1 << 20, 'o');
  const std::string new_content(16 << 20, 'n');
  ASSERT_TRUE(atomic_replace(target, old_content, {.mode = 0600}));

  std::vector<stdfs::path> left;
  // Catching a writer depends on timing, so up to 16 rounds are tried and the loop stops at the
  // first one that leaves a file behind.
  for (int round = 0; round < 16 && left.empty(); ++round) {
    const pid_t killed = start_writer(target, new_content);
    ASSERT_GT(killed, 0);
    const bool mid_write = caught_mid_write(killed, dir.path(), new_content.size(), {});
    if (mid_write) ::kill(killed, SIGKILL);
    ::waitpid(killed, nullptr, 0);
    if (mid_write) {
      left = temp_files(dir.path());
    } else {
      // This writer finished and put the new content in place, so the old one is restored for the
      // next round and for the check after the loop.
      ASSERT_TRUE(atomic_replace(target, old_content, {.mode = 0600}));
    }
  }
  ASSERT_EQ(left.size(), 1u) << "no round killed the writer in the middle of its write";
  // The killed writer had filled its temporary file in part, and the target must not have changed.
  EXPECT_EQ(read_file(target), old_content);
  // As an earlier run leaves it.
  set_written_at(left[0], std::chrono::system_clock::now() - std::chrono::hours(1));

  // The start, with the margin the start-up job keeps for file times that lag the clock.
  const auto start = std::chrono::system_clock::now() - std::chrono::seconds(1);
  bool spared = false;
  for (int round = 0; round < 16 && !spared; ++round) {
    const pid_t at_work = start_writer(target, new_content);
    ASSERT_GT(at_work, 0);
    // Passing the leftover as known makes this wait for the second writer's own temporary file.
    if (!caught_mid_write(at_work, dir.path(), new_content.size(), left)) {
      ::waitpid(at_work, nullptr, 0);
      continue;
    }
    ::kill(at_work, SIGSTOP);
    int status = 0;
    // SIGSTOP freezes the writer with its file half written. WUNTRACED makes waitpid report a stop
    // as well as an exit, so the removal below runs once the writer really stands still.
    ASSERT_EQ(::waitpid(at_work, &status, WUNTRACED), at_work);
    ASSERT_TRUE(WIFSTOPPED(status));
    // One file is the hour-old leftover and the other belongs to the stopped writer.
    ASSERT_EQ(temp_files(dir.path()).size(), 2u);

    // The leftover was last written before the start and goes, while the stopped writer's file was
    // written after it and stays.
    const auto removed = remove_interrupted_temp_files(dir.path(), start);
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(*removed, 1u);
    EXPECT_FALSE(present(left[0]));
    EXPECT_EQ(temp_files(dir.path()).size(), 1u);

    ::kill(at_work, SIGCONT);
    // Exit status 0 means that the writer's rename still found its temporary file, so the removal
    // did not take it away.
    ASSERT_EQ(::waitpid(at_work, &status, 0), at_work);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the spared writer could not finish";
    spared = true;
  }
  ASSERT_TRUE(spared) << "no round caught the second writer in the middle of its write";
  EXPECT_EQ(read_file(target), new_content);
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

TEST(AtomicReplaceTest, KeepsTheModeOfTheFileItReplacesAndTheUmaskForNewOnes) {
  const TempDir dir;
  // 027 turns 0666 into 0640, where the common 022 would give 0644, so the check below depends on
  // the umask actually in force.
  const UmaskScope mask(027);
  const stdfs::path fresh = dir.path() / "fresh.txt";
  ASSERT_TRUE(atomic_replace(fresh, "new", existing_attributes(fresh)));
  EXPECT_EQ(mode_of(fresh), 0640u);  // 0666 reduced by the umask, as a plain create

  const stdfs::path script = dir.path() / "run.sh";
  ASSERT_TRUE(atomic_replace(script, "old", {.mode = 0750}));
  const FileAttributes kept = existing_attributes(script);
  EXPECT_EQ(kept.mode, 0750u);
  // The owner is optional, and for a file that exists it must be filled in, as a replacement
  // creates a new file that would otherwise not carry it over.
  ASSERT_TRUE(kept.owner);
  EXPECT_EQ(kept.owner->uid, ::getuid());
  ASSERT_TRUE(atomic_replace(script, "new", kept));
  EXPECT_EQ(mode_of(script), 0750u);
  EXPECT_EQ(read_file(script), "new");
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

// Records each directory flush and, at the moment of the flush, whether every file replaced into
// that directory already has its new content there; fails the flush of the directories in
// `failing`.
class FlushRecorder {
 public:
  explicit FlushRecorder(std::map<stdfs::path, std::string> expected,
                         std::vector<stdfs::path> failing = {})
      : expected_(std::move(expected)), failing_(std::move(failing)) {}

  // The returned function captures this object, so a recorder has to outlive the batch that holds
  // it. The tests declare the recorder first, which also covers a flush from the batch's
  // destructor.
  ReplaceBatch::SyncDir sync_dir() {
    return [this](const stdfs::path& dir) -> Result<void, FsError> {
      flushed_.push_back(dir);
      for (const auto& [file, content] : expected_) {
        // Looks at files directly in the flushed folder. Old content at this point means that the
        // flush came before the rename it should make durable.
        if (file.parent_path() == dir && read_file(file) != content) {
          renamed_before_flush_ = false;
        }
      }
      // The folder has already been recorded, so a failed flush still appears in flushed().
      if (std::find(failing_.begin(), failing_.end(), dir) != failing_.end()) {
        return Err(FsError{"atomic_write: fsync parent " + dir.string(),
                           std::make_error_code(std::errc::io_error)});
      }
      return {};
    };
  }
  const std::vector<stdfs::path>& flushed() const { return flushed_; }
  bool renamed_before_flush() const { return renamed_before_flush_; }

 private:
  std::map<stdfs::path, std::string> expected_;
  std::vector<stdfs::path> failing_;
  std::vector<stdfs::path> flushed_;
  bool renamed_before_flush_ = true;
};

TEST(ReplaceBatchTest, FlushesEachDirectoryOnceAfterAllOfItsRenames) {
  const TempDir dir;
  const stdfs::path a = dir.path() / "a";
  const stdfs::path b = dir.path() / "b";
  const stdfs::path deep = b / "c";
  const stdfs::path fresh = dir.path() / "fresh";
  // Directories interleaved, as a walk that lists a folder's files around a subfolder's gives.
  const std::vector<std::pair<stdfs::path, std::string>> writes = {
      {a / "1.txt", "a1"},    {b / "1.txt", "b1"}, {a / "2.txt", "a2"},
      {deep / "1.txt", "c1"}, {a / "3.txt", "a3"}, {fresh / "new.txt", "created"},
  };
  for (const auto& [file, content] : writes) {
    // The fresh folder is left out, so replace() has to create it together with its file.
    if (file.parent_path() != fresh) dir.write(stdfs::relative(file, dir.path()).string(), "old");
  }
  FlushRecorder recorder({writes.begin(), writes.end()});
  ReplaceBatch batch(recorder.sync_dir());
  for (const auto& [file, content] : writes) {
    ASSERT_TRUE(batch.replace(file, content, existing_attributes(file)));
  }
  // The files are replaced at once, but the flushes wait for commit().
  EXPECT_TRUE(recorder.flushed().empty()) << "a replacement flushed its directory itself";

  ASSERT_TRUE(batch.commit());
  // Six writes touch four folders, and those are flushed in the order in which the batch first met
  // them.
  EXPECT_EQ(recorder.flushed(), (std::vector<stdfs::path>{a, b, deep, fresh}));
  EXPECT_TRUE(recorder.renamed_before_flush());
  for (const auto& [file, content] : writes) EXPECT_EQ(read_file(file), content) << file;
  for (const stdfs::path& folder : {a, b, deep, fresh}) EXPECT_TRUE(temp_files(folder).empty());

  // The first commit leaves nothing to flush, so a second one succeeds without calling the
  // recorder.
  ASSERT_TRUE(batch.commit());
  EXPECT_EQ(recorder.flushed().size(), 4u) << "a second commit flushed again";
}

TEST(ReplaceBatchTest, ReportsTheFirstDirectoryItCouldNotFlushAndStillFlushesTheRest) {
  const TempDir dir;
  const stdfs::path a = dir.path() / "a";
  const stdfs::path b = dir.path() / "b";
  const stdfs::path c = dir.path() / "c";
  // Flushing a and b fails, while c works.
  FlushRecorder recorder({}, {a, b});
  ReplaceBatch batch(recorder.sync_dir());
  // The order c, b, a, b makes b the first folder to fail, although a comes before it by name and
  // in the failing list.
  for (const stdfs::path& file : {c / "1.txt", b / "1.txt", a / "1.txt", b / "2.txt"}) {
    ASSERT_TRUE(batch.replace(file, "x", {}));
  }
  const auto committed = batch.commit();
  ASSERT_FALSE(committed);
  // Names the first file replaced in that folder, 1.txt and not the later 2.txt.
  EXPECT_EQ(committed.error().first_target, b / "1.txt");
  EXPECT_EQ(committed.error().error.message(),
            "atomic_write: fsync parent " + b.string() + ": " +
                std::make_error_code(std::errc::io_error).message());
  // a comes after b here, so the failure of b did not end the flushing.
  EXPECT_EQ(recorder.flushed(), (std::vector<stdfs::path>{c, b, a}));
}

TEST(ReplaceBatchTest, ABatchDroppedWithoutCommitStillFlushes) {
  const TempDir dir;
  FlushRecorder recorder({});
  {
    ReplaceBatch batch(recorder.sync_dir());
    ASSERT_TRUE(batch.replace(dir.path() / "x.txt", "x", {}));
  }
  EXPECT_EQ(recorder.flushed(), (std::vector<stdfs::path>{dir.path()}));
}

}  // namespace
}  // namespace vintrel::capabilities::fs
