// The application's state as the sidebar and the conversation see it, and the actions that
// change it through the shell's commands.
import { errorText, invoke, listen } from "../ipc/client";
import type { GeneralWorkspaceInfo, SessionMeta, SessionSearchHit, WorkspaceInfo } from "../ipc/types";
import { conversationReducer, emptyConversation, type ConversationAction, type ConversationState } from "../chat/reducer";
import { signal } from "./signal";

export interface Selected {
  session: SessionMeta;
  conversation: ConversationState;
  loading: boolean;
}

export const projects = signal<WorkspaceInfo[]>([]);
export const projectSessions = signal<Record<string, SessionMeta[]>>({});
export const generalSessions = signal<SessionMeta[]>([]);
export const generalWorkspace = signal<GeneralWorkspaceInfo | null>(null);
export const selected = signal<Selected | null>(null);
export const searchResults = signal<SessionSearchHit[] | null>(null);
export const notice = signal<string | null>(null);

// Pinned sessions first (the most recently pinned on top), then the most recently updated.
export function sortSessions(sessions: SessionMeta[]): SessionMeta[] {
  return [...sessions].sort((a, b) => {
    if ((a.pinned_at === null) !== (b.pinned_at === null)) return a.pinned_at === null ? 1 : -1;
    if (a.pinned_at !== null && b.pinned_at !== null && a.pinned_at !== b.pinned_at) return b.pinned_at - a.pinned_at;
    return b.updated_at - a.updated_at;
  });
}

function report(error: unknown): void {
  notice.set(errorText(error));
}

async function loadProjectSessions(project: WorkspaceInfo): Promise<SessionMeta[]> {
  try {
    return sortSessions(await invoke("session_list_by_project", { projectId: project.id }));
  } catch (error) {
    report(error);
    return [];
  }
}

export async function refresh(): Promise<void> {
  try {
    const [recent, general, workspace] = await Promise.all([
      invoke("workspace_recent", {}),
      invoke("session_list_general", {}),
      invoke("general_workspace_info", {}),
    ]);
    const lists = await Promise.all(recent.map(loadProjectSessions));
    const byProject: Record<string, SessionMeta[]> = {};
    recent.forEach((project, index) => (byProject[project.id] = lists[index]));
    projects.set(recent);
    projectSessions.set(byProject);
    generalSessions.set(sortSessions(general));
    generalWorkspace.set(workspace);
  } catch (error) {
    report(error);
  }
}

// The session's record as the lists hold it now (after a rename or a pin elsewhere).
function replaceSession(updated: SessionMeta): void {
  const swap = (list: SessionMeta[]) => sortSessions(list.map((s) => (s.id === updated.id ? updated : s)));
  const byProject = { ...projectSessions.get() };
  for (const key of Object.keys(byProject)) byProject[key] = swap(byProject[key]);
  projectSessions.set(byProject);
  generalSessions.set(swap(generalSessions.get()));
  const current = selected.get();
  if (current && current.session.id === updated.id) selected.set({ ...current, session: updated });
}

export async function openProject(path: string): Promise<void> {
  try {
    await invoke("workspace_open", { path });
    await refresh();
  } catch (error) {
    report(error);
  }
}

// The native folder dialog; the chosen folder is opened as a project.
export async function chooseAndOpenFolder(title: string): Promise<void> {
  const bridge = window.__KELVANE__;
  if (!bridge) return;
  try {
    const chosen = await bridge.invoke("plugin:dialog|open", { options: { directory: true, multiple: false, title } });
    if (typeof chosen === "string" && chosen) await openProject(chosen);
  } catch (error) {
    report(error);
  }
}

export async function selectSession(session: SessionMeta): Promise<void> {
  selected.set({ session, conversation: emptyConversation, loading: true });
  try {
    const messages = await invoke("session_load_messages", { workingDir: session.working_dir, sessionId: session.id });
    const current = selected.get();
    if (!current || current.session.id !== session.id) return;
    selected.set({ ...current, conversation: conversationReducer(emptyConversation, { type: "loaded", messages }), loading: false });
  } catch (error) {
    const current = selected.get();
    if (current && current.session.id === session.id) selected.set({ ...current, loading: false });
    report(error);
  }
}

export async function createProjectSession(project: WorkspaceInfo): Promise<void> {
  try {
    const session = await invoke("session_create_project", {
      workingDir: project.path,
      permissionMode: "accept_edits",
      projectId: project.id,
    });
    await refresh();
    await selectSession(session);
  } catch (error) {
    report(error);
  }
}

export async function createGeneralSession(): Promise<void> {
  try {
    const session = await invoke("session_create_general", { permissionMode: "accept_edits" });
    await refresh();
    await selectSession(session);
  } catch (error) {
    report(error);
  }
}

export async function renameSession(session: SessionMeta, name: string): Promise<void> {
  const trimmed = name.trim();
  if (!trimmed || trimmed === session.name) return;
  try {
    replaceSession(await invoke("session_rename", { workingDir: session.working_dir, sessionId: session.id, name: trimmed }));
  } catch (error) {
    report(error);
  }
}

export async function setPinned(session: SessionMeta, pinned: boolean): Promise<void> {
  try {
    replaceSession(await invoke("session_set_pinned", { sessionId: session.id, pinned }));
  } catch (error) {
    report(error);
  }
}

export async function forkSession(session: SessionMeta): Promise<void> {
  try {
    const fork = await invoke("session_fork", { sessionId: session.id, mode: "same" });
    await refresh();
    await selectSession(fork);
  } catch (error) {
    report(error);
  }
}

let searchSerial = 0;

export async function search(query: string): Promise<void> {
  const serial = ++searchSerial;
  if (!query.trim()) {
    searchResults.set(null);
    return;
  }
  try {
    const hits = await invoke("session_search", { query: query.trim(), limit: 50 });
    if (serial === searchSerial) searchResults.set(hits);
  } catch (error) {
    if (serial === searchSerial) report(error);
  }
}

// Applies one event of the shell to the open conversation when it belongs to it.
export function applyAgentEvent(name: string, payload: Record<string, unknown>): void {
  const current = selected.get();
  if (!current || payload.session_id !== current.session.id) return;
  const action: ConversationAction = { type: "event", name, payload, at: Date.now() };
  selected.set({ ...current, conversation: conversationReducer(current.conversation, action) });
}

const agentEvents = [
  "agent-started",
  "agent-phase-change",
  "agent-text-delta",
  "agent-tool-call-streaming",
  "agent-tool-call-started",
  "agent-tool-output-chunk",
  "agent-tool-call-result",
  "agent-approval-needed",
  "agent-approval-resolved",
  "agent-warning",
  "agent-turn-complete",
  "agent-turn-cancelled",
  "agent-error",
];

export async function start(): Promise<void> {
  if (!window.__KELVANE__) return;
  for (const name of agentEvents) {
    listen<Record<string, unknown>>(name, (payload) => applyAgentEvent(name, payload ?? {}));
  }
  listen<{ path?: unknown }>("open-workspace", (payload) => {
    if (typeof payload?.path === "string") void openProject(payload.path);
  });
  await refresh();
  // A folder handed to the program at its launch waits in the shell until the page takes it.
  try {
    const pending = await invoke("take_pending_open_workspace", {});
    if (pending) await openProject(pending);
  } catch {
    // An older shell without the command opens nothing here.
  }
}
