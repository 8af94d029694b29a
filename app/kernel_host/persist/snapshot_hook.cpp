/*
 * Persists a conversation around each turn and ties the turn to a rewind point made of two
 * workspace trees. The start of a turn saves the messages, records the turn as in flight and
 * captures the tree before any edit; its end saves again, captures the tree after, records the
 * point and clears the in-flight marks. Captures run on a pool with a time limit, and one that
 * exceeds it turns code snapshots off while a background task drops the stored code. Most failures
 * are only logged, so that the turn goes on with conversation-only points. The prompt, the before
 * tree, the checkpoint handle and the background tasks each have their own mutex.
 */
#include "app/kernel_host/persist/snapshot_hook.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <utility>

#include "app/kernel_host/telemetry/database.h"
#include "app/kernel_host/telemetry/inflight.h"
#include "app/sessions/edit_positions.h"
#include "app/sessions/rewind_listing.h"
#include "engine/capabilities/session/git_command.h"
#include "engine/capabilities/world/process.h"
#include "engine/toolkit/deadline.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::snapshot_hook {
namespace {

using vintrel::Err;
using vintrel::RecvError;
using vintrel::Result;
using vintrel::kernel::Message;
using vintrel::kernel::Role;

constexpr std::string_view kLogTag = "kernel_host";

constexpr std::string_view kStartSaveFailed = "会话 {} 开跑落库失败：{}";
constexpr std::string_view kTurnStartMarkFailed = "会话 {} 记开跑时间失败：{}";
constexpr std::string_view kClearPlanReadyFailed = "会话 {} 失效计划就绪标记失败：{}";
constexpr std::string_view kClearRunningTextFailed = "会话 {} 清在途正文快照失败：{}";
constexpr std::string_view kCaptureSkipped =
    "会话 {} 本轮代码快照被跳过（磁盘或快照容量不足），降级 conversation-only";
constexpr std::string_view kBeforeTreeFailed =
    "会话 {} capture before_tree 失败，降级 conversation-only: {}";
constexpr std::string_view kJobFailed = "会话 {} 代码快照任务异常：{}";
constexpr std::string_view kFinalSaveFailed = "会话 {} 落库失败：{}";
constexpr std::string_view kRecordPointFailed = "会话 {} 登记回退点失败：{}";
constexpr std::string_view kArchivedPromptsFailed = "会话 {} 读取已归档的提问数失败：{}";
constexpr std::string_view kMarkPlanReadyFailed = "会话 {} 标记计划就绪失败：{}";
constexpr std::string_view kAfterTreeFailed =
    "会话 {} capture after_tree 失败，降级 conversation-only";
constexpr std::string_view kRetainFailed = "会话 {} 回收 shadow store 失败（不影响回退点）: {}";
constexpr std::string_view kStoreInitFailed =
    "会话 {} shadow store 初始化失败，降级 conversation-only: {}";
constexpr std::string_view kSnapshotDisabled =
    "会话 {} 代码快照超过 {}，已关闭，降级 conversation-only";
constexpr std::string_view kDropTimedOutFailed =
    "会话 {} 删除超时的代码快照失败（下次启动清理）: {}";

// What a job that threw, or whose result never came, reports.
constexpr std::string_view kJobEndedWithoutResult = "job ended without a result";

bool has_visible_text(std::string_view text) {
  return !vintrel::utf8::trim(text).empty();
}

// Runs `job` on `pool`; an exception it throws becomes the error text instead of ending the
// worker thread (and with it the process).
template <class F, class R = std::invoke_result_t<F&>>
vintrel::OneShotReceiver<Result<R, std::string>> run_job(vintrel::BlockingPool& pool, F job) {
  // The caller may give up waiting while the job still runs, so a job must own what it uses:
  // capture copies, not references to the caller's locals.
  return pool.run([job = std::move(job)]() mutable -> Result<R, std::string> {
    try {
      return job();
    } catch (const std::exception& error) {
      return Err(std::string(error.what()));
    } catch (...) {
      return Err(std::string(kJobEndedWithoutResult));
    }
  });
}

// Runs one git query of the workspace: no optional locks (a status must not take the user's
// index lock) and no fsmonitor (a repository's configuration could name any program there).
std::optional<vintrel::world::CommandOutput> git_query(const std::string& working_dir,
                                                       std::initializer_list<std::string_view> args,
                                                       const vintrel::Clock& clock) {
  vintrel::world::Command git = vintrel::session::git_command();
  git.arg("--no-optional-locks").arg("-c").arg("core.fsmonitor=false").arg("-C").arg(working_dir);
  for (std::string_view arg : args) git.arg(arg);
  auto output = vintrel::session::run_git_child(
      git, {.deadline = vintrel::Deadline::after(clock, kGitProbeTimeout)}, clock);
  // No answer is given if git could not be run, was ended by a signal or the time limit, or exited
  // with an error, as `rev-parse HEAD` does in a repository without commits.
  if (!output || !output->status.exited || output->status.code != 0) return std::nullopt;
  return std::move(output).value();
}

std::optional<std::string> pre_turn_commit(const std::string& working_dir,
                                           const vintrel::Clock& clock) {
  auto output = git_query(working_dir, {"rev-parse", "HEAD"}, clock);
  // Output that is not valid UTF-8 is refused rather than repaired. The trim removes the newline
  // that git prints after the hash.
  if (!output || !vintrel::utf8::is_valid(output->stdout)) return std::nullopt;
  return std::string(vintrel::utf8::trim(output->stdout));
}

// One porcelain line stands for one changed or untracked path: two edited files and a new one give
// 3. Zero means a clean tree, while none means that git could not tell.
std::optional<std::uint64_t> pre_turn_dirty_count(const std::string& working_dir,
                                                  const vintrel::Clock& clock) {
  auto output = git_query(working_dir, {"status", "--porcelain"}, clock);
  if (!output) return std::nullopt;
  const std::string text = vintrel::utf8::decode_lossy(output->stdout);
  std::uint64_t lines = 0;
  for (std::string_view line : vintrel::text::split_lines(text)) {
    if (!line.empty()) ++lines;
  }
  return lines;
}

// A list that cannot be written as JSON becomes an empty array, so the rewind point is still
// recorded with its trees.
std::string files_json(const std::vector<sessions::RewindFileView>& files) {
  try {
    vintrel::json::Json array = vintrel::json::Json::array();
    for (const sessions::RewindFileView& file : files) array.push_back(sessions::to_json(file));
    return vintrel::json::dump(array);
  } catch (const std::exception&) {
    return "[]";
  }
}

}  // namespace

