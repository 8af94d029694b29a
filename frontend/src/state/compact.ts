// Compaction of the open session's conversation on the user's request, and the context gauge
// beside it: how full the model's context was at the last turn, and whether a compaction would
// help now.
//
// The command only hands the request to the session's agent; the engine then says, through its
// compaction events, when the summary is being written and whether it was kept.
import { invoke, listen } from "../ipc/client";
import type { ConversationState, ContextFill } from "../chat/reducer";
import { t } from "../i18n";
import { report, selected } from "./app";
import { showNotice } from "./notices";
import { signal } from "./signal";

// Below half of the window a summary frees little room and loses the detail of the turns it
// replaces; from there on it is worth offering.
export const kCompactHelpsFrom = 0.5;

export interface CompactState {
  sessionId: string;
  phase: "asked" | "running";
}

export const compaction = signal<CompactState | null>(null);

// The fill the last turn that reported one left behind.
export function lastContext(conversation: ConversationState): ContextFill | null {
  for (let index = conversation.items.length - 1; index >= 0; index--) {
    const item = conversation.items[index];
    if (item.kind === "assistant" && item.context) return item.context;
  }
  return null;
}

export type GaugeAdvice = { percent: number | null; helps: boolean };

export function gaugeAdvice(context: ContextFill | null): GaugeAdvice {
  if (!context) return { percent: null, helps: false };
  const fill = context.sent / context.window;
  return { percent: Math.min(100, Math.round(fill * 100)), helps: fill >= kCompactHelpsFrom };
}

export function gaugeHint(advice: GaugeAdvice): string {
  if (advice.percent === null) return t("compactUnknown");
  return t(advice.helps ? "compactHelps" : "compactRoomy", { percent: advice.percent });
}

export async function compactOpenSession(): Promise<void> {
  const current = selected.get();
  if (!current) return;
  const sessionId = current.session.id;
  compaction.set({ sessionId, phase: "asked" });
  try {
    const reached = await invoke("agent_compact", { sessionId });
    if (!reached) {
      if (compaction.get()?.sessionId === sessionId) compaction.set(null);
      showNotice(t("compactNotReached"), sessionId);
    }
  } catch (error) {
    if (compaction.get()?.sessionId === sessionId) compaction.set(null);
    report(error, sessionId);
  }
}

// Agent events carry the session they are about beside their own members.
const sessionOf = (payload: unknown): unknown => (payload as { session_id?: unknown } | null)?.session_id;

export function startCompaction(): void {
  listen("agent-compaction-started", (payload) => {
    const sessionId = sessionOf(payload);
    if (typeof sessionId === "string") compaction.set({ sessionId, phase: "running" });
  });
  const ended = (sessionId: unknown, text: string) => {
    if (typeof sessionId !== "string") return;
    if (compaction.get()?.sessionId === sessionId) compaction.set(null);
    showNotice(text, sessionId);
  };
  listen("agent-compacted", (payload) => {
    // An automatic compaction during a turn says nothing here: the turn shows its own progress.
    if (compaction.get()?.sessionId !== sessionOf(payload)) return;
    const kept = payload?.committed === true && payload.removed > 0;
    ended(sessionOf(payload), t(kept ? "compactDone" : "compactNothing"));
  });
  listen("agent-compaction-failed", (payload) => {
    if (compaction.get()?.sessionId === sessionOf(payload)) {
      ended(sessionOf(payload), t("compactFailed", { reason: typeof payload?.message === "string" ? payload.message : "" }));
    }
  });
}
