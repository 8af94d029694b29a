// Worktree sessions and project environments, from the session menu: a new session in a git
// worktree of the session's project, its environment (the setup script run when a worktree is
// made, the cleanup script run when one is removed) read, saved and deleted on the way, and a
// worktree session removed with its worktree, after the page asks.
import { invoke } from "../ipc/client";
import { t } from "../i18n";
import type { ProjectEnvironment, SessionMeta, WorktreeItem } from "../ipc/types";
import { createProjectWorktreeSession, projects, refresh, report, selected } from "./app";
import { askConfirmation } from "./confirm";
import { showNotice } from "./notices";
import { closePreviewOf } from "./preview";
import { signal } from "./signal";

export interface WorktreeDraft {
  projectDir: string;
  projectId: string | null;
  // The environment stored for the project; null when it has none.
  stored: ProjectEnvironment | null;
  setup: string;
  cleanup: string;
  loading: boolean;
  working: boolean;
  // The session's folder is no git repository: no worktree can be made of it.
  unavailable?: boolean;
}

export const worktreeDraft = signal<WorktreeDraft | null>(null);

// The project folder a session's worktree is made of: its project's folder, else its own.
export function projectFolderOf(session: SessionMeta): string {
  const project = projects.get().find((p) => p.id === session.project_id);
  return project?.path ?? session.working_dir;
}

const blankScripts = { default: "", macos: "", linux: "", windows: "" };

// The script of this platform as the environment runs it: the Linux one, else the default.
const scriptOf = (scripts: ProjectEnvironment["setup"] | undefined) => (scripts?.linux.trim() ? scripts.linux : (scripts?.default ?? ""));

// The environment to save from the dialog's scripts, keeping what the dialog does not edit.
export function environmentFrom(draft: WorktreeDraft, name: string): ProjectEnvironment {
  const stored = draft.stored;
  return {
    projectDir: draft.projectDir,
    name: stored?.name || name,
    setup: { ...(stored?.setup ?? blankScripts), default: draft.setup, linux: "" },
    cleanup: { ...(stored?.cleanup ?? blankScripts), default: draft.cleanup, linux: "" },
    variables: stored?.variables ?? [],
    actions: stored?.actions ?? [],
  };
}

export async function openWorktreeDialog(session: SessionMeta): Promise<void> {
  const projectDir = projectFolderOf(session);
  const base: WorktreeDraft = { projectDir, projectId: session.project_id, stored: null, setup: "", cleanup: "", loading: true, working: false, unavailable: false };
  worktreeDraft.set(base);
  try {
    const [stored, available] = await Promise.all([invoke("environment_get", { projectDir }), invoke("session_worktree_available", { sessionId: session.id })]);
    const now = worktreeDraft.get();
    if (now?.projectDir !== projectDir) return;
    worktreeDraft.set({ ...now, stored, setup: scriptOf(stored?.setup), cleanup: scriptOf(stored?.cleanup), loading: false, unavailable: available === false });
  } catch (error) {
    report(error);
    worktreeDraft.set({ ...base, loading: false });
  }
}

export function editWorktreeDraft(change: Partial<Pick<WorktreeDraft, "setup" | "cleanup">>): void {
  const now = worktreeDraft.get();
  if (now) worktreeDraft.set({ ...now, ...change });
}

export function closeWorktreeDialog(): void {
  worktreeDraft.set(null);
}

const hasScripts = (draft: WorktreeDraft) => draft.setup.trim() !== "" || draft.cleanup.trim() !== "";

// Saves the dialog's environment (when it has a script or one is stored), then makes the session
// in a new worktree of the project, with that environment when there is one.
export async function createWorktreeSession(): Promise<void> {
  const draft = worktreeDraft.get();
  if (!draft || draft.working || draft.loading || draft.unavailable) return;
  worktreeDraft.set({ ...draft, working: true });
  let environmentId: string | null = null;
  try {
    if (hasScripts(draft)) {
      const name = draft.projectDir.split("/").filter(Boolean).pop() ?? draft.projectDir;
      environmentId = (await invoke("environment_upsert", { env: environmentFrom(draft, name) })).projectDir;
    } else if (draft.stored) {
      await invoke("environment_delete", { projectDir: draft.projectDir });
    }
  } catch (error) {
    report(error);
    const now = worktreeDraft.get();
    if (now) worktreeDraft.set({ ...now, working: false });
    return;
  }
  worktreeDraft.set(null);
  const created = await createProjectWorktreeSession(draft.projectDir, draft.projectId, environmentId);
  if (created && environmentId) await reportFailedSetup(created.id);
}

