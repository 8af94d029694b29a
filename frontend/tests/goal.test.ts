import type { AgentEventName } from "../generated/events";
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { conversationReducer, emptyConversation } from "../src/chat/reducer";
import type { GoalView, SessionMeta } from "../src/ipc/types";
import { selected, type Selected } from "../src/state/app";
import {
  enterPlanMode,
  goal,
  goalAtRest,
  goalReducer,
  leavePlanMode,
  pauseGoal,
  setGoal,
  settleSelected,
  startGoals,
  type GoalState,
} from "../src/state/goal";
import { GoalPanel } from "../src/ui/GoalPanel";
import { PlanBar } from "../src/ui/PlanBar";
import { fakeShell, session, type FakeShell } from "./fixtures";
import { clearNotices, notices } from "../src/state/notices";

// The text of the newest notice, if any.
const lastNotice = () => notices.get().at(-1)?.text ?? null;

// A view as the shell sends it inside an event (keys in alphabetical order).
const view = (change: Partial<GoalView> = {}): GoalView => ({
  active_elapsed_ms: 1500,
  auto_approve: true,
  budget_window: 1,
  display_reason: null,
  display_stop_reason: null,
  evaluator_tokens: 0,
  evaluator_tokens_estimated: false,
  generation: 1,
  iteration: 0,
  main_tokens: 120,
  objective: "让测试通过",
  phase: "idle",
  raw_reason: null,
  reason_code: null,
  status: "active",
  stop_reason: null,
  tool_calls: 0,
  window_active_elapsed_ms: 1500,
  window_iteration: 0,
  ...change,
});

const updated = (goalView: GoalView | null, sessionId = "s1") => ({
  goal: goalView,
  session_id: sessionId,
  type: "agent-goal-updated",
  working_dir: "/tmp/p",
});

const iteration = (change: Record<string, unknown>) => ({
  generation: 1,
  iteration: 1,
  iteration_id: 1,
  last_verification: null,
  outcome: "continuing",
  session_id: "s1",
  type: "agent-goal-iteration",
  window_iteration: 1,
  working_dir: "/tmp/p",
  ...change,
});

describe("the goal as its events change it", () => {
  const start: GoalState = { sessionId: "s1", view: view(), lastOutcome: null };
  const cases: [string, GoalState | null, AgentEventName, Record<string, unknown>, GoalState | null][] = [
    ["an update replaces the view", start, "agent-goal-updated", updated(view({ phase: "running_turn" })), { ...start, view: view({ phase: "running_turn" }) }],
    ["a clear leaves no goal", { ...start, lastOutcome: "cleared" }, "agent-goal-updated", updated(null), { sessionId: "s1", view: null, lastOutcome: null }],
    ["another session's update is not ours", start, "agent-goal-updated", updated(view({ status: "paused" }), "s2"), start],
    [
      "an iteration carries its counts and outcome",
      start,
      "agent-goal-iteration",
      iteration({ iteration: 2, window_iteration: 2 }),
      { ...start, view: view({ iteration: 2, window_iteration: 2 }), lastOutcome: "continuing" },
    ],
    [
      "an iteration of an older goal keeps the counts",
      start,
      "agent-goal-iteration",
      iteration({ generation: 0, iteration: 7, outcome: "replaced" }),
      { ...start, lastOutcome: "replaced" },
    ],
    ["nothing is known before the session opened", null, "agent-goal-updated", updated(view()), null],
  ];
  it.each(cases)("%s", (_, state, name, payload, expected) => {
    expect(goalReducer(state, name, payload)).toEqual(expected);
  });

  const rest: [string, GoalView | null, boolean][] = [
    ["no goal", null, true],
    ["a goal just set (idle, active)", view(), false],
    ["a goal turn", view({ phase: "running_turn" }), false],
    ["an evaluation", view({ phase: "evaluating" }), false],
    ["a pause under way", view({ status: "paused", phase: "pausing" }), false],
    ["a paused goal", view({ status: "paused" }), true],
    ["a goal out of budget", view({ status: "budget_limited", stop_reason: "budget_rounds" }), true],
    ["a complete goal", view({ status: "complete" }), true],
  ];
  it.each(rest)("the loop is at rest with %s: %s", (_, goalView, expected) => {
    expect(goalAtRest(goalView)).toBe(expected);
  });
});

