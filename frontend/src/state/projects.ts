// The projects as the sidebar's project menu changes them: renamed, moved up or down, edited
// (name, folders, primary folder), marked as a worktree, repaired after their folder moved, and
// new blank workspaces. Each dialog keeps the shell's refusal beside the control that caused it.
import { errorText, invoke } from "../ipc/client";
import type { MovedFolderCandidate } from "../ipc/capabilityTypes";
import type { WorkspaceInfo } from "../ipc/types";
import { projects, refresh, report } from "./app";
import { signal } from "./signal";

// Projects the user has placed (a sort order) first, by that order; the others after them, as
// the registry lists them.
export function orderedProjects(list: WorkspaceInfo[]): WorkspaceInfo[] {
  const placed = list.filter((p) => typeof p.sort_order === "number").sort((a, b) => (a.sort_order as number) - (b.sort_order as number));
  return [...placed, ...list.filter((p) => typeof p.sort_order !== "number")];
}

export async function renameProject(project: WorkspaceInfo, name: string): Promise<void> {
  try {
    await invoke("workspace_rename_project", { projectId: project.id, name });
  } catch (error) {
    report(error, null);
  }
  await refresh();
}

// Moves the project one place up (-1) or down (+1) in the sidebar's order.
export async function moveProject(project: WorkspaceInfo, by: -1 | 1): Promise<void> {
  const ids = orderedProjects(projects.get()).map((p) => p.id);
  const at = ids.indexOf(project.id);
  const to = at + by;
  if (at < 0 || to < 0 || to >= ids.length) return;
  [ids[at], ids[to]] = [ids[to], ids[at]];
  try {
    await invoke("workspace_reorder_projects", { projectIds: ids });
  } catch (error) {
    report(error, null);
  }
  await refresh();
}

export async function setProjectWorktree(project: WorkspaceInfo, isWorktree: boolean): Promise<void> {
  try {
    await invoke("workspace_set_project_worktree", { projectId: project.id, isWorktree });
  } catch (error) {
    report(error, null);
  }
  await refresh();
}

export interface EditFolder {
  path: string;
  // Stored sessions that work in the folder (known for the project's own folders).
  sessions: number | null;
  available: boolean;
}

export type ProjectDialog =
  | {
      kind: "edit";
      // None: a new project, made of the folders listed.
      project: WorkspaceInfo | null;
      name: string;
      folders: EditFolder[];
      primary: string;
      // Folders (by path) that another project has as its primary folder, with that project's name.
      claims: Record<string, string>;
      error: string | null;
      busy: boolean;
    }
  | { kind: "relocate"; project: WorkspaceInfo; path: string; candidates: MovedFolderCandidate[] | null; error: string | null; busy: boolean }
  | { kind: "blank"; name: string; parent: string; suggestion: string | null; error: string | null; busy: boolean; made?: string | null };

export const projectDialog = signal<ProjectDialog | null>(null);

export function closeProjectDialog(): void {
  projectDialog.set(null);
}

function patchDialog<K extends ProjectDialog["kind"]>(kind: K, change: Partial<Extract<ProjectDialog, { kind: K }>>): void {
  const open = projectDialog.get();
  if (open?.kind === kind) projectDialog.set({ ...open, ...change } as ProjectDialog);
}

const primaryPath = (project: WorkspaceInfo) => project.folders.find((f) => f.is_primary)?.path ?? project.path;

export async function openProjectEditor(listed: WorkspaceInfo): Promise<void> {
  // The registry's record as it is now: its revision is the one a save must name.
  let project = listed;
  try {
    project = (await invoke("workspace_get_project", { projectId: listed.id })) ?? listed;
  } catch (error) {
    report(error, null);
  }
  const folders = project.folders.map((f) => ({ path: f.path, sessions: null, available: f.available }));
  projectDialog.set({ kind: "edit", project, name: project.display_name ?? project.name, folders, primary: primaryPath(project), claims: {}, error: null, busy: false });
  try {
    const usage = await invoke("workspace_project_folder_usage", { projectId: project.id });
    const counts = new Map(usage.map((u) => [u.path, u.session_count]));
    const open = projectDialog.get();
    if (open?.kind === "edit") patchDialog("edit", { folders: open.folders.map((f) => ({ ...f, sessions: counts.get(f.path) ?? f.sessions })) });
  } catch (error) {
    patchDialog("edit", { error: errorText(error) });
  }
}

export function editProjectDraft(change: { name?: string; primary?: string }): void {
  patchDialog("edit", { ...change, error: null });
}

// Adds a folder to the project being edited, and says when another project has it as its
// primary folder.
// A project of several folders at once, which the user lists in the project dialog.
export function openNewProject(): void {
  projectDialog.set({ kind: "edit", project: null, name: "", folders: [], primary: "", claims: {}, error: null, busy: false });
}

export async function addProjectFolder(path: string): Promise<void> {
  const open = projectDialog.get();
  const typed = path.trim();
  if (open?.kind !== "edit" || !typed || open.folders.some((f) => f.path === typed)) return;
  patchDialog("edit", { folders: [...open.folders, { path: typed, sessions: 0, available: true }], primary: open.primary || typed, error: null });
  try {
    const claims = await invoke("workspace_primary_claims", { paths: [typed], excludeProjectId: open.project?.id });
    const now = projectDialog.get();
    if (now?.kind === "edit" && claims.length > 0) patchDialog("edit", { claims: { ...now.claims, [typed]: claims[0].project_name } });
  } catch (error) {
    patchDialog("edit", { error: errorText(error) });
  }
}