std::uint64_t numbered_prompts(std::span<const Message> messages) {
  return static_cast<std::uint64_t>(
      std::count_if(messages.begin(), messages.end(),
                    [](const Message& message) { return sessions::is_numbered_prompt(message); }));
}

// Numbers start at 1 and count only the messages that `is_numbered_prompt` accepts. With three of
// them the result is number 3 with the third one's text, whatever other messages stand between or
// after them. This must count as `numbered_prompts` does, because `record_rewind_point` compares
// the two.
std::optional<RealUserPrompt> last_real_user_prompt(std::span<const Message> messages) {
  std::optional<RealUserPrompt> last;
  std::uint64_t number = 0;
  for (const Message& message : messages) {
    if (!sessions::is_numbered_prompt(message)) continue;
    ++number;
    last = RealUserPrompt{number, message.text};
  }
  return last;
}

// Whole seconds are shown as seconds, anything else in milliseconds: 5000 ms gives "5s" and 1500
// ms gives "1500ms". Fractions of a millisecond are dropped.
std::string short_duration(vintrel::Duration duration) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration);
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + "s";
  return std::to_string(ms.count()) + "ms";
}

SqliteSnapshotHook::SqliteSnapshotHook(std::string session_id, std::string working_dir,
                                       sessions::SessionService service)
    : SqliteSnapshotHook(std::move(session_id), std::move(working_dir), std::move(service),
                         Options{}) {}

SqliteSnapshotHook::SqliteSnapshotHook(std::string session_id, std::string working_dir,
                                       sessions::SessionService service, Options options)
    : session_id_(std::move(session_id)), working_dir_(std::move(working_dir)),
      service_(std::move(service)), options_(options) {
  // Each option left null gets a default here, so the other methods use these pointers without
  // checking. They are not owned by the hook.
  if (options_.snapshots == nullptr) options_.snapshots = &sessions::rewind_store();
  if (options_.running_text == nullptr) {
    options_.running_text = &running_text::RunningTextStore::process();
  }
  if (options_.pool == nullptr) options_.pool = &vintrel::BlockingPool::shared();
  if (options_.clock == nullptr) options_.clock = &vintrel::Clock::real();
  // The git probes have a clock of their own: replacing `clock` alone leaves their deadline on
  // real time.
  if (options_.git_clock == nullptr) options_.git_clock = &vintrel::Clock::real();
}

