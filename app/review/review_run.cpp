/*
 * Reviews a snapshot's repositories one at a time and folds the results into one conclusion.
 * run_review spawns a task for run_review_job, which has review_repo run a fresh agent on each
 * repository and then merges findings, closing texts and notes. A repository that outcome_state
 * doesn't count as completed makes the whole review incomplete. The conclusion is appended as a
 * turn before findings_event is built, because the event carries that turn's ordinal, and
 * job.finished comes last. Cancellation runs down a chain: the task's stop, job.cancel, then the
 * agent's own token.
 */
#include "app/review/review_run.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <utility>

#include "app/frontend_events/event_names.h"
#include "app/review/review_texts.h"
#include "engine/kernel/agent/one_shot.h"
#include "engine/review/assemble.h"
#include "engine/review/config.h"
#include "engine/review/diff.h"
#include "engine/review/impact_plan.h"
#include "engine/review/rules.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::review {
namespace {

using vintrel::CancellationToken;
using vintrel::json::Json;
using vintrel::kernel::StopReason;

constexpr std::string_view kInstructions =
    "Review the following changes. Report each issue via the `report_finding` tool with an "
    "accurate file path and line range. Only flag issues in the CHANGED code.\n\n"
    "When you are done reporting findings, write a SHORT closing summary in Simplified Chinese "
    "(2-4 sentences) for the user. Keep file paths, identifiers and commands in their original "
    "form.";

std::uint64_t now_ms(const vintrel::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A wall clock before 1970 gives a negative count, which the unsigned cast would turn into a
  // huge timestamp, so it becomes 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Json repo_json(const std::string& folder_id, const std::string& name,
               const std::filesystem::path& root, bool primary, bool is_git,
               std::uint64_t changed) {
  Json out = Json::object();
  out["folderId"] = folder_id;
  out["name"] = name;
  out["root"] = vintrel::utf8::decode_lossy(root.string());
  out["isPrimaryTaskRoot"] = primary;
  out["isGit"] = is_git;
  out["changedFiles"] = changed;
  return out;
}

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// One repository's review: its findings, their total, the agent's text and how it ended.
struct RepoReview {
  CountedFindings findings;
  std::string text;
  RepoOutcome outcome;
};

// Runs one agent to its end on the calling thread. A build error, timeout or cancellation goes
// into the outcome instead of ending the function early, and the findings and text gathered so far
// are kept for a partial review.
RepoReview review_repo(const ReviewJob& job, const ReviewRepoSnapshot& repo,
                       const ProgressSink& sink, const ReviewRuntime& runtime) {
  vintrel::review::ReviewAgentConfig config(job.settings.model, repo.root, runtime.product_dirs());
  config.stream_timeout = job.settings.stream_timeout;
  config.host_request_timeout = job.settings.host_request_timeout;
  config.max_rounds = job.settings.round_budget;
  config.time_limit = job.settings.time_limit;
  if (sink) {
    config.progress = vintrel::kernel::ProgressSink::with_source_id(
        "review", [sink](std::string_view raw) { sink(humanize_progress(raw)); });
  }

  // This token belongs to one run: cancelling it at the time limit or after the run leaves
  // job.cancel untouched, so the next repository can still be reviewed.
  const CancellationToken agent_cancel;
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  // The watchdog: the review's cancellation or the run limit ends the agent's run; the run's own
  // end (the agent's token cancelled below) ends the watchdog.
  const vintrel::CancelRegistration follow =
      job.cancel.on_cancel([agent_cancel] { agent_cancel.cancel(); });
  vintrel::Task watchdog =
      vintrel::Task::spawn("review-watch", [clock = runtime.clock, limit = job.settings.time_limit,
                                            agent_cancel, timed_out](const CancellationToken&) {
        // A true result counts as the limit having run out. The flag is set before the cancel, so
        // once the agent stops because of it, a timeout can already be told from a cancelled
        // review.
        if (clock->sleep_for(limit, agent_cancel)) {
          timed_out->store(true);
          agent_cancel.cancel();
        }
      });

  RepoReview result;
  std::vector<vintrel::tools::Finding> found;
  auto built = vintrel::review::build_review_agent_with_cancel(config, job.provider, agent_cancel);
  // Stays Stopped when the agent can't be built; outcome_state tests the error before this reason,
  // so the repository still counts as not completed.
  StopReason reason = StopReason::Stopped;
  std::optional<std::string> error;
  if (!built) {
    error = built.error().message;
  } else {
    vintrel::kernel::Outcome outcome =
        std::move(built->agent)
            .run_to_completion(build_review_task(repo), vintrel::kernel::AutoRespond::Allow);
    reason = outcome.stop_reason;
    error = std::move(outcome.error);
    result.text = std::move(outcome.text);
    found = built->findings->snapshot();
  }
  // The watchdog sleeps on this token and ignores its task's own, so the cancel must come before
  // stop. Otherwise a run done in 10 seconds could leave it sleeping for the rest of the limit,
  // 900 seconds by default.
  agent_cancel.cancel();
  watchdog.stop();
  result.findings = postprocess_counted(found, repo, kShownFindings);
  result.outcome = outcome_state(reason, error, timed_out->load());
  return result;
}

}  // namespace

