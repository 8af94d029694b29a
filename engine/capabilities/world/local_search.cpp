#include "engine/capabilities/world/local_search.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "engine/capabilities/world/blocking_job.h"
#include "engine/toolkit/task.h"

namespace vintrel::world {
namespace {

namespace stdfs = std::filesystem;
using search::grep::Matcher;
using search::grep::Searcher;

constexpr std::string_view kWalkFailed = "the directory walk failed";
constexpr std::string_view kSearchFailed = "the content search failed";

// Walked files are handed to the searching threads, and taken by them, in groups of this many, so
// that the lock is taken once per group. A helper's group is mostly one directory, so helpers
// tend to work in different directories, which the kernel's path look-ups prefer.
constexpr std::size_t kHandOverFiles = 16;
constexpr std::size_t kClaimFiles = 16;

// True when the query's file filter leaves the walked file `path` out.
bool skipped(const SearchQuery& query, std::string_view path) {
  return query.skip_file && query.skip_file(stdfs::path(path));
}

// A search over the walk that searches several files at once. The walk hands its files out and
// the collection runs on the calling thread, both in walk order (the walk reads directories on
// threads of its own); helpers search the queued files ahead of the collection point, each into
// its own slot, so the result is the one a single thread would build.
//
// Wake-ups are kept rare: a helper is woken only when it is idle and there is work, the collector
// only when the slot it waits for is done.
class ParallelSearch {
 public:
  ParallelSearch(const SearchQuery& query, const Matcher& matcher, std::size_t helpers,
                 SearchWindow window)
      : query_(query), matcher_(matcher), helper_count_(helpers), window_(window),
        searcher_(build_searcher(query.context)) {}
  ParallelSearch(const ParallelSearch&) = delete;
  ParallelSearch& operator=(const ParallelSearch&) = delete;
  // Normally `finish` has let the helpers go already; after an exception (a thread that could not
  // be started) they must not wait for work forever.
  ~ParallelSearch() {
    {
      const std::lock_guard guard(mutex_);
      stop();
    }
    work_cv_.notify_all();
    for (Task& helper : helpers_) helper.join();
  }

  // Walks on half as many threads as it searches on, two at least: reading the folders keeps
  // ahead of the searches so, and threads of the walk beyond that only take cores from them.
  SearchResult run(LocalWalker walker) {
    walker.options.threads = std::max<std::size_t>(2, (helper_count_ + 1) / 2);
    std::vector<std::string> walked;
    search::walker::walk_files(walker.start, walker.options, query_.cancel,
                               [&](std::string_view found) {
                                 if (skipped(query_, found)) return true;
                                 walked.emplace_back(found);
                                 return walked.size() < kHandOverFiles || hand_over(walked);
                               });
    hand_over(walked);
    finish();
    return std::move(result_);
  }

 private:
  struct Slot {
    explicit Slot(std::string walked) : path(std::move(walked)) {}

    std::string path;
    SearchResult found;
    std::atomic<bool> done = false;  // `found` is complete
  };

  // Queues the walked files and collects what is ready. False once the search is over.
  bool hand_over(std::vector<std::string>& walked) {
    {
      std::unique_lock lock(mutex_);
      if (stop_) return false;
      for (std::string& path : walked) slots_.emplace_back(std::move(path));
      if (idle_helpers_ > 0) work_cv_.notify_all();
      // Past the window the walking thread helps to search instead of walking on.
      drain(lock, window_.files);
      if (stop_) return false;
    }
    walked.clear();
    if (helpers_.empty() && slots_.size() > 1) start_helpers();
    return true;
  }

  void start_helpers() {
    for (std::size_t i = 0; i < helper_count_; ++i) {
      helpers_.push_back(Task::spawn("search", [this](const CancellationToken&) { run_helper(); }));
    }
  }

  // Slots hold the files from `collected_` on; indices below count every walked file.
  std::size_t walked_count() const { return collected_ + slots_.size(); }
  // Past the window's lines no new file is taken up until the collection catches up, but the
  // file at the collection point always can be.
  bool can_claim() const {
    return claimed_ < walked_count() &&
           (claimed_ == collected_ || held_lines_.load() < window_.lines);
  }
  bool all_claimed() const { return walk_done_ && claimed_ == walked_count(); }

