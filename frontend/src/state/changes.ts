// The changes panel: a repository's status (what is staged and what is not) as a tree, the diff of
// the file chosen, and the actions that change the repository through the shell's git commands.
//
// The panel shows one folder at a time: a session's working folder (its commands then name the
// session, so the shell checks that the folder belongs to it) or a folder of a project. Every
// change is followed by a fresh load; a load that a newer one overtook is dropped.
import { invoke, listen } from "../ipc/client";
import type { DiffSegmentLine, FileDiff, GhCliStatus, GitBranchItem, GitRepoStatus } from "../ipc/types";
import type { TextKey } from "../i18n";
import { t } from "../i18n";
import { askConfirmation } from "./confirm";
import { showNotice } from "./notices";
import { report, selected } from "./app";
import { isLabel, labelsOf } from "./labels";
import { signal } from "./signal";

export type Side = "staged" | "unstaged";
export type DiffLayout = "side-by-side" | "line-by-line";

export interface ChangesTarget {
  workingDir: string;
  // The session whose folder this is; null for a project's folder.
  sessionId: string | null;
  // The project the folder belongs to, for the choice among its folders.
  projectId: string | null;
}

export interface ChangesState {
  target: ChangesTarget;
  loading: boolean;
  isRepo: boolean;
  status: GitRepoStatus | null;
  staged: FileDiff[];
  unstaged: FileDiff[];
  branches: GitBranchItem[];
  // What the pull-request button needs; null until the shell has answered.
  gh: GhCliStatus | null;
  canCreatePr: boolean;
  chosen: { path: string; side: Side } | null;
  // Folders of the tree shown closed, by path.
  collapsed: string[];
  // The sides whose group of AI-content labels is shown open; closed by default.
  openLabels: Side[];
  layout: DiffLayout;
  // A change command runs: the panel's buttons wait for it.
  working: boolean;
}

export const changes = signal<ChangesState | null>(null);

const emptyState = (target: ChangesTarget): ChangesState => ({
  target,
  loading: true,
  isRepo: false,
  status: null,
  staged: [],
  unstaged: [],
  branches: [],
  gh: null,
  canCreatePr: false,
  chosen: null,
  collapsed: [],
  openLabels: [],
  layout: "side-by-side",
  working: false,
});

const sameTarget = (a: ChangesTarget, b: ChangesTarget) => a.workingDir === b.workingDir && a.sessionId === b.sessionId;

// Changes the panel's state while it still shows `target`.
function update(target: ChangesTarget, change: (state: ChangesState) => ChangesState): void {
  const now = changes.get();
  if (now && sameTarget(now.target, target)) changes.set(change(now));
}

// A row of the status tree: a folder (with the number of changed files below it) or a file.
export type TreeRow =
  | { kind: "folder"; path: string; name: string; depth: number; count: number; open: boolean }
  | { kind: "file"; path: string; name: string; depth: number; file: FileDiff };

interface Folder {
  folders: Map<string, Folder>;
  files: FileDiff[];
  count: number;
}

const byName = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

// The files as the file tree shows them: folders first, then files, each by name; a closed
// folder hides what lies below it. The rows are flat, for a list that draws only those in view.
export function statusTree(files: FileDiff[], collapsed: readonly string[] = []): TreeRow[] {
  const root: Folder = { folders: new Map(), files: [], count: 0 };
  for (const file of files) {
    const parts = file.path.split("/");
    let folder = root;
    folder.count += 1;
    for (const part of parts.slice(0, -1)) {
      let next = folder.folders.get(part);
      if (!next) folder.folders.set(part, (next = { folders: new Map(), files: [], count: 0 }));
      next.count += 1;
      folder = next;
    }
    folder.files.push(file);
  }
  const closed = new Set(collapsed);
  const rows: TreeRow[] = [];
  const walk = (folder: Folder, prefix: string, depth: number) => {
    for (const name of [...folder.folders.keys()].sort(byName)) {
      const child = folder.folders.get(name)!;
      const path = prefix + name;
      const open = !closed.has(path);
      rows.push({ kind: "folder", path, name, depth, count: child.count, open });
      if (open) walk(child, path + "/", depth + 1);
    }
    for (const file of [...folder.files].sort((a, b) => byName(a.path, b.path))) {
      rows.push({ kind: "file", path: file.path, name: file.path.slice(prefix.length), depth, file });
    }
  };
  walk(root, "", 0);
  return rows;
}

