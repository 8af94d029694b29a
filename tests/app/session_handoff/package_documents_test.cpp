/*
 * Compares the rendered Markdown documents of a handoff package with their expected text. Two
 * builders supply a filled inventory and draft; the first tests compare whole documents, and the
 * later ones change a few fields and look for single lines. The renderers take these values and
 * return strings, so no file is read or written here. Because the whole-document tests match
 * exactly, a change of wording, spacing or order in a renderer has to be made in the expected text
 * too.
 */
#include "app/session_handoff/package_documents.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::session_handoff {
namespace {

// A Ruroz session with every value the documents show, and a draft with one or two of each kind.
SourceInventory full_inventory() {
  // The expected documents below repeat these values, so a change here has to be carried into
  // them. The update time and the fork origin are left unset on purpose of the inventory test,
  // which expects both to read as missing.
  SourceInventory inventory;
  inventory.session_id = "abc";
  inventory.source_path = "/h/.ruroz/sessions/abc.jsonl";
  inventory.tool = "ruroz";
  inventory.vendor = "openai";
  inventory.state.created_at = "2026-01-01T00:00:00+08:00";
  inventory.state.work_dir = "/work/shop";
  inventory.state.title = "修复登录";
  inventory.state.last_prompt = "请推送";
  // In order: 12 lines, 3456 bytes, 1 damaged line, then the count per event type. The types are
  // given with response_item first, yet the inventory document lists event_msg first.
  inventory.main_wire = {12, 3456, 1, {{"response_item", 10}, {"event_msg", 2}}};
  inventory.subagent_total = 0;
  // Only the file name is held; the inventory document puts agents/main/plans/ in front of it.
  inventory.plan_files = {"p1.md"};
  inventory.generated_at = "2026-01-02T03:04:05+08:00";
  return inventory;
}

HandoffDraft full_draft() {
  // The values follow the member order: objective, decisions, loops as priority and text, drifts,
  // unknowns. Decisions, drifts and unknowns are all lists of strings, so swapping two of them
  // would still compile and only show up as text under the wrong heading.
  return {"修复登录",
          {"用 sqlite"},
          {{"high", "推送分支"}, {"low", "补测试"}},
          {"测试未跑"},
          {"是否合入"}};
}

TEST(PackageDocuments, TheReadmeDescribesThePackage) {
  // The raw string opens right behind the parenthesis and closes after a line feed, so the
  // document must start with its heading and end with one line feed. The layout tree hangs below
  // the session ID, abc/, which places the README one level above the package root.
  EXPECT_EQ(render_package_readme(full_inventory()), R"(# Session Handoff Workspace

本目录是由 Kelvane 生成的单会话接力资产包，用于把单个 agent 会话交给新 agent 接力。

## Source

- Tool: ruroz (vendor: openai)
- Session: `abc`
- Source path: `/h/.ruroz/sessions/abc.jsonl`
- Project: /work/shop
- Generated at: 2026-01-02T03:04:05+08:00

## Layout

```text
abc/
|-- START-HERE.md
|-- handoff-draft.md
|-- manifest/
|   `-- source-inventory.md
`-- review/
    `-- drift-audit.md
```

## Boundary

- 不包含会话正文（raw_body_policy: not_copied），只有统计与摘要。
- 不读取、不复制任何凭据类文件。
- 包内 git 状态需由接收方按 START-HERE 的自查命令现场核实。
)");
}

// The root is passed in by the caller and not derived from the inventory. It appears once by
// itself and once in front of each of the three files to read, so the receiver gets full paths
// that do not depend on its current folder.
TEST(PackageDocuments, ThePickupPromptNamesTheFilesUnderThePackageRoot) {
  EXPECT_EQ(render_pickup_prompt(full_inventory(), "/x/handoff-abc/abc"),
            R"(# New Agent Pickup Prompt

Use this prompt to start a fresh agent session.

```text
You are taking over session abc (ruroz).

Package root: /x/handoff-abc/abc

Read these files first, in this exact order:

1. /x/handoff-abc/abc/handoff-draft.md
2. /x/handoff-abc/abc/manifest/source-inventory.md
3. /x/handoff-abc/abc/review/drift-audit.md

Then report back with:

- receiver_ack: which handoff_id and revision you received
- verified_state: facts you independently verified from local files or git
- carried_forward_state: key session-derived claims you must preserve until checked
- unknown_or_claimed: claims you have not verified yet
- open_loop_choice: which open loop you propose to work on first
- risk_check: confirm whether the highest-risk drift point still holds

Do not assume repo git state from this package; verify it yourself with the commands below.
```

## Minimal Local Checks

本包生成时不含仓库 git 状态。会话 workDir 为 `/work/shop`,但实际目标仓库可能是其子目录——先向用户确认或自行定位目标仓库，再执行：

```powershell
git -C <repo_hint> status --short --branch
git -C <repo_hint> log --oneline --decorate -n 8
```

## Output Contract

- This artifact is a local handoff package/folder, not a spec file and not a changelog.
- Do not create or edit `docs/spec` from this package unless the user explicitly asks for spec work.
- A referenced shipped spec is a contract source, not the destination for the handoff output.
- The required package files are `START-HERE.md`, `handoff-draft.md`, `manifest/source-inventory.md`, and `review/drift-audit.md`.

## Scope Filter

- Keep only facts that change the next agent's first-hour action, verification, risk, or boundary.
- Recent PR bookkeeping, workflow cleanup, telemetry side notes, server/data-warehouse notes, or worktree logistics are excluded unless they are active blockers/open loops.
- Rank by pickup-action relevance, not recency.

## Boundary

- 本包不含会话正文；不要向用户索要 transcript 全文，除非 handoff 文件不足。
- 语义层（Objective / Decisions / Candidate Open Loops / Drift）由 LLM 生成，未经确认；
但它是接手语义地图：在完成本地复查前，必须保留到 carried_forward_state / unknown_or_claimed，
不要因为尚未独立验证就丢弃。
- 不要把 Candidate Open Loops 当作已确认的接力断点直接开工，先与用户确认。
)");
}

// The byte 0xFF cannot occur in UTF-8, while a file path may hold it. The prompt must stay valid
// text, so the byte becomes U+FFFD, both in the root line and in the paths built from the root.
TEST(PackageDocuments, ThePickupPromptWritesARootThatIsNotUtf8WithReplacements) {
  const std::string prompt = render_pickup_prompt(full_inventory(), "/x/\xff/abc");
  EXPECT_NE(prompt.find("Package root: /x/\uFFFD/abc\n"), std::string::npos);
  EXPECT_NE(prompt.find("1. /x/\uFFFD/abc/handoff-draft.md\n"), std::string::npos);
}

// The draft shows the objective, decisions and loops twice: in the pickup part at the top and
// again under headings that mark them as LLM candidates. Drifts and unknowns appear once. Numbers
// under Verified Current State come from the inventory, not from the draft.
TEST(PackageDocuments, TheDraftKeepsFactsAndCandidatesApart) {
  // The handoff ID joins tool and session ID, here ruroz-abc. The last argument, m1, ends up in
  // generated_by as the name of the semantic layer.
  EXPECT_EQ(render_handoff_draft(full_inventory(), full_draft(), "m1"), R"(---
handoff_id: ruroz-abc
revision: 0
status: draft
source_vendor: openai
source_session: abc
workspace: /work/shop
generated_at: 2026-01-02T03:04:05+08:00
generated_by: Kelvane session-handoff (semantic layer: m1)
sensitivity: private
receiver_ack: null
---

# Session Handoff Draft

> 语义层（Objective / Decisions / Candidate Open Loops / Drift）由 LLM 生成，未经确认；
> 确定性事实以 `manifest/source-inventory.md` 为准。候选内容经用户或接收 agent 确认后，
> 方可提升为正式结论（提升时把 revision +1）。

## Receiver Brief(Read First)

- Use `source-inventory.md` as deterministic package provenance.
- Treat Objective / Decisions / Candidate Open Loops / Drift below as session-derived carry-forward state:
preserve them in your pickup summary until local checks or the user correct them.
- Do not downgrade a concrete session claim into nothing just because git/runtime state still needs re-checking.
- For repo, branch, tests, PR/MR, running process, and user acceptance, say whether each item is verified locally or only carried forward.

## Output Contract Gate

- Artifact kind: handoff package/folder.
- Destination: the user-selected export directory, with this session under `handoff-<session_id>/`.
- This draft is not a spec and not a changelog. Do not create or edit `docs/spec` unless the user explicitly asks for spec work.
- Required files: `START-HERE.md`, `handoff-draft.md`, `manifest/source-inventory.md`, `review/drift-audit.md`.

## Scope Filter Gate

- Main text keeps only facts that change first-hour action, verification, risk, or boundary.
- Recent PR bookkeeping, workflow cleanup, telemetry side notes, server/data-warehouse notes, and worktree logistics stay out unless they are active blockers/open loops.
- Rank by pickup-action relevance, not recency.

### Pickup Objective

修复登录

### Carry-Forward Decisions

- 用 sqlite

### Carry-Forward Open Loops

- LOOP-001 [high]: 推送分支
- LOOP-002 [low]: 补测试

### Drift Guardrails

- 测试未跑

## Evidence Ladder

| Level | Source | How receiver should use it |
|---|---|---|
| Deterministic package facts | `manifest/source-inventory.md` | Safe to cite as package provenance; still not repo runtime state. |
| Session-derived carry-forward state | This draft's Objective / Decisions / Open Loops / Drift | Preserve as claims until checked; do not silently drop. |
| Fresh local facts | Commands from `START-HERE.md` | Promote or correct carry-forward claims after verification. |

## Objective（LLM 候选）

修复登录

## Verified Current State

以下事实由生成器确定性采集（程序直写，未经 LLM），可按 source-inventory 复查：

- 主会话 wire：12 行、3456 字节（损坏行 1）。
- 从属 agent：0 个。
- plan 文件：1 个。
- 会话目录：`/h/.ruroz/sessions/abc.jsonl`。

注意：本包不含仓库 git 状态（分支 / HEAD / tag / untracked），由接收方按 START-HERE 自查。

## Claimed Or Unknown State

- 是否合入

## Decisions（LLM 候选）

- 用 sqlite

## Candidate Open Loops（LLM，未经确认）

以下由 LLM 从 prompt 摘要推断，可能已闭环；
经用户或接收 agent 确认后方可提升为正式 Open Loops 并开工。

### LOOP-001 (priority: high)

- 推送分支

### LOOP-002 (priority: low)

- 补测试

## Restart Procedure

1. Read `manifest/source-inventory.md`.
2. Read `review/drift-audit.md`.
3. Run the minimal local checks from `START-HERE.md`.
4. Confirm the next task with the user before writing code.

## Do Not Do

- Do not treat this package as a full transcript backup; it contains no session body.
- Do not trust any repo git state without running the checks yourself.
- Do not treat Candidate Open Loops as confirmed breakpoints; confirm with the user first.
- Do not read credential files while investigating.
)");
}

// The renderer is given no draft at all, so text written by the LLM has no way into this document.
TEST(PackageDocuments, TheInventoryListsOnlyProgramCollectedFacts) {
  // Unset state values keep their line and read as missing, as updatedAt and forkedFrom do here.
  // The wire is labelled with the last component of the source path, abc.jsonl.
  EXPECT_EQ(render_source_inventory(full_inventory()), R"(# Source Inventory

## Session Source

- Session ID: `abc`
- Tool: `ruroz` (vendor: `openai`)
- Source path: `/h/.ruroz/sessions/abc.jsonl`
- `state.json`:
  - createdAt: 2026-01-01T00:00:00+08:00
  - updatedAt: （缺失）
  - workDir: /work/shop
  - forkedFrom: （缺失）
  - title: 修复登录
  - lastPrompt: 请推送

## Main Wire

- `abc.jsonl`: 12 行、3456 字节、损坏行 1

事件计数：
- `event_msg`: 2
- `response_item`: 10

## Subagents

- 共 0 个

## Plan Files

- `agents/main/plans/p1.md`

## Provenance

- generated_at: 2026-01-02T03:04:05+08:00
- raw_body_policy: not_copied
)");
}

TEST(PackageDocuments, TheDriftAuditNumbersTheDrifts) {
  // A second drift is added because a list of one would not show that the numbers rise. Drifts get
  // plain list numbers, not padded labels as loops do.
  HandoffDraft draft = full_draft();
  draft.drifts.push_back("分支未推送");
  EXPECT_EQ(render_drift_audit(full_inventory(), draft), R"(# Drift Audit

## High-Risk Drift Points

1. 测试未跑
2. 分支未推送

## Built-In Contract Drift Checks

- Artifact contract drift: if this appears as a standalone spec/design note instead of a handoff package/folder, stop and regenerate the package.
- Scope drift: if recent PR bookkeeping, workflow cleanup, telemetry side notes, server/data-warehouse notes, or worktree logistics dominate the main pickup path without being active blockers, move them out of the mainline or ignore them.
- Spec-reference drift: a referenced shipped spec defines the package contract; it is not the destination for handoff output.

## Receiver Checks

Before continuing implementation, a receiving agent should:

1. Run the git self-check commands in `START-HERE.md`（本包生成时不含 git 状态）。
2. 对照 source-inventory 的行数/字节与实际源文件（`/h/.ruroz/sessions/abc.jsonl`）抽查一致。
3. 判读层内容（Objective / Decisions / Candidate Open Loops / Drift）由 LLM 生成，未经确认；
数字以确定性层为准，候选 loops 经确认前不得直接开工，但不得静默丢弃 carry-forward state。
4. 把 repo/branch/tests/user acceptance/running process 分为 verified locally 与 carried forward claim 两栏。
5. 接手目标与用户确认后再动代码。
)");
}

// Counts the occurrences of `needle` in `text`.
std::size_t count_of(std::string_view text, std::string_view needle) {
  // The search resumes behind the whole match, so overlapping matches are not counted: in
  // "\na\na\n" the needle "\na\n" is found once, as both lines share a line feed. The needle must
  // not be empty, since the search would then never move on.
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

TEST(PackageDocuments, AnEmptyDraftYieldsEveryFallbackLine) {
  // Only the objective has text; the four lists are empty, and each must be replaced by a line
  // that says so instead of leaving a bare heading.
  const HandoffDraft empty{"目标待确认", {}, {}, {}, {}};
  const std::string draft = render_handoff_draft(full_inventory(), empty, "m1");
  struct Case {
    std::string_view line;
    std::size_t times;
  };
  // A count of 2 belongs to what the draft shows in both its pickup part and its candidate part;
  // drifts and unknowns have one place, hence 1. The line feeds at both ends make sure that a
  // whole line matches and not a part of a longer one.
  const Case cases[] = {
      {"\n目标待确认\n", 2},
      {"\n- （LLM 未提取到已拍板决策）\n", 2},
      {"\n- （LLM 未提取到未闭环事项；接手目标请与用户确认）\n", 2},
      {"\n- （LLM 未标注漂移点；仍须执行 Receiver Checks）\n", 1},
      {"\n- （LLM 未标注未知项；接收方仍应独立核实）\n", 1},
      // Without loops the candidate section's fallback line runs straight into the restart
      // procedure.
      {"\n- （LLM 未提取到未闭环事项；接手目标请与用户确认）\n## Restart Procedure\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(count_of(draft, c.line), c.times);
  }
  // The audit has its own wording for an empty drift list and still numbers it as item 1.
  EXPECT_NE(render_drift_audit(full_inventory(), empty)
                .find("\n\n1. （LLM 未标注漂移点；以下接收方检查仍然必须执行）\n\n"),
            std::string::npos);
}

TEST(PackageDocuments, LoopLabelsHaveAtLeastThreeDigits) {
  struct Case {
    std::size_t position;
    std::string_view label;
  };
  // The position is padded with zeros to three digits but never cut: 1 gives LOOP-001, 999 fills
  // the width, and 1000 grows to four digits. Positions count from 1.
  const Case cases[] = {{1, "LOOP-001"}, {10, "LOOP-010"}, {999, "LOOP-999"}, {1000, "LOOP-1000"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(loop_label(c.position), c.label);
  }
  HandoffDraft many = full_draft();
  // Ten loops are the fewest that bring a two-digit position into the draft. The tenth must carry
  // the same label in both places, and as the last one it is followed by a blank line before the
  // restart procedure.
  many.loops.assign(10, HandoffLoop{"mid", "x"});
  const std::string draft = render_handoff_draft(full_inventory(), many, "m1");
  EXPECT_NE(draft.find("\n- LOOP-010 [mid]: x\n"), std::string::npos);
  EXPECT_NE(draft.find("\n### LOOP-010 (priority: mid)\n\n- x\n\n## Restart Procedure\n"),
            std::string::npos);
}

TEST(PackageDocuments, AnUnknownWorkingFolderReadsUnknownButMissingInTheInventory) {
  SourceInventory inventory = full_inventory();
  // Only the working folder is taken away, so the lines looked for below can differ from the full
  // documents for no other reason.
  inventory.state.work_dir.reset();
  struct Case {
    std::string_view document;
    std::string text;
    std::string_view line;
  };
  // The README, the prompt and the draft call the folder unknown, while the inventory uses the
  // same word for missing as for its other unset state values. The root and model name passed here
  // are arbitrary, as the lines looked for contain neither.
  const Case cases[] = {
      {"README.md", render_package_readme(inventory), "\n- Project: （未知）\n"},
      {"START-HERE.md", render_pickup_prompt(inventory, "/x"), "会话 workDir 为 `（未知）`,"},
      {"handoff-draft.md", render_handoff_draft(inventory, full_draft(), "m"),
       "\nworkspace: （未知）\n"},
      {"source-inventory.md", render_source_inventory(inventory), "\n  - workDir: （缺失）\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    EXPECT_NE(c.text.find(c.line), std::string::npos) << c.text;
  }
}

TEST(PackageDocuments, TheInventoryDocumentFollowsTheSource) {
  struct Case {
    std::string_view name;
    std::string_view tool;
    std::string_view source_path;
    // The number of subagents found, which may be larger than the number of entries in the list
    // below it.
    std::uint64_t total;
    std::vector<SubagentWire> listed;
    std::optional<std::string> last_prompt;
    // Each entry must occur somewhere in the text; their order is not checked. Line feeds inside
    // an entry tie neighbouring lines together, and show where a list or section ends.
    std::vector<std::string> lines;
  };
  const std::string long_prompt(600, 'p');
  // 499 one-byte letters and four Chinese characters of three bytes make 503 characters in 511
  // bytes. A cut at 500 characters keeps the first Chinese character whole; a cut at 500 bytes
  // would split it.
  const std::string long_chinese = std::string(499, 'a') + "修复登录";
  // Each entry holds name, lines and bytes. Lines rise while bytes fall, so a mix-up of the two
  // numbers would show.
  const std::vector<SubagentWire> five = {
      {"a", 1, 50}, {"b", 2, 40}, {"c", 3, 30}, {"d", 4, 20}, {"e", 5, 10}};
  // The wire label depends on the source: kimi-code gets a fixed path inside the session folder,
  // other tools the last component of their path, and an empty or non-UTF-8 component a general
  // name. The remark about the top 5 appears for 7 found and 5 listed, but not for 2 of 2. A
  // missing last prompt drops its line, unlike the other state values.
  const Case cases[] = {
      {"a Kimi Code wire",
       "kimi-code",
       "/h/.kimi-code/sessions/wd_x/s1",
       0,
       {},
       std::nullopt,
       {"\n- `agents/main/wire.jsonl`: 12 行"}},
      {"a Claude Code wire is its file name",
       "claude",
       "/h/.claude/projects/p/s1.jsonl",
       0,
       {},
       std::nullopt,
       {"\n- `s1.jsonl`: 12 行"}},
      {"a path without a last component",
       "zcode",
       "",
       0,
       {},
       std::nullopt,
       {"\n- `main session file`: 12 行"}},
      {"a last component that is not UTF-8",
       "claude",
       "/h/\xfe.jsonl",
       0,
       {},
       std::nullopt,
       {"\n- `main session file`: 12 行"}},
      {"five listed of seven found",
       "claude",
       "/h/s.jsonl",
       7,
       five,
       std::nullopt,
       {"\n- 共 7 个（下表为字节数 top 5）\n- `a`: 1 行、50 字节\n- `b`: 2 行、40 字节\n",
        "- `e`: 5 行、10 字节\n\n## Plan Files"}},
      {"all found listed",
       "claude",
       "/h/s.jsonl",
       2,
       {{"x", 9, 8}, {"y", 7, 6}},
       std::nullopt,
       {"\n- 共 2 个\n- `x`: 9 行、8 字节\n- `y`: 7 行、6 字节\n\n"}},
      {"a last prompt cut to 500 characters",
       "claude",
       "/h/s.jsonl",
       0,
       {},
       long_prompt,
       {"\n  - lastPrompt: " + std::string(500, 'p') + "\n\n"}},
      {"characters, not bytes",
       "claude",
       "/h/s.jsonl",
       0,
       {},
       long_chinese,
       {"\n  - lastPrompt: " + std::string(499, 'a') + "修\n\n"}},
      {"no last prompt, no line",
       "claude",
       "/h/s.jsonl",
       0,
       {},
       std::nullopt,
       {"\n  - title: 修复登录\n\n## Main Wire\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that nothing set by one case reaches the next.
    SourceInventory inventory = full_inventory();
    inventory.tool = c.tool;
    inventory.source_path = c.source_path;
    inventory.subagent_total = c.total;
    inventory.subagents = c.listed;
    inventory.state.last_prompt = c.last_prompt;
    // Cleared so that the line for an empty plan list is checked along with each case.
    inventory.plan_files.clear();
    const std::string text = render_source_inventory(inventory);
    for (const std::string& line : c.lines) EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_NE(text.find("\n## Plan Files\n\n- （无）\n\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace kelvane::session_handoff
