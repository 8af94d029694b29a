// The writes of a session's settings, each bound to the session it was made for.
//
// Writes of one session reach the shell one after the other, in the order they were made, so the
// last pick is the one stored. An answer is applied only while no later write of that session
// has been made: an older answer would show a setting the user has already changed. A reading of
// the session lists taken before a write, or while one is on its way, is stale for that session.
//
//   const mark = writeMark();
//   const lists = await invoke(...);                 // meanwhile the user picks a mode
//   if (!staleSince(session.id, mark)) show(lists);  // the pick is not undone
//   await settled(session.id);                       // every pick made so far is stored
import type { PermissionMode, SessionMeta } from "../ipc/types";

export interface SessionSettingsChange {
  provider?: string;
  model?: string;
  permissionMode?: PermissionMode;
  // "" goes back to the default effort.
  reasoningEffort?: string;
}

interface Track {
  // Writes made for the session, and the value of the global count when the last one was made.
  made: number;
  lastMark: number;
  unanswered: number;
  chain: Promise<void>;
}

let marks = 0;
const tracks = new Map<string, Track>();

function track(sessionId: string): Track {
  let found = tracks.get(sessionId);
  if (!found) {
    found = { made: 0, lastMark: 0, unanswered: 0, chain: Promise.resolve() };
    tracks.set(sessionId, found);
  }
  return found;
}

// The moment before a reading of session records; see `staleSince`.
export function writeMark(): number {
  return marks;
}

// True when a reading taken at `mark` may not hold the session's settings as they are: a write
// was made after it, or one has not been answered yet.
export function staleSince(sessionId: string, mark: number): boolean {
  const found = tracks.get(sessionId);
  return !!found && (found.lastMark > mark || found.unanswered > 0);
}

// Resolves once every write made so far for the session has been answered.
export function settled(sessionId: string): Promise<void> {
  return tracks.get(sessionId)?.chain ?? Promise.resolve();
}

export interface WriteOutcome {
  // The stored record after the write; null when the write was refused.
  meta: SessionMeta | null;
  error: unknown;
  // No later write of the session was made before this one's answer: its answer is current.
  latest: boolean;
}

// Queues `write` behind the session's earlier writes and tells `done` its outcome; the session's
// writes have settled once `done` has finished too.
export function queueWrite(
  sessionId: string,
  write: () => Promise<SessionMeta>,
  done: (outcome: WriteOutcome) => void | Promise<void>,
): Promise<void> {
  const t = track(sessionId);
  const serial = ++t.made;
  t.lastMark = ++marks;
  t.unanswered++;
  const run = async () => {
    let outcome: WriteOutcome;
    try {
      outcome = { meta: await write(), error: null, latest: false };
    } catch (error) {
      outcome = { meta: null, error, latest: false };
    }
    t.unanswered--;
    await done({ ...outcome, latest: serial === t.made });
  };
  // A fault in `done` must not stop the session's later writes.
  t.chain = t.chain.then(run).catch((error) => console.error(error));
  return t.chain;
}

// The record as it reads once `change` is stored: what the header shows while the write is on
// its way.
export function withChange(session: SessionMeta, change: SessionSettingsChange): SessionMeta {
  const next = { ...session };
  if (change.provider !== undefined) next.provider = change.provider;
  if (change.model !== undefined) next.model = change.model;
  if (change.permissionMode !== undefined) next.permission_mode = change.permissionMode;
  if (change.reasoningEffort !== undefined) next.reasoning_effort = change.reasoningEffort || null;
  return next;
}