// The labels belong in the work tree, but they are no work of the user's: the panel shows them
// apart, and stages, unstages and discards them with their files.

// `paths` followed by the labels of each that are among `files` and not listed yet.
export function withLabels(paths: string[], files: FileDiff[]): string[] {
  const changed = new Set(files.map((f) => f.path));
  const out = [...paths];
  for (const path of paths) for (const label of labelsOf(path)) if (changed.has(label) && !out.includes(label)) out.push(label);
  return out;
}

export type PanelRow =
  | { kind: "section"; side: Side; count: number }
  | { kind: "labels"; side: Side; count: number; open: boolean }
  | (TreeRow & { side: Side });

// The two lists as one column of rows: each side's heading, then the tree of the user's files,
// then the side's labels as one group (its tree below it when open). A heading counts the user's
// files only.
export function panelRows(state: ChangesState): PanelRow[] {
  const rows: PanelRow[] = [];
  for (const side of ["staged", "unstaged"] as const) {
    const files = side === "staged" ? state.staged : state.unstaged;
    if (!files.length) continue;
    const own = files.filter((f) => !isLabel(f.path));
    const labels = files.filter((f) => isLabel(f.path));
    rows.push({ kind: "section", side, count: own.length });
    const closed = state.collapsed.filter((p) => p.startsWith(`${side}:`)).map((p) => p.slice(side.length + 1));
    for (const row of statusTree(own, closed)) rows.push({ ...row, side });
    if (!labels.length) continue;
    const open = state.openLabels.includes(side);
    rows.push({ kind: "labels", side, count: labels.length, open });
    if (open) for (const row of statusTree(labels, closed)) rows.push({ ...row, depth: row.depth + 1, side });
  }
  return rows;
}

// Why the pull-request button is off, or null when a pull request can be opened.
export function pullRequestBlock(gh: GhCliStatus | null, canCreate: boolean): TextKey | null {
  if (!gh) return "prChecking";
  if (!gh.isRepo) return "prNotRepo";
  if (!gh.installed) return "prNoGh";
  if (!gh.authenticated) return "prNotAuthenticated";
  if (!gh.hasOrigin) return "prNoOrigin";
  if (gh.onDefaultBranch) return "prOnDefaultBranch";
  return canCreate ? null : "prUnavailable";
}

// The file of the diff chosen, if it is still among the changes.
export function chosenFile(state: ChangesState): FileDiff | null {
  if (!state.chosen) return null;
  const list = state.chosen.side === "staged" ? state.staged : state.unstaged;
  return list.find((file) => file.path === state.chosen!.path) ?? null;
}

// A run of added and deleted lines of a unified patch, with their numbers in the base and in the
// working file: what a segment revert puts back.
export interface DiffSegment {
  // The first line's number in the working file (or in the base for deletions only).
  line: number;
  lines: DiffSegmentLine[];
}

const hunkHead = /^@@ -(\d+)(?:,\d+)? \+(\d+)(?:,\d+)? @@/;

// One line of a unified patch inside its hunks: a hunk's head, or a line of its body with its
// numbers in the base and in the working file. A deleted line has no number in the working file;
// `at` is the working file's line it stands before.
export type PatchLine =
  | { kind: "hunk"; text: string }
  | { kind: "add" | "del" | "ctx"; old_num: number | null; new_num: number | null; at: number; text: string };

