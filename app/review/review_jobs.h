// ReviewJobs: what a review start hands a code review to. It builds the snapshot of the diff to
// review and runs the read-only reviewer over it on a task of its own, reporting progress, and
// writes the review into the conversation when it ends.
//
// `AgentReviewJobs` (review_run.h) is the application's; `UnavailableReviewJobs` stands in where
// no reviewer is given: it refuses every snapshot with `kReviewUnavailable`, so a review start
// fails clearly once its own checks have passed.
//
//   auto snapshot = jobs.build_snapshot(roots, group_session_files(files), scope);
//   if (!snapshot) return Err(snapshot.error());
//   jobs.run_review(std::move(job));  // returns at once; `job.finished` runs at the end
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/review/review_scope.h"
#include "app/workspace/diff_scope.h"
#include "engine/i18n/texts.h"
#include "engine/kernel/provider.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::review {

inline constexpr vintrel::i18n::UiText kReviewUnavailable{
    vintrel::i18n::TextKey::ReviewUnavailable};

// How a review runs: the model the reviewer names, its context window, its round budget and its
// time limits (the first model-stream limit, a host request's wait, the whole review).
struct ReviewSettings {
  std::string model;
  std::uint64_t context_window = 0;
  std::uint32_t round_budget = 24;
  std::chrono::seconds stream_timeout{120};
  std::chrono::seconds host_request_timeout{300};
  std::chrono::seconds time_limit{900};
};

using ProgressSink = std::function<void(std::string_view text)>;

struct ReviewJob {
  ReviewSnapshot snapshot;
  std::string review_id;
  std::string session_id;
  std::filesystem::path working_dir;
  std::string user_text;  // the request text of the review turn
  std::shared_ptr<vintrel::kernel::LlmProvider> provider;
  ReviewSettings settings;
  vintrel::CancellationToken cancel;
  // Progress of the whole review, and of one repository when there are two or more.
  ProgressSink progress;
  std::function<ProgressSink(std::string_view repo_name)> repo_progress;
  // Sends an event of the session to the front end ("agent-review-findings").
  std::function<void(std::string_view name, vintrel::json::Json payload)> emit{};
  // Writes the review into the conversation as a new turn (request, conclusion, start and end in
  // milliseconds since the epoch); the turn's ordinal, or the error's text.
  std::function<vintrel::Result<std::uint64_t, std::string>(
      std::string_view request, std::string_view conclusion, std::uint64_t started_ms,
      std::uint64_t ended_ms)>
      append_turn{};
  // The session's side of the end, once the review turn is written: called exactly once.
  std::function<void()> finished;
};

class ReviewJobs {
 public:
  virtual ~ReviewJobs() = default;
  [[nodiscard]] virtual vintrel::Result<ReviewSnapshot, std::string>
  build_snapshot(const std::vector<ReviewRepoRef>& roots, const GroupedSessionFiles& files,
                 const workspace::DiffScope& scope) = 0;
  // Starts the review and returns at once.
  virtual void run_review(ReviewJob job) = 0;
};

class UnavailableReviewJobs final : public ReviewJobs {
 public:
  vintrel::Result<ReviewSnapshot, std::string>
  build_snapshot(const std::vector<ReviewRepoRef>&, const GroupedSessionFiles&,
                 const workspace::DiffScope&) override {
    return vintrel::Err(std::string(kReviewUnavailable));
  }
  void run_review(ReviewJob job) override { job.finished(); }
};

}  // namespace kelvane::review
