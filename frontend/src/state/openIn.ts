// Opening a folder in another application ("open in": the editors, the file manager and a
// terminal found installed), the user's default among them, and pages opened in the system's
// browser. A refusal is kept with the place it was asked from (a project's row, a session's row,
// a hooks file), so that place alone shows it.
import { errorText, invoke, invokePlugin } from "../ipc/client";
import type { OpenTargetInfo, WorkspaceOpenTarget } from "../ipc/capabilityTypes";
import { signal } from "./signal";

export const openTargets = signal<OpenTargetInfo[] | null>(null);
export const defaultOpenTarget = signal<WorkspaceOpenTarget | null>(null);
export const openInFailure = signal<{ place: string; error: string } | null>(null);

let asked = false;

// The installed targets and the default, read once: the shell finds the applications once a run.
export async function loadOpenTargets(): Promise<void> {
  if (asked) return;
  asked = true;
  try {
    const [targets, config] = await Promise.all([invoke("workspace_open_targets", {}), invoke("desktop_config_load", {})]);
    openTargets.set(targets);
    defaultOpenTarget.set(config.open_in_target_preferences.global);
  } catch (error) {
    asked = false;
    openInFailure.set({ place: "open-targets", error: errorText(error) });
  }
}

async function attempt(place: string, work: () => Promise<unknown>): Promise<void> {
  openInFailure.set(null);
  try {
    await work();
  } catch (error) {
    openInFailure.set({ place, error: errorText(error) });
  }
}

// The folder (a project's, or a session's inside a project) opened in `target`; the choice
// becomes the default the next "open" uses.
export async function openFolderIn(place: string, path: string, target: WorkspaceOpenTarget): Promise<void> {
  await attempt(place, () => invoke("workspace_open_in_app", { path, target }));
  if (openInFailure.get()?.place === place || defaultOpenTarget.get() === target) return;
  try {
    defaultOpenTarget.set((await invoke("desktop_config_set_global_open_target", { target })).open_in_target_preferences.global);
  } catch (error) {
    openInFailure.set({ place, error: errorText(error) });
  }
}

export const revealFolder = (place: string, path: string) => attempt(place, () => invoke("workspace_reveal", { path }));

export const openDesktopConfigFile = () => attempt("desktop-config", () => invoke("desktop_config_open_file", {}));

// A page of the web in the system's browser; why it could not be opened, or null.
export async function openInBrowser(url: string): Promise<string | null> {
  try {
    await invokePlugin("plugin:opener|open_url", { url });
    return null;
  } catch (error) {
    return errorText(error);
  }
}

// The absolute path that a link of the conversation names (the agent pointing at a file it
// delivered, as in "[the report](/home/me/out/report.pdf)"), or null for any other link. The
// markdown renderer percent-encodes the path, so it is decoded back.
export function deliveredPath(href: string | null): string | null {
  if (!href || !href.startsWith("/") || href.startsWith("//")) return null;
  try {
    return decodeURI(href);
  } catch {
    return href;
  }
}

// A delivered file in its default application when it is a document, else shown in the file
// manager; a folder opened. The refusal is kept with the path, beside the link clicked.
export const openDelivered = (path: string) => attempt(`delivered:${path}`, () => invoke("deliverable_open_path", { path }));

// Opens something in the default "open in" editor through `open`, which is given that editor,
// once the applications found are known (a click before they load must not take VS Code for the
// user's choice). The refusal is kept at `place`.
async function inEditor(place: string, open: (target: string) => Promise<unknown>): Promise<void> {
  await loadOpenTargets();
  await attempt(place, () => open(defaultOpenTarget.get() ?? "vscode"));
}

// A file inside an opened project in the user's default application for "open in" (an editor).
export const openFileInEditor = (path: string) =>
  inEditor(`file:${path}`, (target) => invoke("workspace_open_path_in_app", { path, target }));

// A file of a project's folder, named as quick open names it, in the default "open in" editor;
// the shell never opens anything outside that folder.
export const openProjectFileIn = (projectId: string, folderId: string, path: string) =>
  inEditor(`project-file:${folderId}:${path}`, (target) => invoke("workspace_open_project_path", { projectId, folderId, path, target }));

// A changed file of a session's folder (its path relative to that folder), in the default "open
// in" editor.
export const openSessionFileIn = (workingDir: string, path: string) =>
  inEditor(`session-file:${workingDir}:${path}`, (target) => invoke("workspace_open_path", { workingDir, path, target }));

// The folder that holds `path`, in the desktop's file manager: the system's opener hands only
// folders and documents to the default application, not a settings file such as a hooks file.
export const openFolderOf = (path: string) =>
  attempt(`file:${path}`, () => invokePlugin("plugin:opener|open_path", { path: path.slice(0, Math.max(path.lastIndexOf("/"), 1)) }));

// A session's own window, beside the main one.
export async function openSessionWindow(workingDir: string, sessionId: string): Promise<void> {
  await attempt(`session:${sessionId}`, () => invoke("session_open_in_new_window", { workingDir, sessionId }));
}