export function patchLines(patch: string): PatchLine[] {
  const lines: PatchLine[] = [];
  let oldNum = 0;
  let newNum = 0;
  let inHunk = false;
  for (const raw of patch.split("\n")) {
    const head = hunkHead.exec(raw);
    if (head) {
      oldNum = Number(head[1]);
      newNum = Number(head[2]);
      inHunk = true;
      lines.push({ kind: "hunk", text: raw });
      continue;
    }
    if (!inHunk) continue;
    const text = raw.endsWith("\r") ? raw.slice(0, -1) : raw;
    const mark = text[0];
    if (mark === "+") {
      lines.push({ kind: "add", old_num: null, new_num: newNum, at: newNum++, text: text.slice(1) });
    } else if (mark === "-") {
      lines.push({ kind: "del", old_num: oldNum++, new_num: null, at: newNum, text: text.slice(1) });
    } else if (mark === " ") {
      lines.push({ kind: "ctx", old_num: oldNum++, new_num: newNum, at: newNum++, text: text.slice(1) });
    } else if (mark !== "\\") {
      // A line outside the hunk's grammar (the next file's header) ends it.
      inHunk = false;
    }
  }
  return lines;
}

export function diffSegments(patch: string): DiffSegment[] {
  const segments: DiffSegment[] = [];
  let current: DiffSegment | null = null;
  for (const line of patchLines(patch)) {
    if (line.kind === "add" || line.kind === "del") {
      if (!current) segments.push((current = { line: line.at, lines: [] }));
      current.lines.push({ kind: line.kind, old_num: line.old_num, new_num: line.new_num, text: line.text });
    } else {
      current = null;
    }
  }
  return segments;
}

// Each hunk of a file's diff as a patch of its own (the file's header lines, then that hunk), which
// git applies alone; `line` is where the hunk starts in the new file.
export function hunkPatches(patch: string): { line: number; patch: string }[] {
  const lines = patch.split("\n");
  if (lines.at(-1) === "") lines.pop();
  const first = lines.findIndex((line) => line.startsWith("@@"));
  if (first < 0) return [];
  const header = lines.slice(0, first);
  const hunks: { line: number; patch: string }[] = [];
  let current: string[] = [];
  const close = () => {
    if (!current.length) return;
    const at = /^@@ -\d+(?:,\d+)? \+(\d+)/.exec(current[0]);
    hunks.push({ line: at ? Number(at[1]) : 0, patch: [...header, ...current].join("\n") + "\n" });
  };
  for (const line of lines.slice(first)) {
    if (line.startsWith("@@")) {
      close();
      current = [];
    }
    current.push(line);
  }
  close();
  return hunks;
}

// git writes a path holding bytes outside printable ASCII as a C string: in double quotes, with
// backslash escapes and each such byte in octal ("\350\257\264" for "说"). The header lines of a
// patch name their files so; the view shows the files' real names.
const pathHeader = /^(?:diff --git |--- |\+\+\+ |rename from |rename to |copy from |copy to )/;
const quotedPath = /"((?:[^"\\]|\\.)*)"/g;
const escaped: Record<string, number> = { a: 7, b: 8, t: 9, n: 10, v: 11, f: 12, r: 13, '"': 34, "\\": 92 };

// The text of a C-style quoted path, without its quotes.
export function unquotePath(quoted: string): string {
  const bytes: number[] = [];
  const encoder = new TextEncoder();
  const chars = Array.from(quoted);
  for (let i = 0; i < chars.length; i++) {
    if (chars[i] !== "\\" || i + 1 === chars.length) {
      bytes.push(...encoder.encode(chars[i]));
      continue;
    }
    const next = chars[++i];
    const octal = /^[0-7]{1,3}/.exec(chars.slice(i, i + 3).join(""));
    if (octal) {
      bytes.push(parseInt(octal[0], 8) & 0xff);
      i += octal[0].length - 1;
    } else {
      bytes.push(...(next in escaped ? [escaped[next]] : encoder.encode(next)));
    }
  }
  return new TextDecoder().decode(new Uint8Array(bytes));
}

