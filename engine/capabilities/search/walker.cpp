#include "engine/capabilities/search/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "engine/toolkit/task.h"
#include "engine/toolkit/unique_fd.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::search::walker {
namespace {

constexpr std::size_t kMaxDefaultThreads = 8;
// Entries that the helpers of a parallel walk read ahead of the calling thread, at most. Past this
// they wait, which bounds the memory of a walk whose consumer is slow (a search) to about a MiB.
constexpr std::size_t kReadAheadEntries = 16 * 1024;
// The calling thread tells the helpers what it has consumed in batches of this many entries.
constexpr std::size_t kConsumedBatch = 1024;
// The buffer of one directory read, on the reading thread's stack: most directories come in one
// call.
constexpr std::size_t kDirReadBytes = 32 * 1024;
// A walk on one thread keeps the directories on its way open, so that their entries are opened
// relative to them, down to this depth; below it, where a tree could use up the descriptors, each
// directory is closed once listed and entries are opened by their whole path.
constexpr std::size_t kHeldDirs = 64;

enum class Kind : unsigned char { File, Dir, Link, Other };

// One directory's entries, their names back to back in one buffer. Kept between directories by
// each walking thread, so a listing costs no allocation once the buffers have grown.
struct Listing {
  struct Entry {
    std::uint32_t end;  // of the name in `names`; the name begins where the previous one ends
    Kind kind;
  };

  std::string names;
  std::vector<Entry> entries;
  ignore::ControlFiles files;

  [[nodiscard]] std::string_view name(std::size_t i) const {
    const std::uint32_t begin = i == 0 ? 0 : entries[i - 1].end;
    return std::string_view(names).substr(begin, entries[i].end - begin);
  }

  void clear() {
    names.clear();
    entries.clear();
    files = {};
  }
};

Kind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return Kind::File;
  if (S_ISDIR(mode)) return Kind::Dir;
  if (S_ISLNK(mode)) return Kind::Link;
  return Kind::Other;
}

// `path` becomes `dir` joined with `name`, keeping its buffer.
void join_into(std::string& path, std::string_view dir, std::string_view name) {
  path.assign(dir);
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
}

// The name that ends `path`, NUL-terminated by it.
const char* name_at_end(const std::string& path, std::string_view name) {
  return path.c_str() + (path.size() - name.size());
}

// Lists the directory `name` (relative to the open directory `at`, or AT_FDCWD) in the file
// system's order into `out`, which is cleared first, and gives the open directory; an empty one
// when it cannot be opened. `follow` lets the starting directory be a link; below it a link
// swapped in for a directory is refused rather than followed. The entries are read straight from
// the kernel: `fdopendir` would first ask for the type of a descriptor that O_DIRECTORY has
// already vouched for, one call per directory.
UniqueFd read_listing(int at, const char* name, bool follow, Listing& out) {
  out.clear();
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  UniqueFd dir(::openat(at, name, flags));
  if (!dir) return dir;
  const int fd = dir.get();
  alignas(dirent64) char records[kDirReadBytes];
  // A read error ends the listing with what was read, like the end of the directory.
  for (;;) {
    const long got = ::syscall(SYS_getdents64, fd, records, sizeof records);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      const auto* raw = reinterpret_cast<const dirent64*>(records + at);
      at += raw->d_reclen;
      const std::string_view name(raw->d_name);
      if (name == "." || name == "..") continue;
      Kind kind;
      switch (raw->d_type) {
      case DT_REG: kind = Kind::File; break;
      case DT_DIR: kind = Kind::Dir; break;
      case DT_LNK: kind = Kind::Link; break;
      case DT_UNKNOWN: {
        // Some file systems do not say; ask for the entry itself, never following a link.
        struct stat info {};
        kind = ::fstatat(fd, raw->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0
                   ? kind_of_mode(info.st_mode)
                   : Kind::Other;
        break;
      }
      default: kind = Kind::Other; break;
      }
      out.files.note(name);
      out.names.append(name);
      out.entries.push_back({static_cast<std::uint32_t>(out.names.size()), kind});
    }
  }
  return dir;
}

