#include "engine/capabilities/session/workspace_checkpoint.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <map>
#include <system_error>
#include <utility>

#include "engine/capabilities/fs.h"
#include "engine/capabilities/session/checkpoint_paths.h"
#include "engine/capabilities/session/git_command.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/utf8.h"
#include "engine/toolkit/write_all.h"

namespace vintrel::session {
namespace {

namespace stdfs = std::filesystem;
using Error = WorkspaceCheckpointError;

std::atomic<CheckpointLogLevel> min_log_level{CheckpointLogLevel::Info};

std::string_view level_name(CheckpointLogLevel level) {
  switch (level) {
  case CheckpointLogLevel::Debug: return "DEBUG";
  case CheckpointLogLevel::Info: return "INFO";
  case CheckpointLogLevel::Warn: return "WARN";
  }
  return "INFO";
}

// Field values are paths and numbers; a value with a space or a quote is quoted so that the line
// still splits into its fields.
void append_value(std::string& line, std::string_view value) {
  if (value.find_first_of(" \"\\\t\n") == std::string_view::npos && !value.empty()) {
    line += value;
    return;
  }
  line += '"';
  for (const char c : value) {
    if (c == '"' || c == '\\') line += '\\';
    if (c == '\n') {
      line += "\\n";
      continue;
    }
    line += c;
  }
  line += '"';
}

// The prefixes that keep the user's and the system's configuration from running programs while
// the store's git reads the workspace.
constexpr std::string_view kHooksOff = "core.hooksPath=/dev/null";
constexpr std::string_view kFsmonitorOff = "core.fsmonitor=false";
// The store's index holds an entry for every file of the workspace, and git rewrites it whole,
// checksum included, on every update, checkout and tree write: on a large tree that was most of
// the time of a capture with a few changes. Split, each write only rewrites the entries that
// changed since the shared part was last written; a shared part nothing uses any more is deleted
// as soon as a new one replaces it, so the store never holds more than one.
constexpr std::string_view kSplitIndexOn = "core.splitIndex=true";
constexpr std::string_view kSharedIndexExpiry = "splitIndex.sharedIndexExpire=now";
constexpr std::string_view kSplitIndexOff = "core.splitIndex=false";
// Asked for by name, git writes the index with a table of where its entries start and reads the
// entries of a large one on several threads: the store's index is read by every capture's three
// runs, and that read was about half of each.
constexpr std::string_view kIndexThreadsOn = "index.threads=true";

// Hashing a file makes git allocate zlib's state and free it again; with glibc's default trim
// threshold that memory goes back to the kernel after every object, two brk calls per file. On
// virtual machines where growing the heap faults expensively this made staging thousands of new
// files many times slower than the hashing itself. Keeping the freed top of the heap costs a
// short-lived child a few megabytes at most. Other C libraries ignore the variable.
constexpr std::string_view kGitMallocTunables =
    "glibc.malloc.trim_threshold=67108864:glibc.malloc.top_pad=16777216";

// The operating system's text for an `FsError` of the shared file helpers.
std::string fs_error_text(const capabilities::fs::FsError& error) {
  return error.cause ? error.cause.message() : error.context;
}

Result<void, Error> write_store_file(const stdfs::path& path, std::string_view bytes) {
  auto written = capabilities::fs::atomic_replace(path, bytes, {.mode = 0644});
  if (!written) return Err(Error::Io{path, fs_error_text(written.error())});
  return {};
}

// The bytes of a file of the store; empty when it cannot be read. The largest, the kept listing
// of the index, holds a few megabytes on a large tree.
std::string read_small_file(const stdfs::path& path) {
  std::string bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  constexpr std::size_t kChunk = 64 * 1024;
  while (true) {
    const std::size_t at = bytes.size();
    bytes.resize(at + kChunk);
    const ssize_t n = ::read(fd, bytes.data() + at, kChunk);
    if (n < 0 && errno == EINTR) {
      bytes.resize(at);
      continue;
    }
    bytes.resize(at + static_cast<std::size_t>(n > 0 ? n : 0));
    if (n <= 0) break;
  }
  ::close(fd);
  return bytes;
}

bool path_exists(const stdfs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The non-empty components of `path`.
std::vector<stdfs::path> components(const stdfs::path& path) {
  std::vector<stdfs::path> parts;
  for (const stdfs::path& part : path) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

bool starts_with_components(const stdfs::path& path, const stdfs::path& prefix) {
  const std::vector<stdfs::path> whole = components(path);
  const std::vector<stdfs::path> head = components(prefix);
  if (head.size() > whole.size()) return false;
  return std::equal(head.begin(), head.end(), whole.begin());
}

// Removes a Windows extended-length prefix and turns backslashes into slashes, so the alternates
// line is one git reads on every platform. On POSIX a backslash is an ordinary file-name byte and
// the text is kept as it is.
std::string alternates_line(const stdfs::path& objects) {
  std::string text = objects.string();
#ifdef _WIN32
  if (text.starts_with(R"(\\?\UNC\)")) {
    text = R"(\\)" + text.substr(8);
  } else if (text.starts_with(R"(\\?\)")) {
    text = text.substr(4);
  }
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
#endif
  return text + "\n";
}

world::RunOptions run_options(Deadline deadline, std::string input = {}) {
  world::RunOptions options;
  options.deadline = deadline;
  options.max_output_bytes = kMaxGitOutputBytes;
  options.input = std::move(input);
  return options;
}

// A git run whose output passed `kMaxGitOutputBytes` would hand on a cut listing.
std::optional<Error> output_overflow(const world::CommandOutput& output, std::string_view label) {
  if (!output.stdout_truncated) return std::nullopt;
  return Error::Git{std::string(label),
                    "git output exceeded " + std::to_string(kMaxGitOutputBytes) + " bytes"};
}

world::Command workspace_command(const stdfs::path& workspace,
                                 const std::vector<std::string>& args) {
  world::Command git = git_command();
  git.arg("-c").arg(kFsmonitorOff).arg("--no-pager").arg("-C").arg(workspace.native()).args(args);
  // Queries must not refresh the user's index behind their back (and so race their own git).
  git.set_env("GIT_OPTIONAL_LOCKS", "0");
  return git;
}

}  // namespace

void log_checkpoint_event(CheckpointLogLevel level, std::string_view message,
                          std::initializer_list<CheckpointLogField> fields) {
  if (static_cast<int>(level) < static_cast<int>(min_log_level.load(std::memory_order_relaxed))) {
    return;
  }
  std::string line(level_name(level));
  line += ' ';
  line += message;
  for (const CheckpointLogField& field : fields) {
    line += ' ';
    line += field.name;
    line += '=';
    append_value(line, field.value);
  }
  log::line(kCheckpointLogComponent, line);
}

void set_checkpoint_log_level(CheckpointLogLevel level) {
  min_log_level.store(level, std::memory_order_relaxed);
}

std::optional<std::uint64_t> available_space(const stdfs::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  const std::uint64_t blocks = info.f_bavail;
  const std::uint64_t block_size = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
  if (block_size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / block_size) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return blocks * block_size;
}

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return b > kMax - a ? kMax : a + b;
}

}  // namespace

std::uint64_t store_size(const stdfs::path& path) {
  std::uint64_t total = 0;
  std::vector<std::string> pending{path.native()};
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    DIR* stream = ::opendir(dir.c_str());
    if (stream == nullptr) continue;
    while (const dirent* entry = ::readdir(stream)) {
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      struct stat info {};
      if (::fstatat(::dirfd(stream), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(info.st_mode)) {
        pending.push_back(dir + "/" + entry->d_name);
        continue;
      }
      total = saturating_add(total, static_cast<std::uint64_t>(info.st_size));
    }
    ::closedir(stream);
  }
  return total;
}

namespace {

constexpr std::string_view kSizeCacheHeader = "vintrel-size-cache-v1\n";
constexpr std::string_view kSizeCacheEnd = "end\n";
// How long after a directory's modification time its reading must have begun to be trusted
// later: a change in the same tick of the file system's clock leaves the time as it was. Two
// seconds cover the coarsest clocks (FAT) and every tick of the common ones.
constexpr std::int64_t kRacyMarginNs = 2'000'000'000;

std::int64_t mtime_ns(const struct stat& info) {
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

std::int64_t realtime_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// One directory of the store as last read: the sizes of the files directly in it.
struct DirReading {
  std::uint64_t inode = 0;
  std::int64_t mtime = 0;
  // When the reading began; 0 marks a reading never to trust (a folder name the file cannot
  // hold was below it).
  std::int64_t listed = 0;
  std::uint64_t bytes = 0;
  std::vector<std::string> subdirs;
};

// "<inode> <mtime> <listed> <bytes> <path>" lines, the store itself as ".", between the header
// and the end line; anything else (a torn or foreign file) reads as no cache at all.
std::map<std::string, DirReading> parse_size_cache(std::string_view text) {
  std::map<std::string, DirReading> dirs;
  if (!text.starts_with(kSizeCacheHeader) || !text.ends_with(kSizeCacheEnd)) return dirs;
  text.remove_prefix(kSizeCacheHeader.size());
  text.remove_suffix(kSizeCacheEnd.size());
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return {};
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    DirReading reading;
    std::uint64_t* const numbers[] = {&reading.inode, nullptr, nullptr, &reading.bytes};
    std::int64_t* const times[] = {nullptr, &reading.mtime, &reading.listed, nullptr};
    for (int field = 0; field < 4; ++field) {
      const std::size_t space = line.find(' ');
      if (space == std::string_view::npos) return {};
      const char* first = line.data();
      const char* last = line.data() + space;
      const auto parsed = numbers[field] ? std::from_chars(first, last, *numbers[field])
                                         : std::from_chars(first, last, *times[field]);
      if (parsed.ec != std::errc() || parsed.ptr != last) return {};
      line.remove_prefix(space + 1);
    }
    if (line.empty()) return {};
    dirs[std::string(line)] = std::move(reading);
  }
  for (const auto& [path, reading] : dirs) {
    if (path == ".") continue;
    const std::size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : path.substr(0, slash);
    const auto found = dirs.find(parent);
    if (found == dirs.end()) return {};
    found->second.subdirs.push_back(path.substr(slash == std::string::npos ? 0 : slash + 1));
  }
  return dirs;
}

}  // namespace

bool replace_hint_file(const stdfs::path& target, std::string_view bytes) {
  const stdfs::path temp = target.native() + std::string(kHintTempSuffix);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool written = fd >= 0 && write_all(fd, bytes).has_value();
  if (fd >= 0 && ::close(fd) != 0) written = false;
  if (written && ::rename(temp.c_str(), target.c_str()) == 0) return true;
  (void)::unlink(temp.c_str());
  return false;
}

std::uint64_t cached_store_size(const stdfs::path& store) {
  const stdfs::path cache_path = store / kSizeCacheFileName;
  const std::string cache_temp_name =
      std::string(kSizeCacheFileName) + std::string(kHintTempSuffix);
  const std::map<std::string, DirReading> cached = parse_size_cache(read_small_file(cache_path));
  std::map<std::string, DirReading> fresh;
  std::uint64_t total = 0;
  std::vector<std::string> pending{"."};
  while (!pending.empty()) {
    const std::string relative = std::move(pending.back());
    pending.pop_back();
    const stdfs::path dir = relative == "." ? store : store / relative;
    struct stat info {};
    // The store itself may be reached through a link, as the plain walk's first step allows.
    const int status = relative == "." ? ::stat(dir.c_str(), &info) : ::lstat(dir.c_str(), &info);
    if (status != 0 || !S_ISDIR(info.st_mode)) continue;
    DirReading reading;
    reading.inode = static_cast<std::uint64_t>(info.st_ino);
    reading.mtime = mtime_ns(info);
    const auto known = cached.find(relative);
    if (known != cached.end() && known->second.inode == reading.inode &&
        known->second.mtime == reading.mtime && known->second.listed != 0 &&
        reading.mtime + kRacyMarginNs < known->second.listed) {
      reading = known->second;
    } else {
      reading.listed = realtime_ns();
      DIR* stream = ::opendir(dir.c_str());
      if (stream == nullptr) continue;
      while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        // The cache file counts with its new size, added below.
        if (relative == "." && (name == kSizeCacheFileName || name == cache_temp_name)) continue;
        struct stat entry_info {};
        if (::fstatat(::dirfd(stream), entry->d_name, &entry_info, AT_SYMLINK_NOFOLLOW) != 0) {
          continue;
        }
        if (!S_ISDIR(entry_info.st_mode)) {
          reading.bytes =
              saturating_add(reading.bytes, static_cast<std::uint64_t>(entry_info.st_size));
          continue;
        }
        if (name.find('\n') != std::string_view::npos) {
          // Not a line of the cache: this folder is read again every time instead.
          reading.listed = 0;
          pending.push_back(relative == "." ? std::string(name)
                                            : relative + "/" + std::string(name));
          continue;
        }
        reading.subdirs.emplace_back(name);
      }
      ::closedir(stream);
    }
    total = saturating_add(total, reading.bytes);
    for (const std::string& subdir : reading.subdirs) {
      pending.push_back(relative == "." ? subdir : relative + "/" + subdir);
    }
    fresh.emplace(relative, std::move(reading));
  }

