// Short notices of the page (a failed command, a finished rewind). Each belongs to the session
// that was open when it was raised, or to none: a session's notice is shown only while that
// session is open, so that a failure of one conversation never appears over another. A notice
// closes by itself after `noticeLifetimeMs`, or when the user clicks it.
import { signal } from "./signal";

export interface Notice {
  id: number;
  text: string;
  // The session the notice is about; null for one about the page as a whole.
  sessionId: string | null;
}

export const noticeLifetimeMs = 8000;

export const notices = signal<Notice[]>([]);

let nextId = 1;

export function showNotice(text: string, sessionId: string | null): void {
  const id = nextId++;
  notices.set([...notices.get(), { id, text, sessionId }]);
  globalThis.setTimeout(() => dismissNotice(id), noticeLifetimeMs);
}

export function dismissNotice(id: number): void {
  const kept = notices.get().filter((n) => n.id !== id);
  if (kept.length !== notices.get().length) notices.set(kept);
}

export function clearNotices(): void {
  notices.set([]);
}

// The notices shown while `openSessionId` is open (null: no session is open), oldest first.
export function visibleNotices(all: Notice[], openSessionId: string | null): Notice[] {
  return all.filter((n) => n.sessionId === null || n.sessionId === openSessionId);
}