std::string build_review_task(const ReviewRepoSnapshot& repo) {
  std::vector<std::string> paths;
  paths.reserve(repo.stamps.size());
  // Binary files are stamped too, so their paths also take part in choosing the rules.
  for (const ReviewFileStamp& stamp : repo.stamps) paths.push_back(stamp.path);
  std::string task(kInstructions);
  task += "\n\n";
  task += vintrel::review::render_rules_section(paths);
  task += "\n\n";
  task += vintrel::review::render_review_impact_plan(repo.diff);
  task += "\n\n=== DIFF ===\n";
  task += vintrel::review::annotate_diff_line_numbers(repo.diff);
  return task;
}

std::string humanize_progress(std::string_view raw) {
  // Control characters go first because the prefix tests below need the text to begin with the
  // word itself. The unsigned cast keeps UTF-8 bytes from 0x80 up from comparing as negative and
  // being stripped.
  while (!raw.empty() && (static_cast<unsigned char>(raw.front()) < 0x20 || raw.front() == 0x7F)) {
    raw.remove_prefix(1);
  }
  std::string_view text = vintrel::utf8::trim(raw);
  // The prefix is 9 bytes long, since the middle dot takes two in UTF-8. "review · round 3 ·
  // reading" becomes "round 3 · reading", and cutting at the first space or dot leaves "3". With
  // no number left, the line is shown as plain text.
  if (text.starts_with("review ·")) text = vintrel::utf8::trim(text.substr(9));
  if (text.starts_with("round ")) {
    std::string_view rest = text.substr(6);
    const std::size_t space = rest.find(' ');
    const std::size_t dot = rest.find("·");
    rest = vintrel::utf8::trim(rest.substr(0, std::min(space, dot)));
    if (!rest.empty()) return fill(kProgressRound, {rest});
  }
  return fill(kProgressText, {text});
}

RepoOutcome outcome_state(StopReason reason, const std::optional<std::string>& error,
                          bool timed_out) {
  // The order decides the note. The watchdog ends a run by cancelling it, so the timeout is tested
  // before the stop reasons; otherwise such a run would read as cancelled. An internal error or an
  // error text outranks both, and only a Stopped run with neither an error nor a timeout is
  // completed.
  if (reason == StopReason::InternalError) return {false, std::string(text(kNoteInternal))};
  if (error) return {false, fill(kNoteError, {*error})};
  if (timed_out) return {false, std::string(text(kNoteTimedOut))};
  if (reason == StopReason::Stopped) return {true, std::nullopt};
  if (reason == StopReason::Cancelled) return {false, std::string(text(kNoteCancelled))};
  return {false, fill(kNoteUnfinished, {vintrel::kernel::stop_reason_name(reason)})};
}

Json findings_event(std::string_view review_id, std::uint64_t turn_ordinal,
                    const ReviewSnapshot& snapshot, const std::vector<ReviewFinding>& findings,
                    bool complete, std::string_view summary) {
  Json repos = Json::array();
  for (const ReviewRepoSnapshot& repo : snapshot.repos) {
    repos.push_back(repo_json(repo.folder_id, repo.name, repo.root, repo.is_primary_task_root, true,
                              repo.changed_files));
  }
  Json outside = Json::array();
  for (const ReviewRepoRef& folder : snapshot.non_git_folders) {
    outside.push_back(repo_json(folder.folder_id, folder.name, folder.root,
                                folder.is_primary_task_root, false, 0));
  }
  Json shown = Json::array();
  for (const ReviewFinding& finding : findings) shown.push_back(to_json(finding));
  Json out = Json::object();
  out["reviewId"] = std::string(review_id);
  out["turnOrdinal"] = turn_ordinal;
  out["summary"] = std::string(summary);
  out["scopeLabel"] = snapshot.scope_label;
  out["baseOid"] = optional_text(snapshot.base_oid);
  out["headOid"] = optional_text(snapshot.head_oid);
  out["diffHash"] = snapshot.diff_hash;
  out["changedFiles"] = snapshot.changed_files;
  out["binaryFiles"] = snapshot.binary_files;
  out["truncatedFiles"] = snapshot.truncated_files;
  out["complete"] = complete;
  out["repos"] = std::move(repos);
  out["nonGitFolders"] = std::move(outside);
  out["findings"] = std::move(shown);
  return out;
}

