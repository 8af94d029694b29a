import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import type { FileDiff, GhCliStatus, GitRepoStatus } from "../src/ipc/types";
import { answerConfirmation, confirmation } from "../src/state/confirm";
import {
  changes,
  closeChanges,
  commit,
  followSessions,
  diffSegments,
  discard,
  loadChanges,
  panelRows,
  patchWithRealPaths,
  pullRequestBlock,
  stagePaths,
  statusTree,
  toggleFolder,
  unstagePaths,
  type ChangesTarget,
} from "../src/state/changes";
import { clearNotices, notices } from "../src/state/notices";
import { selected } from "../src/state/app";
import { emptyConversation } from "../src/chat/reducer";
import { fakeShell, session, type FakeShell } from "./fixtures";
import { ChangesPanel, loadDiffHtml } from "../src/ui/ChangesPanel";
import { hunkPatches, stageHunk, unstageHunk } from "../src/state/changes";

const file = (path: string, change: Partial<FileDiff> = {}): FileDiff => ({
  path,
  old_path: null,
  status: "modified",
  added: 1,
  removed: 1,
  binary: false,
  diff_text: `diff --git a/${path} b/${path}\n--- a/${path}\n+++ b/${path}\n@@ -1 +1 @@\n-old\n+new\n`,
  truncated: false,
  ...change,
});

const repoStatus = (change: Partial<GitRepoStatus> = {}): GitRepoStatus => ({
  branch: "main",
  upstreamBranch: null,
  ahead: 0,
  behind: 0,
  hasStaged: false,
  hasUnstaged: true,
  stagedPaths: [],
  unstagedPaths: ["app.txt"],
  ...change,
});

const gh = (change: Partial<GhCliStatus> = {}): GhCliStatus => ({
  isRepo: true,
  installed: true,
  authenticated: true,
  hasOrigin: true,
  originHost: "github.com",
  originWebUrl: "https://github.com/o/r",
  currentBranch: "feature",
  onDefaultBranch: false,
  ...change,
});

describe("the status tree", () => {
  const paths = (rows: ReturnType<typeof statusTree>) => rows.map((row) => `${"  ".repeat(row.depth)}${row.kind === "folder" ? `${row.name}/ (${row.count})` : row.name}`);
  interface Case {
    name: string;
    files: string[];
    collapsed?: string[];
    rows: string[];
  }
  const cases: Case[] = [
    { name: "files at the top level, by name", files: ["b.txt", "a.txt"], rows: ["a.txt", "b.txt"] },
    {
      name: "folders before files, nested with their counts",
      files: ["z.txt", "src/ui/App.tsx", "src/main.ts", "src/ui/Bar.tsx", "docs/a.md"],
      rows: ["docs/ (1)", "  a.md", "src/ (3)", "  ui/ (2)", "    App.tsx", "    Bar.tsx", "  main.ts", "z.txt"],
    },
    {
      name: "a closed folder hides what lies below it",
      files: ["src/ui/App.tsx", "src/main.ts", "top.txt"],
      collapsed: ["src/ui"],
      rows: ["src/ (2)", "  ui/ (1)", "  main.ts", "top.txt"],
    },
    { name: "nothing changed", files: [], rows: [] },
  ];
  it.each(cases)("$name", ({ files, collapsed, rows }) => {
    expect(paths(statusTree(files.map((p) => file(p)), collapsed))).toEqual(rows);
  });

  it("lists ten thousand paths in one pass", () => {
    const many = Array.from({ length: 10_000 }, (_, i) => file(`pkg${i % 50}/mod${i % 7}/f${i}.ts`));
    const rows = statusTree(many);
    expect(rows.filter((r) => r.kind === "file")).toHaveLength(10_000);
    expect(rows.filter((r) => r.kind === "folder")).toHaveLength(50 + 50 * 7);
  });

  it("keeps each side's folders apart in the panel's rows", () => {
    const state = { ...emptyPanel(), staged: [file("src/a.ts")], unstaged: [file("src/b.ts")], collapsed: ["unstaged:src"] };
    const rows = panelRows(state).map((r) => (r.kind === "section" || r.kind === "labels" ? `[${r.side} ${r.count}]` : `${r.side}:${r.path}`));
    expect(rows).toEqual(["[staged 1]", "staged:src", "staged:src/a.ts", "[unstaged 1]", "unstaged:src"]);
  });

  const labelled = [file(".kelvane/aigc/app.txt.kelvane-aigc.json", { status: "untracked" }), file("app.txt"), file(".kelvane/aigc/app.txt.xmp", { status: "untracked" }), file(".kelvane/notes.md")];
  const shownRows = (rows: ReturnType<typeof panelRows>) =>
    rows.map((r) => (r.kind === "section" ? `[${r.side} ${r.count}]` : r.kind === "labels" ? `<labels ${r.count}${r.open ? " open" : ""}>` : r.path));
  it("lists the user's files first and the AI-content labels after them as one closed group", () => {
    const state = { ...emptyPanel(), unstaged: labelled };
    expect(shownRows(panelRows(state))).toEqual(["[unstaged 2]", ".kelvane", ".kelvane/notes.md", "app.txt", "<labels 2>"]);
    expect(shownRows(panelRows({ ...state, openLabels: ["unstaged"] }))).toEqual([
      "[unstaged 2]",
      ".kelvane",
      ".kelvane/notes.md",
      "app.txt",
      "<labels 2 open>",
      ".kelvane",
      ".kelvane/aigc",
      ".kelvane/aigc/app.txt.kelvane-aigc.json",
      ".kelvane/aigc/app.txt.xmp",
    ]);
    const onlyLabels = { ...emptyPanel(), staged: labelled.filter((f) => f.path.startsWith(".kelvane/aigc/")) };
    expect(shownRows(panelRows(onlyLabels))).toEqual(["[staged 0]", "<labels 2>"]);
  });
});

