import { afterEach, describe, expect, it } from "vitest";
import type { ReviewFinding } from "../src/ipc/types";
import { answerConfirmation, confirmation } from "../src/state/confirm";
import { changedSinceReview, checkFindingFiles, readFinding, review, reviewHeadline, reviewReducer, reviewRows, startReview, startReviews, type ReviewState } from "../src/state/review";
import { draft, selected } from "../src/state/app";
import { emptyConversation } from "../src/chat/reducer";
import { session } from "./fixtures";
import { fakeShell } from "./fixtures";

// The shell as these tests play it, one for the whole file (it is the page's one transport).
const shell = fakeShell();

const finding = (lineStart: number, change: Partial<ReviewFinding> = {}): ReviewFinding => ({
  title: `fix: line ${lineStart}`,
  body: "",
  priority: "P1",
  confidence: 0.9,
  filePath: "src/app.ts",
  folderId: "",
  lineStart,
  lineEnd: lineStart,
  suggestion: "",
  suggestedCode: "",
  fileStamp: "",
  ...change,
});

const running: ReviewState = {
  sessionId: "s1",
  workingDir: "/p",
  reviewId: "r1",
  status: "running",
  progress: "",
  summary: "",
  complete: false,
  findings: [],
};

describe("the review's events", () => {
  interface Case {
    name: string;
    event: "agent-review-progress" | "agent-review-findings";
    payload: Record<string, unknown>;
    expect: Partial<ReviewState> | "unchanged";
  }
  const cases: Case[] = [
    { name: "progress shows the latest line", event: "agent-review-progress", payload: { session_id: "s1", text: "读取 app.ts" }, expect: { status: "running", progress: "读取 app.ts" } },
    { name: "progress of another session", event: "agent-review-progress", payload: { session_id: "s2", text: "x" }, expect: "unchanged" },
    {
      name: "findings end the review, malformed ones left out",
      event: "agent-review-findings",
      payload: { session_id: "s1", reviewId: "r1", summary: "审查完成", complete: true, findings: [{ filePath: "src/app.ts", lineStart: 3, title: "fix" }, { title: "no file" }, 7] },
      expect: { status: "done", summary: "审查完成", complete: true },
    },
    { name: "findings of another review of the session", event: "agent-review-findings", payload: { session_id: "s1", reviewId: "r0", findings: [] }, expect: "unchanged" },
    {
      name: "a reviewer that stopped short fails the review, keeping what it found",
      event: "agent-review-findings",
      payload: { session_id: "s1", reviewId: "r1", complete: false, findings: [{ filePath: "src/app.ts", lineStart: 3 }] },
      expect: { status: "failed", complete: false },
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const after = reviewReducer(running, c.event, c.payload);
      if (c.expect === "unchanged") expect(after).toBe(running);
      else expect(after).toMatchObject(c.expect);
    });
  }
  it("keeps a finding's line range whole", () => {
    expect(readFinding({ filePath: "a", lineStart: 5, lineEnd: 2, priority: "" })).toMatchObject({ lineStart: 5, lineEnd: 5, priority: "P3" });
    const done = reviewReducer(running, "agent-review-findings", { session_id: "s1", reviewId: "r1", findings: [{ filePath: "a.ts", lineStart: 2 }] });
    expect(done?.findings.map((f) => [f.filePath, f.lineStart])).toEqual([["a.ts", 2]]);
  });
  it("says no issues were found only when the review completed", () => {
    const ended = (complete: boolean, found: number) => reviewReducer(running, "agent-review-findings", { session_id: "s1", reviewId: "r1", complete, findings: Array.from({ length: found }, (_, i) => ({ filePath: "a.ts", lineStart: i + 1 })) })!;
    const cases: [string, boolean, number, string][] = [
      ["completed with nothing found", true, 0, "reviewNone"],
      ["completed with findings", true, 2, "reviewFindings"],
      ["stopped short with nothing found", false, 0, "reviewFailed"],
      ["stopped short with findings", false, 1, "reviewFindings"],
    ];
    expect(cases.map(([name, complete, found]) => [name, reviewHeadline(ended(complete, found))])).toEqual(cases.map(([name, , , headline]) => [name, headline]));
    expect(reviewHeadline({ ...running, status: "failed" })).toBe("reviewFailed");
  });
  it("a finished review takes no more events", () => {
    const done = { ...running, status: "done" as const };
    expect(reviewReducer(done, "agent-review-progress", { session_id: "s1", text: "late" })).toBe(done);
  });
});

