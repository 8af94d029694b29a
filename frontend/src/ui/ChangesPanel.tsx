import "diff2html/bundles/css/diff2html.min.css";
import { useEffect, useMemo, useState } from "preact/hooks";
import { t, type TextKey } from "../i18n";
import type { FileDiff } from "../ipc/types";
import { projects } from "../state/app";
import {
  changes,
  checkoutBranch,
  chooseFile,
  chosenFile,
  closeChanges,
  commit,
  createBranch,
  createPullRequest,
  diffSegments,
  discard,
  hunkPatches,
  stageHunk,
  unstageHunk,
  loadChanges,
  openChanges,
  pullRequestBlock,
  push,
  revertSegment,
  setLayout,
  stageAll,
  stagePaths,
  toggleFolder,
  toggleLabels,
  unstageAll,
  unstagePaths,
  panelRows,
  patchWithRealPaths,
  type ChangesState,
  type Side,
  type TreeRow,
} from "../state/changes";
import { changedSinceReview, checkFindingFiles, closeReview, findingIsAbout, review, reviewHeadline, reviewRows, startReview, type ReviewState } from "../state/review";
import type { ReviewFinding } from "../ipc/types";
import { isLabel } from "../state/labels";
import { openSessionFileIn } from "../state/openIn";
import { useSignal } from "../state/signal";
import { afterLoad, loadOnce } from "./lazy";
import { VirtualList } from "./VirtualList";
import { OpenInFailure } from "./OpenIn";
import { HistoryBox, NotRepository } from "./GitHistory";

const statusMark: Record<FileDiff["status"], string> = {
  added: "A",
  modified: "M",
  deleted: "D",
  renamed: "R",
  untracked: "U",
  typechange: "T",
  other: "?",
};

function SectionRow({ side, count, busy }: { side: Side; count: number; busy: boolean }) {
  return (
    <div class="changes-section" data-side={side}>
      <strong>
        {t(side === "staged" ? "stagedTitle" : "unstagedTitle")} <span class="count">{count}</span>
      </strong>
      {side === "staged" ? (
        <button class="link" data-action="unstage-all" disabled={busy} onClick={() => void unstageAll()}>
          {t("unstageAll")}
        </button>
      ) : (
        <span class="section-actions">
          <button class="link danger" data-action="discard-all" disabled={busy} onClick={() => void discard("all")}>
            {t("discardAll")}
          </button>
          <button class="link" data-action="stage-all" disabled={busy} onClick={() => void stageAll()}>
            {t("stageAll")}
          </button>
        </span>
      )}
    </div>
  );
}

// The side's AI-content labels as one closed group after the user's files.
function LabelsRow({ side, count, open }: { side: Side; count: number; open: boolean }) {
  return (
    <button class="changes-labels" data-side={side} aria-expanded={open} onClick={() => toggleLabels(side)}>
      <span class="twisty">{open ? "▾" : "▸"}</span>
      <span class="labels-name">{t("changesLabels", { n: count })}</span>
    </button>
  );
}

function TreeLine({ row, state }: { row: TreeRow & { side: Side }; state: ChangesState }) {
  const indent = { paddingLeft: `${8 + row.depth * 14}px` };
  if (row.kind === "folder") {
    return (
      <button class="changes-folder" style={indent} data-folder={row.path} aria-expanded={row.open} onClick={() => toggleFolder(`${row.side}:${row.path}`)}>
        <span class="twisty">{row.open ? "▾" : "▸"}</span>
        {row.name}
        <span class="count">{row.count}</span>
      </button>
    );
  }
  const { file, side } = row;
  const chosen = state.chosen?.path === file.path && state.chosen.side === side;
  return (
    <div class={`changes-file${chosen ? " chosen" : ""}`} style={indent} data-path={file.path} data-side={side}>
      <button class="changes-file-name" data-action="show-diff" title={file.path} onClick={() => chooseFile(file.path, side)}>
        <span class={`status-mark status-${file.status}`}>{statusMark[file.status]}</span>
        <span class="changes-file-label">{row.name}</span>
        <span class="line-counts">
          {file.added > 0 && <span class="added">+{file.added}</span>}
          {file.removed > 0 && <span class="removed">-{file.removed}</span>}
        </span>
      </button>
      {side === "staged" ? (
        <button class="link" data-action="unstage" disabled={state.working} onClick={() => void unstagePaths([file.path])}>
          {t("unstage")}
        </button>
      ) : (
        <>
          <button class="link danger" data-action="discard" disabled={state.working} onClick={() => void discard([file.path])}>
            {t("discard")}
          </button>
          <button class="link" data-action="stage" disabled={state.working} onClick={() => void stagePaths([file.path])}>
            {t("stage")}
          </button>
        </>
      )}
    </div>
  );
}