  // Searches the next group of unclaimed slots with the lock released. Called with the lock held.
  void search_next(std::unique_lock<std::mutex>& lock, Searcher& searcher) {
    const std::size_t first = claimed_;
    const std::size_t end = std::min(first + kClaimFiles, walked_count());
    claimed_ = end;
    std::vector<Slot*> claimed;
    claimed.reserve(end - first);
    for (std::size_t i = first; i < end; ++i) claimed.push_back(&slots_[i - collected_]);
    lock.unlock();
    for (Slot* slot : claimed) {
      if (stopping_.load(std::memory_order_relaxed)) break;
      {
        CollectingSink sink(slot->path, slot->found, query_.max_matches);
        // A file that cannot be read or outgrows the line buffer keeps the lines it gave.
        (void)searcher.search_file(slot->path, matcher_, sink);
      }
      held_lines_.fetch_add(slot->found.lines.size());
      // From here on the collector may take the slot away.
      slot->done.store(true);
      // Paired with the collector's store of `collector_waiting_` before it reads `done`: one of
      // the two sees the other's store, so the wake-up is never lost.
      if (collector_waiting_.load()) {
        const std::lock_guard guard(wake_mutex_);
        collect_cv_.notify_one();
      }
    }
    lock.lock();
  }

  void run_helper() {
    Searcher searcher = build_searcher(query_.context);
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!stop_ && !can_claim() && !all_claimed()) {
        ++idle_helpers_;
        work_cv_.wait(lock, [this] { return stop_ || can_claim() || all_claimed(); });
        --idle_helpers_;
      }
      if (stop_ || !can_claim()) return;
      search_next(lock, searcher);
    }
  }

  // Moves the finished slots at the collection point into the result. Called with the lock held.
  void collect_finished() {
    const std::size_t collected_before = collected_;
    while (!stop_ && !slots_.empty() && slots_.front().done.load()) {
      if (query_.cancel.is_cancelled()) {
        stop();
        return;
      }
      ++result_.files_searched;
      held_lines_.fetch_sub(slots_.front().found.lines.size());
      for (SearchLine& line : slots_.front().found.lines) {
        if (result_.matches >= query_.max_matches) break;
        if (line.kind == SearchLineKind::Match) ++result_.matches;
        result_.lines.push_back(std::move(line));
      }
      slots_.pop_front();
      ++collected_;
      if (result_.matches >= query_.max_matches) stop();
    }
    // Helpers idle for want of a file may take one up again once lines are collected.
    if (collected_ != collected_before && idle_helpers_ > 0 && can_claim()) work_cv_.notify_all();
  }

  // Collects, searching on this thread too, until at most `keep` files are queued. Called with the
  // lock held.
  void drain(std::unique_lock<std::mutex>& lock, std::size_t keep) {
    for (;;) {
      if (query_.cancel.is_cancelled()) stop();
      collect_finished();
      if (stop_ || slots_.size() <= keep) return;
      if (can_claim()) {
        search_next(lock, searcher_);
        continue;
      }
      const Slot& next = slots_.front();
      lock.unlock();
      {
        std::unique_lock wake(wake_mutex_);
        collector_waiting_.store(true);
        collect_cv_.wait(wake, [&next] { return next.done.load(); });
        collector_waiting_.store(false);
      }
      lock.lock();
    }
  }

  // Stops the search; the helpers drop the rest of their claimed files. Called with the lock held.
  void stop() {
    stop_ = true;
    stopping_.store(true, std::memory_order_relaxed);
  }

  // After the walk: collects the remaining files, then lets the helpers go.
  void finish() {
    std::unique_lock lock(mutex_);
    walk_done_ = true;
    if (idle_helpers_ > 0) work_cv_.notify_all();
    drain(lock, 0);
    stop();
    work_cv_.notify_all();
    lock.unlock();
    for (Task& helper : helpers_) helper.join();
  }

  const SearchQuery& query_;
  const Matcher& matcher_;
  const std::size_t helper_count_;
  const SearchWindow window_;
  Searcher searcher_;  // the collecting thread's own

