import { describe, expect, it } from "vitest";
import { conversationReducer, emptyConversation, type ConversationAction, type ConversationState, type Item } from "../src/chat/reducer";
import type { DisplayMessage } from "../src/ipc/types";

const session = { session_id: "s1", working_dir: "/w" };

// A turn as the shell emits it: the envelope's members, then the payload's.
function events(list: [string, Record<string, unknown>][], from = 1000): ConversationAction[] {
  return list.map(([name, payload], index) => ({ type: "event", name, payload: { type: name, ...session, ...payload }, at: from + index * 10 }));
}

function run(actions: ConversationAction[], state: ConversationState = emptyConversation): ConversationState {
  return actions.reduce(conversationReducer, state);
}

// What the store and the live road may differ in: when the turn began and ended, and the run
// times the store records for calls.
function withoutTimes(items: Item[]): unknown {
  return JSON.parse(
    JSON.stringify(items, (key, value) => (["startedAt", "completedAt", "durationMs"].includes(key) ? null : value)),
  );
}

const listFilesTurn: [string, Record<string, unknown>][] = [
  ["agent-started", {}],
  ["agent-phase-change", { phase: { type: "thinking" } }],
  ["agent-text-delta", { text: "我先看看" }],
  ["agent-text-delta", { text: "目录。" }],
  ["agent-tool-call-streaming", { call_id: "c1", index: 0, name: "bash", hint: "" }],
  ["agent-tool-call-started", { call_id: "c1", name: "bash", arguments: '{"command":"ls"}' }],
  ["agent-phase-change", { phase: { type: "calling_tool", tool_name: "bash" } }],
  ["agent-tool-output-chunk", { call_id: "c1", chunk: "a.txt\n" }],
  ["agent-tool-call-result", { call_id: "c1", output: "a.txt\n", success: true, kind: null, name: "bash" }],
  ["agent-text-delta", { text: "目录里有 **a.txt**。" }],
  ["agent-turn-complete", { stop_reason: "end_turn" }],
  ["agent-phase-change", { phase: { type: "idle" } }],
];

const listFilesStored: DisplayMessage[] = [
  { role: "user", content: "列出文件", clientMessageId: "m1" },
  {
    role: "assistant",
    content: "我先看看目录。\n\n目录里有 **a.txt**。",
    reasoning: "",
    textSegments: [
      { text: "我先看看目录。", requestId: 1, purpose: "progress" },
      { text: "目录里有 **a.txt**。", requestId: 2, purpose: "final_candidate" },
    ],
    timeline: [
      { kind: "text", index: 0 },
      { kind: "tool", callId: "c1" },
      { kind: "text", index: 1 },
    ],
    toolCalls: [
      { id: "c1", name: "bash", arguments: '{"command":"ls"}', output: "a.txt\n", success: true, durationMs: 31, pendingApproval: false, outputIsSummary: false },
    ],
    startedAt: 1000,
    completedAt: 1100,
    status: "completed",
  },
];

describe("one renderer for stored and live conversations", () => {
  it("a streamed turn ends in the state its stored records load into", () => {
    const live = run([{ type: "user-sent", content: "列出文件", clientMessageId: "m1" }, ...events(listFilesTurn)]);
    const stored = run([{ type: "loaded", messages: listFilesStored }]);
    expect(withoutTimes(live.items)).toEqual(withoutTimes(stored.items));
    expect(live.phase).toBeNull();
  });

  it("a stored failed call, a turn still running and an error notice load as they were shown", () => {
    const stored = run([
      {
        type: "loaded",
        messages: [
          { role: "user", content: "改一下" },
          {
            role: "assistant",
            content: "",
            reasoning: "想一想",
            toolCalls: [{ id: "e1", name: "edit_file", arguments: "{}", output: "not found", success: false, pendingApproval: false, outputIsSummary: false }],
            status: "running",
          },
          { role: "error", message: "请求过多", category: "rate_limit" },
        ],
      },
    ]);
    const live = run([
      { type: "user-sent", content: "改一下", clientMessageId: null },
      ...events([
        ["agent-tool-call-started", { call_id: "e1", name: "edit_file", arguments: "{}" }],
        ["agent-tool-call-result", { call_id: "e1", output: "not found", success: false }],
      ]),
    ]);
    const [, turn, error] = stored.items;
    expect(turn).toMatchObject({ kind: "assistant", status: "running", reasoning: "想一想", blocks: [{ kind: "tool", callId: "e1" }] });
    expect(turn.kind === "assistant" && turn.tools.e1.status).toBe("failed");
    expect(error).toEqual({ kind: "error", message: "请求过多", category: "rate_limit" });
    // The same failure seen live, before the turn ends.
    const liveTurn = live.items[1];
    expect(liveTurn.kind === "assistant" && liveTurn.tools.e1).toMatchObject({ status: "failed", output: "not found" });
  });

  it("a stored turn without a timeline shows its text, then its calls", () => {
    const state = run([
      {
        type: "loaded",
        messages: [
          {
            role: "assistant",
            content: "完成",
            reasoning: "",
            toolCalls: [{ id: "t1", name: "read_file", arguments: '{"file_path":"a"}', pendingApproval: true, outputIsSummary: false }],
          },
        ],
      },
    ]);
    const turn = state.items[0];
    expect(turn).toMatchObject({ status: "completed", blocks: [{ kind: "text", text: "完成" }, { kind: "tool", callId: "t1" }] });
    expect(turn.kind === "assistant" && turn.tools.t1.status).toBe("awaiting_approval");
  });
});