function FindingCard({ finding }: { finding: ReviewFinding }) {
  const changed = useSignal(changedSinceReview).includes(finding.filePath);
  const lines = finding.lineEnd > finding.lineStart ? t("reviewLines", { start: finding.lineStart, end: finding.lineEnd }) : t("reviewLine", { line: finding.lineStart });
  return (
    <div class={`review-finding priority-${finding.priority}`} data-testid="review-finding" data-path={finding.filePath} data-line={finding.lineStart}>
      <div class="finding-head">
        <span class="badge finding-priority">{finding.priority}</span>
        <strong class="finding-title">{finding.title}</strong>
        <span class="finding-lines">{lines}</span>
      </div>
      {changed && (
        <div class="muted small" data-testid="finding-file-changed">
          {t("reviewFileChanged")}
        </div>
      )}
      {finding.body && <div class="finding-body">{finding.body}</div>}
      {finding.suggestion && (
        <div class="finding-suggestion">
          {t("reviewSuggestion")}
          {t("labelSeparator")}
          {finding.suggestion}
        </div>
      )}
      {finding.suggestedCode && <pre class="mono finding-code">{finding.suggestedCode}</pre>}
    </div>
  );
}

// The diff of a file with the review's findings on their lines.
function ReviewedDiff({ patch, findings }: { patch: string; findings: ReviewFinding[] }) {
  const rows = useMemo(() => reviewRows(patch, findings), [patch, findings]);
  return (
    <div class="reviewed-diff" data-testid="reviewed-diff">
      <div class="tool-section-label">{t("reviewOnFile")}</div>
      <pre class="diff">
        {rows.map((row, index) => {
          if (row.kind === "finding") return <FindingCard key={index} finding={row.finding} />;
          if (row.kind === "hunk") return <div key={index} class="hunk">{row.text}</div>;
          const sign = row.kind === "add" ? "+" : row.kind === "del" ? "-" : " ";
          return (
            <div key={index} class={`review-line ${row.kind === "ctx" ? "ctx" : row.kind}`} data-new={row.new_num ?? undefined} data-old={row.old_num ?? undefined}>
              <span class="line-no">{row.new_num ?? ""}</span>
              <span class="sign">{sign}</span>
              {row.text}
            </div>
          );
        })}
      </pre>
    </div>
  );
}