SqliteSnapshotHook::~SqliteSnapshotHook() {
  // The tasks are moved out under the lock and stopped without it, so the mutex is not held while
  // a task is brought to an end.
  std::vector<vintrel::Task> background;
  {
    const std::lock_guard lock(background_mutex_);
    background.swap(background_);
  }
  for (vintrel::Task& task : background) task.stop();
}

const vintrel::Clock& SqliteSnapshotHook::clock() const {
  return *options_.clock;
}

// The session id fills the first placeholder and the detail the second, so each pattern has to
// name the session first.
void SqliteSnapshotHook::log(std::string_view pattern, std::string_view detail) const {
  vintrel::log::line(kLogTag,
                     vintrel::text::fill_text(pattern, {session_id_, std::string(detail)}));
}

// Each step that fails is logged and the next one still runs: trouble with the database must not
// keep the turn from starting.
void SqliteSnapshotHook::turn_start(vintrel::kernel::Conversation& conversation) {
  const std::vector<Message>& messages = conversation.messages;
  if (auto saved = service_.save_kernel_messages(session_id_, working_dir_, messages); !saved) {
    log(kStartSaveFailed, saved.error().display());
  }
  if (auto marked = service_.mark_turn_started(session_id_); !marked) {
    log(kTurnStartMarkFailed, marked.error().display());
  }
  if (auto cleared = service_.clear_plan_ready(session_id_); !cleared) {
    log(kClearPlanReadyFailed, cleared.error().display());
  }
  std::optional<RealUserPrompt> prompt = last_real_user_prompt(messages);
  // Without a numbered prompt there is nothing to mark as in flight, and the git probes are
  // skipped as well.
  if (prompt) write_inflight(prompt->text);
  const std::uint64_t archived = archived_prompts();
  options_.running_text->begin(session_id_, telemetry::now_ms(clock()));
  if (auto cleared = options_.running_text->clear(session_id_); !cleared) {
    log(kClearRunningTextFailed, cleared.error().display());
  }
  {
    // The prompt and the archived count are kept as a pair taken at the same moment, because their
    // sum is the prompt's page number: 4 archived and number 3 give 7. Counting one of them at the
    // end of the turn could give another sum if messages were archived or cut meanwhile.
    const std::lock_guard lock(turn_prompt_mutex_);
    turn_prompt_ = std::move(prompt);
    turn_archived_prompts_ = archived;
  }
  // Waits for the capture, up to the time limit, so that the tree shows the workspace before this
  // turn changes it.
  capture_before_tree();
}

std::uint64_t SqliteSnapshotHook::archived_prompts() const {
  auto count = service_.archived_prompt_count(session_id_);
  if (!count) {
    log(kArchivedPromptsFailed, count.error().display());
    // A count that cannot be read is taken as 0, so the prompt is numbered by the conversation
    // alone.
    return 0;
  }
  return *count;
}

void SqliteSnapshotHook::write_inflight(const std::string& prompt) {
  const std::optional<std::string> commit = pre_turn_commit(working_dir_, *options_.git_clock);
  const std::optional<std::uint64_t> dirty =
      pre_turn_dirty_count(working_dir_, *options_.git_clock);
  // Has three states: dirty, clean, and none when git gave no count. An unknown state is not
  // passed on as clean.
  std::optional<bool> is_dirty;
  if (dirty) is_dirty = *dirty > 0;
  telemetry::mark_inflight(session_id_, prompt, commit, is_dirty, clock());
}

// Waits for a job and unwraps only the outer layers: none means it timed out, ended without a
// result or threw, and all of that has been dealt with here. An error the job returned in the
// normal way is inside the value, so callers must still test it.
template <class T>
std::optional<T>
SqliteSnapshotHook::await_job(vintrel::OneShotReceiver<Result<T, std::string>> job) {
  auto finished = job.receive_for(clock(), options_.capture_timeout);
  if (!finished) {
    if (finished.error() == RecvError::TimedOut) {
      // Snapshots are switched off first, so that no later step picks up the store again. The job
      // cannot be interrupted here and may still be writing, so its receiver is handed on and the
      // store is dropped only after the job has ended.
      disable_code_snapshot();
      reclaim_after(std::move(job));
    } else {
      log(kJobFailed, kJobEndedWithoutResult);
    }
    return std::nullopt;
  }
  // The outer result tells whether an answer came at all, this inner one whether the job threw.
  if (!*finished) {
    log(kJobFailed, finished->error());
    return std::nullopt;
  }
  return std::move(finished->value());
}

