/*
 * Checks what background jobs are built from: the bounded output buffer, the status text, owner
 * identity and the job table. Only one test starts a shell; it learns the process group through a
 * named pipe and then destroys the table to see the whole group die.
 */
#include "engine/capabilities/tools/bash/background_jobs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>

#include "engine/capabilities/world/local_shell.h"
#include "tests/support/process_group.h"
#include "tests/support/temp_dir.h"

namespace vintrel::tools::bash {
namespace {

using jobs::Buf;
using jobs::Status;
using kelvane::testing::group_exists;
using kelvane::testing::GroupReaper;
using kelvane::testing::read_fifo_line;
using kelvane::testing::TempDir;

TEST(JobBuf, KeepsTheNewestBytesAndCountsThemAll) {
  struct Case {
    std::string_view name;
    std::size_t first;
    std::size_t second;
    std::size_t kept;
  };
  const Case cases[] = {
      {"both fit", 10, 20, 30},
      {"exactly the cap", kJobOutputBytes - 5, 5, kJobOutputBytes},
      {"one byte over", kJobOutputBytes, 1, kJobOutputBytes},
      {"one append larger than the cap", 3, kJobOutputBytes + 100, kJobOutputBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buf buf;
    buf.append(std::string(c.first, 'a'));
    // The single 'z' at the end shows that the newest byte survives. `second` must be at least 1,
    // or the subtraction would wrap around.
    buf.append(std::string(c.second - 1, 'b') + "z");
    EXPECT_EQ(buf.total, c.first + c.second);
    ASSERT_EQ(buf.data.size(), c.kept);
    EXPECT_EQ(buf.data.back(), 'z');
    // What the second append leaves free is filled by the newest 'a' bytes: for 10 and 20 bytes,
    // 30 - 20 = 10 of them stay, so the first other byte is at index 10. An append larger than the
    // cap leaves none.
    const std::size_t old_kept = c.kept > c.second ? c.kept - c.second : 0;
    EXPECT_EQ(buf.data.find_first_not_of('a'), old_kept);
  }
}

TEST(JobStatus, DescribesItselfAsPollsShowIt) {
  EXPECT_EQ(Status{}.describe(), "running");
  EXPECT_EQ((Status{Status::Kind::Exited, 0}).describe(), "exited (code 0)");
  EXPECT_EQ((Status{Status::Kind::Exited, -1}).describe(), "exited (code -1)");
  // The code of a killed job is not shown, unlike that of an exited one.
  EXPECT_EQ((Status{Status::Kind::Killed, 137}).describe(), "killed");
}

TEST(JobOwner, FreshOwnersDiffer) {
  const JobOwner one = JobOwner::fresh();
  const JobOwner copy = one;
  EXPECT_EQ(one, copy);
  EXPECT_NE(one, JobOwner::fresh());
}

TEST(JobTable, DroppingTheTableKillsTheGroupsOfItsJobs) {
  const TempDir dir;
  const GroupReaper reaper;
  const std::string fifo = (dir.path() / "pid").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ManualClock clock;
  // Held by pointer so that the test can destroy the table while the clock it was given is still
  // alive.
  auto table = std::make_unique<JobTable>(clock);
  const JobOwner owner = JobOwner::fresh();
  const auto id = table->start(owner, "echo $$ > " + fifo + "; sleep 1000 & sleep 1000",
                               std::make_shared<world::LocalShell>(clock), {});
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, "bg-1");
  // Reading the pipe waits until the shell has written its id, so the group exists before the
  // table goes.
  const int pgid = std::stoi(read_fifo_line(fifo));
  EXPECT_TRUE(group_exists(pgid));
  table.reset();
  // A killed process stays in its group until it is waited for, so reaping comes before the check.
  GroupReaper::reap(pgid);
  EXPECT_FALSE(group_exists(pgid));
}

TEST(JobTable, WaitingForAnUnknownJobReturnsAtOnce) {
  JobTable table;
  // No job was started, so a wait that did not return at once would hang the test.
  EXPECT_FALSE(table.wait_for("bg-1", JobPhase::Ended));
}

}  // namespace
}  // namespace vintrel::tools::bash