describe("the open session when the goal loop comes to rest", () => {
  const running = conversationReducer(emptyConversation, {
    type: "event",
    name: "agent-text-delta",
    payload: { session_id: "s1", text: "正在修改" },
    at: 1,
  });
  const open: Selected = { session, conversation: running, loading: false, busy: true, rewindable: [] };

  it("stops being busy and ends the turn it showed when a working goal pauses", () => {
    const next = settleSelected(open, view({ status: "paused", phase: "pausing" }), view({ status: "paused" }));
    expect(next.busy).toBe(false);
    expect(next.conversation.items.at(-1)).toMatchObject({ kind: "assistant", status: "completed" });
  });

  it.each([
    ["a goal that keeps working", view({ phase: "running_turn" }), view({ phase: "evaluating" })],
    ["a turn of its own while the goal stays paused", view({ status: "paused" }), view({ status: "paused", auto_approve: false })],
    ["a goal loaded before any event", null, view({ status: "paused" })],
  ])("is left as it is for %s", (_, before, after) => {
    expect(settleSelected(open, before, after)).toBe(open);
  });
});

// One shell for the file: the page listens once, the tests answer calls and send events.
let shell: FakeShell;
let answers: FakeShell["answers"];
let calls: FakeShell["calls"];
const emit = (name: string, payload: unknown) => shell.emit(name, payload);

beforeAll(() => {
  shell = fakeShell();
  ({ answers, calls } = shell);
  startGoals();
});

afterEach(() => {
  selected.set(null);
  clearNotices();
  shell.reset();
  act(() => render(null, document.body));
});

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

async function openSession(stored: GoalView | null, meta: SessionMeta = session) {
  answers.goal_status = () => stored;
  selected.set({ session: meta, conversation: emptyConversation, loading: false, busy: false, rewindable: [] });
  await settle();
}

describe("the goal commands", () => {
  it("load the goal of the session that opens", async () => {
    await openSession(view({ status: "paused", stop_reason: "app_restarted" }));
    expect(calls).toEqual([{ command: "goal_status", args: { sessionId: "s1" } }]);
    expect(goal.get()?.view?.stop_reason).toBe("app_restarted");
  });

  it("set the objective as typed", async () => {
    await openSession(null);
    answers.goal_set = (args) => view({ objective: String(args.objective).trim() });
    expect(await setGoal("  让测试通过")).toBe(true);
    expect(calls.at(-1)).toEqual({ command: "goal_set", args: { sessionId: "s1", workingDir: "/tmp/p", objective: "  让测试通过" } });
    expect(goal.get()?.view?.objective).toBe("让测试通过");
    // The objective is the goal's first user message, shown as the store keeps it.
    expect(selected.get()?.conversation.items).toEqual([{ kind: "user", content: "  让测试通过", images: [], clientMessageId: null }]);
    expect(await setGoal("   ")).toBe(false);
    expect(calls.at(-1)?.command).toBe("goal_set");
    expect(calls.length).toBe(2);
  });


  it("keep the events that came before the answer", async () => {
    await openSession(view({ phase: "running_turn" }));
    selected.set({ ...selected.get()!, busy: true });
    // The controller announces the pause and its end before its answer reaches the page.
    answers.goal_pause = () => {
      emit("agent-goal-updated", updated(view({ status: "paused", phase: "pausing", stop_reason: "user_pause" })));
      emit("agent-goal-updated", updated(view({ status: "paused", stop_reason: "user_pause" })));
      return view({ status: "paused", phase: "pausing", stop_reason: "user_pause" });
    };
    expect(await pauseGoal()).toBe(true);
    expect(goal.get()?.view).toMatchObject({ status: "paused", phase: "idle" });
    expect(selected.get()?.busy).toBe(false);
  });

  it("show a refusal as the shell words it", async () => {
    await openSession(null);
    answers.goal_set = () => {
      throw "计划模式下不能启动目标，请先点「开始执行」或切换权限档";
    };
    expect(await setGoal("目标")).toBe(false);
    expect(lastNotice()).toBe("计划模式下不能启动目标，请先点「开始执行」或切换权限档");
    expect(goal.get()?.view).toBeNull();
    // The objective's message is taken back with the refusal.
    expect(selected.get()?.conversation.items).toEqual([]);
  });
});

describe("plan mode", () => {
  it("is entered through the session's permission mode", async () => {
    await openSession(null);
    answers.session_update_settings = (args) => ({ ...session, permission_mode: args.permissionMode });
    await enterPlanMode(selected.get()!.session);
    expect(calls.at(-1)).toEqual({ command: "session_update_settings", args: { workingDir: "/tmp/p", sessionId: "s1", permissionMode: "plan" } });
    expect(selected.get()?.session.permission_mode).toBe("plan");
  });

  it("is left with the mode from before it", async () => {
    await openSession(null, { ...session, permission_mode: "plan", plan_ready: true });
    answers.session_exit_plan_mode = () => ({ ...session, permission_mode: "manual", plan_ready: true, restored_from_fallback: false, already_exited: false });
    await leavePlanMode();
    expect(calls.at(-1)).toEqual({ command: "session_exit_plan_mode", args: { workingDir: "/tmp/p", sessionId: "s1" } });
    expect(selected.get()?.session.permission_mode).toBe("manual");
  });
});