describe("why a pull request cannot be opened", () => {
  const cases: [string, GhCliStatus | null, boolean, string | null][] = [
    ["before gh answered", null, false, "prChecking"],
    ["outside a repository", gh({ isRepo: false }), false, "prNotRepo"],
    ["without gh", gh({ installed: false, authenticated: false }), false, "prNoGh"],
    ["with gh signed out", gh({ authenticated: false }), false, "prNotAuthenticated"],
    ["without origin", gh({ hasOrigin: false }), false, "prNoOrigin"],
    ["on the default branch", gh({ onDefaultBranch: true }), false, "prOnDefaultBranch"],
    ["when the shell says no for another reason", gh(), false, "prUnavailable"],
    ["when everything is in place", gh(), true, null],
  ];
  it.each(cases)("%s", (_, status, canCreate, reason) => {
    expect(pullRequestBlock(status, canCreate)).toBe(reason);
  });
});

describe("the segments of a patch", () => {
  const patch = [
    "diff --git a/a.txt b/a.txt",
    "--- a/a.txt",
    "+++ b/a.txt",
    "@@ -1,6 +1,6 @@",
    " one",
    "-two",
    "+TWO",
    " three",
    " four",
    "-five",
    " six",
    "@@ -20,2 +20,3 @@",
    " twenty",
    "+added",
    " twenty-one",
    "\\ No newline at end of file",
  ].join("\n");
  it("are the runs of added and deleted lines, numbered in the base and the working file", () => {
    expect(diffSegments(patch)).toEqual([
      {
        line: 2,
        lines: [
          { kind: "del", old_num: 2, new_num: null, text: "two" },
          { kind: "add", old_num: null, new_num: 2, text: "TWO" },
        ],
      },
      { line: 5, lines: [{ kind: "del", old_num: 5, new_num: null, text: "five" }] },
      { line: 21, lines: [{ kind: "add", old_num: null, new_num: 21, text: "added" }] },
    ]);
  });
  it("are none for a text that is no patch", () => {
    expect(diffSegments("just the file's text\n+not a change\n")).toEqual([]);
  });
});

