// The world: the three interfaces through which tools touch the machine they run on.
//
// `FileSystem` gives files, directories, directory walks and content search; `Shell` starts a
// command; `Process` is a running command and its output. Tools hold shared handles to these
// interfaces, so a tool can be handed a confined or read-only file system, or another shell,
// without changing its code. `LocalFs` (local_fs.h) is the file system of this machine.
//
// Every operation blocks the calling thread until it has its answer; the blocking ones that touch
// file contents run on the shared blocking pool (blocking_job.h). Nothing here throws: failures
// are `FsError` values for the file system and `ProcessError` values for processes.
//
//   std::shared_ptr<const FileSystem> fs = std::make_shared<LocalFs>();
//   auto text = fs->read_text(path);
//   if (!text) return err("read_file: " + text.error().message);
//
//   auto collected = process->collect_within(Clock::real(), std::chrono::seconds(60), cancel);
//   if (!collected && collected.error().kind == ProcessError::Kind::TimedOut) process->kill();
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/capabilities/search/path_list.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/deadline.h"
#include "engine/toolkit/result.h"

namespace vintrel::world {

// ---------------------------------------------------------------------------------------------
// File system records

enum class FsErrorKind {
  NotFound,      // the thing is not there
  IsDirectory,   // a file was expected
  NotDirectory,  // a directory was expected
  Denied,        // refused by the world's rules
  NotText,       // the bytes are not UTF-8 text
  Io,            // any other failure
};

// The error of every `FileSystem` operation. Its display form is `message` alone.
struct FsError {
  FsErrorKind kind = FsErrorKind::Io;
  std::string message{};

  // Kind `Io` with the given text.
  [[nodiscard]] static FsError io(std::string message);
  // Kind `Io` with the operating system's text for `error`.
  [[nodiscard]] static FsError io(const std::error_code& error);
  // Kind `Denied` with the given text.
  [[nodiscard]] static FsError denied(std::string message);

  friend bool operator==(const FsError&, const FsError&) = default;
};

// The message of a blocking-pool job that could not run or finish.
inline constexpr std::string_view kBackgroundTaskFailed = "background task failed";
// The message of a read or blocking job given up because its cancellation token fired.
inline constexpr std::string_view kBlockingJobCancelled = "cancelled";

// How far a caller lets one read go. A file longer than `max_bytes` is refused, never cut, so a
// caller never mistakes a prefix for the whole file.
struct ReadBounds {
  std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max();
  CancellationToken cancel = CancellationToken::never();
};

// "{path} is larger than {max_bytes} bytes", the path in its display form.
[[nodiscard]] std::string larger_than_text(const std::filesystem::path& path,
                                           std::uint64_t max_bytes);

struct FileInfo {
  bool exists = false;
  bool is_dir = false;
  std::uint64_t size = 0;  // from the metadata; 0 when the path does not exist

  friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

struct DirEntry {
  std::filesystem::path path{};  // the listed directory joined with the entry's name
  bool is_dir = false;           // the entry's own type: a link to a directory is not a directory

  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

// True prunes a directory (given its UTF-8 name) from a walk. Called from pool threads, so it must
// be safe to call concurrently. An empty function prunes nothing.
using DirPredicate = std::function<bool(std::string_view name)>;
// True leaves a file (given its path) unsearched. An empty function skips nothing.
using FilePredicate = std::function<bool(const std::filesystem::path& path)>;

struct SearchQuery {
  std::string pattern{};  // a regular expression
  DirPredicate skip_dir{};
  FilePredicate skip_file{};
  CancellationToken cancel{};  // once cancelled, the search stops and returns what it has
  std::size_t context = 0;     // context lines shown before and after each match
  std::size_t max_matches = 0;
  bool case_insensitive = false;
};

// The files a walk found, in walk order (see search/path_list.h).
using PathList = search::PathList;

// A file's path held once and shared by every line found in it. Empty for a `Break`.
//
//   SharedPath path(std::filesystem::path("/repo/a.c"));
//   SearchLine line{SearchLineKind::Match, 3, path, "int a;\n"};  // no copy of the path's text
//   show(line.path.get());
class SharedPath {
 public:
  SharedPath() = default;
  explicit SharedPath(std::filesystem::path path)
      : path_(std::make_shared<const std::filesystem::path>(std::move(path))) {}

