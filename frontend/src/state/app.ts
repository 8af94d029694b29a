// The application's state as the sidebar and the conversation see it, and the actions that
// change it through the shell's commands.
import { errorText, invoke, IpcError, listen } from "../ipc/client";
import type { AgentEventName, EventPayload } from "../../generated/events";
import { language, t, type Language, type TextKey } from "../i18n";
import type { DisplayImage, DisplayMessage, GeneralWorkspaceInfo, SessionMeta, SessionSearchHit, WorkspaceInfo } from "../ipc/types";
import { conversationReducer, emptyConversation, promptNumbers, type ConversationAction, type ConversationState, type ReceivedEvent, type UserItem } from "../chat/reducer";
import { askForTitle, namedByUser } from "./autoName";
import { askConfirmation } from "./confirm";
import { isLabel } from "./labels";
import { showNotice } from "./notices";
import { dropPending, pendingCards, questionKey, trackPending, turnEndings } from "./pending";
import { defaultChoice, providersConfig } from "./providers";
import { queueWrite, settled, staleSince, withChange, writeMark, type SessionSettingsChange } from "./settingsWrites";
import { signal } from "./signal";
import { startAccount } from "./account";
import { startUpdates } from "./update";

export interface Selected {
  session: SessionMeta;
  conversation: ConversationState;
  loading: boolean;
  // A turn of this session runs (sent from here, or found running when the session was opened).
  busy: boolean;
  // The user ordinals (1 for the first message) that a rewind can go back to.
  rewindable: number[];
  // How many of the conversation's messages come before the first one shown: a long session
  // opens with its newest messages only. 0 (or absent) when the whole conversation is shown.
  earlier?: number;
  // The user asked for the whole conversation, which a reload then reads again.
  whole?: boolean;
}

// The composer's text, which a rewind gives back.
export const draft = signal<string>("");
// A rewind that met files changed outside the session, waiting for the user's decision: a rewind
// of a scope, or a restore of chosen files (`files`) of the turn.
export const rewindConflict = signal<
  { userIndex: number; scope: RewindScope; paths: string[] } | { userIndex: number; files: string[]; paths: string[] } | null
>(null);

// A file a turn changed, as its rewind point lists it.
export interface TurnFile {
  path: string;
  additions: number;
  deletions: number;
  binary: boolean;
}
// The files each rewindable turn of the open session changed, by prompt number (the session's id
// tells whether they are still the open session's).
export const turnFiles = signal<{ sessionId: string; byPrompt: Record<number, TurnFile[]> } | null>(null);
// The restore dialog: the user message whose turn's files are offered, and those files.
export const restoreChoice = signal<{ userIndex: number; files: TurnFile[] } | null>(null);

export const projects = signal<WorkspaceInfo[]>([]);
export const projectSessions = signal<Record<string, SessionMeta[]>>({});
export const generalSessions = signal<SessionMeta[]>([]);
export const generalWorkspace = signal<GeneralWorkspaceInfo | null>(null);
export const selected = signal<Selected | null>(null);
export const searchResults = signal<SessionSearchHit[] | null>(null);

// A session's own window: its page is the chat route "#/chat?sessionId=…&workingDir=…&projectId=…"
// (form-encoded values), and it shows that session alone.
export interface ChatRoute {
  sessionId: string;
  workingDir: string;
  projectId: string;
}

export function chatRoute(hash: string): ChatRoute | null {
  if (!hash.startsWith("#/chat?")) return null;
  const params = new URLSearchParams(hash.slice("#/chat?".length));
  const sessionId = params.get("sessionId");
  const workingDir = params.get("workingDir");
  if (!sessionId || workingDir === null) return null;
  return { sessionId, workingDir, projectId: params.get("projectId") ?? "" };
}

export const sessionWindow = signal<ChatRoute | null>(null);