function ReviewBox({ state, reviewed }: { state: ChangesState; reviewed: ReviewState | null }) {
  const sessionId = state.target.sessionId;
  if (!sessionId) return null;
  const own = reviewed && reviewed.sessionId === sessionId ? reviewed : null;
  const working = own !== null && (own.status === "starting" || own.status === "running");
  // The labels beside the agent's changes are nothing to review.
  const reviewable = (files: FileDiff[]) => files.some((f) => !isLabel(f.path));
  const nothing = !reviewable(state.staged) && !reviewable(state.unstaged);
  const scope = reviewable(state.unstaged) ? ({ kind: "unstaged" } as const) : ({ kind: "staged" } as const);
  return (
    <div class="review-box" data-testid="review-box" data-status={own?.status ?? "idle"}>
      <div class="card-actions">
        <button class="secondary" data-action="start-review" disabled={nothing || working} onClick={() => void startReview(sessionId, state.target.workingDir, scope)}>
          {t("reviewStart")}
        </button>
        {own && !working && (
          <button class="link" data-action="close-review" onClick={closeReview}>
            {t("reviewClose")}
          </button>
        )}
      </div>
      {own?.status === "starting" && <div class="review-progress">{t("reviewStarting")}</div>}
      {own?.status === "running" && (
        <div class="review-progress" data-testid="review-progress">
          {t("reviewRunning")} {own.progress}
        </div>
      )}
      {(own?.status === "done" || own?.status === "failed") && (
        <div class="review-result" data-testid="review-result">
          <div class={`review-summary${own.status === "failed" ? " failed" : ""}`}>{t(reviewHeadline(own), { n: own.findings.length })}</div>
          {own.status === "failed" && own.findings.length > 0 && <div class="review-progress failed">{t("reviewIncomplete")}</div>}
          {own.findings.map((finding, index) => (
            <button
              key={index}
              class="link review-jump"
              data-action="show-finding"
              data-path={finding.filePath}
              onClick={() => {
                const side = state.unstaged.some((f) => findingIsAbout(finding, f.path)) ? "unstaged" : "staged";
                const file = (side === "unstaged" ? state.unstaged : state.staged).find((f) => findingIsAbout(finding, f.path));
                if (file) chooseFile(file.path, side);
              }}
            >
              {finding.priority} {finding.title} · {finding.filePath}:{finding.lineStart}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

type DiffOptions = Parameters<typeof import("diff2html").html>[1];
// A patch as sanitised HTML.
type DiffHtml = (patch: string, options: DiffOptions) => string;

// The diff library and its sanitiser load with the first diff shown: most windows never open the
// changes panel.
export const loadDiffHtml = loadOnce(() =>
  Promise.all([import("diff2html"), import("dompurify")]).then(
    ([diff, purifier]): DiffHtml =>
      (patch, options) =>
        purifier.default.sanitize(diff.html(patch, options)),
  ),
);

function DiffView({ state }: { state: ChangesState }) {
  const file = chosenFile(state);
  const reviewed = useSignal(review);
  const [diffHtml, setDiffHtml] = useState<DiffHtml | null>(null);
  useEffect(
    () =>
      afterLoad(loadDiffHtml, (html) => {
        setDiffHtml(() => html);
        return () => {};
      }),
    [],
  );
  const findings = useMemo(
    () => (file && (reviewed?.status === "done" || reviewed?.status === "failed") && reviewed.sessionId === state.target.sessionId ? reviewed.findings.filter((f) => findingIsAbout(f, file.path)) : []),
    [file, reviewed, state.target.sessionId],
  );
  const markup = useMemo(() => {
    if (!file || file.binary || !file.diff_text || !diffHtml) return "";
    const patch = patchWithRealPaths(file.diff_text);
    return diffHtml(patch, { outputFormat: state.layout, drawFileList: false, matching: "lines" });
  }, [file, state.layout, diffHtml]);
  const segments = useMemo(() => (file && state.chosen?.side === "unstaged" ? diffSegments(file.diff_text) : []), [file, state.chosen?.side]);
  const staged = state.chosen?.side === "staged";
  const hunks = useMemo(() => (file && !file.binary && file.diff_text ? hunkPatches(file.diff_text) : []), [file]);
  if (!file) return <div class="diff-empty">{t("diffChoose")}</div>;
  return (
    <div class="diff-view" data-testid="diff-view" data-path={file.path} data-layout={state.layout}>
      <div class="diff-head">
        <span class="diff-path">{file.path}</span>
        <button class="link" data-action="open-changed-file" onClick={() => void openSessionFileIn(state.target.workingDir, file.path)}>
          {t("quickOpenInEditor")}
        </button>
        <div class="segmented">
          {(["side-by-side", "line-by-line"] as const).map((layout) => (
            <button key={layout} class={state.layout === layout ? "on" : ""} data-layout={layout} onClick={() => setLayout(layout)}>
              {t(layout === "side-by-side" ? "diffSideBySide" : "diffUnified")}
            </button>
          ))}
        </div>
      </div>
      <OpenInFailure place={`session-file:${state.target.workingDir}:${file.path}`} />
      {file.truncated && (
        <div class="diff-cut" data-testid="diff-truncated" role="note">
          {t("diffTruncated")}
        </div>
      )}
      {file.binary ? (
        <div class="diff-empty">{t("diffBinary")}</div>
      ) : findings.length > 0 && file.diff_text ? (
        <ReviewedDiff patch={file.diff_text} findings={findings} />
      ) : markup ? (
        <div class="diff-body" dangerouslySetInnerHTML={{ __html: markup }} />
      ) : file.diff_text && !diffHtml ? (
        <div class="diff-body" aria-busy="true" />
      ) : (
        <div class="diff-empty">{t("diffNone")}</div>
      )}
      {hunks.length > 0 && !file.truncated && (
        <div class="diff-segments" data-testid="diff-hunks">
          <strong>{t("hunksTitle")}</strong>
          {hunks.map((hunk, index) => (
            <div key={index} class="diff-hunk" data-line={hunk.line}>
              <span>{t("segmentAt", { line: hunk.line })}</span>
              {staged ? (
                <button class="link" data-action="unstage-hunk" disabled={state.working} onClick={() => void unstageHunk(hunk.patch)}>
                  {t("unstageHunk")}
                </button>
              ) : (
                <button class="link" data-action="stage-hunk" disabled={state.working} onClick={() => void stageHunk(hunk.patch)}>
                  {t("stageHunk")}
                </button>
              )}
            </div>
          ))}
        </div>
      )}
      {segments.length > 0 && !file.truncated && (
        <div class="diff-segments">
          <strong>{t("segmentsTitle")}</strong>
          {segments.map((segment, index) => (
            <div key={index} class="diff-segment" data-line={segment.line}>
              <span>{t("segmentAt", { line: segment.line })}</span>
              <button class="link" data-action="revert-segment" disabled={state.working} onClick={() => void revertSegment(file.path, segment)}>
                {t("revertSegment")}
              </button>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

function BranchBar({ state }: { state: ChangesState }) {
  const [creating, setCreating] = useState(false);
  // WebKit fires no change for a choice equal to the last one it reported, even once the page
  // has set the box back: after a refused switch the same branch could not be chosen again. A
  // new box, made when a switch is refused or the branch checked out changes, starts from the
  // branch checked out.
  const [refusals, setRefusals] = useState(0);
  const [name, setName] = useState("");
  const status = state.status;
  const local = state.branches.filter((b) => !b.remote);
  const submit = async (event: Event) => {
    event.preventDefault();
    if (!name.trim()) return;
    if (await createBranch(name)) {
      setCreating(false);
      setName("");
    }
  };
  return (
    <div class="branch-bar">
      <label>
        {t("branch")}
        <select
          key={`${status?.branch ?? ""}:${refusals}`}
          data-testid="branch-select"
          value={status?.branch ?? ""}
          disabled={state.working}
          onChange={(event) => void checkoutBranch((event.target as HTMLSelectElement).value, () => setRefusals((n) => n + 1))}
        >
          {local.map((branch) => (
            <option key={branch.name} value={branch.name}>
              {branch.name}
            </option>
          ))}
          {status && !local.some((b) => b.name === status.branch) && <option value={status.branch}>{status.branch}</option>}
        </select>
      </label>
      {status?.detached && (
        <span class="detached-note" data-testid="detached-note">
          {t("branchDetached")}
          {!creating && (
            <button class="link" data-action="new-branch-detached" onClick={() => setCreating(true)}>
              {t("branchNew")}
            </button>
          )}
        </span>
      )}
      {status && status.ahead > 0 && <span class="badge">{t("branchAhead", { n: status.ahead })}</span>}
      {status && status.behind > 0 && <span class="badge">{t("branchBehind", { n: status.behind })}</span>}
      {creating ? (
        <form class="branch-form" onSubmit={(event) => void submit(event)}>
          <input
            data-testid="branch-name"
            placeholder={t("branchNamePlaceholder")}
            value={name}
            onInput={(event) => setName((event.target as HTMLInputElement).value)}
          />
          <button type="submit" class="primary" data-action="create-branch" disabled={!name.trim() || state.working}>
            {t("branchCreate")}
          </button>
          <button type="button" class="secondary" onClick={() => setCreating(false)}>
            {t("cancel")}
          </button>
        </form>
      ) : (
        <button class="link" data-action="new-branch" onClick={() => setCreating(true)}>
          {t("branchNew")}
        </button>
      )}
    </div>
  );
}

function CommitBox({ state }: { state: ChangesState }) {
  const [message, setMessage] = useState("");
  const nothing = !state.staged.length && !state.unstaged.length;
  const blocked = pullRequestBlock(state.gh, state.canCreatePr);
  // The box empties as soon as the commit is made, not after the panel has loaded again, and
  // only of the message committed: what the user typed since stays.
  const send = (andPush: boolean) => {
    const sent = message;
    return commit(sent, andPush, () => setMessage((now) => (now === sent ? "" : now)));
  };
  return (
    <div class="commit-box">
      <textarea
        data-testid="commit-message"
        rows={2}
        placeholder={t("commitPlaceholder")}
        value={message}
        onInput={(event) => setMessage((event.target as HTMLTextAreaElement).value)}
      />
      <div class="card-actions">
        <button class="primary" data-action="commit" disabled={nothing || state.working} onClick={() => void send(false)}>
          {t("commit")}
        </button>
        <button class="secondary" data-action="commit-push" disabled={nothing || state.working} onClick={() => void send(true)}>
          {t("commitAndPush")}
        </button>
        <button class="secondary" data-action="push" disabled={state.working} onClick={() => void push()}>
          {t("push")}
        </button>
        <button
          class="secondary"
          data-action="create-pr"
          disabled={blocked !== null || state.working}
          title={blocked ? t(blocked) : undefined}
          onClick={() => void createPullRequest("")}
        >
          {t("createPr")}
        </button>
      </div>
      {blocked && (
        <div class="pr-reason" data-testid="pr-reason" data-reason={blocked}>
          {t(blocked as TextKey)}
        </div>
      )}
    </div>
  );
}

function FolderChoice({ state }: { state: ChangesState }) {
  const list = useSignal(projects);
  const project = list.find((p) => p.id === state.target.projectId);
  if (!project || project.folders.length < 2) return null;
  return (
    <select
      aria-label={t("changesFolder")}
      data-testid="changes-folder"
      value={state.target.workingDir}
      onChange={(event) => void openChanges({ ...state.target, workingDir: (event.target as HTMLSelectElement).value })}
    >
      {project.folders
        .filter((f) => f.available)
        .map((folder) => (
          <option key={folder.id} value={folder.path}>
            {folder.name}
          </option>
        ))}
    </select>
  );
}

// The changes of one folder beside the conversation: its status as a tree, the diff of the file
// chosen, and staging, discarding, commits, branches, pushes and pull requests.
export function ChangesPanel() {
  const state = useSignal(changes);
  const reviewed = useSignal(review);
  if (!state) return null;
  const rows = panelRows(state);
  return (
    <aside class="changes-panel" data-testid="changes-panel" data-loading={state.loading} data-working={state.working}>
      <header class="changes-head">
        <strong>{t("changes")}</strong>
        <span class="changes-path" title={state.target.workingDir}>
          {state.target.workingDir}
        </span>
        <FolderChoice state={state} />
        <button class="link" data-action="refresh-changes" onClick={() => void loadChanges(state.target).then(checkFindingFiles)}>
          {t("changesRefresh")}
        </button>
        <button class="link" data-action="close-changes" onClick={closeChanges}>
          {t("close")}
        </button>
      </header>
      {!state.loading && !state.isRepo ? (
        <NotRepository state={state} />
      ) : (
        <>
          <BranchBar state={state} />
          <ReviewBox state={state} reviewed={reviewed} />
          {rows.length === 0 && !state.loading ? (
            <div class="diff-empty" data-testid="changes-empty">
              {t("changesEmpty")}
            </div>
          ) : (
            <VirtualList
              class="changes-list"
              testId="changes-list"
              items={rows}
              rowHeight={28}
              keyOf={(row) => (row.kind === "section" || row.kind === "labels" ? `${row.kind}:${row.side}` : `${row.side}:${row.kind}:${row.path}`)}
              row={(row) =>
                row.kind === "section" ? (
                  <SectionRow side={row.side} count={row.count} busy={state.working} />
                ) : row.kind === "labels" ? (
                  <LabelsRow side={row.side} count={row.count} open={row.open} />
                ) : (
                  <TreeLine row={row} state={state} />
                )
              }
            />
          )}
          <DiffView state={state} />
          <CommitBox state={state} />
          <HistoryBox state={state} />
        </>
      )}
    </aside>
  );
}
