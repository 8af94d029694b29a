#include "app/git_ops/commit_counts.h"

#include <git2.h>

#include <cstring>
#include <queue>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/git_ops/libgit2.h"

namespace kelvane::git_ops {
namespace {

using vintrel::Err;
using vintrel::Result;

// Which sides reach a commit.
using Sides = std::uint8_t;
constexpr Sides kLocal = 1;
constexpr Sides kOther = 2;
constexpr Sides kBoth = kLocal | kOther;

struct OidHash {
  std::size_t operator()(const git_oid& id) const {
    std::size_t hash = 0;
    std::memcpy(&hash, id.id, sizeof hash);
    return hash;
  }
};
struct OidEqual {
  bool operator()(const git_oid& a, const git_oid& b) const { return ::git_oid_equal(&a, &b); }
};

struct Queued {
  git_time_t time = 0;
  git_oid id{};
  // The walk is not settled while this entry waits: the commit was not yet reached from both
  // sides, or it was visited before and must pass its new side on to what it already marked.
  bool open = false;

  // The newest commit comes first; equal times in id order, so that every run walks alike.
  bool operator<(const Queued& other) const {
    if (time != other.time) return time < other.time;
    return ::git_oid_cmp(&id, &other.id) > 0;
  }
};

// How a walk ended.
enum class Ended { Settled, Capped, Unreadable };

// Marks the commits of the history with the sides that reach them. The queue holds commits whose
// sides changed since they were last visited; a commit is visited again when a later walk step
// (under clock skew, an older commit reached first) adds a side to it, so the marks are right
// whatever the commit times say. The walk is settled when every queued commit is reached from
// both sides and none has a side still to pass on: whatever lies below those is common to both.
class SideWalk {
 public:
  explicit SideWalk(git_repository* repository) : repository_(repository) {}

  // Queues `id` for `sides`; fails with the library error text when it is not a readable commit.
  Result<void, errors::AppError> start(const git_oid& id, Sides sides) {
    if (const int code = mark(id, sides); code != 0) return Err(library_error(code));
    return {};
  }

  Ended run(std::size_t max_walked) {
    std::size_t walked = 0;
    while (open_ > 0) {
      const Queued next = queue_.top();
      queue_.pop();
      if (next.open) --open_;
      const Sides sides = marks_.at(next.id);
      if (const auto visited = visited_.find(next.id);
          visited != visited_.end() && visited->second == sides) {
        continue;
      }
      if (walked == max_walked) return Ended::Capped;
      ++walked;
      visited_[next.id] = sides;
      git_commit* found = nullptr;
      if (::git_commit_lookup(&found, repository_, &next.id) != 0) return Ended::Unreadable;
      const Commit commit(found);
      const unsigned int parents = ::git_commit_parentcount(commit.get());
      for (unsigned int i = 0; i < parents; ++i) {
        const git_oid* parent = ::git_commit_parent_id(commit.get(), i);
        if (parent == nullptr || mark(*parent, sides) != 0) return Ended::Unreadable;
      }
    }
    return Ended::Settled;
  }

  // The visited commits that only `sides` reach. Once the walk is settled, every commit that
  // only one side reaches has been visited; a walk stopped at its bound counts what it visited.
  std::uint32_t count_only(Sides sides) const {
    std::uint32_t count = 0;
    for (const auto& [id, visited] : visited_) count += marks_.at(id) == sides ? 1 : 0;
    return count;
  }

  int last_code() const { return last_code_; }

 private:
  // Adds `sides` to the commit `id`, queueing it when that changed its marks.
  int mark(const git_oid& id, Sides sides) {
    Sides& marked = marks_[id];
    const Sides now = marked | sides;
    if (now == marked) return 0;
    git_commit* found = nullptr;
    if (const int code = ::git_commit_lookup(&found, repository_, &id); code != 0) {
      last_code_ = code;
      return code;
    }
    const Commit commit(found);
    marked = now;
    const bool open = now != kBoth || visited_.contains(id);
    queue_.push(Queued{::git_commit_time(commit.get()), id, open});
    if (open) ++open_;
    return 0;
  }

  git_repository* repository_;
  std::unordered_map<git_oid, Sides, OidHash, OidEqual> marks_;
  std::unordered_map<git_oid, Sides, OidHash, OidEqual> visited_;
  std::priority_queue<Queued> queue_;
  std::size_t open_ = 0;  // open entries in the queue
  int last_code_ = GIT_ERROR;
};

// The direct targets of every reference under "refs/remotes/"; references that cannot be read
// are skipped.
Result<std::vector<git_oid>, errors::AppError> remote_tracking_targets(git_repository* repository) {
  git_reference_iterator* started = nullptr;
  if (const int code = ::git_reference_iterator_new(&started, repository); code != 0) {
    return Err(library_error(code));
  }
  const ReferenceIterator iterator(started);
  std::vector<git_oid> targets;
  while (true) {
    git_reference* found = nullptr;
    const int code = ::git_reference_next(&found, iterator.get());
    if (code == GIT_ITEROVER) break;
    if (code != 0) continue;
    const Reference reference(found);
    const std::string_view name = ::git_reference_name(reference.get());
    if (!name.starts_with("refs/remotes/")) continue;
    if (const git_oid* target = ::git_reference_target(reference.get())) {
      targets.push_back(*target);
    }
  }
  return targets;
}

}  // namespace

Result<AheadBehind, errors::AppError> ahead_behind(git_repository* repository, const git_oid& local,
                                                   const git_oid& upstream,
                                                   std::size_t max_walked) {
  ensure_libgit2();
  SideWalk walk(repository);
  VINTREL_TRY_VOID(walk.start(local, kLocal));
  VINTREL_TRY_VOID(walk.start(upstream, kOther));
  const Ended ended = walk.run(max_walked);
  if (ended == Ended::Unreadable) return Err(library_error(walk.last_code()));
  return AheadBehind{walk.count_only(kLocal), walk.count_only(kOther), ended == Ended::Capped};
}

Result<CommitCount, errors::AppError>
count_unpushed_commits(git_repository* repository, const git_oid& commit, std::size_t max_walked) {
  ensure_libgit2();
  SideWalk walk(repository);
  VINTREL_TRY_VOID(walk.start(commit, kLocal));
  VINTREL_TRY(const std::vector<git_oid> remotes, remote_tracking_targets(repository));
  if (remotes.empty()) return CommitCount{};
  // A target that is not a readable commit hides nothing.
  for (const git_oid& remote : remotes) (void)walk.start(remote, kOther);
  const Ended ended = walk.run(max_walked);
  return CommitCount{walk.count_only(kLocal), ended == Ended::Capped};
}

}  // namespace kelvane::git_ops
