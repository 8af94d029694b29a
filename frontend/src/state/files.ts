// Quick open (Ctrl+P) and the project's folder browser: the project's files searched as the user
// types, a folder listed level by level, and the preview of the file chosen.
//
// Every query carries a generation one higher than the query before it. The shell stops an older
// search of the same project when a newer one starts and answers it "cancelled"; an answer whose
// generation is not the latest is dropped here as well, so the results always belong to the
// text in the box. While a search walks, its first batch ("workspace-search-first-batch", the
// best hits of the first part of every folder) is shown until the answer replaces it.
import { errorText, invoke, listen } from "../ipc/client";
import type { EventPayload } from "../../generated/events";
import type { FileSearchResult, ProjectFileRef, TreeGitStatus, TreeGitStatuses, WorkspaceInfo } from "../ipc/types";
import { t } from "../i18n";
import { projects, report, selected } from "./app";
import { offerAttachments } from "./attachments";
import { showNotice } from "./notices";
import { signal } from "./signal";

export type Preview =
  | { kind: "text"; path: string; content: string; language: string | null }
  | { kind: "image"; path: string; url: string }
  | { kind: "pdf"; path: string; data: string }
  | { kind: "binary"; path: string }
  | { kind: "too-large"; path: string };

export interface FileRef {
  folderId: string;
  // The folder's own path on disk, the working folder of the read commands.
  folderPath: string;
  relativePath: string;
}

export interface QuickOpenState {
  // The project searched and browsed; empty when `folder` is.
  projectId: string;
  // A folder of no project (a general session's): searched and browsed as the one folder.
  folder: { path: string; name: string } | null;
  query: string;
  generation: number;
  results: ProjectFileRef[];
  searching: boolean;
  unavailable: string[];
  // The folder browser: the folder listed, its entries and how git sees each of them (an entry
  // git has nothing to say about is not in `marks`).
  browsing: { folderId: string; path: string; entries: FileSearchResult[]; marks?: Record<string, GitMark> } | null;
  preview: { file: FileRef; content: Preview | null; editing?: Editing | null } | null;
}

// A text file being edited in the preview: the text as the user has it, a save on its way, and
// why the last save was refused.
export interface Editing {
  text: string;
  saving: boolean;
  error: string | null;
}

export const quickOpen = signal<QuickOpenState | null>(null);

let generation = 0;

function project(projectId: string): WorkspaceInfo | undefined {
  return projects.get().find((p) => p.id === projectId);
}

// Which project or folder a quick open is over: an answer is kept only while that one is shown.
const scopeOf = (state: QuickOpenState) => (state.folder ? `folder:${state.folder.path}` : state.projectId);

function edit(scope: string, change: (state: QuickOpenState) => QuickOpenState): void {
  const now = quickOpen.get();
  if (now && scopeOf(now) === scope) quickOpen.set(change(now));
}

export function openQuickOpen(projectId: string): void {
  quickOpen.set({ projectId, folder: null, query: "", generation, results: [], searching: false, unavailable: [], browsing: null, preview: null });
}

export function openQuickOpenIn(path: string): void {
  const name = path.replace(/\/+$/, "").split("/").pop() || path;
  quickOpen.set({ projectId: "", folder: { path, name }, query: "", generation, results: [], searching: false, unavailable: [], browsing: null, preview: null });
}

// Quick open over the project of the session open, or the folder of a general session open, else
// the first project listed.
export function quickOpenForPage(): void {
  const session = selected.get()?.session;
  if (session && !session.project_id && session.working_dir) {
    openQuickOpenIn(session.working_dir);
    return;
  }
  const projectId = session?.project_id ?? projects.get()[0]?.id ?? null;
  if (!projectId || !project(projectId)) {
    showNotice(t("quickOpenNoProject"), null);
    return;
  }
  openQuickOpen(projectId);
}

export function closeQuickOpen(): void {
  generation += 1;
  quickOpen.set(null);
}

