#include "engine/capabilities/world/world.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <tuple>

#include "engine/capabilities/pathnorm.h"
#include "engine/capabilities/world/blocking_job.h"
#include "engine/toolkit/channel.h"
#include "engine/toolkit/task.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::world {

bool& detail::inside_blocking_job() {
  thread_local bool inside = false;
  return inside;
}

FsError FsError::io(std::string message) {
  return FsError{FsErrorKind::Io, std::move(message)};
}

FsError FsError::io(const std::error_code& error) {
  return FsError{FsErrorKind::Io, error.message()};
}

FsError FsError::denied(std::string message) {
  return FsError{FsErrorKind::Denied, std::move(message)};
}

const std::filesystem::path& SharedPath::empty_path() {
  static const std::filesystem::path kEmpty;
  return kEmpty;
}

std::string larger_than_text(const std::filesystem::path& path, std::uint64_t max_bytes) {
  return capabilities::pathnorm::to_display(path) + " is larger than " + std::to_string(max_bytes) +
         " bytes";
}

Result<std::string, FsError> FileSystem::read_bytes_within(const std::filesystem::path& path,
                                                           const ReadBounds& bounds) const {
  if (bounds.cancel.is_cancelled()) return Err(FsError::io(std::string(kBlockingJobCancelled)));
  VINTREL_TRY(std::string bytes, read_bytes(path));
  if (bytes.size() > bounds.max_bytes) {
    return Err(FsError::io(larger_than_text(path, bounds.max_bytes)));
  }
  return bytes;
}

Result<std::string, FsError> FileSystem::read_text(const std::filesystem::path& path) const {
  VINTREL_TRY(std::string bytes, read_bytes(path));
  if (!utf8::is_valid(bytes)) {
    return Err(FsError{FsErrorKind::NotText,
                       capabilities::pathnorm::to_display(path) + " is not UTF-8 text"});
  }
  return bytes;
}

std::vector<Result<std::string, FsError>>
FileSystem::read_texts(std::span<const std::filesystem::path> paths) const {
  std::vector<Result<std::string, FsError>> texts;
  texts.reserve(paths.size());
  for (const std::filesystem::path& path : paths) texts.push_back(read_text(path));
  return texts;
}

std::vector<Result<FileInfo, FsError>>
FileSystem::infos(std::span<const std::filesystem::path> paths) const {
  std::vector<Result<FileInfo, FsError>> found;
  found.reserve(paths.size());
  for (const std::filesystem::path& path : paths) found.push_back(info(path));
  return found;
}

Result<void, FsError> FileSystem::write_text(const std::filesystem::path& path,
                                             std::string_view text) const {
  return write_bytes(path, text);
}

Result<void, WriteFilesError> FileSystem::write_files(std::span<const FileWrite> writes) const {
  for (std::size_t index = 0; index < writes.size(); ++index) {
    auto written = write_bytes(writes[index].path, writes[index].bytes);
    if (!written) return Err(WriteFilesError{index, std::move(written).error()});
  }
  return {};
}

ExitInfo ExitInfo::from_wait_status(int status) {
  ExitInfo info;
  const int low = status & 0x7f;
  if (low == 0) {
    info.exited = true;
    info.code = (status >> 8) & 0xff;
  } else if (low >= 1 && low <= 126) {
    info.signalled = true;
    info.signal = low;
  }
  return info;
}

KeptOutput kept_output(std::string_view kept, std::uint64_t omitted) {
  if (omitted == 0) return KeptOutput{kept, 0, {}};
  const std::size_t head = std::min(kept.size(), kCollectedHeadBytes);
  return KeptOutput{kept.substr(0, head), omitted, kept.substr(head)};
}

Result<Collected, ProcessError> Process::collect(const Clock& clock,
                                                 const CancellationToken& cancel) {
  return collect_within(clock, std::nullopt, cancel);
}

namespace {

// The head and the tail of one output stream. Between compactions the tail may grow to twice its
// bound, so that a stream of small chunks does not move the whole tail on every append.
class KeptStream {
 public:
  void append(std::string_view bytes) {
    if (kept_.size() < kCollectedHeadBytes) {
      const std::size_t take = std::min(bytes.size(), kCollectedHeadBytes - kept_.size());
      kept_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
    }
    if (bytes.empty()) return;
    if (bytes.size() >= kCollectedTailBytes) {
      // Everything kept after the head is older than the last bytes of this one chunk.
      omitted_ += kept_.size() - kCollectedHeadBytes;
      kept_.resize(kCollectedHeadBytes);
      omitted_ += bytes.size() - kCollectedTailBytes;
      kept_.append(bytes.substr(bytes.size() - kCollectedTailBytes));
      return;
    }
    kept_.append(bytes);
    if (kept_.size() > kCollectedHeadBytes + 2 * kCollectedTailBytes) compact();
  }