// Whether the open directory lies on a file system whose reads of a regular file come short only
// at its end: those that read through the page cache from a local disk or from memory.
bool short_reads_end_files_in(int dir_fd) {
  struct statfs info {};
  if (::fstatfs(dir_fd, &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
  case EXT4_SUPER_MAGIC:
  case XFS_SUPER_MAGIC:
  case BTRFS_SUPER_MAGIC:
  case F2FS_SUPER_MAGIC:
  case TMPFS_MAGIC: return true;
  default: return false;
  }
}

// `Prune` is a directory that `skip_dir` names: never entered, reported only by an entry walk.
enum class Verdict { Skip, File, Descend, Prune };

// What the internal walks hand out: a file, or (in an entry walk) a directory.
using EntryVisit = std::function<bool(const FoundFile& found, EntryKind kind)>;

// The entry `name` of a directory, `path` being the entry's whole path and `dir_fd` the directory
// open (or AT_FDCWD).
Verdict judge(const ignore::DirIgnore& rules, std::string_view name, Kind kind,
              const std::string& path, int dir_fd, const WalkOptions& options) {
  const bool is_dir = kind == Kind::Dir;
  if (rules.matched(name, is_dir) == ignore::Match::Ignore) return Verdict::Skip;
  switch (kind) {
  case Kind::Dir:
    if (options.skip_dir && utf8::is_valid(name) && options.skip_dir(name)) return Verdict::Prune;
    return Verdict::Descend;
  case Kind::File: return Verdict::File;
  case Kind::Link: {
    if (!options.link_files) return Verdict::Skip;
    if (options.any_link) return Verdict::File;
    const char* const at = dir_fd == AT_FDCWD ? path.c_str() : name_at_end(path, name);
    struct stat info {};
    return ::fstatat(dir_fd, at, &info, 0) == 0 && S_ISREG(info.st_mode) ? Verdict::File
                                                                         : Verdict::Skip;
  }
  case Kind::Other: return Verdict::Skip;
  }
  return Verdict::Skip;
}

// What the starting path is: a file to report, a directory to walk, or neither.
Kind start_kind(const std::string& start) {
  struct stat info {};
  if (::stat(start.c_str(), &info) != 0) return Kind::Other;
  const Kind kind = kind_of_mode(info.st_mode);
  return kind == Kind::File || kind == Kind::Dir ? kind : Kind::Other;
}

void walk_on_this_thread(const std::string& root, const WalkOptions& options, bool with_dirs,
                         const CancellationToken& cancel, const EntryVisit& visit) {
  struct Frame {
    std::string path;
    std::shared_ptr<const ignore::DirIgnore> rules;
    Listing listing;
    UniqueFd dir;  // open while its entries are handed out, within `kHeldDirs` levels
    bool short_read_ends = false;  // for its regular files (see `FoundFile`)
    std::size_t next = 0;

    [[nodiscard]] int dir_fd() const { return dir ? dir.get() : AT_FDCWD; }
  };

  Listing listing;
  UniqueFd root_dir = read_listing(AT_FDCWD, root.c_str(), /*follow=*/true, listing);
  if (!root_dir) return;
  std::vector<Frame> stack;
  auto rules = ignore::DirIgnore::open(root, listing.files, options.ignore);
  const bool root_short_reads = short_reads_end_files_in(root_dir.get());
  stack.push_back(
      {root, std::move(rules), std::move(listing), std::move(root_dir), root_short_reads});
  std::string path;
  Listing sub;
  // Listings of directories left, whose buffers serve the next ones.
  std::vector<Listing> spare;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.listing.entries.size()) {
      spare.push_back(std::move(frame.listing));
      stack.pop_back();
      continue;
    }
    if (cancel.is_cancelled()) return;
    const std::size_t at = frame.next++;
    const std::string_view name = frame.listing.name(at);
    join_into(path, frame.path, name);
    const int dir_fd = frame.dir_fd();
    const Kind kind = frame.listing.entries[at].kind;
    const FoundFile found{path, dir_fd, dir_fd == AT_FDCWD ? path.c_str() : name_at_end(path, name),
                          frame.short_read_ends && kind == Kind::File};
    switch (judge(*frame.rules, name, kind, path, dir_fd, options)) {
    case Verdict::Skip: break;
    case Verdict::Prune:
      if (with_dirs && !visit(found, EntryKind::Directory)) return;
      break;
    case Verdict::File:
      if (!visit(found, EntryKind::File)) return;
      break;
    case Verdict::Descend: {
      if (with_dirs && !visit(found, EntryKind::Directory)) return;
      if (!spare.empty()) {
        sub = std::move(spare.back());
        spare.pop_back();
      }
      UniqueFd dir = read_listing(found.dir_fd, found.name, /*follow=*/false, sub);
      if (!dir) break;
      if (stack.size() >= kHeldDirs) dir.reset();
      const bool short_reads = dir && short_reads_end_files_in(dir.get());
      auto child = frame.rules->child(name, path, sub.files);
      // `frame`, `name` and `found` are not used past this point: the push may move them.
      stack.push_back({path, std::move(child), std::move(sub), std::move(dir), short_reads});
      break;
    }
    }
  }
}