// The answer of a search stands only while it is the latest one asked.
export function isCurrentAnswer(state: QuickOpenState | null, answerGeneration: number, cancelled: boolean): boolean {
  return !!state && !cancelled && answerGeneration === state.generation;
}

export async function searchFiles(query: string): Promise<void> {
  const now = quickOpen.get();
  if (!now) return;
  const mine = ++generation;
  const { projectId, folder } = now;
  const scope = scopeOf(now);
  quickOpen.set({ ...now, query, generation: mine, searching: query.trim() !== "" });
  if (!query.trim()) {
    edit(scope, (state) => ({ ...state, results: [], searching: false }));
    return;
  }
  if (folder) {
    try {
      const found = await invoke("workspace_search_files", { workingDir: folder.path, query });
      const results = found.map((hit) => ({ folder_id: "", folder_name: folder.name, relative_path: hit.path, type: hit.type }));
      edit(scope, (state) => (state.generation === mine ? { ...state, results, searching: false } : state));
    } catch (error) {
      edit(scope, (state) => (state.generation === mine ? { ...state, searching: false } : state));
      report(error);
    }
    return;
  }
  try {
    const outcome = await invoke("workspace_search_project_files", { projectId, query, generation: mine });
    const state = quickOpen.get();
    if (!state || state.projectId !== projectId || !isCurrentAnswer(state, outcome.generation, outcome.cancelled)) return;
    quickOpen.set({ ...state, results: outcome.results, searching: false, unavailable: outcome.unavailable_folders.map((f) => f.folder_name) });
  } catch (error) {
    edit(scope, (state) => (state.generation === mine ? { ...state, searching: false } : state));
    report(error);
  }
}

// The early results of the search still running for the text in the box; a batch of an older
// search, of another project, or one that comes after the answer is dropped.
export function applyFirstBatch(batch: EventPayload<"workspace-search-first-batch">): void {
  const state = quickOpen.get();
  if (!state || state.folder || !state.searching || state.projectId !== batch.project_id || state.generation !== batch.generation) return;
  quickOpen.set({ ...state, results: batch.results });
}

export function followFileSearch(): void {
  listen("workspace-search-first-batch", (batch) => {
    if (batch && Array.isArray(batch.results)) applyFirstBatch(batch);
  });
}

// A listed entry as git sees it: a file's own status, the status of the untracked or ignored
// folder it lies in, or "changed" for a folder that holds changes below it.
export type GitMark = TreeGitStatus | "changed";

// The marks of a folder's entries (paths relative to the folder at `folderPath`) from the statuses
// of the repository holding it. A folder that the answer's root does not contain gets no marks.
export function gitMarks(answer: TreeGitStatuses, folderPath: string, entries: FileSearchResult[]): Record<string, GitMark> {
  const root = answer.repoRoot.replace(/\/+$/, "");
  const dir = folderPath.replace(/\/+$/, "");
  if (dir !== root && !dir.startsWith(`${root}/`)) return {};
  const prefix = dir === root ? "" : `${dir.slice(root.length + 1)}/`;
  const statuses = new Map<string, TreeGitStatus>();
  // Every folder above a changed path; ignored files are no change of the folder.
  const holding = new Set<string>();
  for (const { path, status } of answer.entries) {
    statuses.set(path, status);
    if (status === "ignored") continue;
    for (let at = path.indexOf("/"); at >= 0 && at < path.length - 1; at = path.indexOf("/", at + 1)) holding.add(path.slice(0, at));
    if (path.endsWith("/")) holding.add(path.slice(0, -1));
  }
  const marks: Record<string, GitMark> = {};
  for (const entry of entries) {
    const full = prefix + entry.path.replace(/\/+$/, "");
    let mark: GitMark | undefined = statuses.get(entry.type === "directory" ? `${full}/` : full);
    // git lists an untracked or ignored folder once, not what it holds.
    for (let at = full.lastIndexOf("/"); !mark && at > 0; at = full.lastIndexOf("/", at - 1)) {
      const around = statuses.get(full.slice(0, at + 1));
      if (around === "untracked" || around === "ignored") mark = around;
    }
    if (!mark && entry.type === "directory" && holding.has(full)) mark = "changed";
    if (mark) marks[entry.path] = mark;
  }
  return marks;
}