  std::string text(kSizeCacheHeader);
  for (const auto& [relative, reading] : fresh) {
    if (relative.find('\n') != std::string::npos) continue;
    text += std::to_string(reading.inode) + ' ' + std::to_string(reading.mtime) + ' ' +
            std::to_string(reading.listed) + ' ' + std::to_string(reading.bytes) + ' ' + relative +
            '\n';
  }
  text += kSizeCacheEnd;
  // Nothing depends on the file surviving a crash: a torn or missing one only costs a full walk.
  if (replace_hint_file(cache_path, text)) return saturating_add(total, text.size());
  // Without the file, the store holds what the walk found (and perhaps a stale cache file).
  struct stat left {};
  if (::lstat(cache_path.c_str(), &left) == 0 && !S_ISDIR(left.st_mode)) {
    total = saturating_add(total, static_cast<std::uint64_t>(left.st_size));
  }
  return total;
}

Result<void, Error> ensure_git_worktree(const stdfs::path& workspace, const Clock& clock) {
  const world::Command git = workspace_command(workspace, {"rev-parse", "--is-inside-work-tree"});
  auto ran = run_git_child(git, run_options(Deadline::after(clock, kWorkspaceGitTimeout)), clock);
  if (!ran && ran.error().kind == world::ProcessError::Kind::Failed) {
    return Err(Error::Io{workspace, ran.error().message});
  }
  if (!ran || !ran->status.exited || ran->status.code != 0 || !stdout_is_true(ran->stdout)) {
    return Err(Error::Unsupported{std::string(kRequiresGitWorktree)});
  }
  return {};
}