describe("the paths of a patch", () => {
  const cases = [
    {
      name: "names outside ASCII, octal in quotes, with the tab git writes after a blank",
      patch: [
        'diff --git "a/\\350\\257\\264\\346\\230\\216 \\346\\226\\207\\346\\241\\243.md" "b/\\350\\257\\264\\346\\230\\216 \\346\\226\\207\\346\\241\\243.md"',
        "index 915689d..8fd91ee 100644",
        '--- "a/\\350\\257\\264\\346\\230\\216 \\346\\226\\207\\346\\241\\243.md"\t',
        '+++ "b/\\350\\257\\264\\346\\230\\216 \\346\\226\\207\\346\\241\\243.md"\t',
        "@@ -1 +1 @@",
        "-old",
        "+new",
      ],
      real: ["diff --git a/说明 文档.md b/说明 文档.md", "index 915689d..8fd91ee 100644", "--- a/说明 文档.md", "+++ b/说明 文档.md", "@@ -1 +1 @@", "-old", "+new"],
    },
    {
      name: "escaped quotes, backslashes and tabs",
      patch: ['diff --git "a/say \\"hi\\"\\tback\\\\slash" "b/say \\"hi\\"\\tback\\\\slash"', "new file mode 100644", "--- /dev/null", '+++ "b/say \\"hi\\"\\tback\\\\slash"', "@@ -0,0 +1 @@", "+x"],
      real: ['diff --git a/say "hi"\tback\\slash b/say "hi"\tback\\slash', "new file mode 100644", "--- /dev/null", '+++ b/say "hi"\tback\\slash', "@@ -0,0 +1 @@", "+x"],
    },
    {
      name: "a rename from a plain name, and a deleted line in a hunk that looks like a header",
      patch: ['diff --git a/old.txt "b/\\346\\226\\260.txt"', "rename from old.txt", 'rename to "\\346\\226\\260.txt"', "@@ -1 +1 @@", '--- "a/\\346"', "+x"],
      real: ["diff --git a/old.txt b/新.txt", "rename from old.txt", "rename to 新.txt", "@@ -1 +1 @@", '--- "a/\\346"', "+x"],
    },
  ];
  it.each(cases)("$name", ({ patch, real }) => {
    expect(patchWithRealPaths(patch.join("\n")).split("\n")).toEqual(real);
  });
});

// The shell as the panel meets it.
let shell: FakeShell;
let answers: FakeShell["answers"];
let calls: FakeShell["calls"];

// jsdom lays nothing out: a long list is given the height a window would give it.
beforeAll(() => {
  const height = Object.getOwnPropertyDescriptor(Element.prototype, "clientHeight")!;
  Object.defineProperty(HTMLElement.prototype, "clientHeight", {
    configurable: true,
    get(this: HTMLElement) {
      return this.classList.contains("virtual-list") ? 560 : height.get!.call(this);
    },
  });
});

beforeAll(() => {
  shell = fakeShell();
  ({ answers, calls } = shell);
  followSessions();
});

afterEach(() => {
  act(() => render(null, document.body));
  selected.set(null);
  closeChanges();
  answerConfirmation(false);
  clearNotices();
  shell.reset();
});

const target: ChangesTarget = { workingDir: "/tmp/p", sessionId: "s1", projectId: "p1" };

function emptyPanel() {
  return {
    target,
    loading: false,
    isRepo: true,
    status: repoStatus(),
    staged: [] as FileDiff[],
    unstaged: [] as FileDiff[],
    branches: [],
    gh: null,
    canCreatePr: false,
    chosen: null,
    collapsed: [] as string[],
    openLabels: [] as ("staged" | "unstaged")[],
    layout: "side-by-side" as const,
    working: false,
  };
}