// Each listing asked is one higher; an answer, or its git statuses, that comes after a newer
// listing was asked is dropped, so the browser shows the folder the user went to last.
let listing = 0;

// Lists one folder of the project, or of the folder quick open is over (its top level for the
// empty path), and marks its entries by their git status.
export async function browse(folderId: string, path = ""): Promise<void> {
  const now = quickOpen.get();
  if (!now) return;
  const { projectId, folder } = now;
  const scope = scopeOf(now);
  const mine = ++listing;
  const folderPath = folder ? folder.path : project(projectId)?.folders.find((f) => f.id === folderId)?.path;
  // A folder outside every repository has no marks, which is no failure of the listing.
  const statuses = folderPath ? invoke("git_tree_statuses", { workingDir: folderPath }).catch(() => null) : Promise.resolve(null);
  let entries: FileSearchResult[];
  try {
    entries = folder
      ? await invoke("workspace_list_dir", { workingDir: folder.path, path })
      : (await invoke("workspace_list_project_dir", { projectId, folderId, path })).map((ref) => ({ path: ref.relative_path, type: ref.type }));
  } catch (error) {
    report(error);
    return;
  }
  if (mine !== listing) return;
  entries.sort((a, b) => (a.type === b.type ? (a.path < b.path ? -1 : a.path > b.path ? 1 : 0) : a.type === "directory" ? -1 : 1));
  edit(scope, (state) => ({ ...state, browsing: { folderId, path, entries } }));
  const answer = await statuses;
  if (!answer || !folderPath || mine !== listing) return;
  const marks = gitMarks(answer, folderPath, entries);
  edit(scope, (state) => (state.browsing?.folderId === folderId && state.browsing.path === path ? { ...state, browsing: { ...state.browsing, marks } } : state));
}

// A folder that the search found, listed in the folder browser. The browser shows only while the
// box holds no text, so the search is emptied first.
export async function browseFound(folderId: string, path: string): Promise<void> {
  await searchFiles("");
  await browse(folderId, path);
}

// The folder above `path`, "" for the top level.
export function parentPath(path: string): string {
  const at = path.replace(/\/+$/, "").lastIndexOf("/");
  return at < 0 ? "" : path.slice(0, at);
}

const imageTypes = new Set(["png", "jpg", "jpeg", "gif", "webp", "bmp", "svg", "ico"]);

const languages: Record<string, string> = {
  ts: "typescript",
  tsx: "typescript",
  js: "javascript",
  mjs: "javascript",
  jsx: "javascript",
  py: "python",
  rs: "rust",
  go: "go",
  c: "c",
  h: "cpp",
  cc: "cpp",
  cpp: "cpp",
  hpp: "cpp",
  java: "java",
  json: "json",
  md: "markdown",
  css: "css",
  html: "xml",
  xml: "xml",
  sh: "bash",
  yml: "yaml",
  yaml: "yaml",
  toml: "ini",
  sql: "sql",
};

export function extensionOf(path: string): string {
  const name = path.slice(path.lastIndexOf("/") + 1);
  const dot = name.lastIndexOf(".");
  return dot <= 0 ? "" : name.slice(dot + 1).toLowerCase();
}

// How a file is previewed, by its name.
export function previewKind(path: string): "image" | "pdf" | "text" {
  const extension = extensionOf(path);
  if (imageTypes.has(extension)) return "image";
  if (extension === "pdf") return "pdf";
  return "text";
}

export const highlightLanguage = (path: string): string | null => languages[extensionOf(path)] ?? null;