  // The path; an empty one when there is none.
  [[nodiscard]] const std::filesystem::path& get() const { return path_ ? *path_ : empty_path(); }
  // NOLINTNEXTLINE(google-explicit-constructor): a shared path reads as the path it holds.
  operator const std::filesystem::path&() const { return get(); }

  [[nodiscard]] bool empty() const { return get().empty(); }
  [[nodiscard]] const std::string& native() const { return get().native(); }
  [[nodiscard]] std::string string() const { return get().string(); }
  [[nodiscard]] std::filesystem::path lexically_relative(const std::filesystem::path& base) const {
    return get().lexically_relative(base);
  }

  // The same path, by identity first: the lines of one file share one.
  friend bool operator==(const SharedPath& a, const SharedPath& b) {
    return a.path_ == b.path_ || a.get() == b.get();
  }

 private:
  static const std::filesystem::path& empty_path();

  std::shared_ptr<const std::filesystem::path> path_;
};

enum class SearchLineKind { Match, Context, Break };

// One line of a search result. A `Break` carries nothing: it separates two groups of lines of one
// file that are not adjacent. A change of `path` marks the next file.
struct SearchLine {
  SearchLineKind kind = SearchLineKind::Match;
  std::uint64_t line_number = 0;  // 1-based
  SharedPath path{};              // as the walk produced it, one per file
  std::string text{};             // the raw bytes of the line, with its terminator

  friend bool operator==(const SearchLine&, const SearchLine&) = default;
};

struct SearchResult {
  std::vector<SearchLine> lines{};  // in walk order, and in line order within a file
  std::size_t matches = 0;          // the number of `Match` lines
  std::size_t files_searched = 0;

  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

// One file of `FileSystem::write_files`.
struct FileWrite {
  std::filesystem::path path{};
  std::string_view bytes{};
};

// The write of `FileSystem::write_files` that failed (its index), and why.
struct WriteFilesError {
  std::size_t index = 0;
  FsError error{};

  friend bool operator==(const WriteFilesError&, const WriteFilesError&) = default;
};

// ---------------------------------------------------------------------------------------------
// FileSystem

// Files and directories as the tools see them. Paths are passed as the tools have them; an
// implementation applies its own rules (confinement, read-only) before it touches the disk.
// Implementations are immutable and safe to call from several threads at once.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The whole content of a regular file. Anything else (a pipe, a device, a socket) is refused
  // with `Io` "{path} is not a regular file": reading one can block for ever or never end.
  virtual Result<std::string, FsError> read_bytes(const std::filesystem::path& path) const = 0;
  // `read_bytes` within `bounds`: a file longer than `bounds.max_bytes` gives `Io` "{path} is
  // larger than {max_bytes} bytes", and a fired token ends the read with `Io` "cancelled". The
  // default reads through `read_bytes` and checks afterwards; `LocalFs` stops at the bound.
  virtual Result<std::string, FsError> read_bytes_within(const std::filesystem::path& path,
                                                         const ReadBounds& bounds) const;
  // Makes `bytes` the file's whole content in one step: a reader, or a crash, sees the old content
  // or the new, never a truncated or half-written file. An existing file keeps its mode; writing
  // through a symbolic link replaces the link's target, not the link.
  virtual Result<void, FsError> write_bytes(const std::filesystem::path& path,
                                            std::string_view bytes) const = 0;
  virtual Result<void, FsError> create_dir_all(const std::filesystem::path& path) const = 0;
  virtual Result<std::vector<DirEntry>, FsError> list(const std::filesystem::path& path) const = 0;
  // A missing path is not an error: it gives `exists` false.
  virtual Result<FileInfo, FsError> info(const std::filesystem::path& path) const = 0;
  virtual Result<std::filesystem::path, FsError>
  canonicalize(const std::filesystem::path& path) const = 0;
  // The regular files below `path`, as the gitignore-aware walk finds them; cancellation ends the
  // walk early and returns what it found, without an error.
  virtual Result<PathList, FsError> walk(const std::filesystem::path& path, DirPredicate skip_dir,
                                         const CancellationToken& cancel) const = 0;
  virtual Result<SearchResult, FsError> search(const std::filesystem::path& path,
                                               const SearchQuery& query) const = 0;

