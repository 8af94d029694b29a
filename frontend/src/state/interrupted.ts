// The turn that was in flight when the program last ended (a crash, a kill): when its session is
// opened and no turn of it runs, the page offers to run its prompt again.
//
// The shell keeps the record until a turn of the session ends, so the offer stays until the user
// resumes the turn or sets the offer aside: that drops the record too, unless a newer turn has
// written its own in the meantime.
import { invoke } from "../ipc/client";
import type { InterruptedTurn } from "../ipc/types";
import { isOpening, selected, sendMessage } from "./app";
import { signal } from "./signal";

export interface InterruptedOffer {
  sessionId: string;
  turn: InterruptedTurn;
}

export const interrupted = signal<InterruptedOffer | null>(null);

// Offers set aside, by session id and the turn's start.
const setAside = new Set<string>();
const offerKey = (offer: InterruptedOffer) => `${offer.sessionId}@${offer.turn.startedAt}`;

// The offer for a session's record: none while the turn still runs, for a record without a
// prompt, or for one set aside.
export function offerFor(sessionId: string, turn: InterruptedTurn | null, aside: ReadonlySet<string> = setAside): InterruptedOffer | null {
  if (!turn || turn.running || typeof turn.userText !== "string" || !turn.userText.trim()) return null;
  const offer = { sessionId, turn };
  return aside.has(offerKey(offer)) ? null : offer;
}

export async function loadInterrupted(sessionId: string): Promise<void> {
  let turn: InterruptedTurn | null = null;
  try {
    turn = await invoke("session_get_interrupted", { sessionId });
  } catch {
    // A record that cannot be read offers nothing.
  }
  const open = selected.get();
  if (open && open.session.id === sessionId) interrupted.set(offerFor(sessionId, turn));
}

// Runs the interrupted prompt again as the session's next turn.
export async function resumeInterrupted(): Promise<void> {
  const offer = interrupted.get();
  const open = selected.get();
  if (!offer || !open || open.session.id !== offer.sessionId || open.busy) return;
  interrupted.set(null);
  if (!(await sendMessage(offer.turn.userText, []))) interrupted.set(offer);
}

export function dismissInterrupted(): void {
  const offer = interrupted.get();
  if (!offer) return;
  setAside.add(offerKey(offer));
  interrupted.set(null);
  // The shell never fails this; a record it kept is still set aside for as long as the page lives.
  void invoke("session_clear_inflight_if_untouched", { sessionId: offer.sessionId, expectedStartedAt: offer.turn.startedAt }).catch(() => undefined);
}

export function followInterrupted(): void {
  let openId: string | null = null;
  selected.subscribe((current) => {
    const id = current?.session.id ?? null;
    // A turn started here ends the offer: its own record takes the old one's place.
    if (current?.busy && interrupted.get()?.sessionId === id) interrupted.set(null);
    if (id === openId) return;
    openId = id;
    interrupted.set(null);
    if (id && !isOpening(id)) void loadInterrupted(id);
  });
}