void run_review_job(ReviewJob& job, const ReviewRuntime& runtime) {
  const std::uint64_t started = now_ms(*runtime.clock);
  const ReviewSnapshot& snapshot = job.snapshot;
  const bool several = snapshot.repos.size() > 1;
  bool complete = true;
  std::vector<ReviewFinding> all;
  std::size_t total = 0;
  std::vector<std::string> closings;
  std::vector<std::string> notes;
  for (const ReviewRepoSnapshot& repo : snapshot.repos) {
    // Checked between repositories; a cancel during one reaches its agent through review_repo.
    // Repositories already reviewed keep their findings, and the conclusion is still written,
    // marked incomplete.
    if (job.cancel.is_cancelled()) {
      complete = false;
      break;
    }
    const ProgressSink sink =
        several && job.repo_progress ? job.repo_progress(repo.name) : job.progress;
    RepoReview reviewed = review_repo(job, repo, sink, runtime);
    all.insert(all.end(), reviewed.findings.shown.begin(), reviewed.findings.shown.end());
    total += reviewed.findings.total;
    if (!reviewed.outcome.completed) complete = false;
    const std::string prefix = several ? repo.name + ":" : std::string();
    const std::string_view closing = vintrel::utf8::trim(reviewed.text);
    if (!closing.empty()) closings.push_back(prefix + std::string(closing));
    if (reviewed.outcome.note) notes.push_back(prefix + *reviewed.outcome.note);
  }
  // Each list was already cut to 50, but a finding among the best 50 overall is also among its own
  // repository's best 50, so nothing needed is lost. With 60 and 20 matches, 70 are merged, 50 are
  // shown and total stays 80.
  order_findings(all);
  if (all.size() > kShownFindings) all.resize(kShownFindings);

  std::string conclusion = render_summary_counted(all, total, stats_of(snapshot), complete);
  for (const std::string& closing : closings) conclusion += "\n\n" + closing;
  if (!snapshot.non_git_folders.empty()) {
    std::vector<std::string> names;
    for (const ReviewRepoRef& folder : snapshot.non_git_folders) names.push_back(folder.name);
    conclusion += fill(kNotGitFolders, {join_list(names)});
  }
  for (const std::string& note : notes) conclusion += "\n\n" + note;

  // Stays 0 when append_turn is unset or fails; the event is still sent, so the findings reach the
  // front end either way.
  std::uint64_t ordinal = 0;
  if (job.append_turn) {
    auto appended = job.append_turn(job.user_text, conclusion, started, now_ms(*runtime.clock));
    if (appended) {
      ordinal = *appended;
    } else {
      std::fprintf(stderr, "[review] append_review_turn failed: %s\n", appended.error().c_str());
    }
  }
  if (job.emit) {
    job.emit(frontend_events::kAgentReviewFindings,
             findings_event(job.review_id, ordinal, snapshot, all, complete, conclusion));
  }
  if (job.finished) job.finished();
}

AgentReviewJobs::~AgentReviewJobs() {
  std::vector<Running> running;
  {
    std::lock_guard lock(mutex_);
    running = std::move(running_);
  }
  running.clear();  // cancels and joins each job still running
}

vintrel::Result<ReviewSnapshot, std::string>
AgentReviewJobs::build_snapshot(const std::vector<ReviewRepoRef>& roots,
                                const GroupedSessionFiles& files,
                                const workspace::DiffScope& scope) {
  return review::build_snapshot(roots, files, scope);
}

void AgentReviewJobs::run_review(ReviewJob job) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  // A job sets done after run_review_job has returned, so the entries dropped here have no review
  // work left. Without this step finished tasks would pile up until the destructor.
  std::erase_if(running_, [](const Running& r) { return r.done->load(); });
  running_.push_back(
      {vintrel::Task::spawn(
           "review-job",
           [job = std::move(job), runtime = runtime_, done](const CancellationToken& stop) mutable {
             // Stopping the task cancels the job's token, which ends the running agent; the job
             // then still writes its conclusion and calls finished. The registration has to live
             // until run_review_job returns.
             const vintrel::CancelRegistration link =
                 stop.on_cancel([cancel = job.cancel] { cancel.cancel(); });
             run_review_job(job, runtime);
             done->store(true);
           }),
       done});
}

}  // namespace kelvane::review