describe("the goal panel and the plan bar", () => {
  const buttons = () => [...document.querySelectorAll("button")].map((b) => b.getAttribute("data-action"));

  it.each([
    ["active", view({ phase: "running_turn" }), ["goal-replace", "goal-pause"]],
    ["active between turns", view(), ["goal-replace", "goal-pause", "goal-clear"]],
    ["paused", view({ status: "paused", stop_reason: "user_pause", display_stop_reason: "已手动暂停" }), ["goal-replace", "goal-resume", "goal-clear"]],
    ["budget_limited", view({ status: "budget_limited", window_iteration: 30 }), ["goal-replace", "goal-resume", "goal-clear"]],
    ["complete", view({ status: "complete", reason_code: "met", display_reason: "校验通过，目标已完成" }), ["goal-clear"]],
  ])("offers what a %s goal allows", async (_, goalView, actions) => {
    await openSession(goalView);
    act(() => render(h(GoalPanel, { session }), document.body));
    expect(buttons()).toEqual(actions);
    expect(document.querySelector("[data-testid=goal-text]")?.textContent).toBe("让测试通过");
    if (goalView.display_stop_reason) expect(document.querySelector("[data-testid=goal-stop]")?.textContent).toBe(goalView.display_stop_reason);
  });

  it("shows the budget of the window and follows the iterations", async () => {
    await openSession(view({ phase: "evaluating" }));
    act(() => render(h(GoalPanel, { session }), document.body));
    act(() => emit("agent-goal-iteration", iteration({ iteration: 3, window_iteration: 3 })));
    expect(document.querySelector("[data-testid=goal-budget]")?.textContent).toBe("第 1 个预算窗口：3/30 轮 · 0 分钟/120 分钟");
    expect(document.querySelector("[data-testid=goal-iterations]")?.textContent).toBe("已校验 3 次未通过");
  });

  it("sets a goal from its form", async () => {
    await openSession(null);
    answers.goal_set = () => view();
    act(() => render(h(GoalPanel, { session }), document.body));
    act(() => (document.querySelector("[data-action=goal-new]") as HTMLButtonElement).click());
    const input = document.querySelector("[data-testid=goal-objective]") as HTMLTextAreaElement;
    act(() => {
      input.value = "让测试通过";
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => {
      (document.querySelector("[data-action=goal-submit]") as HTMLButtonElement).click();
      await settle();
    });
    expect(calls.at(-1)?.command).toBe("goal_set");
    expect(document.querySelector("[data-testid=goal-status]")?.textContent).toBe("进行中");
  });

  it("replaces the objective from the form, starting from the old one, and switches automatic approval", async () => {
    await openSession(view());
    answers.goal_replace = (args) => view({ objective: args.objective as string });
    answers.goal_set_auto_approve = (args) => view({ auto_approve: args.enabled as boolean });
    act(() => render(h(GoalPanel, { session }), document.body));
    act(() => (document.querySelector("[data-action=goal-replace]") as HTMLButtonElement).click());
    const input = document.querySelector("[data-testid=goal-objective]") as HTMLTextAreaElement;
    expect(input.value).toBe("让测试通过");
    act(() => {
      input.value = "让测试更快";
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => {
      (document.querySelector("[data-action=goal-submit]") as HTMLButtonElement).click();
      await settle();
    });
    expect(calls.at(-1)).toEqual({ command: "goal_replace", args: { sessionId: "s1", workingDir: "/tmp/p", objective: "让测试更快" } });
    expect(document.querySelector("[data-testid=goal-text]")?.textContent).toBe("让测试更快");
    await act(async () => {
      (document.querySelector("[data-action=goal-auto-approve]") as HTMLInputElement).click();
      await settle();
    });
    expect(calls.at(-1)).toEqual({ command: "goal_set_auto_approve", args: { sessionId: "s1", enabled: false } });
  });

  it.each([
    ["a session not in plan mode", { permission_mode: "auto" as const }, "enter-plan", null],
    ["a session planning", { permission_mode: "plan" as const }, "leave-plan", "计划模式：助手只调研和给出方案，不修改文件"],
    ["a finished plan", { permission_mode: "plan" as const, plan_ready: true }, "execute-plan", "计划已就绪"],
  ])("the plan bar of %s", (_, change, action, text) => {
    act(() => render(h(PlanBar, { session: { ...session, ...change } }), document.body));
    expect(buttons()).toEqual([action]);
    expect(document.querySelector(".plan-text")?.textContent ?? null).toBe(text);
    if (action === "execute-plan") expect(document.querySelector("button")?.textContent).toBe("开始执行");
  });
});