// The file of a search result or a listed entry, with the folder it lies in.
export function fileRef(state: QuickOpenState, folderId: string, relativePath: string): FileRef | null {
  if (state.folder) return { folderId, folderPath: state.folder.path, relativePath };
  const folder = project(state.projectId)?.folders.find((f) => f.id === folderId);
  return folder ? { folderId, folderPath: folder.path, relativePath } : null;
}

export async function openPreview(file: FileRef): Promise<void> {
  const now = quickOpen.get();
  if (!now) return;
  const scope = scopeOf(now);
  quickOpen.set({ ...now, preview: { file, content: null } });
  const args = { workingDir: file.folderPath, path: file.relativePath };
  const path = file.relativePath;
  try {
    let content: Preview;
    const kind = previewKind(path);
    if (kind === "image") {
      const image = await invoke("workspace_read_image", args);
      content = { kind: "image", path, url: `data:${image.mediaType};base64,${image.data}` };
    } else if (kind === "pdf") {
      const pdf = await invoke("workspace_read_pdf", args);
      content = { kind: "pdf", path, data: pdf.data };
    } else {
      const text = await invoke("workspace_read_file", args);
      content = text.tooLarge
        ? { kind: "too-large", path }
        : text.binary
          ? { kind: "binary", path }
          : { kind: "text", path, content: text.content, language: highlightLanguage(path) };
    }
    edit(scope, (state) => (state.preview?.file === file ? { ...state, preview: { file, content } } : state));
  } catch (error) {
    edit(scope, (state) => (state.preview?.file === file ? { ...state, preview: null } : state));
    report(error);
  }
}

// The file as a reference in the prompt of the session open: the composer lists it and the message
// names its path, relative when the file lies in the session's own folder. Quick open closes, for
// the user goes on writing.
export function referInPrompt(file: FileRef): void {
  const workingDir = selected.get()?.session.working_dir;
  const path = workingDir === file.folderPath ? file.relativePath : `${file.folderPath.replace(/\/+$/, "")}/${file.relativePath}`;
  const name = file.relativePath.slice(file.relativePath.lastIndexOf("/") + 1);
  offerAttachments({ images: [], files: [{ path, name, isDir: false }] });
  closeQuickOpen();
}

function changeEditing(change: (editing: Editing, file: FileRef) => Editing | null): void {
  const now = quickOpen.get();
  const editing = now?.preview?.editing;
  if (now?.preview && editing) quickOpen.set({ ...now, preview: { ...now.preview, editing: change(editing, now.preview.file) } });
}

export function startEditing(): void {
  const now = quickOpen.get();
  const content = now?.preview?.content;
  if (now?.preview && content?.kind === "text") quickOpen.set({ ...now, preview: { ...now.preview, editing: { text: content.content, saving: false, error: null } } });
}

export const editText = (text: string) => changeEditing((editing) => ({ ...editing, text }));
export const cancelEditing = () => changeEditing(() => null);

// Writes the edited text over the file (the shell edits files that exist, never makes one); the
// preview then shows what was saved.
export async function saveEditing(): Promise<void> {
  const now = quickOpen.get();
  const preview = now?.preview;
  const editing = preview?.editing;
  if (!now || !preview || !editing || editing.saving) return;
  const { file } = preview;
  const { text } = editing;
  changeEditing((e) => ({ ...e, saving: true, error: null }));
  try {
    await invoke("workspace_write_file", { workingDir: file.folderPath, path: file.relativePath, content: text });
    edit(scopeOf(now), (state) =>
      state.preview?.file === file
        ? { ...state, preview: { file, content: { kind: "text", path: file.relativePath, content: text, language: highlightLanguage(file.relativePath) }, editing: null } }
        : state,
    );
  } catch (error) {
    edit(scopeOf(now), (state) =>
      state.preview?.file === file && state.preview.editing ? { ...state, preview: { ...state.preview, editing: { ...state.preview.editing, saving: false, error: errorText(error) } } } : state,
    );
  }
}

export function closePreview(): void {
  const now = quickOpen.get();
  if (now) quickOpen.set({ ...now, preview: null });
}