void SqliteSnapshotHook::capture_before_tree() {
  sessions::CheckpointHandle store = get_checkpoint();
  if (!store) return;
  // The job holds its own copy of the handle, so resetting `checkpoint_` after a timeout does not
  // take the store away from a capture still running.
  auto job = run_job(*options_.pool, [store] { return store->capture(); });
  auto finished = await_job(std::move(job));
  if (!finished) return;
  const auto& captured = *finished;
  // Two outcomes remain once the job has finished: an error from the store, or no tree because the
  // capture was skipped. Both leave `before_tree_` unset, and the turn's point is then recorded
  // without new trees.
  if (!captured) return log(kBeforeTreeFailed, captured.error().display());
  if (!*captured) return log(kCaptureSkipped);
  const std::lock_guard lock(before_tree_mutex_);
  before_tree_ = **captured;
}

// The messages are saved before the rewind point is recorded. As at the start, a failed step is
// logged and does not stop the clean-up after it.
void SqliteSnapshotHook::turn_complete(const vintrel::kernel::Conversation& conversation,
                                       vintrel::kernel::StopReason reason,
                                       const vintrel::kernel::RoundContext& round) {
  const std::vector<Message>& messages = conversation.messages;
  if (auto saved = service_.save_kernel_messages(session_id_, working_dir_, messages); !saved) {
    log(kFinalSaveFailed, saved.error().display());
  }
  if (auto recorded = record_rewind_point(conversation, reason, round.turn_id); !recorded) {
    log(kRecordPointFailed, recorded.error().display());
  }
  // A plan counts as ready only when the turn ended by itself on an assistant message with visible
  // text. A cancelled turn, or one whose last message is only white space, does not set the mark.
  if (reason == vintrel::kernel::StopReason::Stopped && !messages.empty() &&
      messages.back().role == Role::Assistant && has_visible_text(messages.back().text)) {
    if (auto marked = service_.mark_plan_ready(session_id_); !marked) {
      log(kMarkPlanReadyFailed, marked.error().display());
    }
  }
  options_.running_text->forget(session_id_);
  if (auto cleared = options_.running_text->clear(session_id_); !cleared) {
    log(kClearRunningTextFailed, cleared.error().display());
  }
  // Cleared last, so a process that dies during the steps above leaves the turn marked as in
  // flight.
  telemetry::clear_inflight(session_id_);
}