  // The kept bytes (head and exactly the bound's tail when something was dropped) and the count
  // of dropped bytes.
  std::pair<std::string, std::uint64_t> take() {
    compact();
    return {std::move(kept_), omitted_};
  }

 private:
  void compact() {
    if (kept_.size() <= kCollectedHeadBytes + kCollectedTailBytes) return;
    const std::size_t drop = kept_.size() - kCollectedHeadBytes - kCollectedTailBytes;
    kept_.erase(kCollectedHeadBytes, drop);
    omitted_ += drop;
  }

  std::string kept_;
  std::uint64_t omitted_ = 0;
};

// The exit status as the helper thread of `collect_within` learns it.
struct ExitSlot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Result<ExitInfo, ProcessError>> status;
};

}  // namespace

Result<Collected, ProcessError> Process::collect_within(const Clock& clock,
                                                        std::optional<Duration> limit,
                                                        const CancellationToken& cancel) {
  const Deadline deadline = limit ? Deadline::after(clock, *limit) : Deadline::never();
  KeptStream out;
  KeptStream err;
  const auto append = [&out, &err](const Chunk& chunk) {
    (chunk.kind == ChunkKind::Stdout ? out : err).append(chunk.bytes);
  };
  const auto collected_with = [&out, &err](const ExitInfo& status) {
    Collected collected;
    std::tie(collected.stdout, collected.stdout_omitted) = out.take();
    std::tie(collected.stderr, collected.stderr_omitted) = err.take();
    collected.status = status;
    return collected;
  };

  // Output, exit and deadline are raced by waiting for output with a token that also fires once
  // the exit is known; the exit itself is awaited on a helper thread, stopped before returning.
  const CancellationToken wake = cancel.child();
  ExitSlot slot;
  Task waiter = Task::spawn("process-wait", [this, &slot, wake](const CancellationToken& stop) {
    Result<ExitInfo, ProcessError> status = wait(Deadline::never(), stop);
    {
      std::lock_guard guard(slot.mutex);
      slot.status.emplace(std::move(status));
    }
    slot.cv.notify_all();
    wake.cancel();
  });
  const auto exit_known = [&slot] {
    std::lock_guard guard(slot.mutex);
    return slot.status.has_value();
  };

  // Checked in this order on every round, so that neither a process that prints without pause
  // nor one whose descendants keep the output open after it exited can hold the loop forever.
  for (;;) {
    if (cancel.is_cancelled()) return Err(ProcessError::cancelled());
    if (deadline.passed()) return Err(ProcessError::timed_out());
    if (exit_known()) break;

    auto next = next_chunk(deadline, wake);
    if (!next) {
      if (next.error().kind == ProcessError::Kind::Failed) return Err(std::move(next).error());
      continue;  // the checks above say which event woke us
    }
    if (next->has_value()) {
      append(**next);
      continue;
    }

    // Output ended: now only the exit and the deadline count.
    auto woken = cancel.on_cancel([&slot] {
      std::lock_guard guard(slot.mutex);
      slot.cv.notify_all();
    });
    std::unique_lock lock(slot.mutex);
    deadline.wait(lock, slot.cv, [&] { return slot.status.has_value() || cancel.is_cancelled(); });
    if (slot.status.has_value()) {
      if (!*slot.status) return Err(slot.status->error());
      return collected_with(slot.status->value());
    }
    if (cancel.is_cancelled()) return Err(ProcessError::cancelled());
    return Err(ProcessError::timed_out());
  }

  ExitInfo status;
  {
    std::lock_guard guard(slot.mutex);
    if (!*slot.status) return Err(slot.status->error());
    status = slot.status->value();
  }

  // The process has exited; programs it left behind may still be writing.
  const Deadline grace = Deadline::after(clock, kDrainGrace);
  while (!grace.passed()) {
    auto next = next_chunk(Deadline::after(clock, kDrainQuiet).earliest(grace), cancel);
    if (!next) {
      if (next.error().kind == ProcessError::Kind::Cancelled) return Err(ProcessError::cancelled());
      break;
    }
    if (!next->has_value()) break;
    append(**next);
  }
  return collected_with(status);
}

}  // namespace vintrel::world
