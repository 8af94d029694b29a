/*
 * Builds the package's Markdown texts in memory. A renderer fills a Document line by line from the
 * inventory, and the draft and the audit also from the model's lists, then hands the finished
 * string out through take(). Renderers share no state, so they can run in any order. They agree
 * through common helpers and constants: the pickup prompt joins the same file-name constants with
 * which the package writer creates the files. The fixed instructions also spell out names such as
 * START-HERE.md by hand, so renaming a constant means editing those literals too.
 */
#include "app/session_handoff/package_documents.h"

#include <initializer_list>
#include <optional>
#include <vector>

#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::session_handoff {
namespace {

namespace stdfs = std::filesystem;
using vintrel::text::fill_text;

// package_work_dir writes this marker in README.md, START-HERE.md and the draft, while
// source-inventory.md shows kMissingValue for the same absent work_dir.
constexpr std::string_view kUnknownWorkDir = "（未知）";
constexpr std::string_view kMissingValue = "（缺失）";
constexpr std::string_view kKimiWireLabel = "agents/main/wire.jsonl";
constexpr std::string_view kPlainWireLabel = "main session file";
constexpr std::size_t kLoopDigits = 3;

// Fallback lines keep a section from standing empty when the model gave nothing for it. They carry
// their own list marker because they are written as they stand, without the "- " that bullets()
// puts before an item.
constexpr std::string_view kNoDecisions = "- （LLM 未提取到已拍板决策）";
constexpr std::string_view kNoLoops = "- （LLM 未提取到未闭环事项；接手目标请与用户确认）";
constexpr std::string_view kNoDrifts = "- （LLM 未标注漂移点；仍须执行 Receiver Checks）";
constexpr std::string_view kNoUnknowns = "- （LLM 未标注未知项；接收方仍应独立核实）";
// Starts with "1. " where kNoDrifts starts with a dash, since the audit numbers its drift points
// and the draft lists them as bullets.
constexpr std::string_view kNoAuditDrifts = "1. （LLM 未标注漂移点；以下接收方检查仍然必须执行）";

// A document being written: every line ends with one line feed.
class Document {
 public:
  // Without an argument this writes a blank line, a lone line feed. The text is copied at once, so
  // a view of a temporary is fine. Line feeds inside the text are kept, and such a text spans
  // several lines of the document.
  void line(std::string_view text = {}) {
    text_ += text;
    text_ += '\n';
  }
  // One element is one line of output. Adjacent literals with no comma between them form a single
  // element, which the long instruction texts below rely on: a comma added or dropped there
  // changes the document's line breaks. Braces come out literally, as no placeholder is filled
  // here.
  void lines(std::initializer_list<std::string_view> texts) {
    for (const std::string_view text : texts) line(text);
  }
  // One "- {}" line per item, or the fallback line alone.
  void bullets(const std::vector<std::string>& items, std::string_view fallback) {
    // Needs no early return: for an empty list the loop below runs zero times, so the fallback and
    // items never appear together.
    if (items.empty()) line(fallback);
    for (const std::string& item : items) line("- " + item);
  }
  // Moves the buffer out and leaves its content unspecified, so the renderers call this last.
  [[nodiscard]] std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

std::string number(std::uint64_t value) {
  return std::to_string(value);
}

// Answers a view into the optional's own string, so the argument must outlive the result; the
// calls below pass fields of the inventory, which the renderer's caller holds. A value that is
// present but empty stays empty and does not become the marker.
std::string_view or_missing(const std::optional<std::string>& value) {
  return value ? std::string_view(*value) : kMissingValue;
}

}  // namespace

std::string package_work_dir(const SourceInventory& inventory) {
  return inventory.state.work_dir.value_or(std::string(kUnknownWorkDir));
}

std::string loop_label(std::size_t position) {
  std::string digits = std::to_string(position);
  // Position 7 becomes "007". The size test also guards the subtraction: both sizes are unsigned,
  // so for position 1000 the term 3 - 4 would wrap to a huge count. Longer numbers are kept whole,
  // giving LOOP-1000.
  if (digits.size() < kLoopDigits) digits.insert(0, kLoopDigits - digits.size(), '0');
  return "LOOP-" + digits;
}

std::string wire_label(const SourceInventory& inventory) {
  // Decided by the tool before the path is looked at. The session listing gives kimi-code sessions
  // a folder as source path, and the last component of such a path would name the session, not its
  // wire file.
  if (inventory.tool == "kimi-code") return std::string(kKimiWireLabel);
  const std::string name = stdfs::path(inventory.source_path).filename().string();
  // A path that ends in a separator has an empty file name, and a name that is not UTF-8 would
  // spoil the encoding of the document; both get the neutral label. "/x/abc.jsonl" gives
  // "abc.jsonl".
  if (name.empty() || !vintrel::utf8::is_valid(name)) return std::string(kPlainWireLabel);
  return name;
}

// Describes the package from its outer folder, where README.md lies beside the folder named by the
// session id. The tree under Layout is typed by hand, so a document added to the package needs a
// line there as well.
std::string render_package_readme(const SourceInventory& inventory) {
  Document doc;
  doc.lines({"# Session Handoff Workspace", "",
             "本目录是由 Kelvane 生成的单会话接力资产包，用于把单个 agent 会话交给新 agent 接力。",
             "", "## Source", ""});
  doc.line(fill_text("- Tool: {} (vendor: {})", {inventory.tool, inventory.vendor}));
  doc.line(fill_text("- Session: `{}`", {inventory.session_id}));
  doc.line(fill_text("- Source path: `{}`", {inventory.source_path}));
  doc.line(fill_text("- Project: {}", {package_work_dir(inventory)}));
  doc.line(fill_text("- Generated at: {}", {inventory.generated_at}));
  // Opens a fence that the list after the next line closes. The session id has to be written
  // between the two calls to stand as the root of the tree.
  doc.lines({"", "## Layout", "", "```text"});
  doc.line(inventory.session_id + "/");
  doc.lines({"|-- START-HERE.md", "|-- handoff-draft.md", "|-- manifest/",
             "|   `-- source-inventory.md", "`-- review/", "    `-- drift-audit.md", "```", "",
             "## Boundary", ""});
  // The sentence around the policy is fixed and says that no session text is included, whatever
  // raw_body_policy holds. A new policy value means checking this wording.
  doc.line(fill_text("- 不包含会话正文（raw_body_policy: {}），只有统计与摘要。",
                     {inventory.raw_body_policy}));
  doc.lines({"- 不读取、不复制任何凭据类文件。",
             "- 包内 git 状态需由接收方按 START-HERE 的自查命令现场核实。"});
  return doc.take();
}

// The prompt for the new agent sits inside one text fence, which closes before Minimal Local
// Checks. package_root is the inner folder named by the session id, not the one with README.md,
// because the document paths are joined to it directly.
std::string render_pickup_prompt(const SourceInventory& inventory,
                                 const stdfs::path& package_root) {
  const std::string root = vintrel::utf8::decode_lossy(package_root.native());
  // The root is plain text by now, so the separators are added by hand. It is expected without a
  // trailing separator, as the writer's folder / id produces it; otherwise the printed paths would
  // show two.
  const std::string sep(1, stdfs::path::preferred_separator);
  Document doc;
  doc.lines({"# New Agent Pickup Prompt", "", "Use this prompt to start a fresh agent session.", "",
             "```text"});
  doc.line(
      fill_text("You are taking over session {} ({}).", {inventory.session_id, inventory.tool}));
  doc.line();
  doc.line("Package root: " + root);
  doc.lines({"", "Read these files first, in this exact order:", ""});
  // The order is part of the instruction: the draft with its claims, then the collected facts,
  // then the audit. With root /x/handoff-abc/abc the second step prints
  // /x/handoff-abc/abc/manifest/source-inventory.md.
  doc.line("1. " + root + sep + std::string(kHandoffDraftFile));
  doc.line("2. " + root + sep + std::string(kManifestFolder) + sep +
           std::string(kSourceInventoryFile));
  doc.line("3. " + root + sep + std::string(kReviewFolder) + sep + std::string(kDriftAuditFile));
  // The keys carried_forward_state and unknown_or_claimed are named again in the Boundary section
  // below, so they have to be renamed in both places.
  doc.lines({"", "Then report back with:", "",
             "- receiver_ack: which handoff_id and revision you received",
             "- verified_state: facts you independently verified from local files or git",
             "- carried_forward_state: key session-derived claims you must preserve until checked",
             "- unknown_or_claimed: claims you have not verified yet",
             "- open_loop_choice: which open loop you propose to work on first",
             "- risk_check: confirm whether the highest-risk drift point still holds", "",
             "Do not assume repo git state from this package; verify it yourself with the commands "
             "below.",
             "```", "", "## Minimal Local Checks", ""});
  // Fills in the working folder as a hint. The <repo_hint> in the commands below stays literal for
  // the receiver to replace, since the repository may be a subfolder of that folder.
  doc.line(fill_text("本包生成时不含仓库 git 状态。会话 workDir 为 `{}`,"
                     "但实际目标仓库可能是其子目录——先向用户确认或自行定位目标仓库，再执行：",
                     {package_work_dir(inventory)}));
  doc.lines(
      {"",
       "```powershell",
       "git -C <repo_hint> status --short --branch",
       "git -C <repo_hint> log --oneline --decorate -n 8",
       "```",
       "",
       "## Output Contract",
       "",
       "- This artifact is a local handoff package/folder, not a spec file and not a "
       "changelog.",
       "- Do not create or edit `docs/spec` from this package unless the user explicitly asks "
       "for spec work.",
       "- A referenced shipped spec is a contract source, not the destination for the handoff "
       "output.",
       "- The required package files are `START-HERE.md`, `handoff-draft.md`, "
       "`manifest/source-inventory.md`, and `review/drift-audit.md`.",
       "",
       "## Scope Filter",
       "",
       "- Keep only facts that change the next agent's first-hour action, verification, risk, "
       "or boundary.",
       "- Recent PR bookkeeping, workflow cleanup, telemetry side notes, "
       "server/data-warehouse notes, or worktree logistics are excluded unless they are "
       "active blockers/open loops.",
       "- Rank by pickup-action relevance, not recency.",
       "",
       "## Boundary",
       "",
       "- 本包不含会话正文；不要向用户索要 transcript 全文，除非 handoff 文件不足。",
       "- 语义层（Objective / Decisions / Candidate Open Loops / Drift）由 LLM 生成，未经确认；",
       "但它是接手语义地图：在完成本地复查前，必须保留到 carried_forward_state / "
       "unknown_or_claimed，",
       "不要因为尚未独立验证就丢弃。",
       "- 不要把 Candidate Open Loops 当作已确认的接力断点直接开工，先与用户确认。"});
  return doc.take();
}

// Shows the objective, decisions and loops twice: in short form near the top as carry-forward
// state, and again in the candidate sections further down. Both passes read the same draft fields,
// so the copies cannot disagree. The model's name is used in the generated_by line alone.
std::string render_handoff_draft(const SourceInventory& inventory, const HandoffDraft& draft,
                                 std::string_view model) {
  const std::string work_dir = package_work_dir(inventory);
  Document doc;
  // Front matter and title.
  doc.line("---");
  // For tool kimi-code and session abc the id is kimi-code-abc. The revision starts at 0, and the
  // note under the title asks whoever promotes the draft to add 1.
  doc.line(fill_text("handoff_id: {}-{}", {inventory.tool, inventory.session_id}));
  doc.lines({"revision: 0", "status: draft"});
  doc.line("source_vendor: " + inventory.vendor);
  doc.line("source_session: " + inventory.session_id);
  doc.line("workspace: " + work_dir);
  doc.line("generated_at: " + inventory.generated_at);
  doc.line(fill_text("generated_by: Kelvane session-handoff (semantic layer: {})", {model}));
  doc.lines(
      {"sensitivity: private", "receiver_ack: null", "---", "", "# Session Handoff Draft", "",
       "> 语义层（Objective / Decisions / Candidate Open Loops / Drift）由 LLM 生成，未经确认；",
       "> 确定性事实以 `manifest/source-inventory.md` 为准。候选内容经用户或接收 agent 确认后，",
       "> 方可提升为正式结论（提升时把 revision +1）。", ""});
  // Receiver brief and gates.
  doc.lines(
      {"## Receiver Brief(Read First)",
       "",
       "- Use `source-inventory.md` as deterministic package provenance.",
       "- Treat Objective / Decisions / Candidate Open Loops / Drift below as session-derived "
       "carry-forward state:",
       "preserve them in your pickup summary until local checks or the user correct them.",
       "- Do not downgrade a concrete session claim into nothing just because git/runtime "
       "state still needs re-checking.",
       "- For repo, branch, tests, PR/MR, running process, and user acceptance, say whether "
       "each item is verified locally or only carried forward.",
       "",
       "## Output Contract Gate",
       "",
       "- Artifact kind: handoff package/folder.",
       "- Destination: the user-selected export directory, with this session under "
       "`handoff-<session_id>/`.",
       "- This draft is not a spec and not a changelog. Do not create or edit `docs/spec` "
       "unless the user explicitly asks for spec work.",
       "- Required files: `START-HERE.md`, `handoff-draft.md`, "
       "`manifest/source-inventory.md`, `review/drift-audit.md`.",
       "",
       "## Scope Filter Gate",
       "",
       "- Main text keeps only facts that change first-hour action, verification, risk, or "
       "boundary.",
       "- Recent PR bookkeeping, workflow cleanup, telemetry side notes, "
       "server/data-warehouse notes, and worktree logistics stay out unless they are active "
       "blockers/open loops.",
       "- Rank by pickup-action relevance, not recency.",
       ""});
  // Carry-forward state.
  doc.lines({"### Pickup Objective", ""});
  // Written as it comes, here and under Objective below. The lists have fallback lines, the
  // objective has none.
  doc.line(draft.objective);
  doc.lines({"", "### Carry-Forward Decisions", ""});
  doc.bullets(draft.decisions, kNoDecisions);
  doc.lines({"", "### Carry-Forward Open Loops", ""});
  // Loops do not go through bullets(), because a loop's line is put together from a label, a
  // priority and the content.
  if (draft.loops.empty()) doc.line(kNoLoops);
  for (std::size_t i = 0; i < draft.loops.size(); ++i) {
    // Uses i + 1 since labels count from one: the first loop is LOOP-001. The candidate section
    // numbers the same list the same way, so a label means the same loop in both places.
    doc.line(fill_text("- {} [{}]: {}",
                       {loop_label(i + 1), draft.loops[i].priority, draft.loops[i].content}));
  }
  doc.lines({"", "### Drift Guardrails", ""});
  doc.bullets(draft.drifts, kNoDrifts);
  // Evidence ladder.
  doc.lines(
      {"", "## Evidence Ladder", "", "| Level | Source | How receiver should use it |",
       "|---|---|---|",
       "| Deterministic package facts | `manifest/source-inventory.md` | Safe to cite as "
       "package provenance; still not repo runtime state. |",
       "| Session-derived carry-forward state | This draft's Objective / Decisions / Open "
       "Loops / Drift | Preserve as claims until checked; do not silently drop. |",
       "| Fresh local facts | Commands from `START-HERE.md` | Promote or correct carry-forward "
       "claims after verification. |",
       ""});
  // Candidate and verified state.
  doc.lines({"## Objective（LLM 候选）", ""});
  doc.line(draft.objective);
  doc.lines({"", "## Verified Current State", "",
             "以下事实由生成器确定性采集（程序直写，未经 LLM），可按 source-inventory 复查：", ""});
  // The figures in this section come from the inventory alone. The text above them says that no
  // model was involved, so nothing from the draft may be added here.
  const WireStats& wire = inventory.main_wire;
  doc.line(fill_text("- 主会话 wire：{} 行、{} 字节（损坏行 {}）。",
                     {number(wire.lines), number(wire.bytes), number(wire.corrupt_lines)}));
  // Takes subagent_total rather than the size of the subagents list, which may hold fewer entries
  // than there are.
  doc.line(fill_text("- 从属 agent：{} 个。", {number(inventory.subagent_total)}));
  doc.line(fill_text("- plan 文件：{} 个。", {number(inventory.plan_files.size())}));
  doc.line(fill_text("- 会话目录：`{}`。", {inventory.source_path}));
  doc.lines(
      {"",
       "注意：本包不含仓库 git 状态（分支 / HEAD / tag / untracked），由接收方按 START-HERE 自查。",
       "", "## Claimed Or Unknown State", ""});
  doc.bullets(draft.unknowns, kNoUnknowns);
  doc.lines({"", "## Decisions（LLM 候选）", ""});
  doc.bullets(draft.decisions, kNoDecisions);
  doc.lines({"", "## Candidate Open Loops（LLM，未经确认）", "",
             "以下由 LLM 从 prompt 摘要推断，可能已闭环；",
             "经用户或接收 agent 确认后方可提升为正式 Open Loops 并开工。", ""});
  if (draft.loops.empty()) doc.line(kNoLoops);
  for (std::size_t i = 0; i < draft.loops.size(); ++i) {
    doc.line(fill_text("### {} (priority: {})", {loop_label(i + 1), draft.loops[i].priority}));
    doc.line();
    doc.line("- " + draft.loops[i].content);
    // Ends the loop's block with a blank line, which sets off the next loop's heading or Restart
    // Procedure. That is why the list below does not begin with a blank line of its own.
    doc.line();
  }
  // Restart procedure.
  doc.lines(
      {"## Restart Procedure", "", "1. Read `manifest/source-inventory.md`.",
       "2. Read `review/drift-audit.md`.", "3. Run the minimal local checks from `START-HERE.md`.",
       "4. Confirm the next task with the user before writing code.", "", "## Do Not Do", "",
       "- Do not treat this package as a full transcript backup; it contains no session body.",
       "- Do not trust any repo git state without running the checks yourself.",
       "- Do not treat Candidate Open Loops as confirmed breakpoints; confirm with the user "
       "first.",
       "- Do not read credential files while investigating."});
  return doc.take();
}

// Takes no draft, so model output cannot get in. The other documents rely on this when they name
// it as the deterministic source.
std::string render_source_inventory(const SourceInventory& inventory) {
  const StateJsonMeta& state = inventory.state;
  Document doc;
  doc.lines({"# Source Inventory", "", "## Session Source", ""});
  doc.line(fill_text("- Session ID: `{}`", {inventory.session_id}));
  doc.line(fill_text("- Tool: `{}` (vendor: `{}`)", {inventory.tool, inventory.vendor}));
  doc.line(fill_text("- Source path: `{}`", {inventory.source_path}));
  doc.line("- `state.json`:");
  // An absent field keeps its line and shows the marker, while an absent lastPrompt drops its line
  // altogether.
  doc.line(fill_text("  - createdAt: {}", {or_missing(state.created_at)}));
  doc.line(fill_text("  - updatedAt: {}", {or_missing(state.updated_at)}));
  doc.line(fill_text("  - workDir: {}", {or_missing(state.work_dir)}));
  doc.line(fill_text("  - forkedFrom: {}", {or_missing(state.forked_from)}));
  doc.line(fill_text("  - title: {}", {or_missing(state.title)}));
  // Cut by kLastPromptChars, so that a long prompt does not bring a large piece of the session
  // into a package described as holding only counts and summaries.
  if (state.last_prompt) {
    doc.line("  - lastPrompt: " +
             std::string(vintrel::utf8::take_chars(*state.last_prompt, kLastPromptChars)));
  }
  const WireStats& wire = inventory.main_wire;
  doc.lines({"", "## Main Wire", ""});
  doc.line(fill_text(
      "- `{}`: {} 行、{} 字节、损坏行 {}",
      {wire_label(inventory), number(wire.lines), number(wire.bytes), number(wire.corrupt_lines)}));
  doc.lines({"", "事件计数："});
  // `event_counts` is a std::map of std::string: its order is the byte order of the type texts.
  for (const auto& [type, count] : wire.event_counts) {
    doc.line(fill_text("- `{}`: {}", {type, number(count)}));
  }
  doc.lines({"", "## Subagents", ""});
  std::string total = fill_text("- 共 {} 个", {number(inventory.subagent_total)});
  // With 12 subagents and 5 listed, the line reads "共 12 个" followed by "top 5"; with equal counts
  // the addition is left out. Nothing is sorted here, so the choice of the largest has to be made
  // where the inventory is filled.
  if (inventory.subagents.size() < inventory.subagent_total) {
    total += fill_text("（下表为字节数 top {}）", {number(inventory.subagents.size())});
  }
  doc.line(total);
  for (const SubagentWire& sub : inventory.subagents) {
    doc.line(fill_text("- `{}`: {} 行、{} 字节", {sub.name, number(sub.lines), number(sub.bytes)}));
  }
  doc.lines({"", "## Plan Files", ""});
  if (inventory.plan_files.empty()) doc.line("- （无）");
  // The folder prefix is added here, so plan_files must hold names below that folder, not whole
  // paths.
  for (const std::string& plan : inventory.plan_files) {
    doc.line(fill_text("- `agents/main/plans/{}`", {plan}));
  }
  doc.lines({"", "## Provenance", ""});
  doc.line("- generated_at: " + inventory.generated_at);
  doc.line("- raw_body_policy: " + inventory.raw_body_policy);
  return doc.take();
}

std::string render_drift_audit(const SourceInventory& inventory, const HandoffDraft& draft) {
  Document doc;
  doc.lines({"# Drift Audit", "", "## High-Risk Drift Points", ""});
  if (draft.drifts.empty()) doc.line(kNoAuditDrifts);
  // Numbers the same drift list that the draft shows as bullets, so the first entry is "1." here.
  for (std::size_t i = 0; i < draft.drifts.size(); ++i) {
    doc.line(number(i + 1) + ". " + draft.drifts[i]);
  }
  // These checks do not depend on the draft, so the receiver gets them even when the model marked
  // no drift point.
  doc.lines(
      {"", "## Built-In Contract Drift Checks", "",
       "- Artifact contract drift: if this appears as a standalone spec/design note instead "
       "of a handoff package/folder, stop and regenerate the package.",
       "- Scope drift: if recent PR bookkeeping, workflow cleanup, telemetry side notes, "
       "server/data-warehouse notes, or worktree logistics dominate the main pickup path "
       "without being active blockers, move them out of the mainline or ignore them.",
       "- Spec-reference drift: a referenced shipped spec defines the package contract; it is "
       "not the destination for handoff output.",
       "", "## Receiver Checks", "", "Before continuing implementation, a receiving agent should:",
       "", "1. Run the git self-check commands in `START-HERE.md`（本包生成时不含 git 状态）。"});
  // Stands apart from the lists because it needs the source path. The item numbers are typed by
  // hand across three calls, so a new check means renumbering the ones after it.
  doc.line(fill_text("2. 对照 source-inventory 的行数/字节与实际源文件（`{}`）抽查一致。",
                     {inventory.source_path}));
  doc.lines({"3. 判读层内容（Objective / Decisions / Candidate Open Loops / Drift）由 LLM "
             "生成，未经确认；",
             "数字以确定性层为准，候选 loops 经确认前不得直接开工，但不得静默丢弃 carry-forward "
             "state。",
             "4. 把 repo/branch/tests/user acceptance/running process 分为 verified locally 与 "
             "carried forward claim 两栏。",
             "5. 接手目标与用户确认后再动代码。"});
  return doc.take();
}

}  // namespace kelvane::session_handoff