  std::mutex mutex_;
  std::condition_variable work_cv_;  // idle helpers: a file to claim, or the end
  std::deque<Slot> slots_;           // the walked files not yet collected, in walk order
  std::size_t claimed_ = 0;          // files before this one have been taken by a searcher
  std::size_t collected_ = 0;        // files before this one are in the result
  std::size_t idle_helpers_ = 0;
  std::atomic<std::size_t> held_lines_ = 0;  // in searched files not yet collected
  bool walk_done_ = false;
  bool stop_ = false;  // the cap was reached, the token cancelled, or the search is over
  std::atomic<bool> stopping_ = false;  // `stop_`, readable without the lock

  std::mutex wake_mutex_;
  std::condition_variable collect_cv_;  // the collector: the slot it waits for is done
  std::atomic<bool> collector_waiting_ = false;

  SearchResult result_;
  std::vector<Task> helpers_;
};

SearchResult search_sequential(const LocalWalker& walker, const SearchQuery& query,
                               const Matcher& matcher) {
  SearchResult result;
  Searcher searcher = build_searcher(query.context);
  search::walker::walk_files_at(
      walker.start, walker.options, query.cancel, [&](const search::walker::FoundFile& found) {
        if (result.matches >= query.max_matches || query.cancel.is_cancelled()) return false;
        if (skipped(query, found.path)) return true;
        ++result.files_searched;
        CollectingSink sink(found.path, result, query.max_matches);
        const auto end =
            found.short_read_ends ? Searcher::FileEnd::ShortRead : Searcher::FileEnd::EmptyRead;
        (void)searcher.search_file_at(found.dir_fd, found.name, end, matcher, sink);
        return result.matches < query.max_matches;
      });
  return result;
}

}  // namespace

LocalWalker local_walker(const stdfs::path& start, DirPredicate skip_dir) {
  LocalWalker walker{start, {}};
  walker.options.skip_dir = std::move(skip_dir);
  return walker;
}

Result<Matcher, FsError> build_matcher(const SearchQuery& query) {
  auto matcher = Matcher::build(query.pattern, query.case_insensitive);
  if (!matcher) {
    return Err(FsError::io("invalid pattern '" + query.pattern + "': " + matcher.error()));
  }
  return std::move(*matcher);
}

Searcher build_searcher(std::size_t context) {
  return Searcher(context);
}

const SharedPath& CollectingSink::shared_path() {
  if (shared_.empty()) shared_ = SharedPath(stdfs::path(path_));
  return shared_;
}

bool CollectingSink::matched(std::uint64_t line_number, std::string_view line) {
  result_.lines.push_back({SearchLineKind::Match, line_number, shared_path(), std::string(line)});
  ++result_.matches;
  return result_.matches < max_matches_;
}

bool CollectingSink::context(std::uint64_t line_number, std::string_view line) {
  result_.lines.push_back({SearchLineKind::Context, line_number, shared_path(), std::string(line)});
  return true;
}

bool CollectingSink::context_break() {
  result_.lines.push_back({SearchLineKind::Break, 0, {}, {}});
  return true;
}

Result<PathList, FsError> walk_local(const stdfs::path& start, DirPredicate skip_dir,
                                     const CancellationToken& cancel) {
  return walk_local(start, std::move(skip_dir), cancel, search::walker::default_threads());
}

Result<PathList, FsError> walk_local(const stdfs::path& start, DirPredicate skip_dir,
                                     const CancellationToken& cancel, std::size_t threads) {
  LocalWalker walker = local_walker(start, std::move(skip_dir));
  walker.options.threads = threads;
  return run_blocking(
      [walker = std::move(walker), cancel]() -> Result<PathList, FsError> {
        return search::walker::list_paths(walker.start, walker.options, cancel);
      },
      kWalkFailed);
}

Result<SearchResult, FsError> search_local(const stdfs::path& start, const SearchQuery& query) {
  return search_local(start, query, search::walker::default_threads());
}

Result<SearchResult, FsError> search_local(const stdfs::path& start, const SearchQuery& query,
                                           std::size_t threads, SearchWindow window) {
  VINTREL_TRY(Matcher matcher, build_matcher(query));
  if (query.max_matches == 0) return SearchResult{};
  return run_blocking(
      [walker = local_walker(start, query.skip_dir), query, matcher = std::move(matcher), threads,
       window]() -> Result<SearchResult, FsError> {
        if (threads <= 1) return search_sequential(walker, query, matcher);
        ParallelSearch search(query, matcher, threads - 1, window);
        return search.run(walker);
      },
      kSearchFailed);
}

}  // namespace vintrel::world