// The patch with the paths of its header lines unquoted (and without the tab git writes after a
// name with a blank); the lines of its hunks are left as they are.
export function patchWithRealPaths(patch: string): string {
  let inHunk = false;
  return patch
    .split("\n")
    .map((line) => {
      if (line.startsWith("diff --git ")) inHunk = false;
      else if (line.startsWith("@@")) inHunk = true;
      if (inHunk || !pathHeader.test(line)) return line;
      const unquoted = line.replace(quotedPath, (_, inner: string) => unquotePath(inner));
      return /^(?:---|\+\+\+) /.test(unquoted) ? unquoted.replace(/\t$/, "") : unquoted;
    })
    .join("\n");
}

let loads = 0;

// Reads the folder's status, both diffs and its branches; the pull-request state comes after,
// for it asks the `gh` program.
export async function loadChanges(target: ChangesTarget): Promise<void> {
  const token = ++loads;
  const current = changes.get();
  if (!current || !sameTarget(current.target, target)) changes.set(emptyState(target));
  else changes.set({ ...current, loading: true });
  const { workingDir } = target;
  try {
    const isRepo = await invoke("git_is_repo", { workingDir });
    if (token !== loads) return;
    if (!isRepo) {
      update(target, (state) => ({ ...state, loading: false, isRepo: false, status: null, staged: [], unstaged: [], branches: [] }));
      return;
    }
    const [status, unstaged, staged, branches] = await Promise.all([
      invoke("git_repo_status", { workingDir }),
      invoke("git_diff", { workingDir, scope: { kind: "unstaged" } }),
      invoke("git_diff", { workingDir, scope: { kind: "staged" } }),
      invoke("git_list_branches", { workingDir }),
    ]);
    if (token !== loads) return;
    update(target, (state) => {
      const next = { ...state, loading: false, isRepo: true, status, unstaged: unstaged.files, staged: staged.files, branches };
      // What gh said of another branch no longer holds: no pull request until it has answered.
      const moved = state.status?.branch !== status.branch;
      return { ...next, chosen: chosenFile(next) ? state.chosen : null, ...(moved ? { gh: null, canCreatePr: false } : {}) };
    });
    const [gh, canCreatePr] = await Promise.all([
      invoke("git_gh_status", { workingDir }),
      invoke("git_can_create_pr", { workingDir }).catch(() => false),
    ]);
    if (token !== loads) return;
    update(target, (state) => ({ ...state, gh, canCreatePr }));
  } catch (error) {
    if (token !== loads) return;
    update(target, (state) => ({ ...state, loading: false }));
    report(error, target.sessionId);
  }
}

export function openChanges(target: ChangesTarget): Promise<void> {
  return loadChanges(target);
}

export function closeChanges(): void {
  loads += 1;
  changes.set(null);
}

export function chooseFile(path: string, side: Side): void {
  const now = changes.get();
  if (now) changes.set({ ...now, chosen: { path, side } });
}

export function toggleFolder(path: string): void {
  const now = changes.get();
  if (!now) return;
  const collapsed = now.collapsed.includes(path) ? now.collapsed.filter((p) => p !== path) : [...now.collapsed, path];
  changes.set({ ...now, collapsed });
}

export function toggleLabels(side: Side): void {
  const now = changes.get();
  if (!now) return;
  const openLabels = now.openLabels.includes(side) ? now.openLabels.filter((s) => s !== side) : [...now.openLabels, side];
  changes.set({ ...now, openLabels });
}

export function setLayout(layout: DiffLayout): void {
  const now = changes.get();
  if (now) changes.set({ ...now, layout });
}

// Runs one change command on the panel's folder, then loads it again. With `announce`, the
// command's answer (a text such as "已提交 1a2b3c4") is shown as a notice; `answered` hears
// whether the command succeeded as soon as it has, before the load. False when the shell refused
// it.
async function change(
  run: (args: { sessionId?: string; workingDir: string }) => Promise<unknown>,
  announce = false,
  answered?: (done: boolean) => void,
): Promise<boolean> {
  const now = changes.get();
  if (!now || now.working) return false;
  const { target } = now;
  changes.set({ ...now, working: true });
  const args = target.sessionId ? { sessionId: target.sessionId, workingDir: target.workingDir } : { workingDir: target.workingDir };
  let done = false;
  try {
    const answer = await run(args);
    if (announce && typeof answer === "string" && answer) showNotice(answer, target.sessionId);
    done = true;
  } catch (error) {
    report(error, target.sessionId);
  }
  answered?.(done);
  update(target, (state) => ({ ...state, working: false }));
  await loadChanges(target);
  return done;
}

