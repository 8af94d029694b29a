// The review job: the repositories of a snapshot reviewed one after another, each by a fresh
// read-only review agent on the session's model, under a watchdog; the findings collected and
// ordered, the conclusion written into the conversation and sent to the front end as
// "agent-review-findings", and the session's entries released through the job's `finished`.
//
// `AgentReviewJobs` is the `ReviewJobs` a review start hands its reviews to: each job runs on a
// task of its own, and the jobs still running when it goes are cancelled and joined.
//
//   auto jobs = std::make_shared<AgentReviewJobs>(persona::product_dirs, clock);
//   StartServices services{..., .review_jobs = jobs};
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/review/review_findings.h"
#include "app/review/review_jobs.h"
#include "app/review/review_scope.h"
#include "engine/capabilities/product_dirs.h"
#include "engine/kernel/stop_reason.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/task.h"

namespace kelvane::review {

// The review agent's one user message for `repo`: the instructions, the targeted review rules of
// its files, its impact plan and its diff with line numbers.
[[nodiscard]] std::string build_review_task(const ReviewRepoSnapshot& repo);

// The display text of a review agent's progress line: "审查中 · 第 {n} 轮" or "审查中 · {text}".
[[nodiscard]] std::string humanize_progress(std::string_view raw);

// How one repository's review ended: completed, or not, with the note the conclusion carries.
struct RepoOutcome {
  bool completed = false;
  std::optional<std::string> note;
  friend bool operator==(const RepoOutcome&, const RepoOutcome&) = default;
};
[[nodiscard]] RepoOutcome outcome_state(vintrel::kernel::StopReason reason,
                                        const std::optional<std::string>& error, bool timed_out);

// The payload of "agent-review-findings" with the review's id, turn, conclusion, snapshot figures,
// repositories, folders outside git and shown findings.
[[nodiscard]] vintrel::json::Json findings_event(std::string_view review_id,
                                                 std::uint64_t turn_ordinal,
                                                 const ReviewSnapshot& snapshot,
                                                 const std::vector<ReviewFinding>& findings,
                                                 bool complete, std::string_view summary);

// What a job needs besides itself: the engine's product directories and the clock of its
// watchdogs and timestamps.
struct ReviewRuntime {
  std::function<vintrel::capabilities::ProductDirs()> product_dirs;
  std::shared_ptr<const vintrel::Clock> clock = std::make_shared<const vintrel::RealClock>();
};

// The whole job, on the caller's thread; `job.finished` is called at its end.
void run_review_job(ReviewJob& job, const ReviewRuntime& runtime);

class AgentReviewJobs final : public ReviewJobs {
 public:
  explicit AgentReviewJobs(ReviewRuntime runtime) : runtime_(std::move(runtime)) {}
  ~AgentReviewJobs() override;

  vintrel::Result<ReviewSnapshot, std::string>
  build_snapshot(const std::vector<ReviewRepoRef>& roots, const GroupedSessionFiles& files,
                 const workspace::DiffScope& scope) override;
  void run_review(ReviewJob job) override;

 private:
  struct Running {
    vintrel::Task task;
    std::shared_ptr<std::atomic<bool>> done;
  };
  ReviewRuntime runtime_;
  std::mutex mutex_;
  std::vector<Running> running_;
};

}  // namespace kelvane::review