// Settles the prompt and its number, decides whether the turn extends an earlier point, then tries
// to capture the after tree. Without a pair of trees the point is recorded for the conversation
// alone. Only errors from the session service are returned; snapshot trouble is logged.
Result<void, errors::AppError>
SqliteSnapshotHook::record_rewind_point(const vintrel::kernel::Conversation& conversation,
                                        vintrel::kernel::StopReason reason, std::uint64_t turn_id) {
  std::optional<RealUserPrompt> prompt;
  std::uint64_t archived = 0;
  {
    const std::lock_guard lock(turn_prompt_mutex_);
    // Taken out rather than copied, so that a later turn cannot inherit this turn's prompt.
    prompt = std::exchange(turn_prompt_, std::nullopt);
    archived = std::exchange(turn_archived_prompts_, 0);
  }
  if (!prompt) {
    // Reached when the turn start found no numbered prompt or did not run; the prompt and the
    // archived count are then both taken from the present state.
    prompt = last_real_user_prompt(conversation.messages);
    archived = archived_prompts();
  }
  if (!prompt) return {};
  // A turn stopped before it showed anything is cut back to before its prompt: the conversation
  // holds no such prompt, the next one takes its number, and it wrote nothing a rewind could undo.
  // A point here would give two turns one number.
  if (reason == vintrel::kernel::StopReason::Cancelled &&
      numbered_prompts(conversation.messages) < prompt->number) {
    // For example, the prompt was number 3 and the conversation now holds 2. The before tree is
    // dropped too, so that it cannot be paired with a later turn's after tree.
    const std::lock_guard lock(before_tree_mutex_);
    before_tree_.reset();
    return {};
  }
  // Cut by characters, not bytes, so multi-byte text is not split. The same preview serves below
  // to recognise the prompt of an earlier point.
  const std::string preview(vintrel::utf8::take_chars(prompt->text, kPromptPreviewChars));
  auto turn = static_cast<std::int64_t>(turn_id);
  // The page's number of the prompt, which counts the prompts of the display's archive too.
  const auto number = static_cast<std::int64_t>(archived + prompt->number);
  const std::int64_t created_at = telemetry::now_ms(clock());

  std::optional<std::string> before;
  {
    const std::lock_guard lock(before_tree_mutex_);
    // Emptied on reading: each captured tree serves one turn only.
    before = std::exchange(before_tree_, std::nullopt);
  }
  // A goal works on its objective over several turns, none with a prompt of its own: the later
  // turns extend the objective's point, which keeps the state from before the objective, rather
  // than give that prompt a second point that starts midway.
  VINTREL_TRY(const std::optional<sessions::RewindPointRecord> earlier,
              service_.find_rewind_point(session_id_, number));
  // All three must hold. If point 5 was made in turn 8 and turn 10 ends with the same number and
  // preview, turn 10 extends it. A different preview means another prompt has taken the number,
  // and an equal turn id means this very turn is being recorded again.
  const bool extends = earlier && earlier->turn_id < turn && earlier->prompt_preview == preview;
  if (extends) {
    turn = earlier->turn_id;
    // The earlier tree replaces this turn's own, so the stored difference spans all turns since
    // the objective. If the earlier point has none, this turn's tree is used.
    if (earlier->before_tree) before = earlier->before_tree;
  }
  sessions::CheckpointHandle store = get_checkpoint();
  std::optional<Trees> trees;
  // An after tree is of no use without the before tree to compare it with, so the capture is
  // skipped when either the store or that tree is absent.
  if (store && before) trees = capture_after_tree(store, *before);

  if (!trees) {
    if (before) log(kAfterTreeFailed);
    // The point this turn extends keeps its trees rather than lose them to a point without.
    if (extends && (earlier->before_tree || earlier->after_tree)) return {};
    return service_.record_rewind_point(working_dir_, session_id_, turn, number, preview,
                                        created_at);
  }
  VINTREL_TRY_VOID(service_.record_rewind_point_with_trees(
      working_dir_, session_id_, turn, number, preview, created_at, std::move(trees->before),
      std::move(trees->after), files_json(trees->files)));
  // Runs only after the point is stored, so cleaning up the store cannot cost the turn its record;
  // a failure here is logged and not returned.
  retain_store();
  return {};
}

// Captures and compares within one job, so a single time limit covers both. None is returned for a
// timeout, an exception, a skipped capture and a store error alike.
std::optional<SqliteSnapshotHook::Trees>
SqliteSnapshotHook::capture_after_tree(const sessions::CheckpointHandle& store,
                                       std::string before) {
  using Outcome = Result<std::optional<Trees>, vintrel::session::WorkspaceCheckpointError>;
  auto job = run_job(*options_.pool, [store, before = std::move(before)]() -> Outcome {
    // An error from the capture or the diff leaves the job here and arrives as the inner result,
    // separate from a job that threw.
    VINTREL_TRY(std::optional<std::string> after, store->capture());
    if (!after) return std::optional<Trees>();
    VINTREL_TRY(std::vector<vintrel::session::FileChangeSummary> changes,
                store->diff(before, *after));
    Trees trees{before, std::move(*after), {}};
    for (auto& change : changes) {
      trees.files.push_back({std::move(change.path), static_cast<std::int64_t>(change.additions),
                             static_cast<std::int64_t>(change.deletions), change.binary});
    }
    return std::optional<Trees>(std::move(trees));
  });
  auto finished = await_job(std::move(job));
  if (!finished) return std::nullopt;
  // A capture or diff error leaves the point without trees; the caller reports it.
  if (!*finished) return std::nullopt;
  return std::move(finished->value());
}

// Waits under the same time limit as a capture, so a clean-up that takes too long also turns code
// snapshots off for the session.
void SqliteSnapshotHook::retain_store() {
  auto job = run_job(*options_.pool,
                     [service = service_, working_dir = working_dir_, session_id = session_id_] {
                       return service.retain_rewind_store(working_dir, session_id);
                     });
  auto finished = await_job(std::move(job));
  if (!finished) return;
  if (!*finished) log(kRetainFailed, finished->error());
}