// A file is staged and unstaged with its labels, so that a commit takes a label with its file.
export const stagePaths = (paths: string[]) =>
  change((args) => invoke("git_stage_paths", { ...args, paths: withLabels(paths, changes.get()?.unstaged ?? []) }));
export const unstagePaths = (paths: string[]) =>
  change((args) => invoke("git_unstage_paths", { ...args, paths: withLabels(paths, changes.get()?.staged ?? []) }));
export const stageAll = () => change((args) => invoke("git_stage_all", args));
export const unstageAll = () => change((args) => invoke("git_unstage_all", args));

// Throws away the working-tree changes of `paths` (or of everything), after the user agreed; the
// AI-content labels of those files go with them.
export async function discard(paths: string[] | "all"): Promise<boolean> {
  const body = paths === "all" ? t("discardAllBody") : t("discardBody", { n: paths.length, name: paths[0] ?? "" });
  if (!(await askConfirmation(t("discardTitle"), body, t("discard")))) return false;
  return change((args) =>
    paths === "all" ? invoke("git_restore_all", args) : invoke("git_restore_paths", { ...args, paths, includeAigcSidecars: true }),
  );
}

// Puts one segment of a file's unstaged change back as the index has it.
export async function revertSegment(path: string, segment: DiffSegment): Promise<boolean> {
  if (!(await askConfirmation(t("revertSegmentTitle"), t("revertSegmentBody", { name: path, line: segment.line }), t("revertSegment")))) return false;
  return change((args) => invoke("git_revert_segment_worktree", { ...args, path, segment: segment.lines }));
}

// One hunk into the index, or (from the staged side) out of it again.
export const stageHunk = (patch: string) => change((args) => invoke("git_apply_patch_index", { ...args, patch }));
export const unstageHunk = (patch: string) => change((args) => invoke("git_apply_patch_index", { ...args, patch, reverse: true }));

// Commits what is staged, or every change when nothing is; pushes when asked. `committed` runs as
// soon as the commit is made, before the panel loads again.
export function commit(message: string, push: boolean, committed?: () => void): Promise<boolean> {
  const staged = changes.get()?.status?.hasStaged ?? false;
  return change((args) => invoke("git_commit_push", { ...args, message, push, includeUnstaged: !staged }), true, (done) => {
    if (done) committed?.();
  });
}

export const push = () => change((args) => invoke("git_push", args), true);
// Switches to the branch `name`; `refused` runs as soon as the shell refused, before the load.
export const checkoutBranch = (name: string, refused?: () => void) =>
  change((args) => invoke("git_checkout_branch", { ...args, name }), false, (done) => {
    if (!done) refused?.();
  });
export const createBranch = (name: string) => change((args) => invoke("git_create_branch", { ...args, name: name.trim() }));
export const createPullRequest = (title: string) => change((args) => invoke("git_create_pr", { ...args, title }), true);

// The panel of a session follows its turns (when one ends, the files it changed are shown) and
// the session open: another session opened brings its own folder into the panel.
export function followSessions(): void {
  for (const name of ["agent-turn-complete", "agent-turn-cancelled", "agent-error"] as const) {
    listen(name, (payload) => {
      const now = changes.get();
      if (now && now.target.sessionId && payload?.session_id === now.target.sessionId) void loadChanges(now.target);
    });
  }
  selected.subscribe((open) => {
    const now = changes.get();
    if (!now || !now.target.sessionId || !open || open.session.id === now.target.sessionId) return;
    void loadChanges({ workingDir: open.session.working_dir, sessionId: open.session.id, projectId: open.session.project_id });
  });
}
