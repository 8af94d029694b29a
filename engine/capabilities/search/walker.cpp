#include "engine/capabilities/search/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "engine/kernel/task.h"
#include "engine/kernel/utf8.h"

namespace vintrel::search::walker {
namespace {

constexpr std::size_t kMaxDefaultThreads = 8;

enum class Kind : unsigned char { File, Dir, Link, Other };

struct Entry {
  std::string name;
  Kind kind;
};

struct Listing {
  std::vector<Entry> entries;
  ignore::ControlFiles files;
};

Kind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return Kind::File;
  if (S_ISDIR(mode)) return Kind::Dir;
  if (S_ISLNK(mode)) return Kind::Link;
  return Kind::Other;
}

std::string join(const std::string& dir, std::string_view name) {
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path.append(dir);
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

// Lists `dir` in the file system's order. `follow` lets the starting directory be a link; below it
// a link swapped in for a directory is refused rather than followed.
bool read_listing(const std::string& dir, bool follow, Listing& out) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  const int fd = ::open(dir.c_str(), flags);
  if (fd < 0) return false;
  DIR* handle = ::fdopendir(fd);
  if (handle == nullptr) {
    ::close(fd);
    return false;
  }
  // A read error ends the listing with what was read, like the end of the directory.
  while (const dirent* raw = ::readdir(handle)) {
    const std::string_view name(raw->d_name);
    if (name == "." || name == "..") continue;
    Kind kind;
    switch (raw->d_type) {
    case DT_REG: kind = Kind::File; break;
    case DT_DIR: kind = Kind::Dir; break;
    case DT_LNK: kind = Kind::Link; break;
    case DT_UNKNOWN: {
      struct stat info {};
      kind = ::fstatat(fd, raw->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0
                 ? kind_of_mode(info.st_mode)
                 : Kind::Other;
      break;
    }
    default: kind = Kind::Other; break;
    }
    out.files.note(name);
    out.entries.push_back({std::string(name), kind});
  }
  ::closedir(handle);
  return true;
}

enum class Verdict { Skip, File, Descend };

Verdict judge(const ignore::DirIgnore& rules, const Entry& entry, const std::string& path,
              const WalkOptions& options) {
  const bool is_dir = entry.kind == Kind::Dir;
  if (rules.matched(entry.name, is_dir) == ignore::Match::Ignore) return Verdict::Skip;
  switch (entry.kind) {
  case Kind::Dir:
    if (options.skip_dir && utf8::is_valid(entry.name) && options.skip_dir(entry.name)) {
      return Verdict::Skip;
    }
    return Verdict::Descend;
  case Kind::File: return Verdict::File;
  case Kind::Link: {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) ? Verdict::File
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

// One directory of a parallel walk: read by some worker, its items kept in listing order so the
// walk order can be rebuilt once every directory has been read.
struct Node {
  struct Item {
    std::filesystem::path file;  // a file to report (made on the reading thread), or
    std::unique_ptr<Node> dir;   // a directory reported in its place
  };

  std::string path;
  std::string name;                                       // in its parent, for the parent's rules
  std::shared_ptr<const ignore::DirIgnore> parent_rules;  // null for the starting directory
  std::vector<Item> items;
};

class WorkQueue {
 public:
  void push(Node* node) {
    {
      std::lock_guard guard(mutex_);
      pending_.push_back(node);
    }
    cv_.notify_one();
  }

  // The next directory to read, or null once none is left and no reader can add more.
  Node* pop(const CancellationToken& cancel) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !pending_.empty() || active_ == 0 || cancel.is_cancelled(); });
    if (pending_.empty() || cancel.is_cancelled()) {
      cv_.notify_all();
      return nullptr;
    }
    Node* node = pending_.back();  // newest first keeps the walk near one subtree
    pending_.pop_back();
    ++active_;
    return node;
  }

  void done_one() {
    std::lock_guard guard(mutex_);
    --active_;
    if (active_ == 0 && pending_.empty()) cv_.notify_all();
  }

  std::size_t pending() {
    std::lock_guard guard(mutex_);
    return pending_.size();
  }

  // Wakes every waiting reader to look at the token again.
  void wake() {
    std::lock_guard guard(mutex_);
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Node*> pending_;
  std::size_t active_ = 0;
};

void read_node(Node& node, const WalkOptions& options, const CancellationToken& cancel,
               WorkQueue& queue) {
  Listing listing;
  if (!read_listing(node.path, node.parent_rules == nullptr, listing)) return;
  const auto rules = node.parent_rules == nullptr
                         ? ignore::DirIgnore::open(node.path, listing.files, options.ignore)
                         : node.parent_rules->child(node.name, node.path, listing.files);
  node.parent_rules.reset();
  for (Entry& entry : listing.entries) {
    if (cancel.is_cancelled()) return;
    std::string path = join(node.path, entry.name);
    switch (judge(*rules, entry, path, options)) {
    case Verdict::Skip: break;
    case Verdict::File:
      node.items.push_back({std::filesystem::path(std::move(path)), nullptr});
      break;
    case Verdict::Descend: {
      auto child = std::make_unique<Node>();
      child->path = std::move(path);
      child->name = std::move(entry.name);
      child->parent_rules = rules;
      Node* raw = child.get();
      node.items.push_back({{}, std::move(child)});
      queue.push(raw);
      break;
    }
    }
  }
}

void run_reader(const WalkOptions& options, const CancellationToken& cancel, WorkQueue& queue) {
  while (Node* node = queue.pop(cancel)) {
    read_node(*node, options, cancel, queue);
    queue.done_one();
  }
}

std::vector<std::filesystem::path> flatten(Node& root) {
  std::vector<std::filesystem::path> files;
  std::vector<std::pair<Node*, std::size_t>> stack{{&root, 0}};
  while (!stack.empty()) {
    auto& [node, next] = stack.back();
    if (next == node->items.size()) {
      stack.pop_back();
      continue;
    }
    Node::Item& item = node->items[next++];
    if (item.dir) {
      stack.emplace_back(item.dir.get(), 0);
    } else {
      files.emplace_back(std::move(item.file));
    }
  }
  return files;
}

std::vector<std::filesystem::path> list_files_parallel(const std::string& start,
                                                       const WalkOptions& options,
                                                       const CancellationToken& cancel) {
  Node root;
  root.path = start;
  WorkQueue queue;
  queue.push(&root);
  auto wake = cancel.on_cancel([&queue] { queue.wake(); });

  // Helpers start once there is more than one directory waiting, so small walks stay on the
  // calling thread.
  std::vector<Task> helpers;
  while (Node* node = queue.pop(cancel)) {
    read_node(*node, options, cancel, queue);
    queue.done_one();
    if (helpers.empty() && queue.pending() > 1) {
      for (std::size_t i = 1; i < options.threads; ++i) {
        helpers.push_back(Task::spawn(
            "walk", [&](const CancellationToken&) { run_reader(options, cancel, queue); }));
      }
    }
  }
  for (Task& helper : helpers) helper.join();
  return flatten(root);
}

}  // namespace

void for_each_file(const std::filesystem::path& start, const WalkOptions& options,
                   const CancellationToken& cancel,
                   const std::function<bool(std::string&& path)>& visit) {
  struct Frame {
    std::string path;
    std::shared_ptr<const ignore::DirIgnore> rules;
    std::vector<Entry> entries;
    std::size_t next = 0;
  };

  const std::string& root = start.native();
  if (cancel.is_cancelled()) return;
  const Kind kind = start_kind(root);
  if (kind == Kind::File) {
    visit(std::string(root));
    return;
  }
  if (kind != Kind::Dir) return;
  Listing listing;
  if (!read_listing(root, /*follow=*/true, listing)) return;

  std::vector<Frame> stack;
  stack.push_back({root, ignore::DirIgnore::open(root, listing.files, options.ignore),
                   std::move(listing.entries)});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.entries.size()) {
      stack.pop_back();
      continue;
    }
    if (cancel.is_cancelled()) return;
    const Entry& entry = frame.entries[frame.next++];
    std::string path = join(frame.path, entry.name);
    switch (judge(*frame.rules, entry, path, options)) {
    case Verdict::Skip: break;
    case Verdict::File:
      if (!visit(std::move(path))) return;
      break;
    case Verdict::Descend: {
      Listing sub;
      if (!read_listing(path, /*follow=*/false, sub)) break;
      auto rules = frame.rules->child(entry.name, path, sub.files);
      stack.push_back({std::move(path), std::move(rules), std::move(sub.entries)});
      break;
    }
    }
  }
}

std::vector<std::filesystem::path> list_files(const std::filesystem::path& start,
                                              const WalkOptions& options,
                                              const CancellationToken& cancel) {
  const std::string& root = start.native();
  if (options.threads > 1 && !cancel.is_cancelled() && start_kind(root) == Kind::Dir) {
    return list_files_parallel(root, options, cancel);
  }
  std::vector<std::filesystem::path> files;
  for_each_file(start, options, cancel, [&files](std::string&& path) {
    files.emplace_back(std::move(path));
    return true;
  });
  return files;
}

std::size_t default_threads() {
  const std::size_t cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores, 1, kMaxDefaultThreads);
}

}  // namespace vintrel::search::walker