// One directory of a parallel walk: read by some thread, its kept entries held in listing order
// until the calling thread hands them out.
struct Node {
  struct Item {
    std::uint32_t end;          // of a file's name in `names`; for a directory, unchanged
    std::unique_ptr<Node> dir;  // a directory, reported in its place; null for a file
    bool pruned = false;        // a directory `skip_dir` names, kept by name like a file
  };
  enum class State : unsigned char { Queued, Reading, Read };

  std::string path;
  std::size_t name_size = 0;  // of the directory's own name, the end of `path`
  std::shared_ptr<const ignore::DirIgnore> parent_rules;  // null for the starting directory
  std::string names;                                      // the files' names, back to back
  std::vector<Item> items;
  State state = State::Queued;  // guarded by the walk's mutex
};

// A walk that reads directories on several threads and hands the files out on the calling thread
// in the order of the walk on one thread. Helpers take the newest queued directory, and a
// directory's subdirectories are queued last first, so the helpers read roughly in walk order,
// ahead of the calling thread; when the calling thread reaches a directory nobody has taken yet,
// it reads it itself.
class ParallelWalk {
 public:
  ParallelWalk(const std::string& root, const WalkOptions& options, bool with_dirs,
               const CancellationToken& cancel)
      : options_(options), with_dirs_(with_dirs), cancel_(cancel) {
    auto node = std::make_unique<Node>();
    node->path = root;
    pending_.push_back(node.get());
    stack_.push_back({std::move(node)});
  }
  ParallelWalk(const ParallelWalk&) = delete;
  ParallelWalk& operator=(const ParallelWalk&) = delete;
  // The helpers go before the directories they may be reading.
  ~ParallelWalk() {
    {
      const std::lock_guard guard(mutex_);
      stop_ = true;
    }
    work_cv_.notify_all();
    for (Task& helper : helpers_) helper.join();
  }

  void run(const EntryVisit& visit) {
    auto wake = cancel_.on_cancel([this] {
      const std::lock_guard guard(mutex_);
      work_cv_.notify_all();
    });
    std::string path;
    std::size_t consumed = 0;
    while (!stack_.empty()) {
      Frame& frame = stack_.back();
      Node& node = *frame.node;
      if (!frame.ready) {
        wait_for(node, consumed);
        frame.ready = true;
        if (helpers_.empty()) start_helpers_if_worth_it();
      }
      if (frame.next == node.items.size()) {
        stack_.pop_back();
        continue;
      }
      if (cancel_.is_cancelled()) return;
      if (++consumed == kConsumedBatch) report_consumed(consumed);
      Node::Item& item = node.items[frame.next++];
      const std::uint32_t begin = frame.name_begin;
      frame.name_begin = item.end;
      if (item.dir) {
        const std::string& dir = item.dir->path;
        if (with_dirs_ && !visit({dir, AT_FDCWD, dir.c_str()}, EntryKind::Directory)) return;
        // `frame` and `node` are not used past this point: the push may move them.
        stack_.push_back({std::move(item.dir)});
        continue;
      }
      join_into(path, node.path, std::string_view(node.names).substr(begin, item.end - begin));
      if (!visit({path, AT_FDCWD, path.c_str()},
                 item.pruned ? EntryKind::Directory : EntryKind::File)) {
        return;
      }
    }
  }

