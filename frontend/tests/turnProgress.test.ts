import { describe, expect, it } from "vitest";
import { conversationReducer, emptyConversation, type AssistantItem, type ConversationState } from "../src/chat/reducer";
import { elapsedText, turnStep } from "../src/chat/turnProgress";
import type { AgentEventName } from "../generated/events";
import { eventAction } from "./fixtures";

const session = { session_id: "s1", working_dir: "/w" };

function after(list: [AgentEventName, Record<string, unknown>][]): { state: ConversationState; turn: AssistantItem } {
  const state = list
    .map(([name, payload], index) => eventAction(name, { type: name, ...session, ...payload }, 1000 + index * 10))
    .reduce(conversationReducer, emptyConversation);
  const turn = state.items[state.items.length - 1];
  if (turn.kind !== "assistant") throw new Error("no running turn");
  return { state, turn };
}

const started: [AgentEventName, Record<string, unknown>] = ["agent-started", {}];
const bashCall: [AgentEventName, Record<string, unknown>][] = [
  ["agent-tool-call-streaming", { call_id: "c1", index: 0, name: "bash", hint: "" }],
  ["agent-tool-call-started", { call_id: "c1", name: "bash", arguments: '{"command":"make"}' }],
];

describe("the step a running turn shows", () => {
  const cases: { name: string; events: [AgentEventName, Record<string, unknown>][]; step: string }[] = [
    { name: "a turn just started waits for the model", events: [started], step: "等待模型回复…" },
    { name: "a new round waits for the model", events: [started, ["agent-phase-change", { phase: "thinking" }]], step: "等待模型回复…" },
    {
      name: "a tool that runs is named",
      events: [started, ...bashCall, ["agent-phase-change", { phase: { type: "calling_tool", tool_name: "bash" } }]],
      step: "正在调用 bash…",
    },
    {
      name: "the model is waited for again once the tool has ended",
      events: [
        started,
        ...bashCall,
        ["agent-phase-change", { phase: { type: "calling_tool", tool_name: "bash" } }],
        ["agent-tool-call-result", { call_id: "c1", output: "ok\n", success: true, kind: null, name: "bash" }],
      ],
      step: "等待模型回复…",
    },
    {
      name: "a call held for approval waits for the user's approval",
      events: [
        started,
        ["agent-tool-call-streaming", { call_id: "w1", index: 0, name: "write_file", hint: "" }],
        ["agent-approval-needed", { call_id: "w1", tool: "write_file" }],
        ["agent-phase-change", { phase: "waiting_approval" }],
      ],
      step: "等待你的批准…",
    },
    { name: "a question waits for the user's answer", events: [started, ["agent-phase-change", { phase: "waiting_approval" }]], step: "等待你的回应…" },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const { state, turn } = after(c.events);
      expect(turnStep(state.phase, turn)).toBe(c.step);
    });
  }
});

describe("the elapsed time of a turn", () => {
  it("reads as a clock from the first second on", () => {
    const cases: [number, string][] = [
      [0, "0:00"],
      [999, "0:00"],
      [7_000, "0:07"],
      [750_400, "12:30"],
      [3_723_000, "1:02:03"],
      [-5, "0:00"],
    ];
    for (const [ms, shown] of cases) expect(elapsedText(ms), String(ms)).toBe(shown);
  });
});
