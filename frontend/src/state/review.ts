// A code review of a session's changes: started from the changes panel, followed through the
// shell's "agent-review-progress" events, and ended by "agent-review-findings", whose findings
// the panel shows on the lines of the diff they are about.
//
// The review runs as the session's work: the shell refuses it while a turn runs, and appends the
// review's request and conclusion to the conversation when it ends.
import type { AgentEventName } from "../../generated/events";
import { invoke, listen } from "../ipc/client";
import type { DiffScope, ReviewFinding } from "../ipc/types";
import { t } from "../i18n";
import { askConfirmation } from "./confirm";
import { patchLines, type PatchLine } from "./changes";
import { reloadConversation, report } from "./app";
import { signal } from "./signal";

export type ReviewStatus = "starting" | "running" | "done" | "failed";

export interface ReviewState {
  sessionId: string;
  workingDir: string;
  // Null until the shell has answered the start.
  reviewId: string | null;
  status: ReviewStatus;
  // The latest progress line of the reviewer.
  progress: string;
  summary: string;
  complete: boolean;
  findings: ReviewFinding[];
}

export const review = signal<ReviewState | null>(null);

// The files of the review's findings whose content is no longer what was reviewed (edited or
// gone since): their findings may no longer match the lines they name.
export const changedSinceReview = signal<string[]>([]);

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

function number(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

// A finding as the event carries it; one without a file or a line is left out.
export function readFinding(value: unknown): ReviewFinding | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  const filePath = text(v.filePath);
  const lineStart = number(v.lineStart);
  if (!filePath) return null;
  return {
    title: text(v.title),
    body: text(v.body),
    priority: text(v.priority) || "P3",
    confidence: number(v.confidence),
    filePath,
    folderId: text(v.folderId),
    lineStart,
    lineEnd: Math.max(lineStart, number(v.lineEnd)),
    suggestion: text(v.suggestion),
    suggestedCode: text(v.suggestedCode),
    fileStamp: text(v.fileStamp),
  };
}

// The review after one event of the shell; events of other sessions, or of another review of
// the same session, leave it as it is.
export function reviewReducer(state: ReviewState | null, name: AgentEventName, payload: Record<string, unknown>): ReviewState | null {
  if (!state || payload.session_id !== state.sessionId || state.status === "done" || state.status === "failed") return state;
  if (name === "agent-review-progress") {
    return { ...state, status: "running", progress: text(payload.text) || state.progress };
  }
  if (name === "agent-review-findings") {
    if (state.reviewId !== null && typeof payload.reviewId === "string" && payload.reviewId !== state.reviewId) return state;
    const findings = Array.isArray(payload.findings) ? payload.findings.map(readFinding).filter((f): f is ReviewFinding => f !== null) : [];
    // A reviewer that stopped short (a model error, its time limit, a cancel) has not looked at
    // everything: the review failed, keeping whatever it found before it stopped.
    const complete = payload.complete === true;
    return { ...state, status: complete ? "done" : "failed", summary: text(payload.summary), complete, findings };
  }
  return state;
}

// The headline of an ended review: its findings when it has any, "no issues" only for a review
// that completed, and otherwise that it did not finish.
export function reviewHeadline(state: ReviewState): "reviewFindings" | "reviewNone" | "reviewFailed" {
  if (state.findings.length) return "reviewFindings";
  return state.status === "done" && state.complete ? "reviewNone" : "reviewFailed";
}

