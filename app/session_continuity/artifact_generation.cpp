/*
 * Produces the continuity artifact of a source session: under one process-wide lock it returns a
 * fresh stored artifact, or collects the session's inputs, has the provider draft a judgement,
 * derives a view and a Markdown brief from that draft and stores the result. The source's hash and
 * fingerprint are taken before the inputs are read and the model runs, so a session that grows
 * meanwhile is stored with its older marks and looks outdated at the next lookup. An error at any
 * step ends the call, and the artifact is written as the last step. generate_artifact_in_with
 * takes no lock itself; get_or_generate_artifact_at holds it around the call.
 */
#include "app/session_continuity/artifact_generation.h"

#include <chrono>
#include <utility>

#include "app/agent_assets/family_names.h"
#include "app/app_home/app_home.h"
#include "app/session_continuity/artifact_id.h"
#include "app/session_handoff/source_roots.h"
#include "app/session_handoff/sources.h"
#include "engine/kernel/provider.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::session_continuity {
namespace {

namespace fs = std::filesystem;
using session_handoff::HandoffDraft;
using session_handoff::SourceInventory;
using vintrel::Err;

// render_receiver_brief passes the values in the order of the numbers: 0 the tool's display name
// (used twice), 1 the session id, 2 the tool id as recorded, 3 the work folder, 4 and 5 the lines
// and bytes of the main record, 6 the number of subagents.
constexpr std::string_view kBriefHeader =
    "[接手上下文:继续 {0} 会话 {1} 的工作]\n\n"
    "以下来自对历史会话的确定性采集与一次性 LLM 判读(未经用户确认),属于 carried-forward "
    "state:\n"
    "在本地核实或用户更正前必须保留,不得静默丢弃;候选未闭环事项未经确认前不得直接当作断点开工。\n\n"
    "来源工具:{0}({2})\n"
    "项目/工作目录:{3}\n"
    "主会话记录:{4} 行,{5} 字节;从属 agent:{6} 个。\n\n";
// Each of these four lines is written when its list is empty, so that a section never ends at its
// heading.
constexpr std::string_view kNoDecisions = "- （未提取到已拍板决策）\n";
constexpr std::string_view kNoLoops = "- （未提取到未闭环事项；接手目标请与用户确认）\n";
constexpr std::string_view kNoDrifts = "- （未标注漂移点；仍须执行下面的核实步骤）\n";
constexpr std::string_view kNoUnknowns = "- （未标注未知项；仍应独立核实）\n";
constexpr std::string_view kBriefClosing =
    "\n## 接手后先做\n\n"
    "1. 用简短接手条向用户回报:已本地核实的事实 / 仍属 carry-forward 的主张 / 计划先处理的事项。\n"
    "2. 自行运行 `git status --short --branch` 与 `git log --oneline -n 8` 等命令核实仓库状态;\n"
    "不要假定分支、测试、PR/MR、运行进程与用户验收状态。\n"
    "3. 与用户确认接手目标后再动代码。\n";

// Fills the numbered places "{0}" to "{n}" of a template.
std::string fill_numbered(std::string_view pattern, std::initializer_list<std::string> values) {
  std::string out(pattern);
  std::size_t index = 0;
  // One pass over the whole text per value, so a number may occur more than once: {0} is filled at
  // both of its places in the header.
  for (const std::string& value : values) {
    vintrel::text::replace_all(out, "{" + std::to_string(index++) + "}", value);
  }
  return out;
}

void append_items(std::string& out, const std::vector<std::string>& items, std::string_view none) {
  if (items.empty()) {
    // Added as it stands, so the text must bring its own bullet and line feed.
    out += none;
    return;
  }
  for (const std::string& item : items) out += "- " + item + "\n";
}

// Counts the lines of the facts text that are not blank. For "a\n\nb\n" the walk sees "a", an
// empty line, "b" and the empty rest after the last line feed, and returns 2.
std::uint64_t count_fact_lines(const SourceInventory& inventory) {
  const std::string facts = session_handoff::facts_for_prompt(inventory);
  std::uint64_t count = 0;
  std::size_t start = 0;
  while (start <= facts.size()) {
    // Without a further line feed find gives npos, which min turns into the end of the text; start
    // then lands one past the size and the loop stops.
    const std::size_t end = std::min(facts.find('\n', start), facts.size());
    if (!vintrel::utf8::trim(std::string_view(facts).substr(start, end - start)).empty()) ++count;
    start = end + 1;
  }
  return count;
}

// The lock held for the whole of one lookup or generation.
class HeldGenerationLock {
 public:
  // Tying the lock to an object's lifetime releases it on the early returns that VINTREL_TRY makes
  // as well.
  explicit HeldGenerationLock(GenerationLock& lock) : lock_(lock) { lock_.lock(); }
  HeldGenerationLock(const HeldGenerationLock&) = delete;
  HeldGenerationLock& operator=(const HeldGenerationLock&) = delete;
  ~HeldGenerationLock() { lock_.unlock(); }

