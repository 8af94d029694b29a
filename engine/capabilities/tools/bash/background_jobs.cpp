#include "engine/capabilities/tools/bash/background_jobs.h"

#include <atomic>
#include <optional>
#include <utility>
#include <vector>

#include "engine/capabilities/tools/bash/output_text.h"
#include "engine/capabilities/world/local_shell.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/channel.h"
#include "engine/toolkit/task.h"

namespace vintrel::tools::bash {
namespace {

using jobs::Shared;
using jobs::Status;

constexpr std::string_view kIdPrefix = "bg-";

struct KillRequest {};

std::int32_t exit_code_of(const Result<world::ExitInfo, world::ProcessError>& waited) {
  if (!waited) return -1;
  if (waited->exited) return waited->code;
  if (waited->signalled) return 128 + waited->signal;
  return -1;
}

void set_status(Shared& shared, Status status, bool still_writing) {
  {
    std::lock_guard guard(shared.status_mutex);
    shared.status = status;
    shared.still_writing = still_writing;
  }
  shared.status_changed.notify_all();
}

JobPhase phase_of(const Shared& shared) {
  if (shared.still_writing) return JobPhase::StillWriting;
  return shared.status.kind == Status::Kind::Running ? JobPhase::Running : JobPhase::Ended;
}

// Moves the job's output into the buffer until the output ends or `stop` fires; fires `ended`
// when it returns.
void pump(world::Process& process, Shared& shared, const CancellationToken& stop,
          const CancellationToken& ended) {
  for (;;) {
    auto chunk = process.next_chunk(Deadline::never(), stop);
    if (!chunk || !chunk->has_value()) break;
    std::lock_guard guard(shared.buf_mutex);
    shared.buf.append((*chunk)->bytes);
  }
  ended.cancel();
}

// Owns the job's process: follows it to its end, kills its group when a kill request arrives,
// and records the outcome. `wake` fires after a kill request has been queued on `kills`.
void reader_task(std::shared_ptr<world::Process> process, std::shared_ptr<Shared> shared,
                 Receiver<KillRequest> kills, const CancellationToken& wake, const Clock& clock) {
  const CancellationToken pump_ended;
  Task pump_task = Task::spawn("bash-job-pump", [&](const CancellationToken& stop) {
    pump(*process, *shared, stop, pump_ended);
  });

  bool killed = false;
  const auto kill_group = [&] {
    (void)kills.try_receive();
    process->kill();
    killed = true;
  };

  auto waited = process->wait(Deadline::never(), wake);
  if (!waited && waited.error().kind == world::ProcessError::Kind::Cancelled) {
    kill_group();
    waited = process->wait(Deadline::never(), CancellationToken::never());
  }
  const std::int32_t code = exit_code_of(waited);

  if (clock.sleep_for(kPumpGrace, pump_ended)) {
    if (!killed) {
      // The shell is gone, but something it started still holds its output open.
      set_status(*shared, Status{Status::Kind::Exited, code}, true);
      const CancellationToken either;
      const auto on_kill = wake.on_cancel([either] { either.cancel(); });
      const auto on_end = pump_ended.on_cancel([either] { either.cancel(); });
      either.wait();
      // The end of the output is looked at first: nothing is left to kill then.
      if (!pump_ended.is_cancelled()) {
        kill_group();
        (void)clock.sleep_for(kPumpGrace, pump_ended);
      }
    }
    pump_task.cancel();  // a no-op when the output has ended
  }
  pump_task.join();

  set_status(*shared, Status{killed ? Status::Kind::Killed : Status::Kind::Exited, code}, false);
  kills.close();
}

}  // namespace

namespace jobs {

void Buf::append(std::string_view bytes) {
  data.append(bytes);
  total += bytes.size();
  if (data.size() > kJobOutputBytes) data.erase(0, data.size() - kJobOutputBytes);
}

std::string Status::describe() const {
  switch (kind) {
  case Kind::Running: return "running";
  case Kind::Exited: return "exited (code " + std::to_string(code) + ")";
  case Kind::Killed: return "killed";
  }
  return {};
}

}  // namespace jobs

JobOwner JobOwner::fresh() {
  static std::atomic<std::uint64_t> next{1};
  return JobOwner(next.fetch_add(1));
}

struct JobTable::Job {
  std::string command;
  std::shared_ptr<Shared> shared;
  Sender<KillRequest> kill;
  std::shared_ptr<world::Shell> shell;
  std::uint64_t delivered = 0;
  JobOwner owner;
  // Its token is the reader's wake-up for kill requests; dropping it waits for the reader.
  Task reader;
};

JobTable::JobTable(const Clock& clock) : clock_(&clock) {}

JobTable::~JobTable() {
  std::map<std::string, std::unique_ptr<Job>, std::less<>> jobs;
  {
    std::lock_guard guard(mutex_);
    jobs.swap(jobs_);
  }
  // Every reader is asked first, so that the groups die together rather than one grace period
  // after another.
  for (auto& [id, job] : jobs) {
    (void)job->kill.send(KillRequest{});
    job->reader.cancel();
  }
  for (auto& [id, job] : jobs) job->reader.join();
}

const std::shared_ptr<JobTable>& JobTable::process_wide() {
  // What the readers use at exit is made first, so that it is destroyed after the table.
  static const std::shared_ptr<JobTable> table = [] {
    world::prepare_pipe_drainer();
    return std::make_shared<JobTable>(Clock::real());
  }();
  return table;
}

Result<std::string, StartError> JobTable::start(const JobOwner& owner, std::string command,
                                                std::shared_ptr<world::Shell> shell,
                                                const world::SpawnOptions& options) {
  {
    std::lock_guard guard(mutex_);
    if (jobs_.size() >= kMaxJobs) return Err(StartError{StartError::Kind::TooManyJobs});
  }
  // The table is not held while the shell starts: the check above and the insertion below are
  // two steps, so a burst of starts may overshoot the limit by the starts in flight.
  auto spawned = shell->spawn(command, options);
  if (!spawned) return Err(StartError{StartError::Kind::SpawnFailed, std::move(spawned).error()});

  auto shared = std::make_shared<Shared>();
  auto [kill_sender, kill_receiver] = Channel<KillRequest>::open();
  auto job = std::make_unique<Job>(Job{
      .command = std::move(command),
      .shared = shared,
      .kill = std::move(kill_sender),
      .shell = std::move(shell),
      .delivered = 0,
      .owner = owner,
      .reader = {},
  });
  const Clock& clock = *clock_;
  job->reader =
      Task::spawn("bash-job-reader", [process = std::move(*spawned), shared, &clock,
                                      receiver = std::make_shared<Receiver<KillRequest>>(std::move(
                                          kill_receiver))](const CancellationToken& wake) mutable {
        reader_task(std::move(process), std::move(shared), std::move(*receiver), wake, clock);
      });

  std::lock_guard guard(mutex_);
  std::string id = std::string(kIdPrefix) + std::to_string(next_id_++);
  jobs_.emplace(id, std::move(job));
  return id;
}

Result<JobPoll, JobError> JobTable::poll(const JobOwner& owner, std::string_view id) {
  std::unique_ptr<Job> collected;
  std::shared_ptr<world::Shell> shell;
  std::string bytes;
  JobPoll polled;
  {
    std::lock_guard guard(mutex_);
    const auto found = jobs_.find(id);
    if (found == jobs_.end()) return Err(JobError::NoSuchJob);
    Job& job = *found->second;
    if (job.owner != owner) return Err(JobError::OtherSession);
    {
      std::lock_guard status_guard(job.shared->status_mutex);
      polled.status = job.shared->status;
      polled.still_writing = job.shared->still_writing;
    }
    {
      std::lock_guard buf_guard(job.shared->buf_mutex);
      const jobs::Buf& buf = job.shared->buf;
      const std::uint64_t start = buf.total - buf.data.size();
      if (job.delivered < buf.total) {
        polled.dropped = job.delivered < start;
        bytes = polled.dropped ? buf.data : buf.data.substr(job.delivered - start);
      }
      job.delivered = buf.total;
    }
    shell = job.shell;
    if (polled.status.kind != Status::Kind::Running && !polled.still_writing) {
      collected = std::move(found->second);
      jobs_.erase(found);
    }
  }
  // Decoding and the reader's last moments (joined when `collected` goes) happen outside the lock.
  polled.output = sanitize_terminal_output(shell->decode(bytes));
  return polled;
}

Result<JobKill, JobError> JobTable::kill(const JobOwner& owner, std::string_view id) {
  std::lock_guard guard(mutex_);
  const auto found = jobs_.find(id);
  if (found == jobs_.end()) return Err(JobError::NoSuchJob);
  Job& job = *found->second;
  if (job.owner != owner) return Err(JobError::OtherSession);
  JobKill outcome{.already_finished = false, .command = job.command, .status = {}};
  {
    std::lock_guard status_guard(job.shared->status_mutex);
    outcome.status = job.shared->status;
    // A reader that has recorded the end listens no more, though it may not have closed its
    // channel yet.
    outcome.already_finished = phase_of(*job.shared) == JobPhase::Ended;
  }
  if (outcome.already_finished) return outcome;
  if (job.kill.send(KillRequest{})) {
    // The reader ended between the two looks; it recorded its status first.
    std::lock_guard status_guard(job.shared->status_mutex);
    outcome.status = job.shared->status;
    outcome.already_finished = true;
    return outcome;
  }
  job.reader.cancel();
  return outcome;
}

bool JobTable::wait_for(std::string_view id, JobPhase phase) {
  std::shared_ptr<Shared> shared;
  {
    std::lock_guard guard(mutex_);
    const auto found = jobs_.find(id);
    if (found == jobs_.end()) return false;
    shared = found->second->shared;
  }
  std::unique_lock lock(shared->status_mutex);
  shared->status_changed.wait(lock, [&] { return phase_of(*shared) >= phase; });
  return true;
}

}  // namespace vintrel::tools::bash