Result<world::CommandOutput, Error> check_git_output(world::CommandOutput output,
                                                     std::string_view label) {
  if (output.status.exited && output.status.code == 0) return output;
  return Err(
      Error::Git{std::string(label), std::string(utf8::trim(utf8::decode_lossy(output.stderr)))});
}

// ---------------------------------------------------------------------------------------------

WorkspaceCheckpoint::WorkspaceCheckpoint(stdfs::path workspace, stdfs::path git_dir,
                                         stdfs::path store, world::UniqueFd lock_file,
                                         bool git_worktree, CheckpointOptions options)
    : workspace_(std::move(workspace)), git_dir_(std::move(git_dir)), store_(std::move(store)),
      lock_file_(std::move(lock_file)), git_worktree_(git_worktree), options_(std::move(options)) {}

WorkspaceCheckpoint::~WorkspaceCheckpoint() = default;

Result<std::unique_ptr<WorkspaceCheckpoint>, Error>
WorkspaceCheckpoint::with_store(const stdfs::path& workspace, const stdfs::path& store,
                                CheckpointOptions options) {
  const Clock& clock = options.clock ? *options.clock : Clock::real();
  std::error_code error;
  stdfs::path canonical = stdfs::canonical(workspace, error);
  if (error) return Err(Error::Io{"workspace", error.message()});

  const bool git_worktree = ensure_git_worktree(canonical, clock).has_value();

  // The store must never lie inside the project, where captures would take it in. Both sides are
  // compared resolved: the given text of a path may begin with the project's and lie elsewhere
  // ("ws/../store"), or lie inside it through a link or a relative path.
  const stdfs::path store_path = stdfs::absolute(store, error);
  if (error) return Err(Error::Io{store, error.message()});
  const stdfs::path resolved_store = stdfs::weakly_canonical(store_path, error);
  if (error) return Err(Error::Io{store, error.message()});
  if (starts_with_components(resolved_store, canonical)) {
    return Err(Error::UnsafePath{utf8::decode_lossy(store.native())});
  }

  stdfs::create_directories(store_path, error);
  if (error) return Err(Error::Io{store, error.message()});

  const stdfs::path lock_path = store_path / kLockFileName;
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Err(Error::io(lock_path, errno));

  std::unique_ptr<WorkspaceCheckpoint> handle(
      new WorkspaceCheckpoint(std::move(canonical), store, store_path, world::UniqueFd(fd),
                              git_worktree, std::move(options)));
  auto initialized = handle->with_process_lock([&] { return handle->initialize(); });
  if (!initialized) return Err(std::move(initialized).error());
  return handle;
}