 private:
  GenerationLock& lock_;
};

}  // namespace

// The mutex guards just the two fields and is free again while the caller works; held_ is what
// stays set. This keeps waiting() and wait_for_waiters usable during a long generation. A thread
// counts itself before it tests held_, so an uncontended call also passes through the count for a
// moment.
void GenerationLock::lock() {
  std::unique_lock guard(mutex_);
  ++waiting_;
  // Wakes wait_for_waiters, which sleeps on the same condition variable and has to see the new
  // count.
  changed_.notify_all();
  changed_.wait(guard, [&] { return !held_; });
  --waiting_;
  held_ = true;
}

void GenerationLock::unlock() {
  {
    std::lock_guard guard(mutex_);
    held_ = false;
  }
  // Wakes all threads, not one: lock and wait_for_waiters share this variable, and a single wake
  // could go to a thread whose own condition is still false while the next locker sleeps on.
  changed_.notify_all();
}

std::size_t GenerationLock::waiting() const {
  std::lock_guard guard(mutex_);
  return waiting_;
}

bool GenerationLock::wait_for_waiters(std::size_t count) const {
  constexpr std::chrono::seconds kTestPatience{10};
  std::unique_lock guard(mutex_);
  // The holder is not counted: with one thread generating and one queued behind it, waiting_ is 1.
  return changed_.wait_for(guard, kTestPatience, [&] { return waiting_ >= count; });
}

GenerationLock& generate_mutex() {
  // Built at the first call; the language runs this initialisation once even when threads race for
  // it.
  static GenerationLock lock;
  return lock;
}

Result<GenerationInputs, std::string> collect_generation_inputs(const fs::path& home,
                                                                const SessionSourceRef& ref) {
  // The reference comes from the page: nothing of a file outside the source's folder is read,
  // hashing included (a whole file is read for its hash).
  if (const auto tool = session_handoff::normalize_source_id(ref.tool)) {
    VINTREL_TRY_VOID(session_handoff::check_source_root(home, *tool, ref.source_path));
  }
  VINTREL_TRY(SourceHash hash, compute_source_hash(ref));
  // Having no fingerprint is not an error. The artifact is then stored without one, and later
  // lookups compare the hash.
  std::optional<SourceFingerprint> fingerprint = wire_fingerprint(ref);
  VINTREL_TRY(session_handoff::CollectedInputs collected,
              session_handoff::collect_handoff_inputs_in(home, ref, /*include_subagents=*/true));
  return GenerationInputs{std::move(hash), fingerprint, std::move(collected.inventory),
                          std::move(collected.inputs)};
}

// Loops become next steps without their priority, unknowns the unresolved items and drifts the
// risk notes. Decisions enter the view through a count alone: 3 decisions and 2 loops give 5
// carry-forward items.
ContinuityView view_from_draft(const SourceInventory& inventory, const HandoffDraft& draft) {
  ContinuityView view;
  view.summary = draft.objective;
  for (const session_handoff::HandoffLoop& loop : draft.loops) {
    view.next_steps.push_back(loop.content);
  }
  view.unresolved_items = draft.unknowns;
  view.risk_notes = draft.drifts;
  view.evidence_summary = {count_fact_lines(inventory), draft.decisions.size() + draft.loops.size(),
                           draft.unknowns.size()};
  return view;
}

std::string render_receiver_brief(const SourceInventory& inventory, const HandoffDraft& draft) {
  std::string out = fill_numbered(
      kBriefHeader,
      {std::string(agent_assets::family_display_name(inventory.tool)), inventory.session_id,
       inventory.tool, inventory.state.work_dir.value_or(std::string(kUnknownWorkDir)),
       std::to_string(inventory.main_wire.lines), std::to_string(inventory.main_wire.bytes),
       std::to_string(inventory.subagent_total)});
  // The draft's texts are appended after the header has been filled, so a "{0}" written by the
  // model stays as it is.
  out += "## 接手目标\n\n" + draft.objective + "\n\n";
  out += "## Carry-Forward Decisions\n\n";
  append_items(out, draft.decisions, kNoDecisions);
  out += "\n## Carry-Forward Open Loops（未经确认）\n\n";
  // Loops do not go through append_items because each line also shows its priority: priority
  // "high" and content "fix tests" give "- [high] fix tests".
  if (draft.loops.empty()) out += kNoLoops;
  for (const session_handoff::HandoffLoop& loop : draft.loops) {
    out += "- [" + loop.priority + "] " + loop.content + "\n";
  }
  out += "\n## Drift Guardrails（容易误信的点）\n\n";
  append_items(out, draft.drifts, kNoDrifts);
  out += "\n## 未确认项\n\n";
  append_items(out, draft.unknowns, kNoUnknowns);
  out += kBriefClosing;
  return out;
}