// Whether a finding's path names the file `path` of the diff: the same, or the end of it after
// a "/" (a finding may name the file from a folder above the repository's root).
export function findingIsAbout(finding: ReviewFinding, path: string): boolean {
  const named = finding.filePath.replace(/\\/g, "/").replace(/^\.\//, "");
  return named === path || path.endsWith(`/${named}`) || named.endsWith(`/${path}`);
}

export type ReviewRow = PatchLine | { kind: "finding"; finding: ReviewFinding };

// The diff of one file with each of its findings placed after the line it starts on: the line
// with that number in the working file, or else a deleted line standing there. A finding whose
// line the diff does not show follows the nearest line before it, or heads the diff.
export function reviewRows(patch: string, findings: ReviewFinding[]): ReviewRow[] {
  const lines = patchLines(patch);
  const shown = new Set(lines.flatMap((line) => (line.kind === "add" || line.kind === "ctx" ? [line.at] : [])));
  const anchor = (line: PatchLine) => (line.kind === "hunk" ? null : line.kind === "del" && shown.has(line.at) ? null : line.at);
  const rows: ReviewRow[] = [];
  const placed = new Set<ReviewFinding>();
  for (const line of lines) {
    rows.push(line);
    const at = anchor(line);
    for (const finding of findings) {
      if (at === finding.lineStart && !placed.has(finding)) {
        placed.add(finding);
        rows.push({ kind: "finding", finding });
      }
    }
  }
  for (const finding of findings.filter((f) => !placed.has(f))) {
    let index = -1;
    rows.forEach((row, i) => {
      if (row.kind !== "finding" && row.kind !== "hunk" && row.at <= finding.lineStart) index = i;
    });
    rows.splice(index + 1, 0, { kind: "finding", finding });
  }
  return rows;
}

// Starts a review of the session's changes in `scope`. A diff too large needs the user's word:
// the shell answers with its reason, and the start is repeated with that answer's token.
export async function startReview(sessionId: string, workingDir: string, scope: DiffScope): Promise<void> {
  review.set({ sessionId, workingDir, reviewId: null, status: "starting", progress: "", summary: "", complete: false, findings: [] });
  changedSinceReview.set([]);
  const set = (change: Partial<ReviewState>) => {
    const now = review.get();
    if (now && now.sessionId === sessionId) review.set({ ...now, ...change });
  };
  try {
    let answer = await invoke("review_start", { sessionId, workingDir, scope });
    if (answer.kind === "needsConfirmation") {
      const body = t("reviewLargeBody", { files: answer.files, reason: answer.reason });
      if (!(await askConfirmation(t("reviewLargeTitle"), body, t("reviewStart")))) {
        review.set(null);
        return;
      }
      answer = await invoke("review_start", { sessionId, workingDir, scope, confirmToken: answer.reviewId });
    }
    const now = review.get();
    // The findings may have come before the answer.
    if (now && now.sessionId === sessionId && now.status !== "done") set({ reviewId: answer.reviewId, status: "running" });
    else set({ reviewId: answer.reviewId });
  } catch (error) {
    set({ status: "failed" });
    report(error, sessionId);
  }
}

export function closeReview(): void {
  review.set(null);
  changedSinceReview.set([]);
}

// Compares each finding's file with the stamp the review took of it.
export async function checkFindingFiles(): Promise<void> {
  const reviewed = review.get();
  if (!reviewed || (reviewed.status !== "done" && reviewed.status !== "failed")) return;
  const stamps = new Map<string, string>();
  for (const finding of reviewed.findings) if (finding.fileStamp) stamps.set(finding.filePath, finding.fileStamp);
  const changed: string[] = [];
  try {
    for (const [path, stamp] of stamps) {
      const now = await invoke("review_file_stamp", { workingDir: reviewed.workingDir, path });
      if (now !== stamp) changed.push(path);
    }
  } catch (error) {
    report(error, reviewed.sessionId);
    return;
  }
  if (review.get() === reviewed) changedSinceReview.set(changed);
}

export function startReviews(): void {
  for (const name of ["agent-review-progress", "agent-review-findings"] as const) {
    listen(name, (payload) => {
      const before = review.get();
      const after = reviewReducer(before, name, (payload ?? {}) as Record<string, unknown>);
      if (after === before) return;
      review.set(after);
      // The review's request and conclusion are now turns of the conversation, whether or not
      // the review completed.
      if (name === "agent-review-findings" && after) {
        void reloadConversation(after.sessionId);
        void checkFindingFiles();
      }
    });
  }
}