  // `read_bytes`, refusing bytes that are not UTF-8 with `NotText` "{path} is not UTF-8 text"
  // (the path as passed).
  virtual Result<std::string, FsError> read_text(const std::filesystem::path& path) const;
  // `read_text` of each path, the results in the order of `paths`. The default reads one file
  // after another; `LocalFs` reads several at a time on the blocking pool.
  virtual std::vector<Result<std::string, FsError>>
  read_texts(std::span<const std::filesystem::path> paths) const;
  // `info` of each path, the results in the order of `paths`. The default asks one path after
  // another; `LocalFs` asks several at a time on the blocking pool.
  virtual std::vector<Result<FileInfo, FsError>>
  infos(std::span<const std::filesystem::path> paths) const;
  // `write_bytes` of the text.
  virtual Result<void, FsError> write_text(const std::filesystem::path& path,
                                           std::string_view text) const;
  // `write_bytes` of each file in order, stopping at the first that fails. When it returns, every
  // file written is in place and known to survive a crash, those before a failure included. The
  // default calls `write_bytes` for each; `LocalFs` flushes each directory once after all of its
  // files instead of once per file, and a directory that cannot be flushed fails the first file
  // written into it (the files after it have then been written too).
  virtual Result<void, WriteFilesError> write_files(std::span<const FileWrite> writes) const;
};

// ---------------------------------------------------------------------------------------------
// Shell and Process records

struct SpawnOptions {
  // Set in the child's environment on top of the inherited one, in this order.
  std::vector<std::pair<std::string, std::string>> env{};
  // The child's working directory; absent: this process's.
  std::optional<std::filesystem::path> cwd{};
};

enum class ChunkKind { Stdout, Stderr };

// One piece of a child's output, as it arrived.
struct Chunk {
  ChunkKind kind = ChunkKind::Stdout;
  std::string bytes{};

  friend bool operator==(const Chunk&, const Chunk&) = default;
};

// How a process ended.
struct ExitInfo {
  bool exited = false;      // it ended on its own
  std::int32_t code = 0;    // meaningful when `exited`
  bool signalled = false;   // a signal ended it
  std::int32_t signal = 0;  // meaningful when `signalled`

  // From a raw wait status: exited when s & 0x7f is 0, with code (s >> 8) & 0xff; signalled when
  // s & 0x7f lies in 1..=126, with that signal.
  [[nodiscard]] static ExitInfo from_wait_status(int status);

  friend bool operator==(const ExitInfo&, const ExitInfo&) = default;
};

// Collection keeps at most this much of each output stream: its first `kCollectedHeadBytes` and
// its last `kCollectedTailBytes`. The bytes between are counted and dropped as they arrive, so a
// command that prints gigabytes cannot exhaust memory.
inline constexpr std::size_t kCollectedHeadBytes = 1024 * 1024;
inline constexpr std::size_t kCollectedTailBytes = 1024 * 1024;

// Everything a process printed (up to the bounds above), and how it ended.
struct Collected {
  // A stream whole, or, when bytes of its middle were dropped, its head followed by its tail.
  std::string stdout{};
  std::string stderr{};
  ExitInfo status{};
  // The number of bytes dropped from the middle of each stream.
  std::uint64_t stdout_omitted = 0;
  std::uint64_t stderr_omitted = 0;