 private:
  struct Frame {
    std::unique_ptr<Node> node;
    bool ready = false;  // the node has been read
    std::size_t next = 0;
    std::uint32_t name_begin = 0;
  };

  void start_helpers_if_worth_it() {
    // Helpers start once more than one directory waits, so small walks stay on this thread.
    {
      const std::lock_guard guard(mutex_);
      if (pending_.size() <= 1) return;
    }
    for (std::size_t i = 1; i < options_.threads; ++i) {
      helpers_.push_back(Task::spawn("walk", [this](const CancellationToken&) { run_helper(); }));
    }
  }

  // Reads `node` on this thread unless a helper has taken it, then waits until it is read.
  void wait_for(Node& node, std::size_t& consumed) {
    std::unique_lock lock(mutex_);
    take_consumed(consumed);
    if (node.state == Node::State::Queued) {
      node.state = Node::State::Reading;
      // The oldest queued directory, usually: near the front.
      pending_.erase(std::find(pending_.begin(), pending_.end(), &node));
      ++active_;
      lock.unlock();
      read(node, listing_);
      lock.lock();
      finish(node);
      return;
    }
    waited_for_ = &node;
    consumer_cv_.wait(lock, [&node] { return node.state == Node::State::Read; });
    waited_for_ = nullptr;
  }

  void report_consumed(std::size_t& consumed) {
    const std::lock_guard guard(mutex_);
    take_consumed(consumed);
  }

  // Frees read-ahead room for the entries handed out. Called with the lock held.
  void take_consumed(std::size_t& consumed) {
    const bool was_full = buffered_ >= kReadAheadEntries;
    buffered_ -= std::min(buffered_, consumed);
    consumed = 0;
    if (was_full && buffered_ < kReadAheadEntries && idle_helpers_ > 0) work_cv_.notify_all();
  }

  void run_helper() {
    Listing listing;
    std::unique_lock lock(mutex_);
    for (;;) {
      const auto ready = [this] {
        return stop_ || cancel_.is_cancelled() || (pending_.empty() && active_ == 0) ||
               (!pending_.empty() && buffered_ < kReadAheadEntries);
      };
      if (!ready()) {
        ++idle_helpers_;
        work_cv_.wait(lock, ready);
        --idle_helpers_;
      }
      if (stop_ || cancel_.is_cancelled() || pending_.empty()) {
        work_cv_.notify_all();
        return;
      }
      Node* node = pending_.back();
      pending_.pop_back();
      node->state = Node::State::Reading;
      ++active_;
      lock.unlock();
      read(*node, listing);
      lock.lock();
      finish(*node);
    }
  }

  // Reads the directory's entries and judges them, `listing` serving as the buffer. Runs without
  // the lock.
  void read(Node& node, Listing& listing) const {
    std::string path;
    const UniqueFd dir =
        read_listing(AT_FDCWD, node.path.c_str(), node.parent_rules == nullptr, listing);
    if (!dir) return;
    const auto rules = node.parent_rules == nullptr
                           ? ignore::DirIgnore::open(node.path, listing.files, options_.ignore)
                           : node.parent_rules->child(std::string_view(node.path).substr(
                                                          node.path.size() - node.name_size),
                                                      node.path, listing.files);
    node.parent_rules.reset();
    for (std::size_t i = 0; i < listing.entries.size(); ++i) {
      if (cancel_.is_cancelled()) return;
      const std::string_view name = listing.name(i);
      join_into(path, node.path, name);
      switch (judge(*rules, name, listing.entries[i].kind, path, dir.get(), options_)) {
      case Verdict::Skip: break;
      case Verdict::Prune:
        if (!with_dirs_) break;
        node.names.append(name);
        node.items.push_back({static_cast<std::uint32_t>(node.names.size()), nullptr, true});
        break;
      case Verdict::File:
        node.names.append(name);
        node.items.push_back({static_cast<std::uint32_t>(node.names.size()), nullptr});
        break;
      case Verdict::Descend: {
        auto child = std::make_unique<Node>();
        child->path = path;
        child->name_size = name.size();
        child->parent_rules = rules;
        node.items.push_back({static_cast<std::uint32_t>(node.names.size()), std::move(child)});
        break;
      }
      }
    }
  }