describe("files changed since the review", () => {
  afterEach(() => {
    shell.reset();
    review.set(null);
    changedSinceReview.set([]);
  });
  it("marks the files whose stamp is no longer the one reviewed, a gone file included, each asked once", async () => {
    const findings = [
      finding(1, { filePath: "same.ts", fileStamp: "aa" }),
      finding(2, { filePath: "edited.ts", fileStamp: "bb" }),
      finding(3, { filePath: "edited.ts", fileStamp: "bb" }),
      finding(4, { filePath: "gone.ts", fileStamp: "cc" }),
      finding(5, { filePath: "unstamped.ts", fileStamp: "" }),
    ];
    const now: Record<string, string> = { "same.ts": "aa", "edited.ts": "b2", "gone.ts": "" };
    shell.answers.review_file_stamp = (args) => now[args.path as string];
    review.set({ ...running, status: "done", complete: true, findings });
    await checkFindingFiles();
    expect(shell.calls.map((c) => c.args)).toEqual(["same.ts", "edited.ts", "gone.ts"].map((path) => ({ workingDir: "/p", path })));
    expect(changedSinceReview.get()).toEqual(["edited.ts", "gone.ts"]);
  });
  it("asks nothing while the review runs, and drops an answer once another review started", async () => {
    review.set({ ...running, findings: [finding(1, { fileStamp: "aa" })] });
    await checkFindingFiles();
    expect(shell.calls).toEqual([]);
    review.set({ ...running, status: "done", findings: [finding(1, { fileStamp: "aa" })] });
    shell.answers.review_file_stamp = () => {
      review.set({ ...running, reviewId: "r2", status: "starting" });
      return "zz";
    };
    await checkFindingFiles();
    expect(changedSinceReview.get()).toEqual([]);
  });
});

describe("findings on the lines of the diff", () => {
  const patch = ["diff --git a/src/app.ts b/src/app.ts", "@@ -1,4 +1,4 @@", " one", "-two", "+TWO", " three", "-four", "@@ -20,1 +20,2 @@", " twenty", "+added"].join("\n");
  // Each row as "sign number text", findings as "! line".
  const shape = (findings: ReviewFinding[]) =>
    reviewRows(patch, findings).map((row) => {
      if (row.kind === "finding") return `! ${row.finding.lineStart}`;
      if (row.kind === "hunk") return "@@";
      return `${row.kind} ${row.new_num ?? row.old_num} ${row.text}`;
    });
  interface Case {
    name: string;
    lines: number[];
    expect: string[];
  }
  const cases: Case[] = [
    { name: "after the added line it starts on", lines: [2], expect: ["@@", "ctx 1 one", "del 2 two", "add 2 TWO", "! 2", "ctx 3 three", "del 4 four", "@@", "ctx 20 twenty", "add 21 added"] },
    { name: "after a context line", lines: [20], expect: ["@@", "ctx 1 one", "del 2 two", "add 2 TWO", "ctx 3 three", "del 4 four", "@@", "ctx 20 twenty", "! 20", "add 21 added"] },
    { name: "after a deleted line standing where no line is shown", lines: [4], expect: ["@@", "ctx 1 one", "del 2 two", "add 2 TWO", "ctx 3 three", "del 4 four", "! 4", "@@", "ctx 20 twenty", "add 21 added"] },
    { name: "a line the diff does not show follows the line before it", lines: [10], expect: ["@@", "ctx 1 one", "del 2 two", "add 2 TWO", "ctx 3 three", "del 4 four", "! 10", "@@", "ctx 20 twenty", "add 21 added"] },
    { name: "a line before the diff heads it", lines: [0], expect: ["! 0", "@@", "ctx 1 one", "del 2 two", "add 2 TWO", "ctx 3 three", "del 4 four", "@@", "ctx 20 twenty", "add 21 added"] },
  ];
  for (const c of cases) {
    it(c.name, () => expect(shape(c.lines.map((line) => finding(line)))).toEqual(c.expect));
  }
  it("two findings of one line both follow it", () => {
    expect(shape([finding(21), finding(21)]).slice(-3)).toEqual(["add 21 added", "! 21", "! 21"]);
  });
});

describe("starting a review", () => {
  afterEach(() => {
    shell.reset();
    review.set(null);
  });
  it("asks before a large diff and starts with the answer's token", async () => {
    shell.answers.review_start = (args) =>
      args.confirmToken ? { kind: "started", reviewId: "r2" } : { kind: "needsConfirmation", reviewId: "r2", files: 90, diffBytes: 1, reason: "超过限制", diffHash: "h" };
    const started = startReview("s1", "/p", { kind: "unstaged" });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(confirmation.get()?.body).toContain("超过限制");
    answerConfirmation(true);
    await started;
    expect(shell.calls.map((c) => c.args.confirmToken ?? null)).toEqual([null, "r2"]);
    expect(review.get()).toMatchObject({ reviewId: "r2", status: "running" });
  });
  it("refused: the review shows it did not run", async () => {
    shell.answers.review_start = () => {
      throw "当前任务正在运行";
    };
    await startReview("s1", "/p", { kind: "staged" });
    expect(review.get()?.status).toBe("failed");
  });
});

describe("a finished review", () => {
  startReviews();
  it.each([
    ["completed", true, "done"],
    ["stopped short", false, "failed"],
  ])("%s, brings its turn into the open conversation and keeps the composer's text", async (_, complete, status) => {
    selected.set({ session, conversation: emptyConversation, loading: false, busy: false, rewindable: [] });
    draft.set("下一个问题");
    review.set({ ...running, sessionId: session.id });
    shell.answers.session_load_messages = () => [
      { role: "user", content: "/review" },
      { role: "assistant", content: "审查完成", reasoning: "", toolCalls: [] },
    ];
    shell.emit("agent-review-findings", { session_id: session.id, reviewId: "r1", summary: "审查完成", complete, findings: [] });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(review.get()?.status).toBe(status);
    expect(selected.get()?.conversation.items.map((i) => i.kind)).toEqual(["user", "assistant"]);
    expect(draft.get()).toBe("下一个问题");
    selected.set(null);
    review.set(null);
    shell.reset();
  });
});
