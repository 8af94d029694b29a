#include "engine/capabilities/world/local_search.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "engine/capabilities/world/blocking_job.h"
#include "engine/kernel/task.h"

namespace vintrel::world {
namespace {

namespace stdfs = std::filesystem;
using capabilities::grep::Matcher;
using capabilities::grep::Searcher;

constexpr std::string_view kWalkFailed = "the directory walk failed";
constexpr std::string_view kSearchFailed = "the content search failed";

// How far searching threads may run ahead of the file whose lines are being collected. It bounds
// the memory held by results not yet collected; the work thrown away when the cap is reached is
// bounded by the files in flight, whatever this is.
constexpr std::size_t kLookaheadFiles = 1024;
// Walked files are handed to the searching threads in groups of this many, so that the lock is
// taken once per group.
constexpr std::size_t kHandOverFiles = 16;

// A search over the walk that searches several files at once. The walk and the collection run on
// the calling thread in walk order; helpers search the files ahead of the collection point, each
// into its own slot, so the result is the one a single thread would build.
//
// Wake-ups are kept rare: a helper is woken only when it is idle and there is work, the collector
// only when the slot it waits for is done.
class ParallelSearch {
 public:
  ParallelSearch(const SearchQuery& query, const Matcher& matcher, std::size_t helpers)
      : query_(query), matcher_(matcher), helper_count_(helpers) {}

  SearchResult run(const LocalWalker& walker) {
    std::vector<stdfs::path> walked;
    capabilities::walker::for_each_file(
        walker.start, walker.options, query_.cancel, [&](std::string&& found) {
          stdfs::path path(std::move(found));
          if (query_.skip_file && query_.skip_file(path)) return true;
          walked.push_back(std::move(path));
          return walked.size() < kHandOverFiles || hand_over(walked);
        });
    hand_over(walked);
    finish();
    return std::move(result_);
  }

 private:
  struct Slot {
    stdfs::path path;
    SearchResult found;
    bool done = false;
  };