  // Publishes a read directory and queues its subdirectories. Called with the lock held.
  void finish(Node& node) {
    node.state = Node::State::Read;
    --active_;
    buffered_ += node.items.size();
    std::size_t queued = 0;
    for (auto item = node.items.rbegin(); item != node.items.rend(); ++item) {
      if (!item->dir) continue;
      pending_.push_back(item->dir.get());
      ++queued;
    }
    if (waited_for_ == &node) consumer_cv_.notify_one();
    if (idle_helpers_ > 0 && (queued > 0 || (pending_.empty() && active_ == 0))) {
      work_cv_.notify_all();
    }
  }

  const WalkOptions& options_;
  const bool with_dirs_;
  const CancellationToken& cancel_;

  std::vector<Frame> stack_;  // the calling thread's place: owns the directories not yet left
  Listing listing_;           // the calling thread's buffer

  std::mutex mutex_;
  std::condition_variable work_cv_;      // idle helpers: a directory to read, room, or the end
  std::condition_variable consumer_cv_;  // the calling thread: `waited_for_` is read
  std::vector<Node*> pending_;           // queued directories, the newest last
  std::size_t active_ = 0;               // directories being read
  std::size_t buffered_ = 0;             // entries read and not yet handed out
  std::size_t idle_helpers_ = 0;
  const Node* waited_for_ = nullptr;
  bool stop_ = false;

  std::vector<Task> helpers_;
};

void walk(const std::filesystem::path& start, const WalkOptions& options, bool with_dirs,
          const CancellationToken& cancel, const EntryVisit& visit) {
  const std::string& root = start.native();
  if (cancel.is_cancelled()) return;
  const Kind kind = start_kind(root);
  if (kind == Kind::File) {
    visit({root, AT_FDCWD, root.c_str()}, EntryKind::File);
    return;
  }
  if (kind != Kind::Dir) return;
  if (options.threads <= 1) {
    walk_on_this_thread(root, options, with_dirs, cancel, visit);
    return;
  }
  ParallelWalk walker(root, options, with_dirs, cancel);
  walker.run(visit);
}

}  // namespace

void walk_files(const std::filesystem::path& start, const WalkOptions& options,
                const CancellationToken& cancel,
                const std::function<bool(std::string_view path)>& visit) {
  walk(start, options, /*with_dirs=*/false, cancel,
       [&visit](const FoundFile& found, EntryKind) { return visit(found.path); });
}

void walk_files_at(const std::filesystem::path& start, const WalkOptions& options,
                   const CancellationToken& cancel,
                   const std::function<bool(const FoundFile& file)>& visit) {
  walk(start, options, /*with_dirs=*/false, cancel,
       [&visit](const FoundFile& found, EntryKind) { return visit(found); });
}

void walk_entries(const std::filesystem::path& start, const WalkOptions& options,
                  const CancellationToken& cancel,
                  const std::function<bool(std::string_view path, EntryKind kind)>& visit) {
  walk(start, options, /*with_dirs=*/true, cancel,
       [&visit](const FoundFile& found, EntryKind kind) { return visit(found.path, kind); });
}

void for_each_file(const std::filesystem::path& start, const WalkOptions& options,
                   const CancellationToken& cancel,
                   const std::function<bool(std::string&& path)>& visit) {
  WalkOptions alone = options;
  alone.threads = 1;
  walk_files(start, alone, cancel,
             [&visit](std::string_view path) { return visit(std::string(path)); });
}

PathList list_paths(const std::filesystem::path& start, const WalkOptions& options,
                    const CancellationToken& cancel) {
  PathList files;
  walk_files(start, options, cancel, [&files](std::string_view path) {
    files.push_back(path);
    return true;
  });
  return files;
}

std::vector<std::filesystem::path> list_files(const std::filesystem::path& start,
                                              const WalkOptions& options,
                                              const CancellationToken& cancel) {
  return list_paths(start, options, cancel).to_paths();
}

std::size_t default_threads() {
  const std::size_t cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores, 1, kMaxDefaultThreads);
}

}  // namespace vintrel::search::walker