// The setup script's own lines in the log of a worktree's creation, when the script failed (the
// session is made all the same): what it printed, or its failure to start.
export function failedSetupOutput(log: string): string | null {
  const lines = log.split("\n");
  const start = lines.findIndex((line) => line.startsWith("[info] Running setup script"));
  if (start < 0) return null;
  const run = lines.slice(start + 1);
  if (!run.some((line) => line.startsWith("[warn]"))) return null;
  const failedToStart = run.find((line) => line.startsWith("[warn] failed to run"));
  const printed = run.filter((line) => line.trim() && !line.startsWith("[warn]") && !line.startsWith("[info]"));
  return (failedToStart ? [failedToStart.replace(/^\[warn\] /, "")] : printed.slice(-kShownSetupLines)).join("\n");
}

const kShownSetupLines = 6;

// A setup script that failed is told beside the new session: its creation does not fail for it.
async function reportFailedSetup(sessionId: string): Promise<void> {
  try {
    const origin = await invoke("session_forked_from", { sessionId });
    const output = origin?.worktreeLog ? failedSetupOutput(origin.worktreeLog) : null;
    if (output !== null) showNotice(t("worktreeSetupFailed", { output: output || "—" }), sessionId);
  } catch (error) {
    report(error, sessionId);
  }
}

// Deletes the project's environment after the page asks; the dialog stays open without it.
export async function deleteEnvironment(): Promise<void> {
  const draft = worktreeDraft.get();
  if (!draft?.stored) return;
  const yes = await askConfirmation(t("environmentDeleteTitle"), t("environmentDeleteBody", { path: draft.projectDir }), t("delete"));
  if (!yes) return;
  try {
    await invoke("environment_delete", { projectDir: draft.projectDir });
    const now = worktreeDraft.get();
    if (now?.projectDir === draft.projectDir) worktreeDraft.set({ ...now, stored: null, setup: "", cleanup: "" });
  } catch (error) {
    report(error);
  }
}

// The files with changes not committed in the session's worktree, which its removal throws away;
// none when the worktree cannot be read (deleted by hand, say): then there is nothing to keep.
async function uncommittedFiles(session: SessionMeta): Promise<number> {
  try {
    const status = await invoke("git_repo_status", { workingDir: session.working_dir });
    return new Set([...status.stagedPaths, ...status.unstagedPaths]).size;
  } catch {
    return 0;
  }
}

// Removes a worktree session with its worktree (the environment's cleanup script runs first),
// once the user agreed, told of the uncommitted changes that go with it.
export async function removeWorktreeSession(session: SessionMeta): Promise<void> {
  const body = t("worktreeRemoveBody", { name: session.name, path: session.working_dir });
  const uncommitted = await uncommittedFiles(session);
  const question = uncommitted > 0 ? `${body} ${t("worktreeRemoveUncommitted", { n: uncommitted })}` : body;
  const yes = await askConfirmation(t("worktreeRemoveTitle"), question, t("delete"));
  if (!yes) return;
  try {
    await invoke("worktree_remove", { sessionId: session.id });
    if (selected.get()?.session.id === session.id) selected.set(null);
    closePreviewOf(session.id);
    await refresh();
  } catch (error) {
    report(error, session.id);
  }
}

// The worktree sessions of every project and the stored environments, as the worktrees page
// lists them.
export const worktreeOverview = signal<{ worktrees: WorktreeItem[]; environments: ProjectEnvironment[] } | null>(null);

export async function loadWorktreeOverview(): Promise<void> {
  try {
    const [worktrees, environments] = await Promise.all([invoke("worktrees_list", {}), invoke("environments_list", {})]);
    worktreeOverview.set({ worktrees, environments });
  } catch (error) {
    report(error, null);
  }
}

// A worktree of the project with no session in it, opened as a project of its own marked as a
// worktree.
export async function createPermanentWorktree(projectDir: string): Promise<void> {
  try {
    const folder = await invoke("workspace_create_permanent_worktree", { projectDir });
    const opened = await invoke("workspace_open", { path: folder });
    await invoke("workspace_set_project_worktree", { projectId: opened.id, isWorktree: true });
    await refresh();
  } catch (error) {
    report(error, null);
  }
}