  // Queues the walked files and collects what is ready. False once the search is over.
  bool hand_over(std::vector<stdfs::path>& walked) {
    {
      std::lock_guard guard(mutex_);
      if (stop_) return false;
      for (stdfs::path& path : walked) slots_.push_back(Slot{std::move(path), {}, false});
      collect_finished();
      if (stop_) return false;
      if (idle_helpers_ > 0) work_cv_.notify_all();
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

  bool can_claim() const {
    return claimed_ < slots_.size() && claimed_ < collected_ + kLookaheadFiles;
  }
  bool all_claimed() const { return walk_done_ && claimed_ == slots_.size(); }

  // Searches the next claimable slot with the lock released. Called with the lock held.
  void search_next(std::unique_lock<std::mutex>& lock, Searcher& searcher) {
    const std::size_t index = claimed_++;
    Slot& slot = slots_[index];
    lock.unlock();
    CollectingSink sink(slot.path, slot.found, query_.max_matches);
    // A file that cannot be read or outgrows the line buffer keeps the lines it gave.
    (void)searcher.search_file(slot.path.native(), matcher_, sink);
    lock.lock();
    slot.done = true;
    if (collector_waiting_ && index == collected_) collect_cv_.notify_one();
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
    const std::size_t before = collected_;
    while (!stop_ && collected_ < slots_.size() && slots_[collected_].done) {
      if (query_.cancel.is_cancelled()) {
        stop_ = true;
        break;
      }
      Slot& slot = slots_[collected_++];
      ++result_.files_searched;
      for (SearchLine& line : slot.found.lines) {
        if (result_.matches >= query_.max_matches) break;
        if (line.kind == SearchLineKind::Match) ++result_.matches;
        result_.lines.push_back(std::move(line));
      }
      slot.found = {};
      if (result_.matches >= query_.max_matches) stop_ = true;
    }
    if ((stop_ || collected_ != before) && idle_helpers_ > 0) work_cv_.notify_all();
  }

  // After the walk: collects the remaining files, searching on this thread too.
  void finish() {
    Searcher searcher = build_searcher(query_.context);
    std::unique_lock lock(mutex_);
    walk_done_ = true;
    if (idle_helpers_ > 0) work_cv_.notify_all();
    for (;;) {
      if (query_.cancel.is_cancelled()) break;
      collect_finished();
      if (stop_ || collected_ == slots_.size()) break;
      if (can_claim()) {
        search_next(lock, searcher);
        continue;
      }
      collector_waiting_ = true;
      collect_cv_.wait(lock, [this] { return slots_[collected_].done; });
      collector_waiting_ = false;
    }
    stop_ = true;
    work_cv_.notify_all();
    lock.unlock();
    for (Task& helper : helpers_) helper.join();
  }

  const SearchQuery& query_;
  const Matcher& matcher_;
  const std::size_t helper_count_;

  std::mutex mutex_;
  std::condition_variable work_cv_;     // idle helpers: a file to claim, or the end
  std::condition_variable collect_cv_;  // the collector: the slot it waits for is done
  std::deque<Slot> slots_;              // every walked file, in walk order
  std::size_t claimed_ = 0;             // slots before this one have been taken by a searcher
  std::size_t collected_ = 0;           // slots before this one are in the result
  std::size_t idle_helpers_ = 0;
  bool collector_waiting_ = false;
  bool walk_done_ = false;
  bool stop_ = false;  // the cap was reached, the token cancelled, or the search is over
  SearchResult result_;
  std::vector<Task> helpers_;
};

SearchResult search_sequential(const LocalWalker& walker, const SearchQuery& query,
                               const Matcher& matcher) {
  SearchResult result;
  Searcher searcher = build_searcher(query.context);
  capabilities::walker::for_each_file(
      walker.start, walker.options, query.cancel, [&](std::string&& found) {
        if (result.matches >= query.max_matches || query.cancel.is_cancelled()) return false;
        stdfs::path path(std::move(found));
        if (query.skip_file && query.skip_file(path)) return true;
        ++result.files_searched;
        CollectingSink sink(path, result, query.max_matches);
        (void)searcher.search_file(path.native(), matcher, sink);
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

bool CollectingSink::matched(std::uint64_t line_number, std::string_view line) {
  result_.lines.push_back({SearchLineKind::Match, line_number, path_, std::string(line)});
  ++result_.matches;
  return result_.matches < max_matches_;
}

bool CollectingSink::context(std::uint64_t line_number, std::string_view line) {
  result_.lines.push_back({SearchLineKind::Context, line_number, path_, std::string(line)});
  return true;
}

bool CollectingSink::context_break() {
  result_.lines.push_back({SearchLineKind::Break, 0, {}, {}});
  return true;
}

Result<std::vector<stdfs::path>, FsError>
walk_local(const stdfs::path& start, DirPredicate skip_dir, const CancellationToken& cancel) {
  return walk_local(start, std::move(skip_dir), cancel, capabilities::walker::default_threads());
}

Result<std::vector<stdfs::path>, FsError> walk_local(const stdfs::path& start,
                                                     DirPredicate skip_dir,
                                                     const CancellationToken& cancel,
                                                     std::size_t threads) {
  LocalWalker walker = local_walker(start, std::move(skip_dir));
  walker.options.threads = threads;
  return run_blocking(
      [walker = std::move(walker), cancel]() -> Result<std::vector<stdfs::path>, FsError> {
        return capabilities::walker::list_files(walker.start, walker.options, cancel);
      },
      kWalkFailed);
}

Result<SearchResult, FsError> search_local(const stdfs::path& start, const SearchQuery& query) {
  return search_local(start, query, capabilities::walker::default_threads());
}

Result<SearchResult, FsError> search_local(const stdfs::path& start, const SearchQuery& query,
                                           std::size_t threads) {
  VINTREL_TRY(Matcher matcher, build_matcher(query));
  if (query.max_matches == 0) return SearchResult{};
  return run_blocking(
      [walker = local_walker(start, query.skip_dir), query, matcher = std::move(matcher),
       threads]() -> Result<SearchResult, FsError> {
        if (threads <= 1) return search_sequential(walker, query, matcher);
        ParallelSearch search(query, matcher, threads - 1);
        return search.run(walker);
      },
      kSearchFailed);
}

}  // namespace vintrel::world