  friend bool operator==(const Collected&, const Collected&) = default;
};

// One collected stream taken apart around the bytes dropped from its middle.
struct KeptOutput {
  std::string_view head{};  // the whole stream when nothing was dropped
  std::uint64_t omitted = 0;
  std::string_view tail{};  // empty when nothing was dropped
};

// `kept` (a stream of a `Collected`) and the count of its dropped bytes, as head and tail.
[[nodiscard]] KeptOutput kept_output(std::string_view kept, std::uint64_t omitted);

// Why a wait on a process ended without its answer.
struct ProcessError {
  enum class Kind {
    TimedOut,   // the deadline passed first
    Cancelled,  // the cancellation token fired first
    Failed,     // the operating system refused; `message` holds its text
  };

  Kind kind = Kind::Failed;
  std::string message{};

  [[nodiscard]] static ProcessError timed_out() { return {Kind::TimedOut, "timed out"}; }
  [[nodiscard]] static ProcessError cancelled() { return {Kind::Cancelled, "cancelled"}; }
  [[nodiscard]] static ProcessError failed(std::string message) {
    return {Kind::Failed, std::move(message)};
  }

  friend bool operator==(const ProcessError&, const ProcessError&) = default;
};

// ---------------------------------------------------------------------------------------------
// Process and Shell

// A running (or finished) command. Shared by handle: several threads may use one process, and
// `kill` and `terminate` may run while another thread waits inside `next_chunk` or `wait`.
class Process {
 public:
  virtual ~Process() = default;

  // The next piece of output; std::nullopt once every output stream has ended and every chunk
  // has been taken. Gives up with `TimedOut` at the deadline or `Cancelled` when `cancel` fires.
  virtual Result<std::optional<Chunk>, ProcessError>
  next_chunk(Deadline deadline, const CancellationToken& cancel) = 0;
  // How the process ended. Once known, later calls return it at once. Gives up with `TimedOut` or
  // `Cancelled` as `next_chunk` does; `Failed` carries the operating system's text.
  virtual Result<ExitInfo, ProcessError> wait(Deadline deadline,
                                              const CancellationToken& cancel) = 0;
  // Stops the process at once.
  virtual void kill() = 0;
  // Asks the process to stop, then stops it.
  virtual void terminate() = 0;

  // `collect_within` without a limit: it never times out.
  virtual Result<Collected, ProcessError> collect(const Clock& clock,
                                                  const CancellationToken& cancel);
  // All output not yet taken by `next_chunk`, and the exit status. After the exit, output still
  // arriving is drained for at most 2 s, ending after 250 ms without a chunk. Ends with `TimedOut`
  // when `limit` passes first (the output is dropped and nothing is stopped: the caller decides),
  // `Cancelled` when `cancel` fires first, or the error of `wait` unchanged.
  virtual Result<Collected, ProcessError> collect_within(const Clock& clock,
                                                         std::optional<Duration> limit,
                                                         const CancellationToken& cancel);
};

// Starts commands.
class Shell {
 public:
  virtual ~Shell() = default;

  // Starts `command`; the error is a text for the model.
  virtual Result<std::shared_ptr<Process>, std::string> spawn(std::string_view command,
                                                              const SpawnOptions& options) = 0;
  // How this shell's output bytes become text.
  virtual std::string decode(std::string_view bytes) const = 0;
};

// After a process has exited, trailing output is drained for at most this long...
inline constexpr Duration kDrainGrace = std::chrono::seconds(2);
// ...and the drain ends once this long passes without a chunk.
inline constexpr Duration kDrainQuiet = std::chrono::milliseconds(250);

}  // namespace vintrel::world