vintrel::Result<void, vintrel::kernel::CompactionCheckpointError>
SqliteSnapshotHook::save(const vintrel::kernel::SessionSnapshot& snapshot) {
  auto saved = service_.save_kernel_messages(session_id_, working_dir_, snapshot.messages);
  // Unlike the turn hooks, this hands the failure back to the caller instead of logging it, so a
  // compaction can learn that its checkpoint was not saved.
  if (!saved) return Err(vintrel::kernel::CompactionCheckpointError::make(saved.error().display()));
  return {};
}

// Opens the store on first use and caches only success: after a failure the next call asks the
// registry again. The mutex is held while opening, so two callers do not open it at once. Callers
// must expect a null handle.
sessions::CheckpointHandle SqliteSnapshotHook::get_checkpoint() {
  const std::lock_guard lock(checkpoint_mutex_);
  if (checkpoint_) return checkpoint_;
  auto opened = options_.snapshots->get_or_init(std::filesystem::path(working_dir_), session_id_);
  if (opened) {
    checkpoint_ = *opened;
    return checkpoint_;
  }
  // A refusal the registry keeps (no git work tree, too large, switched off) is the normal
  // conversation-only case; anything else is a failure to open the store.
  if (!options_.snapshots->code_snapshot_unavailable_reason(std::filesystem::path(working_dir_),
                                                            session_id_)) {
    log(kStoreInitFailed, opened.error());
  }
  return nullptr;
}

// Clears the cached handle and the before tree, then tells the registry. Without the last step
// `get_checkpoint` would simply ask for the store again. The two locks are taken one after the
// other and never together, which rules out a deadlock between them.
void SqliteSnapshotHook::disable_code_snapshot() {
  {
    const std::lock_guard lock(checkpoint_mutex_);
    checkpoint_.reset();
  }
  {
    const std::lock_guard lock(before_tree_mutex_);
    before_tree_.reset();
  }
  options_.snapshots->mark_snapshots_abandoned(std::filesystem::path(working_dir_), session_id_,
                                               kSnapshotTooSlowReason);
  vintrel::log::line(
      kLogTag, vintrel::text::fill_text(kSnapshotDisabled,
                                        {session_id_, short_duration(options_.capture_timeout)}));
}

void SqliteSnapshotHook::reclaim_after_wait(
    std::function<bool(const vintrel::CancellationToken&)> wait) {
  // The task captures copies and not `this`, which is also why it writes to the log directly
  // instead of through the member `log`.
  vintrel::Task task = vintrel::Task::spawn(
      "snapshot-reclaim",
      [wait = std::move(wait), service = service_, pool = options_.pool, working_dir = working_dir_,
       session_id = session_id_](const vintrel::CancellationToken& cancel) {
        if (!wait(cancel)) return;  // the hook went first; the start-up sweep takes the store
        // The job gets its own copies: a hook dropped meanwhile ends this task before the job.
        auto dropped = run_job(*pool, [service, working_dir, session_id] {
          return service.drop_rewind_code(working_dir, session_id);
        });
        // This wait has no time limit, only cancellation, since no turn is held up by it.
        auto finished = dropped.receive(cancel);
        std::string failure;
        if (!finished) {
          // Being stopped together with the hook is no failure and is not reported.
          if (finished.error() == RecvError::Cancelled) return;
          failure = std::string(kJobEndedWithoutResult);
        } else if (!*finished) {
          failure = finished->error();
        } else if (!finished->value()) {
          failure = finished->value().error().display();
        } else {
          return;
        }
        vintrel::log::line(kLogTag,
                           vintrel::text::fill_text(kDropTimedOutFailed, {session_id, failure}));
      });
  const std::lock_guard lock(background_mutex_);
  // Keeping the task here lets the destructor stop it and `join_background` wait for it.
  background_.push_back(std::move(task));
}

// Lets the reclaim tasks run to their end, where the destructor stops them. Tasks added after the
// swap are not waited for, and joining without the lock lets others be added meanwhile.
void SqliteSnapshotHook::join_background() {
  std::vector<vintrel::Task> background;
  {
    const std::lock_guard lock(background_mutex_);
    background.swap(background_);
  }
  for (vintrel::Task& task : background) task.join();
}

}  // namespace kelvane::snapshot_hook
