// The cards (approvals, questions) of turns that run in sessions other than the open one. The
// session list marks each session that waits for the user, a notice names it, and the shell is told
// that the request has been put before the user, so the turn keeps waiting for the answer instead
// of ending when its wait for the page runs out. Opening the session shows its cards (kept by
// `pending`), and they are answered there.
import type { AgentEventName } from "../../generated/events";
import { invoke, listen } from "../ipc/client";
import { t } from "../i18n";
import { generalSessions, openSessionId, projectSessions, selected } from "./app";
import { showNotice } from "./notices";
import { cardKey, pendingCards, trackPending, turnEndings } from "./pending";
import { signal } from "./signal";

// The sessions, other than the open one, whose running turn waits on a card.
export const waitingSessions = signal<ReadonlySet<string>>(new Set());

// Sessions that had cards since the page started: the ones whose mark may need a change.
const followed = new Set<string>();

function remark(): void {
  const open = openSessionId();
  const waiting = new Set([...followed].filter((id) => id !== open && pendingCards(id).length > 0));
  const now = waitingSessions.get();
  if (waiting.size !== now.size || [...waiting].some((id) => !now.has(id))) waitingSessions.set(waiting);
}

function sessionName(sessionId: string): string {
  const known = [...generalSessions.get(), ...Object.values(projectSessions.get()).flat()].find((s) => s.id === sessionId);
  return known?.name ?? sessionId;
}

const cardEvents: AgentEventName[] = [
  "agent-approval-needed",
  "agent-user-input-needed",
  "agent-approval-resolved",
  "agent-tool-call-result",
  "agent-turn-complete",
  "agent-turn-cancelled",
  "agent-error",
];

export function followOtherSessions(): void {
  for (const name of cardEvents) {
    listen(name, (delivered) => {
      const payload = (delivered ?? {}) as Record<string, unknown>;
      const sessionId = payload.session_id;
      // The open session's cards are the conversation's own.
      if (typeof sessionId !== "string" || sessionId === openSessionId()) return;
      if (!turnEndings.has(name) && !cardKey(name, payload)) return;
      trackPending(sessionId, name, payload);
      followed.add(sessionId);
      if (name === "agent-approval-needed" || name === "agent-user-input-needed") {
        showNotice(t("otherSessionWaiting", { name: sessionName(sessionId) }), null);
        const [kind, id] = name === "agent-approval-needed" ? ["approval", payload.call_id] : ["user_input", payload.request_id];
        void invoke("agent_ack_request_shown", { sessionId, kind, id: String(id) }).catch(() => {
          // A turn that ended meanwhile has nothing to acknowledge.
        });
      }
      remark();
    });
  }
  // A session left with its cards still waiting is marked; the one opened is not.
  let openId: string | null = null;
  selected.subscribe((current) => {
    const id = current?.session.id ?? null;
    if (id === openId) return;
    if (openId && pendingCards(openId).length > 0) followed.add(openId);
    openId = id;
    remark();
  });
}