// A repository with `unstaged` and `staged` changes on `branch`.
function repository({ unstaged = [file("app.txt")], staged = [] as FileDiff[], branch = "main", pr = gh({ onDefaultBranch: true }) } = {}) {
  answers.git_is_repo = () => true;
  answers.git_repo_status = () => repoStatus({ branch, hasStaged: staged.length > 0, stagedPaths: staged.map((f) => f.path) });
  answers.git_diff = (args) => ({ is_repo: true, head_label: branch, files: (args.scope as { kind: string }).kind === "staged" ? staged : unstaged });
  answers.git_list_branches = () => [{ name: branch, current: true, remote: false }];
  answers.git_gh_status = () => pr;
  answers.git_can_create_pr = () => !pr.onDefaultBranch;
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

// Lets the page's promises run until `check` holds.
async function until(check: () => boolean): Promise<void> {
  for (let turn = 0; turn < 100 && !check(); turn++) await settle();
  expect(check()).toBe(true);
}

describe("the panel's loads and changes", () => {
  it("reads both diffs, the branches and what gh allows", async () => {
    repository({ staged: [file("lib.ts")] });
    await loadChanges(target);
    const state = changes.get()!;
    expect(state.unstaged.map((f) => f.path)).toEqual(["app.txt"]);
    expect(state.staged.map((f) => f.path)).toEqual(["lib.ts"]);
    expect(state.gh?.onDefaultBranch).toBe(true);
    expect(calls.filter((c) => c.command === "git_diff").map((c) => c.args.scope)).toEqual([{ kind: "unstaged" }, { kind: "staged" }]);
  });

  it("says so for a folder outside git and reads nothing more", async () => {
    answers.git_is_repo = () => false;
    await loadChanges(target);
    expect(changes.get()).toMatchObject({ isRepo: false, loading: false });
    expect(calls.map((c) => c.command)).toEqual(["git_is_repo"]);
  });

  it("drops a load that a newer one overtook", async () => {
    repository();
    let release: () => void = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    const old = [file("old.txt")];
    answers.git_diff = async () => (await held, { is_repo: true, head_label: "main", files: old });
    const first = loadChanges(target);
    repository({ unstaged: [file("new.txt")] });
    await loadChanges(target);
    release();
    await first;
    expect(changes.get()?.unstaged.map((f) => f.path)).toEqual(["new.txt"]);
  });

  it("offers no pull request after a branch switch until gh has answered for the new branch", async () => {
    repository({ branch: "feature", pr: gh() });
    await loadChanges(target);
    expect(pullRequestBlock(changes.get()!.gh, changes.get()!.canCreatePr)).toBeNull();
    repository({ branch: "main", pr: gh({ onDefaultBranch: true }) });
    let answer: (status: GhCliStatus) => void = () => {};
    answers.git_gh_status = () => new Promise<GhCliStatus>((resolve) => (answer = resolve));
    const load = loadChanges(target);
    await until(() => changes.get()?.status?.branch === "main");
    expect(pullRequestBlock(changes.get()!.gh, changes.get()!.canCreatePr)).toBe("prChecking");
    answer(gh({ onDefaultBranch: true }));
    await load;
    expect(pullRequestBlock(changes.get()!.gh, changes.get()!.canCreatePr)).toBe("prOnDefaultBranch");
  });

  it("follows the session's turns and the session opened", async () => {
    repository();
    await loadChanges(target);
    repository({ unstaged: [file("app.txt"), file("made.txt")] });
    shell.emit("agent-turn-complete", { session_id: "s2" });
    await settle();
    expect(changes.get()?.unstaged.map((f) => f.path)).toEqual(["app.txt"]);
    shell.emit("agent-turn-complete", { session_id: "s1" });
    await until(() => changes.get()?.unstaged.length === 2);
    selected.set({ session: { ...session, id: "s2", working_dir: "/tmp/other" }, conversation: emptyConversation, loading: false, busy: false, rewindable: [] });
    await until(() => changes.get()?.target.sessionId === "s2" && !changes.get()?.loading);
    expect(changes.get()?.target).toEqual({ workingDir: "/tmp/other", sessionId: "s2", projectId: "p1" });
  });

  it("stages through the session, so the shell checks the folder is the session's", async () => {
    repository();
    await loadChanges(target);
    calls.length = 0;
    await stagePaths(["app.txt"]);
    expect(calls[0]).toEqual({ command: "git_stage_paths", args: { sessionId: "s1", workingDir: "/tmp/p", paths: ["app.txt"] } });
    expect(calls.some((c) => c.command === "git_repo_status")).toBe(true);
  });

  it("stages and unstages a file with its labels", async () => {
    const json = file(".kelvane/aigc/app.txt.kelvane-aigc.json", { status: "untracked" });
    const xmp = file(".kelvane/aigc/app.txt.xmp", { status: "untracked" });
    repository({ unstaged: [file("app.txt"), json, xmp, file("lib.ts")], staged: [file("old.ts"), file(".kelvane/aigc/old.ts.xmp")] });
    await loadChanges(target);
    calls.length = 0;
    await stagePaths(["app.txt", "lib.ts"]);
    expect(calls[0].args.paths).toEqual(["app.txt", "lib.ts", json.path, xmp.path]);
    calls.length = 0;
    await unstagePaths(["old.ts"]);
    expect(calls[0]).toEqual({ command: "git_unstage_paths", args: { sessionId: "s1", workingDir: "/tmp/p", paths: ["old.ts", ".kelvane/aigc/old.ts.xmp"] } });
  });

  it("names no session for a project's folder", async () => {
    repository();
    const folder = { workingDir: "/tmp/q", sessionId: null, projectId: "p1" };
    await loadChanges(folder);
    calls.length = 0;
    await stagePaths(["app.txt"]);
    expect(calls[0].args).toEqual({ workingDir: "/tmp/q", paths: ["app.txt"] });
  });

  interface CommitCase {
    name: string;
    staged: FileDiff[];
    push: boolean;
    args: Record<string, unknown>;
  }
  const commits: CommitCase[] = [
    { name: "commits what is staged", staged: [file("lib.ts")], push: false, args: { message: "fix", push: false, includeUnstaged: false } },
    { name: "commits everything when nothing is staged", staged: [], push: false, args: { message: "fix", push: false, includeUnstaged: true } },
    { name: "pushes when asked", staged: [file("lib.ts")], push: true, args: { message: "fix", push: true, includeUnstaged: false } },
  ];
  it.each(commits)("$name", async ({ staged, push, args }) => {
    repository({ staged });
    answers.git_commit_push = () => "已提交 1a2b3c4";
    await loadChanges(target);
    expect(await commit("fix", push)).toBe(true);
    expect(calls.find((c) => c.command === "git_commit_push")?.args).toEqual({ sessionId: "s1", workingDir: "/tmp/p", ...args });
    expect(notices.get().at(-1)?.text).toBe("已提交 1a2b3c4");
  });

  it("shows a refused change as the shell words it and stays usable", async () => {
    repository();
    answers.git_stage_paths = () => {
      throw "这个目录不属于当前任务，已取消操作";
    };
    await loadChanges(target);
    expect(await stagePaths(["app.txt"])).toBe(false);
    expect(notices.get().at(-1)?.text).toBe("这个目录不属于当前任务，已取消操作");
    expect(changes.get()?.working).toBe(false);
  });

  it("discards only after the user agreed, with the files' labels", async () => {
    repository();
    await loadChanges(target);
    calls.length = 0;
    const declined = discard(["app.txt"]);
    expect(confirmation.get()?.body).toContain("app.txt");
    answerConfirmation(false);
    expect(await declined).toBe(false);
    expect(calls).toEqual([]);
    const agreed = discard(["app.txt"]);
    answerConfirmation(true);
    expect(await agreed).toBe(true);
    expect(calls[0]).toEqual({ command: "git_restore_paths", args: { sessionId: "s1", workingDir: "/tmp/p", paths: ["app.txt"], includeAigcSidecars: true } });
  });
});

describe("hunks", () => {
  const header = "diff --git a/app.ts b/app.ts\nindex 1111111..2222222 100644\n--- a/app.ts\n+++ b/app.ts\n";
  const first = "@@ -1,2 +1,2 @@\n-a\n+A\n b\n";
  const second = "@@ -10,2 +10,3 @@\n x\n+y\n z\n\\ No newline at end of file\n";
  it("cuts a file's diff into patches of one hunk each, the header repeated", () => {
    expect(hunkPatches(header + first + second)).toEqual([
      { line: 1, patch: header + first },
      { line: 10, patch: header + second },
    ]);
    expect(hunkPatches("Binary files a/logo.png and b/logo.png differ\n")).toEqual([]);
  });
  it("stages a hunk forwards and unstages it in reverse, in the session's folder", async () => {
    repository();
    await loadChanges(target);
    calls.length = 0;
    await stageHunk(header + first);
    await unstageHunk(header + first);
    expect(calls.filter((c) => c.command === "git_apply_patch_index").map((c) => c.args)).toEqual([
      { sessionId: "s1", workingDir: "/tmp/p", patch: header + first },
      { sessionId: "s1", workingDir: "/tmp/p", patch: header + first, reverse: true },
    ]);
  });
});

describe("the changes panel", () => {
  const show = async (setup: Parameters<typeof repository>[0]) => {
    repository(setup);
    await loadChanges(target);
    act(() => render(h(ChangesPanel, {}), document.body));
  };
  // A diff is drawn once its library has loaded, a moment after the file is chosen.
  const showDiff = async (selector: string) => {
    act(() => (document.querySelector(selector) as HTMLButtonElement).click());
    await act(async () => void (await loadDiffHtml()));
  };
  const actions = (selector: string) => [...document.querySelectorAll(`${selector} button[data-action]`)].map((b) => b.getAttribute("data-action"));

  it("offers per file what its side allows", async () => {
    await show({ staged: [file("lib.ts")] });
    expect(actions('.changes-file[data-side="staged"]')).toEqual(["show-diff", "unstage"]);
    expect(actions('.changes-file[data-side="unstaged"]')).toEqual(["show-diff", "discard", "stage"]);
  });

  it("lists a file's hunks to stage apart from its segments to revert", async () => {
    // One hunk holding two changed segments: each list counts its own rows.
    const patch = "diff --git a/r.md b/r.md\n--- a/r.md\n+++ b/r.md\n@@ -1,5 +1,5 @@\n-a\n+A\n b\n c\n d\n-e\n+E\n";
    await show({ unstaged: [file("r.md", { diff_text: patch })] });
    await showDiff('[data-action="show-diff"]');
    expect(actions(".diff-segment")).toEqual(["revert-segment", "revert-segment"]);
    expect(actions('[data-testid="diff-hunks"] .diff-hunk')).toEqual(["stage-hunk"]);
  });

  it("shows the chosen file's diff both ways, and the cut of a huge one", async () => {
    await show({ unstaged: [file("big.txt", { truncated: true })] });
    await showDiff('[data-path="big.txt"] [data-action="show-diff"]');
    expect(document.querySelector("[data-testid=diff-truncated]")?.textContent).toBe("这个文件的差异太大，只显示了开头的一部分");
    expect(document.querySelector(".d2h-files-diff")).not.toBeNull();
    act(() => (document.querySelector('[data-layout="line-by-line"]') as HTMLButtonElement).click());
    expect(document.querySelector(".d2h-file-diff")).not.toBeNull();
    expect(document.querySelector(".d2h-files-diff")).toBeNull();
  });

  it("opens the chosen file in the editor from its session's folder, with the refusal beside it", async () => {
    await show({ unstaged: [file("src/app.ts")] });
    shell.answers.workspace_open_targets = () => [];
    shell.answers.desktop_config_load = () => ({ open_in_target_preferences: { global: "trae" } });
    shell.answers.workspace_open_path = () => {
      throw "目标应用未安装";
    };
    await showDiff('[data-action="show-diff"]');
    await act(async () => {
      (document.querySelector('[data-action="open-changed-file"]') as HTMLButtonElement).click();
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    const asked = shell.calls.filter((c) => c.command === "workspace_open_path").map((c) => c.args);
    expect(asked).toEqual([{ workingDir: "/tmp/p", path: "src/app.ts", target: "trae" }]);
    expect(document.querySelector('[data-testid="open-in-error"]')?.textContent).toBe("目标应用未安装");
  });

    it("keeps a diff's text as text", async () => {
    const hostile = `diff --git a/x.html b/x.html\n--- a/x.html\n+++ b/x.html\n@@ -1 +1 @@\n-a\n+<img src=x onerror="window.hit=1">\n`;
    await show({ unstaged: [file("x.html", { diff_text: hostile })] });
    await showDiff('[data-action="show-diff"]');
    expect(document.querySelector(".diff-body img")).toBeNull();
    expect(document.querySelector(".diff-body")?.textContent).toContain('<img src=x onerror="window.hit=1">');
  });

  it.each([
    ["on the default branch", gh({ onDefaultBranch: true }), true, "当前在默认分支上，请先切换到其他分支"],
    ["on a branch of its own", gh(), false, null],
  ])("offers a pull request only when gh can open one: %s", async (_, status, disabled, reason) => {
    await show({ branch: "feature", pr: status });
    await act(async () => void (await settle()));
    const button = document.querySelector('[data-action="create-pr"]') as HTMLButtonElement;
    expect(button.disabled).toBe(disabled);
    expect(document.querySelector("[data-testid=pr-reason]")?.textContent ?? null).toBe(reason);
  });

  it("names a file outside ASCII by its real name in its diff's header", async () => {
    const quoted = '"b/\\346\\226\\260 \\346\\226\\207.md"';
    const patch = `diff --git ${quoted.replace("b/", "a/")} ${quoted}\n--- ${quoted.replace("b/", "a/")}\n+++ ${quoted}\n@@ -1 +1 @@\n-old\n+new\n`;
    await show({ unstaged: [file("新 文.md", { diff_text: patch })] });
    await showDiff('[data-action="show-diff"]');
    expect(document.querySelector(".diff-body .d2h-file-name")?.textContent).toBe("新 文.md");
  });

  describe("the commit message", () => {
    const box = () => document.querySelector("[data-testid=commit-message]") as HTMLTextAreaElement;
    const type = (text: string) =>
      act(() => {
        box().value = text;
        box().dispatchEvent(new Event("input", { bubbles: true }));
      });
    // An answer of the shell that comes when the test lets it.
    const held = <T,>(value: T) => {
      let release = () => {};
      const answer = new Promise<T>((resolve) => (release = () => resolve(value)));
      return { answer, release };
    };

    it("empties once the commit is made, and keeps what is typed while the panel loads again", async () => {
      await show({});
      // The load after the commit waits for gh, whose answer then tells it apart.
      const later = held(gh({ onDefaultBranch: false }));
      answers.git_commit_push = () => "已提交 1a2b3c4";
      answers.git_gh_status = () => later.answer;
      type("first");
      act(() => (document.querySelector('[data-action="commit"]') as HTMLButtonElement).click());
      await until(() => notices.get().some((n) => n.text === "已提交 1a2b3c4") && calls.filter((c) => c.command === "git_gh_status").length === 2);
      await act(async () => void (await settle()));
      expect(box().value).toBe("");
      type("next");
      later.release();
      await until(() => changes.get()?.gh?.onDefaultBranch === false);
      await act(async () => void (await settle()));
      expect(box().value).toBe("next");
    });

    it("keeps what is typed while the commit runs", async () => {
      await show({});
      const committed = held("已提交 1a2b3c4");
      answers.git_commit_push = () => committed.answer;
      type("first");
      act(() => (document.querySelector('[data-action="commit"]') as HTMLButtonElement).click());
      type("first, and more");
      committed.release();
      await until(() => notices.get().some((n) => n.text === "已提交 1a2b3c4") && !changes.get()!.working && !changes.get()!.loading);
      await act(async () => void (await settle()));
      expect(box().value).toBe("first, and more");
    });
  });

  it("draws a few rows of a status of ten thousand paths", async () => {
    await show({ unstaged: Array.from({ length: 10_000 }, (_, i) => file(`f${String(i).padStart(5, "0")}.txt`)) });
    const list = document.querySelector("[data-testid=changes-list]")!;
    expect(list.getAttribute("data-count")).toBe("10001");
    const drawn = list.querySelectorAll(".virtual-row").length;
    expect(drawn).toBeGreaterThan(10);
    expect(drawn).toBeLessThan(100);
  });

  it("opens the group of labels on a click, and says so beside the branch when HEAD is on no branch", async () => {
    await show({ unstaged: [file("app.txt"), file(".kelvane/aigc/app.txt.xmp", { status: "untracked" })] });
    expect([...document.querySelectorAll(".changes-file")].map((e) => e.getAttribute("data-path"))).toEqual(["app.txt"]);
    expect(document.querySelector(".changes-labels .labels-name")?.textContent).toBe("AI 内容标识（1）");
    act(() => (document.querySelector(".changes-labels") as HTMLButtonElement).click());
    expect([...document.querySelectorAll(".changes-file")].map((e) => e.getAttribute("data-path"))).toEqual(["app.txt", ".kelvane/aigc/app.txt.xmp"]);
    expect(document.querySelector('[data-testid="detached-note"]')).toBeNull();

    answers.git_repo_status = () => repoStatus({ branch: "1a2b3c4", detached: true });
    await act(async () => void (await loadChanges(target)));
    const note = document.querySelector('[data-testid="detached-note"]');
    expect(note?.textContent).toContain("当前不在任何分支上（分离的 HEAD）");
    act(() => (note!.querySelector('[data-action="new-branch-detached"]') as HTMLButtonElement).click());
    expect(document.querySelector('[data-testid="branch-name"]')).not.toBeNull();
  });

  it("closes and opens a folder of the tree", async () => {
    await show({ unstaged: [file("src/a.ts"), file("src/b.ts")] });
    expect(document.querySelectorAll(".changes-file")).toHaveLength(2);
    act(() => toggleFolder("unstaged:src"));
    expect(document.querySelectorAll(".changes-file")).toHaveLength(0);
    act(() => (document.querySelector('[data-folder="src"]') as HTMLButtonElement).click());
    expect(document.querySelectorAll(".changes-file")).toHaveLength(2);
  });
});