export function dropProjectFolder(path: string): void {
  const open = projectDialog.get();
  if (open?.kind !== "edit") return;
  const folders = open.folders.filter((f) => f.path !== path);
  patchDialog("edit", { folders, primary: open.primary === path ? (folders[0]?.path ?? "") : open.primary, error: null });
}

export async function saveProjectEdit(): Promise<void> {
  const open = projectDialog.get();
  if (open?.kind !== "edit" || open.busy) return;
  patchDialog("edit", { busy: true, error: null });
  const folderPaths = open.folders.map((f) => f.path);
  try {
    if (open.project) {
      await invoke("workspace_update_project", {
        projectId: open.project.id,
        name: open.name,
        folderPaths,
        primaryPath: open.primary,
        expectedRevision: open.project.revision ?? 0,
      });
    } else {
      await invoke("workspace_create_project", { name: open.name, folderPaths, primaryPath: open.primary });
    }
    projectDialog.set(null);
    await refresh();
  } catch (error) {
    patchDialog("edit", { busy: false, error: errorText(error) });
  }
}

// A project whose folder is missing, to be pointed at the folder where it is now.
export function openRelocation(project: WorkspaceInfo): void {
  projectDialog.set({ kind: "relocate", project, path: "", candidates: null, error: null, busy: false });
}

export function editRelocationPath(path: string): void {
  patchDialog("relocate", { path, candidates: null, error: null });
}

// The project's missing folders that the folder at the typed path may be.
export async function findMovedFolder(): Promise<void> {
  const open = projectDialog.get();
  if (open?.kind !== "relocate" || !open.path.trim()) return;
  patchDialog("relocate", { busy: true, error: null });
  try {
    const found = await invoke("workspace_moved_folder_candidates", { path: open.path.trim() });
    patchDialog("relocate", { busy: false, candidates: found.filter((c) => c.project_id === open.project.id) });
  } catch (error) {
    patchDialog("relocate", { busy: false, error: errorText(error) });
  }
}

export async function relocateFolder(folderId: string): Promise<void> {
  const open = projectDialog.get();
  if (open?.kind !== "relocate" || open.busy) return;
  patchDialog("relocate", { busy: true, error: null });
  try {
    await invoke("workspace_relocate_folder", { projectId: open.project.id, folderId, newPath: open.path.trim() });
    projectDialog.set(null);
  } catch (error) {
    patchDialog("relocate", { busy: false, error: errorText(error) });
  }
  // A relocation that moved the folder but not its sessions has still changed the project.
  await refresh();
}

// A new empty folder opened as a project: in the Documents folder, or in a folder the user names.
export function openBlankWorkspace(name: string): void {
  projectDialog.set({ kind: "blank", name, parent: "", suggestion: null, error: null, busy: false });
}

export async function editBlankWorkspace(change: { name?: string; parent?: string }): Promise<void> {
  patchDialog("blank", { ...change, suggestion: null, error: null, made: null });
  const open = projectDialog.get();
  if (open?.kind !== "blank" || !open.parent.trim() || !open.name.trim()) return;
  const asked = { name: open.name, parent: open.parent };
  try {
    if (!(await invoke("path_is_dir", { path: open.parent.trim() }))) return;
    const suggestion = await invoke("workspace_suggest_blank_name", { parentDir: open.parent.trim(), name: open.name });
    const now = projectDialog.get();
    if (now?.kind === "blank" && now.name === asked.name && now.parent === asked.parent) patchDialog("blank", { suggestion });
  } catch (error) {
    const now = projectDialog.get();
    if (now?.kind === "blank" && now.name === asked.name && now.parent === asked.parent) patchDialog("blank", { error: errorText(error) });
  }
}

// Only the empty folder, in the folder the user named, registered as no project: the dialog
// stays open with the folder's path, and the name it would take next.
export async function createBlankFolder(): Promise<void> {
  const open = projectDialog.get();
  if (open?.kind !== "blank" || open.busy || !open.parent.trim()) return;
  patchDialog("blank", { busy: true, error: null, made: null });
  try {
    const made = await invoke("workspace_create_blank_dir", { parentDir: open.parent.trim(), name: open.name });
    await editBlankWorkspace({});
    patchDialog("blank", { busy: false, made });
  } catch (error) {
    patchDialog("blank", { busy: false, error: errorText(error) });
  }
}

export async function createBlankWorkspace(): Promise<void> {
  const open = projectDialog.get();
  if (open?.kind !== "blank" || open.busy) return;
  patchDialog("blank", { busy: true, error: null });
  try {
    const parentDir = open.parent.trim();
    if (parentDir) await invoke("workspace_create_blank_in_parent", { parentDir, name: open.name });
    else await invoke("workspace_create_blank_in_documents", { name: open.name });
    projectDialog.set(null);
    await refresh();
  } catch (error) {
    patchDialog("blank", { busy: false, error: errorText(error) });
  }
}
