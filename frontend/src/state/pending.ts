// The cards a running turn waits on (approvals and questions), kept in the page's session storage
// so that a reload of the page shows them again while the turn still waits.
import type { AgentEventName } from "../../generated/events";

export interface PendingCard {
  name: Extract<AgentEventName, "agent-approval-needed" | "agent-user-input-needed">;
  key: string;
  payload: Record<string, unknown>;
}

const storageKey = (sessionId: string) => `kelvane.pending.${sessionId}`;

export function pendingCards(sessionId: string): PendingCard[] {
  try {
    const stored: unknown = JSON.parse(globalThis.sessionStorage?.getItem(storageKey(sessionId)) ?? "[]");
    return Array.isArray(stored) ? (stored as PendingCard[]) : [];
  } catch {
    return [];
  }
}

function save(sessionId: string, cards: PendingCard[]): void {
  try {
    if (cards.length) globalThis.sessionStorage?.setItem(storageKey(sessionId), JSON.stringify(cards));
    else globalThis.sessionStorage?.removeItem(storageKey(sessionId));
  } catch {
    // Without storage a reload loses the cards; the turn then ends when its wait runs out.
  }
}

// The events that end a turn.
export const turnEndings: ReadonlySet<AgentEventName> = new Set<AgentEventName>(["agent-turn-complete", "agent-turn-cancelled", "agent-error"]);

export const questionKey = (requestId: number) => `user_input:${requestId}`;

// The key of the card an event shows or settles; none for other events.
export function cardKey(name: AgentEventName, payload: Record<string, unknown>): string | null {
  if (typeof payload.call_id === "string") return `approval:${payload.call_id}`;
  if (name === "agent-user-input-needed" && typeof payload.request_id === "number") return questionKey(payload.request_id);
  return null;
}

// Follows one event of the session: a card shown is kept, a card settled (its call resolved or
// finished, its question answered) is dropped, and the turn's end drops them all.
export function trackPending(sessionId: string, name: AgentEventName, payload: Record<string, unknown>): void {
  const cards = pendingCards(sessionId);
  if (turnEndings.has(name)) {
    if (cards.length) save(sessionId, []);
    return;
  }
  const key = cardKey(name, payload);
  if (!key) return;
  if (name === "agent-approval-needed" || name === "agent-user-input-needed") {
    save(sessionId, [...cards.filter((card) => card.key !== key), { name, key, payload }]);
  } else if (name === "agent-approval-resolved" || name === "agent-tool-call-result") {
    save(sessionId, cards.filter((card) => card.key !== key));
  }
}

export function dropPending(sessionId: string, key: string): void {
  save(sessionId, pendingCards(sessionId).filter((card) => card.key !== key));
}