Result<void, Error> WorkspaceCheckpoint::initialize() const {
  std::error_code error;
  stdfs::create_directories(store_, error);
  if (error) return Err(Error::Io{git_dir_, error.message()});

  if (!path_exists(store_file("HEAD"))) {
    // An empty template: no sample hooks, nothing of the system's template directory.
    world::Command init = git_command();
    init.arg("-c").arg(kHooksOff).arg("-c").arg(kFsmonitorOff);
    init.arg("init").arg("--bare").arg("--quiet").arg("--template=").arg("--").arg(store_.native());
    auto ran = run_git_child(init, run_options(Deadline::never()), clock());
    if (!ran) return Err(Error::Io{git_dir_, ran.error().message});
    auto checked = check_git_output(std::move(*ran), kGitOpInitialize);
    if (!checked) return Err(std::move(checked).error());
    for (const auto& [key, value] :
         {std::pair{"core.autocrlf", "false"}, std::pair{"core.filemode", "true"},
          std::pair{"core.symlinks", "true"}}) {
      auto set = run_git({"config", key, value});
      if (!set) return Err(std::move(set).error());
    }
  }

  // Rewritten whenever it differs, so that a store made before it existed, or edited, is safe too.
  const stdfs::path attributes = store_ / "info" / "attributes";
  if (read_small_file(attributes) != kStoreAttributes) {
    if (auto written = write_store_file(attributes, kStoreAttributes); !written) return written;
  }

  const stdfs::path dot_git = workspace_ / ".git";
  struct stat dot_git_info {};
  if (::lstat(dot_git.c_str(), &dot_git_info) == 0 && S_ISDIR(dot_git_info.st_mode)) {
    const stdfs::path objects = stdfs::canonical(dot_git / "objects", error);
    if (!error) {
      const stdfs::path info_dir = store_ / "objects" / "info";
      stdfs::create_directories(info_dir, error);
      if (error) return Err(Error::Io{info_dir, error.message()});
      if (auto written = write_store_file(info_dir / "alternates", alternates_line(objects));
          !written) {
        return written;
      }
    }
  }

  const stdfs::path marker = store_file(kVersionFileName);
  if (!path_exists(marker)) {
    if (auto written = write_store_file(marker, kVersionMarker); !written) return written;
  }
  return {};
}