// The provider must not be null, since its model name is read before the draft is requested. The
// caller holds the generation lock.
Result<ContinuityArtifact, std::string> generate_artifact_in_with(
    const ContinuityPlaces& places, const std::shared_ptr<vintrel::kernel::LlmProvider>& provider,
    const SessionSourceRef& ref, const ContinuityProgress* progress, const vintrel::Clock& clock) {
  // Taken first, so the recorded duration covers the collecting of the inputs as well as the
  // model's work, but not the wait for the lock or the final write.
  const vintrel::TimePoint started = clock.now();
  VINTREL_TRY(GenerationInputs collected, collect_generation_inputs(places.home, ref));
  const std::string model = provider->model_name();
  session_handoff::DraftObserver observer;
  // A null pointer and an empty function both mean that nobody follows the progress. The lambdas
  // keep the pointer, not a copy of the function, so the caller's function must live until the
  // draft is finished.
  if (progress != nullptr && *progress) {
    observer.on_retry = [progress] {
      (*progress)(std::nullopt);
    };
    observer.on_text = [progress](std::string_view text) {
      (*progress)(text);
    };
  }
  VINTREL_TRY(HandoffDraft draft, session_handoff::generate_handoff_draft(
                                      provider, collected.inventory, collected.inputs, &observer));
  ContinuityArtifact artifact;
  artifact.schema_version = kArtifactSchemaVersion;
  // load_fresh_artifact_in derives the folder from the same two texts, which is how a later lookup
  // finds this artifact.
  artifact.artifact_id = artifact_id_for_parts(ref.tool, ref.source_path);
  artifact.source_hash = std::move(collected.source_hash.hex);
  artifact.source_fingerprint = collected.source_fingerprint;
  artifact.source_ref = ref;
  artifact.model = model;
  artifact.generated_at = session_handoff::local_now_rfc3339();
  artifact.work_dir = collected.inventory.state.work_dir;
  artifact.receiver_brief = render_receiver_brief(collected.inventory, draft);
  artifact.view = view_from_draft(collected.inventory, draft);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count();
  // A clock that went backwards gives a negative duration, which the cast would turn into a huge
  // number, so it is raised to 0 first. When the write fails the whole call fails, and the
  // finished draft is not returned.
  VINTREL_TRY_VOID(
      write_artifact_atomic(places.base, artifact, collected.inventory,
                            static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0))));
  return artifact;
}

Result<ContinuityArtifact, std::string> get_or_generate_artifact_at(
    const ContinuityPlaces& places, const std::shared_ptr<vintrel::kernel::LlmProvider>& provider,
    const SessionSourceRef& ref, const ContinuityProgress* progress,
    std::optional<std::string_view> model_hint, const vintrel::Clock& clock) {
  // Held across the lookup too: a request queued behind a generation of the same source finds
  // that generation's artifact here instead of calling the model again.
  const HeldGenerationLock held(generate_mutex());
  // An absent or outdated artifact comes back as none and leads to a generation; one that cannot
  // be read or decoded is an error and ends the request.
  VINTREL_TRY(std::optional<ContinuityArtifact> fresh, load_fresh_artifact_in(ref, places.base));
  // An artifact made by another model is passed over. The id does not depend on the model, so the
  // new artifact takes the same folder.
  if (fresh && artifact_matches_model_hint(*fresh, model_hint)) return std::move(*fresh);
  return generate_artifact_in_with(places, provider, ref, progress, clock);
}

Result<ContinuityArtifact, std::string>
get_or_generate_artifact_in(const std::shared_ptr<vintrel::kernel::LlmProvider>& provider,
                            const SessionSourceRef& ref, const ContinuityProgress* progress,
                            std::optional<std::string_view> model_hint) {
  const auto home = app_home::home_dir();
  // Checked before the lock is taken, so a missing home folder is reported without queueing behind
  // a running generation.
  if (!home) return Err(std::string(session_handoff::kNoHomeText));
  return get_or_generate_artifact_at({*home, app_home::app_data_dir()}, provider, ref, progress,
                                     model_hint, vintrel::Clock::real());
}

}  // namespace kelvane::session_continuity