describe("live events", () => {
  it("text after a tool call opens a new text block; text before it stays one block", () => {
    const state = run(events(listFilesTurn.slice(0, 10)));
    const turn = state.items[0];
    expect(turn.kind === "assistant" && turn.blocks).toEqual([
      { kind: "text", text: "我先看看目录。" },
      { kind: "tool", callId: "c1" },
      { kind: "text", text: "目录里有 **a.txt**。" },
    ]);
    expect(state.phase).toBe("calling_tool");
  });

  it("a live call has no duration; a stored one shows the duration the store recorded", () => {
    const live = run(events(listFilesTurn.slice(0, 9))).items[0];
    expect(live.kind === "assistant" && live.tools.c1.durationMs).toBeNull();
    const stored = run([{ type: "loaded", messages: listFilesStored }]).items[1];
    expect(stored.kind === "assistant" && stored.tools.c1.durationMs).toBe(31);
  });

  it("an approval holds the card until it is resolved", () => {
    const asked = run(
      events([
        ["agent-tool-call-started", { call_id: "w1", name: "write_file", arguments: '{"file_path":"a","content":"x"}' }],
        ["agent-approval-needed", { call_id: "w1", tool: "write_file" }],
      ]),
    );
    const card = (s: ConversationState) => {
      const turn = s.items[0];
      return turn.kind === "assistant" ? turn.tools.w1.status : null;
    };
    expect(card(asked)).toBe("awaiting_approval");
    expect(card(run(events([["agent-approval-resolved", { call_id: "w1", resolved_by: "user" }]]), asked))).toBe("running");
  });

  const endings: [string, [string, Record<string, unknown>][], unknown][] = [
    [
      "a cancelled turn keeps what it showed and fails its open calls",
      [
        ["agent-text-delta", { text: "开始" }],
        ["agent-tool-call-started", { call_id: "b1", name: "bash", arguments: '{"command":"sleep 9"}' }],
        ["agent-turn-cancelled", {}],
      ],
      { status: "cancelled", toolStatus: "failed", items: 1 },
    ],
    [
      "an error drops an empty turn and shows the error with its category",
      [
        ["agent-started", {}],
        ["agent-error", { message: "密钥无效", http_status: 401, code: null, category: "auth" }],
      ],
      { items: 1, error: { kind: "error", message: "密钥无效", category: "auth" } },
    ],
    ["a completed turn that showed nothing leaves nothing", [["agent-started", {}], ["agent-turn-complete", { stop_reason: "end_turn" }]], { items: 0 }],
  ];
  it.each(endings)("%s", (_, list, expected) => {
    const state = run(events(list));
    const want = expected as { status?: string; toolStatus?: string; items: number; error?: unknown };
    expect(state.items).toHaveLength(want.items);
    expect(state.phase).toBeNull();
    if (want.status) {
      const turn = state.items[0];
      expect(turn.kind === "assistant" && turn.status).toBe(want.status);
      expect(turn.kind === "assistant" && turn.tools.b1.status).toBe(want.toolStatus);
    }
    if (want.error) expect(state.items[state.items.length - 1]).toEqual(want.error);
  });

  it("unrelated and malformed events change nothing", () => {
    const before = run(events(listFilesTurn.slice(0, 4)));
    for (const [name, payload] of [
      ["agent-goal-updated", { goal: null }],
      ["agent-text-delta", { text: 5 }],
      ["agent-tool-call-result", { output: "no id" }],
      ["agent-tool-output-chunk", { call_id: "c9" }],
    ] as [string, Record<string, unknown>][]) {
      expect(conversationReducer(before, { type: "event", name, payload, at: 5 })).toEqual(before);
    }
  });

  it("never changes the state it is given", () => {
    const before = run(events(listFilesTurn.slice(0, 6)));
    const frozen = JSON.stringify(before);
    run(events(listFilesTurn.slice(6)), before);
    expect(JSON.stringify(before)).toBe(frozen);
  });
});
