// The open session's goal and its plan mode as the session view shows them, and the actions that
// change them through the shell's commands.
//
// The goal comes from `goal_status` when a session opens and then follows the shell's
// "agent-goal-updated" and "agent-goal-iteration" events. A goal loop ends its turns without
// "agent-turn-complete" when it pauses, runs out of budget or is cleared; the goal's own update
// is then what tells the view that nothing works any more.
import type { AgentEventName } from "../../generated/events";
import { invoke, listen } from "../ipc/client";
import type { ExitPlanOutcome, GoalView, SessionMeta } from "../ipc/types";
import { conversationReducer } from "../chat/reducer";
import { isOpening, replaceOpenSession, report, selected, updateSelected, type Selected } from "./app";
import { updateSessionSettings } from "./settings";
import { signal } from "./signal";

// The budget of one window, as the goal loop enforces it: 30 verdicts of "not met" or two hours
// of active time, whichever comes first.
export const kGoalWindowRounds = 30;
export const kGoalWindowMs = 2 * 60 * 60 * 1000;

export interface GoalState {
  sessionId: string;
  // Null when the session has no goal.
  view: GoalView | null;
  // What the latest finished iteration led to ("continuing", "paused", ...).
  lastOutcome: string | null;
}

export const goal = signal<GoalState | null>(null);

// The goal's loop has come to rest: nothing of the goal works until the user acts.
export function goalAtRest(view: GoalView | null): boolean {
  return !view || (view.phase === "idle" && view.status !== "active");
}

function readView(value: unknown): GoalView | null {
  if (!value || typeof value !== "object") return null;
  const view = value as GoalView;
  return typeof view.status === "string" && typeof view.objective === "string" ? view : null;
}

// The goal after one event of the shell; events of other sessions leave it as it is.
export function goalReducer(state: GoalState | null, name: AgentEventName, payload: Record<string, unknown>): GoalState | null {
  const sessionId = payload.session_id;
  if (typeof sessionId !== "string") return state;
  const own = state && state.sessionId === sessionId ? state : null;
  if (name === "agent-goal-updated") {
    if (!own) return state;
    const view = readView(payload.goal);
    return { sessionId, view, lastOutcome: view ? own.lastOutcome : null };
  }
  if (name === "agent-goal-iteration") {
    if (!own) return state;
    const outcome = typeof payload.outcome === "string" ? payload.outcome : null;
    const view = own.view;
    // The iteration counts of the goal the event speaks of, before its next update arrives.
    const counts =
      view && payload.generation === view.generation && typeof payload.iteration === "number" && typeof payload.window_iteration === "number"
        ? { ...view, iteration: payload.iteration, window_iteration: payload.window_iteration }
        : view;
    return { ...own, view: counts, lastOutcome: outcome };
  }
  return state;
}

// The open session after a goal event: a loop that came to rest ends the turn it was showing.
export function settleSelected(current: Selected, before: GoalView | null, after: GoalView | null): Selected {
  const wasWorking = before !== null && !goalAtRest(before);
  if (!wasWorking || !goalAtRest(after)) return current;
  return { ...current, busy: false, conversation: conversationReducer(current.conversation, { type: "goal-settled" }) };
}

export function applyGoalEvent(name: AgentEventName, payload: Record<string, unknown>): void {
  const before = goal.get();
  const after = goalReducer(before, name, payload);
  if (after === before || !after) return;
  eventsSeen += 1;
  goal.set(after);
  const current = selected.get();
  if (current && current.session.id === after.sessionId) {
    let next = settleSelected(current, before?.view ?? null, after.view);
    if (name === "agent-goal-iteration" && payload.outcome === "continuing") {
      next = { ...next, conversation: conversationReducer(next.conversation, { type: "goal-continued" }) };
    }
    if (next !== current) selected.set(next);
  }
}

function setView(sessionId: string, view: GoalView | null): void {
  const now = goal.get();
  const lastOutcome = now && now.sessionId === sessionId && view ? now.lastOutcome : null;
  goal.set({ sessionId, view, lastOutcome });
}

export async function loadGoal(sessionId: string): Promise<void> {
  try {
    const view = await invoke("goal_status", { sessionId });
    const open = selected.get();
    if (open && open.session.id === sessionId) setView(sessionId, readView(view));
  } catch (error) {
    report(error);
  }
}

// Goal events seen so far; a command's answer is older than any event that came after the call.
let eventsSeen = 0;

async function goalCommand(run: (session: SessionMeta) => Promise<GoalView | null>): Promise<boolean> {
  const current = selected.get();
  if (!current) return false;
  const { session } = current;
  const seen = eventsSeen;
  try {
    const view = await run(session);
    // Every change is also announced as an event; the answer stands only until one arrives.
    if (eventsSeen === seen) setView(session.id, view);
    return true;
  } catch (error) {
    report(error);
    return false;
  }
}

// Sets the objective; the session starts working towards it at once. False when refused.
// The objective is the goal's first user message, so it is shown as one (as the store keeps it)
// before the goal's turn begins, and taken back when the goal is refused.
export async function setGoal(objective: string): Promise<boolean> {
  const current = selected.get();
  if (!current || !objective.trim()) return false;
  const { session, conversation: before } = current;
  selected.set({
    ...current,
    conversation: conversationReducer(before, { type: "user-sent", content: objective, clientMessageId: null }),
  });
  const set = await goalCommand((s) => invoke("goal_set", { sessionId: s.id, workingDir: s.working_dir, objective }));
  if (!set) updateSelected(session.id, (now) => ({ ...now, conversation: before }));
  return set;
}

export const pauseGoal = () => goalCommand((s) => invoke("goal_pause", { sessionId: s.id }));
export const resumeGoal = () => goalCommand((s) => invoke("goal_resume", { sessionId: s.id, workingDir: s.working_dir }));
export const clearGoal = () => goalCommand(async (s) => (await invoke("goal_clear", { sessionId: s.id }), null));
// A new objective in place of the goal's; the goal's loop takes it up from its next round.
export const replaceGoal = (objective: string) =>
  goalCommand((s) => invoke("goal_replace", { sessionId: s.id, workingDir: s.working_dir, objective }));
// Whether the goal's turns run their tools without asking.
export const setGoalAutoApprove = (enabled: boolean) => goalCommand((s) => invoke("goal_set_auto_approve", { sessionId: s.id, enabled }));

// Plan mode: the agent only reads and plans until the user leaves it.
export const enterPlanMode = (session: SessionMeta) => updateSessionSettings(session, { permissionMode: "plan" });

// Leaves plan mode: the mode from before it comes back, and the plan can be carried out.
export async function leavePlanMode(): Promise<void> {
  const current = selected.get();
  if (!current) return;
  const { session } = current;
  try {
    const outcome: ExitPlanOutcome = await invoke("session_exit_plan_mode", { workingDir: session.working_dir, sessionId: session.id });
    replaceOpenSession(outcome);
  } catch (error) {
    report(error);
  }
}

export function startGoals(): void {
  for (const name of ["agent-goal-updated", "agent-goal-iteration"] as const) {
    listen(name, (payload) => applyGoalEvent(name, payload ?? {}));
  }
  // The goal of each session as it is opened.
  let openId: string | null = null;
  selected.subscribe((current) => {
    const id = current?.session.id ?? null;
    if (id === openId) return;
    openId = id;
    // Nothing is shown of a goal until the shell has said whether there is one.
    goal.set(null);
    if (id && !isOpening(id)) void loadGoal(id);
  });
}