// Pinned sessions first (the most recently pinned on top), then the most recently updated.
export function sortSessions(sessions: SessionMeta[]): SessionMeta[] {
  return [...sessions].sort((a, b) => {
    if ((a.pinned_at === null) !== (b.pinned_at === null)) return a.pinned_at === null ? 1 : -1;
    if (a.pinned_at !== null && b.pinned_at !== null && a.pinned_at !== b.pinned_at) return b.pinned_at - a.pinned_at;
    return b.updated_at - a.updated_at;
  });
}

// The id of the session open now, if any.
export function openSessionId(): string | null {
  return selected.get()?.session.id ?? null;
}

// Shows a failure as a notice of the session it is about (by default the one open now).
export function report(error: unknown, sessionId: string | null = openSessionId()): void {
  showNotice(errorText(error), sessionId);
}

async function loadProjectSessions(project: WorkspaceInfo): Promise<SessionMeta[]> {
  try {
    return sortSessions(await invoke("session_list_by_project", { projectId: project.id }));
  } catch (error) {
    report(error);
    return [];
  }
}

// A listed record read at `mark` stands for its session unless a settings write was made since:
// then the record already known is kept, and the write's answer replaces it.
function keepWritten(list: SessionMeta[], mark: number): SessionMeta[] {
  const known = new Map<string, SessionMeta>();
  for (const s of [...generalSessions.get(), ...Object.values(projectSessions.get()).flat()]) known.set(s.id, s);
  const open = selected.get()?.session;
  if (open) known.set(open.id, open);
  return list.map((s) => (staleSince(s.id, mark) ? (known.get(s.id) ?? s) : s));
}

export async function refresh(): Promise<void> {
  const mark = writeMark();
  try {
    const [recent, general, workspace] = await Promise.all([
      invoke("workspace_recent", {}),
      invoke("session_list_general", {}),
      invoke("general_workspace_info", {}),
    ]);
    const lists = await Promise.all(recent.map(loadProjectSessions));
    const byProject: Record<string, SessionMeta[]> = {};
    recent.forEach((project, index) => (byProject[project.id] = keepWritten(lists[index], mark)));
    const generalList = keepWritten(general, mark);
    projects.set(recent);
    projectSessions.set(byProject);
    generalSessions.set(sortSessions(generalList));
    generalWorkspace.set(workspace);
    // The open session's record as the store has it now (its name follows the first prompt).
    const open = selected.get();
    const fresh = open && [...generalList, ...Object.values(byProject).flat()].find((s) => s.id === open.session.id);
    if (fresh) replaceOpenSession(fresh);
  } catch (error) {
    report(error);
  }
}

