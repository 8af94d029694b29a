// Background shell jobs: commands that run on after the tool call that started them, with their
// newest output kept for later polls.
//
// A `JobTable` holds up to `kMaxJobs` jobs. Each job has a reader thread that owns the command's
// process, appends everything it prints (standard output and standard error in arrival order) to
// a buffer that keeps the newest `kJobOutputBytes`, and records how it ended. A poll hands out the
// bytes printed since the previous poll; the poll that finds the job ended and its output closed
// is the last one and removes the job. A kill asks the reader to kill the command's whole process
// group.
//
// Jobs outlive the tool call and the turn that started them, but belong to the session that did
// (its `JobOwner`): polls and kills from another session are refused, so that one session can
// neither read nor stop another's commands.
//
//   JobOwner owner = JobOwner::fresh();  // one per session, shared by its three job tools
//   auto id = JobTable::process_wide()->start(owner, "make -j8", shell, {.cwd = workspace});
//   auto polled = JobTable::process_wide()->poll(owner, *id);  // new output and the status
//   JobTable::process_wide()->kill(owner, *id);
//
// Dropping a table kills every job still in it and waits for their readers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/capabilities/world/world.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/result.h"

namespace vintrel::tools::bash {

// Jobs a table holds at most when a new one is started.
inline constexpr std::size_t kMaxJobs = 64;
// Output kept per job between two polls: the newest bytes.
inline constexpr std::size_t kJobOutputBytes = 256 * 1024;
// How long a job's output may go on after its shell has ended before the job counts as "still
// writing", and how long it may go on after a kill before it is cut off.
inline constexpr Duration kPumpGrace = std::chrono::milliseconds(200);

namespace jobs {

// The newest output of one job.
struct Buf {
  std::string data;         // at most kJobOutputBytes: the newest bytes
  std::uint64_t total = 0;  // bytes ever appended

  // Appends `bytes`, then drops the oldest bytes beyond kJobOutputBytes.
  void append(std::string_view bytes);
};

struct Status {
  enum class Kind { Running, Exited, Killed };

  Kind kind = Kind::Running;
  // The exit status of a shell that exited, 128 plus the signal number of one a signal ended, -1
  // when neither is known.
  std::int32_t code = 0;

  // "running", "exited (code N)" or "killed".
  [[nodiscard]] std::string describe() const;

  friend bool operator==(const Status&, const Status&) = default;
};

// What a job's reader and the table share.
struct Shared {
  std::mutex buf_mutex;
  Buf buf;
  // `status` and `still_writing` change together, so a poll never sees half of a change.
  std::mutex status_mutex;
  std::condition_variable status_changed;
  Status status;
  // The shell has exited but what it started still holds its output open.
  bool still_writing = false;
};

}  // namespace jobs

// The session a job belongs to. Copies compare equal; two `fresh` owners never do.
class JobOwner {
 public:
  [[nodiscard]] static JobOwner fresh();

  friend bool operator==(const JobOwner&, const JobOwner&) = default;

 private:
  explicit JobOwner(std::uint64_t id) : id_(id) {}

  std::uint64_t id_;
};

// The stages of a job, in the order it passes them.
enum class JobPhase {
  Running,
  StillWriting,  // the shell exited; programs it started still write
  Ended,         // exited or killed, and its output has ended
};

struct StartError {
  enum class Kind { TooManyJobs, SpawnFailed };

  Kind kind = Kind::SpawnFailed;
  std::string message{};  // the shell's text, for SpawnFailed
};

enum class JobError {
  NoSuchJob,     // never started, or already collected
  OtherSession,  // started by another owner
};

// What one poll returns.
struct JobPoll {
  bool dropped = false;  // output was lost since the previous poll
  std::string output;    // the new output, decoded and cleaned of terminal controls
  jobs::Status status;
  bool still_writing = false;
};

// What one kill did.
struct JobKill {
  // The reader had already ended: nothing was running to stop, and `status` says how it ended.
  bool already_finished = false;
  std::string command;
  jobs::Status status;
};

class JobTable {
 public:
  // The 200 ms grace periods of the readers are measured on `clock`.
  explicit JobTable(const Clock& clock = Clock::real());
  ~JobTable();
  JobTable(const JobTable&) = delete;
  JobTable& operator=(const JobTable&) = delete;

  // The table of this process, created on first use and dropped at exit.
  static const std::shared_ptr<JobTable>& process_wide();

  // Starts `command` through `shell` and returns the new job's id: "bg-" and a number that grows
  // with every job of this table, from 1.
  [[nodiscard]] Result<std::string, StartError> start(const JobOwner& owner, std::string command,
                                                      std::shared_ptr<world::Shell> shell,
                                                      const world::SpawnOptions& options);
  // The output since the previous poll and the job's state; removes a job that has ended.
  [[nodiscard]] Result<JobPoll, JobError> poll(const JobOwner& owner, std::string_view id);
  // Asks the job's reader to kill its process group. The job stays until a poll collects it.
  [[nodiscard]] Result<JobKill, JobError> kill(const JobOwner& owner, std::string_view id);

  // Blocks until the job has reached `phase` or a later one. False when there is no such job.
  bool wait_for(std::string_view id, JobPhase phase);

 private:
  struct Job;

  const Clock* clock_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Job>, std::less<>> jobs_;
  std::uint64_t next_id_ = 1;
};

}  // namespace vintrel::tools::bash