Result<void, Error> WorkspaceCheckpoint::lock_process() const {
  while (::flock(lock_file_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Err(Error::io(store_file(kLockFileName), errno));
  }
  return {};
}

Result<void, Error> WorkspaceCheckpoint::unlock_process() const {
  if (::flock(lock_file_.get(), LOCK_UN) != 0) {
    return Err(Error::io(store_file(kLockFileName), errno));
  }
  return {};
}

Result<world::CommandOutput, Error>
WorkspaceCheckpoint::run_store_step(const StoreStep& step) const {
  world::Command git = git_command();
  git.arg("-c").arg(kHooksOff).arg("-c").arg(kFsmonitorOff).arg("-c").arg(kIndexThreadsOn);
  if (step.split_index) {
    git.arg("-c").arg(kSplitIndexOn).arg("-c").arg(kSharedIndexExpiry);
  } else {
    git.arg("-c").arg(kSplitIndexOff);
  }
  git.arg("--no-pager");
  git.arg("--git-dir=" + store_.native()).arg("--work-tree=" + workspace_.native()).args(step.args);
  if (step.in_workspace_dir) git.current_dir(workspace_);
  if (std::getenv("GLIBC_TUNABLES") == nullptr) git.set_env("GLIBC_TUNABLES", kGitMallocTunables);
  if (step.index_file) git.set_env("GIT_INDEX_FILE", step.index_file->native());
  if (step.input) git.stdin_from(world::Stdio::Pipe);
  auto ran = run_git_child(
      git, run_options(Deadline::never(), step.input ? *step.input : std::string()), clock());
  if (!ran) return Err(Error::Io{workspace_, ran.error().message});
  if (auto overflow = output_overflow(*ran, step.label)) return Err(std::move(*overflow));
  return check_git_output(std::move(*ran), step.label);
}

Result<world::CommandOutput, Error>
WorkspaceCheckpoint::run_git(const std::vector<std::string>& args, std::string_view label) const {
  return run_store_step({.args = args, .label = label});
}

Result<world::CommandOutput, Error>
WorkspaceCheckpoint::run_git_with_input(const std::vector<std::string>& args, std::string payload,
                                        std::string_view label) const {
  return run_store_step({.args = args, .label = label, .input = std::move(payload)});
}

Result<world::CommandOutput, world::ProcessError>
WorkspaceCheckpoint::run_in_workspace(const std::vector<std::string>& args,
                                      std::string input) const {
  world::Command git = workspace_command(workspace_, args);
  if (!input.empty()) git.stdin_from(world::Stdio::Pipe);
  return run_git_child(
      git, run_options(Deadline::after(clock(), kWorkspaceGitTimeout), std::move(input)), clock());
}

std::optional<world::CommandOutput>
WorkspaceCheckpoint::git_in_workspace(const std::vector<std::string>& args) const {
  auto ran = run_in_workspace(args);
  if (!ran || !ran->status.exited || ran->status.code != 0 || ran->stdout_truncated) {
    return std::nullopt;
  }
  return std::move(*ran);
}

void WorkspaceCheckpoint::log_phase(std::string_view phase, TimePoint started,
                                    TimePoint finished) const {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(finished - started).count();
  log_checkpoint_event(elapsed >= 1000 ? CheckpointLogLevel::Info : CheckpointLogLevel::Debug,
                       "workspace checkpoint phase finished",
                       {{"phase", std::string(phase)},
                        {"elapsed_ms", std::to_string(elapsed)},
                        {"process_id", std::to_string(::getpid())}});
}

std::string WorkspaceCheckpoint::read_store_file(std::string_view name) const {
  return read_small_file(store_file(name));
}

void WorkspaceCheckpoint::gc_store() const {
  (void)run_git({"gc", "--prune=now", "--quiet"});
}

}  // namespace vintrel::session