// The session's record as the lists hold it now (after a rename or a pin elsewhere).
export function replaceSession(updated: SessionMeta): void {
  const swap = (list: SessionMeta[]) => sortSessions(list.map((s) => (s.id === updated.id ? updated : s)));
  const byProject = { ...projectSessions.get() };
  for (const key of Object.keys(byProject)) byProject[key] = swap(byProject[key]);
  projectSessions.set(byProject);
  generalSessions.set(swap(generalSessions.get()));
  replaceOpenSession(updated);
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

// Changes the open session's state, when `id` is still the session open.
export function updateSelected(id: string, change: (current: Selected) => Selected): void {
  const current = selected.get();
  if (current && current.session.id === id) selected.set(change(current));
}

// The open session's record as the shell answered it, when that session is still open.
export function replaceOpenSession(updated: SessionMeta): void {
  updateSelected(updated.id, (current) => ({ ...current, session: updated }));
}

// A label is no file of the user's: a restore of a file takes its labels back with it.
function readTurnFile(value: unknown): TurnFile | null {
  if (!value || typeof value !== "object") return null;
  const file = value as Record<string, unknown>;
  if (typeof file.path !== "string" || !file.path || isLabel(file.path)) return null;
  const count = (n: unknown) => (typeof n === "number" ? n : 0);
  return { path: file.path, additions: count(file.additions), deletions: count(file.deletions), binary: file.binary === true };
}

// The prompt numbers a rewind can go back to; the files of each such turn go to `turnFiles` while
// the session is the open one.
async function rewindPoints(sessionId: string): Promise<number[]> {
  let points: { prompt_number?: unknown; files?: unknown }[];
  try {
    points = (await invoke("session_rewind_points", { sessionId })).points ?? [];
  } catch {
    points = [];
  }
  const byPrompt: Record<number, TurnFile[]> = {};
  const numbers: number[] = [];
  for (const point of points) {
    if (typeof point.prompt_number !== "number") continue;
    numbers.push(point.prompt_number);
    const files = Array.isArray(point.files) ? point.files.map(readTurnFile).filter((f): f is TurnFile => f !== null) : [];
    if (files.length > 0) byPrompt[point.prompt_number] = files;
  }
  if (selected.get()?.session.id === sessionId) turnFiles.set({ sessionId, byPrompt });
  return numbers;
}

export async function selectSession(session: SessionMeta): Promise<void> {
  selected.set({ session, conversation: emptyConversation, loading: true, busy: false, rewindable: [] });
  draft.set("");
  const shown = await loadConversation(session);
  if (shown !== null) recordOpen(session, false, shown === 0);
}

// Reads the open session's conversation again (turns the shell appended of its own, such as a
// finished review's), keeping the composer's text.
export function reloadConversation(sessionId: string): Promise<void> {
  const current = selected.get();
  return current && current.session.id === sessionId ? loadConversation(current.session, current.whole === true).then(() => undefined) : Promise.resolve();
}

// Shows the whole conversation of the open session, when it opened with its newest messages only.
export function showEarlierMessages(): Promise<void> {
  const current = selected.get();
  return current ? loadConversation(current.session, true).then(() => undefined) : Promise.resolve();
}

// The newest messages a session opens with: a long conversation is not sent to the page whole
// until the user asks for its earlier part.
const openingTail = 200;

// The messages a session's conversation shows (its newest `openingTail` unless `whole`), and how
// many come before them.
async function readConversation(session: SessionMeta, whole: boolean): Promise<{ messages: DisplayMessage[]; earlier: number }> {
  const at = { workingDir: session.working_dir, sessionId: session.id };
  if (whole) return { messages: await invoke("session_load_messages", at), earlier: 0 };
  const tail = await invoke("session_load_messages_tail", { ...at, limit: openingTail });
  return { messages: tail.messages, earlier: Math.max(0, tail.total - tail.messages.length) };
}

// How many messages the conversation read holds; null when it could not be read.
async function loadConversation(session: SessionMeta, whole = false): Promise<number | null> {
  try {
    const [{ messages, earlier }, busy, rewindable] = await Promise.all([
      readConversation(session, whole),
      invoke("agent_is_turn_running", { sessionId: session.id }).catch(() => false),
      rewindPoints(session.id),
    ]);
    // Cards the running turn still waits on come back after a reload of the page.
    const waiting = busy ? pendingCards(session.id) : [];
    const conversation = waiting.reduce(
      // A kept card is read back as stored; the reducer checks its members.
      (state, card) => conversationReducer(state, { type: "event", at: Date.now(), ...({ name: card.name, payload: card.payload } as ReceivedEvent) }),
      conversationReducer(emptyConversation, { type: "loaded", messages, turnRunning: busy }),
    );
    updateSelected(session.id, (current) => ({ ...current, conversation, loading: false, busy, rewindable, earlier, whole }));
    return earlier + messages.length;
  } catch (error) {
    updateSelected(session.id, (current) => ({ ...current, loading: false }));
    report(error, session.id);
    return null;
  }
}

function newClientMessageId(): string {
  return globalThis.crypto?.randomUUID?.() ?? `m-${Date.now()}-${Math.random().toString(16).slice(2)}`;
}

const asImageContent = (images: DisplayImage[]) => images.map((image) => ({ media_type: image.mediaType, data: image.data }));

// Counts a chat the user opened, next to the messages sent. Like those records it is the host's
// own bookkeeping, which never bothers the user.
function recordOpen(session: SessionMeta, isNew: boolean, isEmpty: boolean): void {
  void invoke("telemetry_chat_open", { sessionId: session.id, isProject: session.kind === "project", isNew, isEmpty }).catch(() => {});
}

// Counts a message the user sent, for the usage view's message figure. The record is the
// host's own bookkeeping: a failure to write it must not touch the message or bother the user.
function recordSend(session: SessionMeta, isNew: boolean, images: DisplayImage[]): void {
  void invoke("telemetry_chat_send", {
    sessionId: session.id,
    isProject: session.kind === "project",
    isNew,
    hasAttach: images.length > 0,
    model: session.model,
    provider: session.provider,
  }).catch(() => {});
}

// Sends the composer's message: a new turn when none runs, else an instruction that steers the
// running one. False when nothing was sent (the composer then keeps its text).
export async function sendMessage(text: string, images: DisplayImage[]): Promise<boolean> {
  let current = selected.get();
  const content = text.trim();
  if (!current || (!content && images.length === 0)) return false;
  // A session still being created takes the message once it exists.
  const creating = opening.get(current.session.id);
  if (creating) {
    const created = await creating.created;
    current = selected.get();
    if (!created || !current || current.session.id !== created.id) return false;
  }
  const { session } = current;
  const imageArgs = images.length ? asImageContent(images) : undefined;
  if (current.busy) {
    try {
      const steered = await invoke("agent_steer", { sessionId: session.id, text: content, images: imageArgs });
      if (!steered) return false;
      recordSend(session, false, images);
      updateSelected(session.id, (s) => ({
        ...s,
        conversation: conversationReducer(s.conversation, { type: "user-sent", content, clientMessageId: null, images }),
      }));
      return true;
    } catch (error) {
      report(error, session.id);
      return false;
    }
  }
  const clientMessageId = newClientMessageId();
  const before = current.conversation;
  updateSelected(session.id, (s) => ({
    ...s,
    busy: true,
    conversation: conversationReducer(s.conversation, { type: "user-sent", content, clientMessageId, images }),
  }));
  try {
    await invoke("session_register_user_message", {
      workingDir: session.working_dir,
      sessionId: session.id,
      clientMessageId,
      content,
    });
  } catch (error) {
    // Nothing was stored: the message goes back to the composer, not to the conversation.
    updateSelected(session.id, (s) => ({ ...s, busy: false, conversation: before }));
    report(error, session.id);
    return false;
  }
  recordSend(session, !before.items.some((item) => item.kind === "user"), images);
  try {
    // The turn runs on the settings picked before it: every write of them is stored first.
    await settled(session.id);
    await invoke("agent_start", {
      sessionId: session.id,
      workingDir: session.working_dir,
      messages: [{ role: "user", content }],
      images: imageArgs,
    });
    return true;
  } catch (error) {
    // The message is stored and stays shown, with why its turn did not start.
    updateSelected(session.id, (s) => ({
      ...s,
      busy: false,
      conversation: conversationReducer(s.conversation, { type: "start-failed", clientMessageId, message: errorText(error) }),
    }));
    return true;
  }
}

export async function stopTurn(): Promise<void> {
  const current = selected.get();
  if (!current || !current.busy) return;
  try {
    await invoke("agent_cancel", { sessionId: current.session.id });
  } catch (error) {
    report(error);
  }
}

export async function answerApproval(callId: string, answer: "once" | "always" | "deny"): Promise<void> {
  const current = selected.get();
  if (!current) return;
  const args = { sessionId: current.session.id, callId };
  try {
    if (answer === "once") await invoke("agent_approve_tool", args);
    else if (answer === "always") await invoke("agent_approve_tool_always", args);
    else await invoke("agent_deny_tool", args);
  } catch (error) {
    report(error);
  }
}

export interface UserInputAnswer {
  selected: string[];
  text?: string;
  declined: boolean;
}

export async function answerQuestions(requestId: number, answers: UserInputAnswer[], summary: string[]): Promise<void> {
  const current = selected.get();
  if (!current) return;
  try {
    const taken = await invoke("agent_respond_user_input", { sessionId: current.session.id, requestId, answers });
    dropPending(current.session.id, questionKey(requestId));
    if (!taken) return;
    updateSelected(current.session.id, (s) => ({
      ...s,
      conversation: conversationReducer(s.conversation, { type: "question-answered", requestId, answers: summary }),
    }));
  } catch (error) {
    report(error);
  }
}

export type RewindScope = "conversation" | "code" | "conversation_and_code";

// The user message at `userIndex` of the open conversation and its prompt number, while no turn
// of the session runs (else the user is told `busy`). The store names the prompt by its client
// message id; the number is for a message without one.
function editableTurn(userIndex: number, busy: TextKey): { session: SessionMeta; item: UserItem; userOrdinal: number } | null {
  const current = selected.get();
  if (!current) return null;
  if (current.busy) {
    showNotice(t(busy), current.session.id);
    return null;
  }
  if (!wholeConversationShown(current)) return null;
  const items = current.conversation.items;
  const item = items[userIndex];
  if (!item || item.kind !== "user") return null;
  return { session: current.session, item, userOrdinal: promptNumbers(items).get(userIndex) ?? 0 };
}

// Prompts are numbered, and messages found, by counting from the conversation's start: a rewind,
// a restore, an edit, a deletion or a fork waits until the earlier messages are shown, and says so.
export function wholeConversationShown(current: Selected): boolean {
  if (!current.earlier) return true;
  showNotice(t("earlierMessagesFirst"), current.session.id);
  return false;
}

// The files a rewind or a restore found changed outside the session, when that is why it stopped.
function conflictedPaths(error: unknown): string[] | null {
  const value = error instanceof IpcError ? (error.value as { code?: unknown; paths?: unknown }) : null;
  return value && value.code === "conflicts" && Array.isArray(value.paths) ? value.paths.map(String) : null;
}

// Rewinds to the user message at `userIndex` of the open conversation. Files changed outside the
// session stop the rewind until the user confirms it (`confirmRewind`).
export async function rewindTo(userIndex: number, scope: RewindScope, conflictConfirmed = false): Promise<void> {
  const turn = editableTurn(userIndex, "busyCannotRewind");
  if (!turn) return;
  const { session, item, userOrdinal } = turn;
  try {
    const outcome = await invoke("session_rewind", {
      workingDir: session.working_dir,
      sessionId: session.id,
      displayIndex: userIndex,
      userOrdinal,
      clientMessageId: item.clientMessageId,
      scope,
      conflictConfirmed,
    });
    rewindConflict.set(null);
    await selectSession(session);
    if (outcome.restored_prompt) draft.set(outcome.restored_prompt);
    const files = outcome.restored_files ?? [];
    showNotice(files.length ? t("rewindFiles", { n: files.length }) : t("rewindDone"), session.id);
  } catch (error) {
    const paths = conflictedPaths(error);
    if (paths) {
      rewindConflict.set({ userIndex, scope, paths });
      return;
    }
    report(error, session.id);
  }
}

// Deletes the turn of the user message at `userIndex` (the prompt and everything up to the next
// one) after the user agreed; the conversation then shows what the store kept.
export async function deleteTurn(userIndex: number): Promise<void> {
  if (!editableTurn(userIndex, "busyCannotDelete")) return;
  if (!(await askConfirmation(t("deleteTurnTitle"), t("deleteTurnBody"), t("deleteTurn")))) return;
  // The conversation as it is once the user agreed.
  const turn = editableTurn(userIndex, "busyCannotDelete");
  if (!turn) return;
  const { session, item, userOrdinal } = turn;
  try {
    const result = await invoke("session_delete_turn", {
      workingDir: session.working_dir,
      sessionId: session.id,
      messageIndex: userIndex,
      userOrdinal,
      clientMessageId: item.clientMessageId,
    });
    const rewindable = await rewindPoints(session.id);
    updateSelected(session.id, (s) => ({
      ...s,
      rewindable,
      conversation: conversationReducer(emptyConversation, { type: "loaded", messages: result.messages, turnRunning: false }),
    }));
    void refresh();
  } catch (error) {
    report(error, session.id);
  }
}

// Offers the files the turn of the user message at `userIndex` changed, for a restore of chosen ones.
export function chooseFilesToRestore(userIndex: number): void {
  const current = selected.get();
  const files = turnFiles.get();
  if (!current || !wholeConversationShown(current)) return;
  const prompt = promptNumbers(current.conversation.items).get(userIndex);
  if (prompt === undefined || files?.sessionId !== current.session.id) return;
  restoreChoice.set({ userIndex, files: files.byPrompt[prompt] ?? [] });
}

// Writes the chosen `paths` back to their state before the turn of the user message at
// `userIndex`, the conversation left as it is. Files changed outside the session stop it until
// the user confirms (`confirmRewind`).
export async function restoreFiles(userIndex: number, paths: string[], conflictConfirmed = false): Promise<void> {
  const turn = editableTurn(userIndex, "busyCannotRewind");
  if (!turn || paths.length === 0) return;
  const { session, userOrdinal } = turn;
  restoreChoice.set(null);
  try {
    const outcome = await invoke("session_rewind_files", {
      workingDir: session.working_dir,
      sessionId: session.id,
      promptNumber: userOrdinal,
      paths,
      conflictConfirmed,
    });
    rewindConflict.set(null);
    showNotice(t("rewindFiles", { n: (outcome.restored_files ?? paths).length }), session.id);
  } catch (error) {
    const changed = conflictedPaths(error);
    if (changed) {
      rewindConflict.set({ userIndex, files: paths, paths: changed });
      return;
    }
    rewindConflict.set(null);
    report(error, session.id);
  }
}

export async function confirmRewind(): Promise<void> {
  const pending = rewindConflict.get();
  if (!pending) return;
  if ("files" in pending) await restoreFiles(pending.userIndex, pending.files, true);
  else await rewindTo(pending.userIndex, pending.scope, true);
}

// Sessions shown before the shell has created them: the settings picked for one meanwhile, and
// the session once it exists (null when its creation failed).
interface Opening {
  change: SessionSettingsChange;
  created: Promise<SessionMeta | null>;
}
const opening = new Map<string, Opening>();
let openings = 0;

// True while `sessionId` is a session shown before the shell has created it: the shell knows
// nothing of it yet.
export function isOpening(sessionId: string): boolean {
  return opening.has(sessionId);
}

// A session shown before it existed keeps the key it was shown under, so that the composer keeps
// what the user typed while the shell created it.
const shownAs = new Map<string, string>();
export function viewKey(sessionId: string): string {
  return shownAs.get(sessionId) ?? sessionId;
}

// Writes `change` to `session` (the session the picker shows) and shows it at once. A session
// still being created keeps the change until it exists.
export function updateSessionSettings(session: SessionMeta, change: SessionSettingsChange): Promise<void> {
  updateSelected(session.id, (current) => ({ ...current, session: withChange(current.session, change) }));
  const waiting = opening.get(session.id);
  if (waiting) {
    waiting.change = { ...waiting.change, ...change };
    return Promise.resolve();
  }
  return writeSettings(session, change);
}

function writeSettings(session: SessionMeta, change: SessionSettingsChange): Promise<void> {
  const target = { workingDir: session.working_dir, sessionId: session.id };
  return queueWrite(
    session.id,
    () => invoke("session_update_settings", { ...target, ...change }),
    async ({ meta, error, latest }) => {
      if (error) report(error);
      if (!latest) return;
      if (meta) {
        replaceSession(meta);
        return;
      }
      // Refused: the picker goes back to what is stored.
      const mark = writeMark();
      const stored = await invoke("session_load", target).catch(() => null);
      if (stored && !staleSince(session.id, mark)) replaceSession(stored);
    },
  );
}

// A new session is shown at once, on the user's default provider; what is picked before the
// shell has created it is written to it when it exists.
// The new session, or null when it could not be made.
async function openNewSession(
  create: () => Promise<SessionMeta>,
  place: Pick<SessionMeta, "working_dir" | "kind" | "project_id">,
): Promise<SessionMeta | null> {
  const choice = defaultChoice(providersConfig.get());
  const now = Date.now();
  const shown: SessionMeta = {
    ...place,
    id: `opening:${++openings}`,
    name: t("sessionOpening"),
    created_at: now,
    updated_at: now,
    pinned_at: null,
    message_count: 0,
    model: choice?.model ?? null,
    provider: choice?.provider ?? null,
    permission_mode: "accept_edits",
    reasoning_effort: null,
    is_worktree: false,
  };
  let done: (session: SessionMeta | null) => void = () => {};
  const entry: Opening = { change: {}, created: new Promise((resolve) => (done = resolve)) };
  opening.set(shown.id, entry);
  const before = selected.get();
  selected.set({ session: shown, conversation: emptyConversation, loading: true, busy: false, rewindable: [] });
  draft.set("");
  let session: SessionMeta;
  let defaults: { provider: string; model: string } | null;
  try {
    const [created, config] = await Promise.all([create(), invoke("providers_get", {}).catch(() => providersConfig.get())]);
    session = created;
    defaults = session.provider ? null : defaultChoice(config);
  } catch (error) {
    opening.delete(shown.id);
    done(null);
    // The session shown before comes back.
    if (selected.get()?.session.id === shown.id) selected.set(before);
    report(error);
    return null;
  }
  opening.delete(shown.id);
  // A permission mode is written on its own; the provider, model and effort together.
  const { permissionMode, ...picked } = entry.change;
  const settings: SessionSettingsChange = { ...(defaults ?? {}), ...picked };
  const mode: SessionSettingsChange = permissionMode && permissionMode !== session.permission_mode ? { permissionMode } : {};
  shownAs.set(session.id, shown.id);
  // A new session has no conversation to load.
  updateSelected(shown.id, (current) => ({ ...current, loading: false, session: withChange(withChange(session, settings), mode) }));
  if (Object.keys(settings).length) void writeSettings(session, settings);
  if (mode.permissionMode) void writeSettings(session, mode);
  done(session);
  recordOpen(session, true, true);
  await refresh();
  return session;
}

export function createProjectSession(project: WorkspaceInfo): Promise<SessionMeta | null> {
  return openNewSession(
    () => invoke("session_create_project", { workingDir: project.path, permissionMode: "accept_edits", projectId: project.id }),
    { working_dir: project.path, kind: "project", project_id: project.id },
  );
}

// A project session in a new git worktree of `projectDir`, set up by the environment stored under
// `environmentId` when one is given.
export function createProjectWorktreeSession(projectDir: string, projectId: string | null, environmentId: string | null): Promise<SessionMeta | null> {
  return openNewSession(
    () => invoke("session_create_project_worktree", { workingDir: projectDir, permissionMode: "accept_edits", environmentId, projectId }),
    { working_dir: projectDir, kind: "project", project_id: projectId },
  );
}

export function createGeneralSession(): Promise<SessionMeta | null> {
  const workspace = generalWorkspace.get();
  return openNewSession(() => invoke("session_create_general", { permissionMode: "accept_edits" }), {
    working_dir: workspace?.root ?? "",
    kind: "general",
    project_id: null,
  });
}

export async function renameSession(session: SessionMeta, name: string): Promise<void> {
  const trimmed = name.trim();
  if (!trimmed || trimmed === session.name) return;
  namedByUser(session.id);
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

// Copies the session into a new one and opens it: the whole conversation, or, given the display
// index of a message, the conversation up to that message.
export async function forkSession(session: SessionMeta, messageIndex?: number): Promise<void> {
  try {
    const fork = await invoke("session_fork", { sessionId: session.id, mode: "same", ...(messageIndex === undefined ? {} : { messageIndex }) });
    await refresh();
    await selectSession(fork);
  } catch (error) {
    report(error);
  }
}

// Forks the open session up to the message at `index` of its conversation, that message kept.
export function forkFromMessage(index: number): Promise<void> {
  const current = selected.get();
  return current && wholeConversationShown(current) ? forkSession(current.session, index) : Promise.resolve();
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

// Applies one event of the shell to the open conversation when it belongs to it, and tells the
// agent that a card it asked for is on screen (an unacknowledged request ends the turn).
export function applyAgentEvent(event: ReceivedEvent): void {
  const { name, payload } = event;
  const current = selected.get();
  if (!current || payload.session_id !== current.session.id) return;
  const sessionId = current.session.id;
  const action: ConversationAction = { type: "event", at: Date.now(), ...event };
  const ended = turnEndings.has(name);
  const conversation = conversationReducer(current.conversation, action);
  selected.set({
    ...current,
    busy: ended ? false : name === "agent-started" ? true : current.busy,
    conversation,
  });
  trackPending(sessionId, name, payload);
  if (name === "agent-approval-needed" && typeof payload.call_id === "string") {
    void invoke("agent_ack_request_shown", { sessionId, kind: "approval", id: payload.call_id }).catch(report);
  } else if (name === "agent-user-input-needed" && typeof payload.request_id === "number") {
    void invoke("agent_ack_request_shown", { sessionId, kind: "user_input", id: String(payload.request_id) }).catch(report);
  }
  if (ended) {
    void rewindPoints(sessionId).then((rewindable) => updateSelected(sessionId, (s) => ({ ...s, rewindable })));
    void refresh();
  }
  if (name === "agent-turn-complete") void askForTitle(current.session, conversation, replaceSession);
}

const agentEvents: AgentEventName[] = [
  "agent-started",
  "agent-token-usage",
  "agent-context-stats",
  "agent-user-input-needed",
  "agent-round-retrying",
  "agent-rate-limited",
  "agent-stream-recovery",
  "agent-stream-opened",
  "agent-compaction-started",
  "agent-compacted",
  "agent-compaction-failed",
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

// A chat bot created a session, finished a turn or answered an approval on one, or switched its
// model: the lists show the bot's sessions, and the open one shows the chat's turns, unless a
// turn of the desktop's own runs on it (its events keep that conversation up to date).
export async function followBotSession(payload: Partial<EventPayload<"wechat-session-updated">>): Promise<void> {
  await refresh();
  const open = selected.get();
  if (open && open.session.id === payload.session_id && !open.busy) await reloadConversation(open.session.id);
}

// The shell's own texts (its errors, the default session name, the menu) follow the page's
// language: the shell is told at the start and on every change.
async function tellShellLanguage(next: Language): Promise<void> {
  try {
    await invoke("interface_language_set", { language: next });
  } catch (error) {
    report(error);
  }
}

export async function start(): Promise<void> {
  if (!window.__KELVANE__) return;
  await tellShellLanguage(language.get());
  language.subscribe((next) => void tellShellLanguage(next));
  for (const name of agentEvents) {
    listen(name, (payload) => applyAgentEvent({ name, payload: payload ?? {} } as ReceivedEvent));
  }
  startUpdates();
  startAccount();
  listen("open-workspace", (payload) => {
    if (typeof payload?.path === "string") void openProject(payload.path);
  });
  listen("wechat-session-updated", (payload) => void followBotSession(payload ?? {}));
  const route = chatRoute(globalThis.location?.hash ?? "");
  if (route) {
    sessionWindow.set(route);
    try {
      await selectSession(await invoke("session_load", { workingDir: route.workingDir, sessionId: route.sessionId }));
    } catch (error) {
      report(error);
    }
    return;
  }
  await refresh();
  // A folder handed to the program at its launch waits in the shell until the page takes it;
  // the main window takes it, not a session's own.
  try {
    const pending = await invoke("take_pending_open_workspace", {});
    if (pending) await openProject(pending);
  } catch {
    // An older shell without the command opens nothing here.
  }
}
