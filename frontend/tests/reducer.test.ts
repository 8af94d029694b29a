import { describe, expect, it } from "vitest";
import { conversationReducer, emptyConversation, promptNumbers, toolLabel, type ConversationAction, type ConversationState, type Item } from "../src/chat/reducer";
import type { AgentEventName } from "../generated/events";
import type { DisplayMessage } from "../src/ipc/types";
import { eventAction } from "./fixtures";

const session = { session_id: "s1", working_dir: "/w" };

// A turn as the shell emits it: the envelope's members, then the payload's.
function events(list: [AgentEventName, Record<string, unknown>][], from = 1000): ConversationAction[] {
  return list.map(([name, payload], index) => eventAction(name, { type: name, ...session, ...payload }, from + index * 10));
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

const listFilesTurn: [AgentEventName, Record<string, unknown>][] = [
  ["agent-started", {}],
  ["agent-phase-change", { phase: "thinking" }],
  ["agent-text-delta", { text: "我先看看" }],
  ["agent-text-delta", { text: "目录。" }],
  ["agent-tool-call-streaming", { call_id: "c1", index: 0, name: "bash", hint: "" }],
  ["agent-tool-call-started", { call_id: "c1", name: "bash", arguments: '{"command":"ls"}' }],
  ["agent-phase-change", { phase: { type: "calling_tool", tool_name: "bash" } }],
  ["agent-tool-output-chunk", { call_id: "c1", chunk: "a.txt\n" }],
  ["agent-tool-call-result", { call_id: "c1", output: "a.txt\n", success: true, kind: null, name: "bash" }],
  ["agent-text-delta", { text: "目录里有 **a.txt**。" }],
  ["agent-turn-complete", { stop_reason: "end_turn" }],
  ["agent-phase-change", { phase: "idle" }],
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

  it("a reply a failure broke off mid-word shows as cut off, live as stored", () => {
    const live = run([
      { type: "user-sent", content: "讲个故事", clientMessageId: "m1" },
      ...events([
        ["agent-started", {}],
        ["agent-text-delta", { text: "从前有座" }],
        ["agent-error", { message: "连接中断", http_status: null, code: null, category: "network" }],
        ["agent-turn-complete", { stop_reason: "provider_error" }],
        ["agent-phase-change", { phase: "idle" }],
      ]),
    ]);
    const stored = run([
      {
        type: "loaded",
        messages: [
          { role: "user", content: "讲个故事", clientMessageId: "m1" },
          { role: "assistant", content: "从前有座", reasoning: "", toolCalls: [], status: "interrupted" },
          { role: "error", message: "连接中断", category: "network" },
        ],
      },
    ]);
    expect(live.items.map((item) => (item.kind === "assistant" ? item.status : item.kind))).toEqual(["user", "interrupted", "error"]);
    expect(withoutTimes(live.items)).toEqual(withoutTimes(stored.items));
  });

  it("a stored running turn is still at work while its turn runs, and cut off when none runs", () => {
    const messages: DisplayMessage[] = [
      { role: "user", content: "写一份总结" },
      {
        role: "assistant",
        content: "先列出要点：",
        reasoning: "",
        toolCalls: [{ id: "b1", name: "bash", arguments: '{"command":"ls"}', output: "", pendingApproval: false, outputIsSummary: false }],
        status: "running",
      },
    ];
    const running = run([{ type: "loaded", messages, turnRunning: true }]).items[1];
    expect(running.kind === "assistant" && [running.status, running.tools.b1.status]).toEqual(["running", "running"]);
    const cutOff = run([{ type: "loaded", messages, turnRunning: false }]).items[1];
    expect(cutOff.kind === "assistant" && [cutOff.status, cutOff.tools.b1.status]).toEqual(["interrupted", "failed"]);
    expect(cutOff.kind === "assistant" && cutOff.blocks[0]).toEqual({ kind: "text", text: "先列出要点：" });
  });

  it("a goal's turns show apart, live as stored", () => {
    const live = run([
      { type: "user-sent", content: "把测试修好", clientMessageId: null },
      ...events([
        ["agent-started", {}],
        ["agent-text-delta", { text: "先修第一个。" }],
      ]),
      { type: "goal-continued" },
      ...events([
        ["agent-started", {}],
        ["agent-text-delta", { text: "再修第二个。" }],
        ["agent-turn-complete", { stop_reason: "natural", goal_outcome: "complete" }],
      ]),
    ]);
    const assistant = (content: string): DisplayMessage => ({ role: "assistant", content, reasoning: "", toolCalls: [], status: "completed" });
    const stored = run([{ type: "loaded", messages: [{ role: "user", content: "把测试修好" }, assistant("先修第一个。"), assistant("再修第二个。")] }]);
    expect(withoutTimes(live.items)).toEqual(withoutTimes(stored.items));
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

  // The shell names most phases as text, the tool phase as an object with the tool's name.
  const phases: [string, unknown, string | null][] = [
    ["thinking", "thinking", "thinking"],
    ["a wait for an approval or an answer", "waiting_approval", "waiting_approval"],
    ["a tool", { type: "calling_tool", tool_name: "bash" }, "calling_tool"],
    ["idle", "idle", null],
    ["a phase without a name", { tool_name: "bash" }, null],
  ];
  it.each(phases)("the phase of %s", (_, phase, expected) => {
    const state = run(events([["agent-started", {}], ["agent-phase-change", { phase }]]));
    expect(state.phase).toBe(expected);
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

  const endings: [string, [AgentEventName, Record<string, unknown>][], unknown][] = [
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
    ] as [AgentEventName, Record<string, unknown>][]) {
      expect(conversationReducer(before, eventAction(name, payload, 5))).toEqual(before);
    }
  });

  it("never changes the state it is given", () => {
    const before = run(events(listFilesTurn.slice(0, 6)));
    const frozen = JSON.stringify(before);
    run(events(listFilesTurn.slice(6)), before);
    expect(JSON.stringify(before)).toBe(frozen);
  });
});

// Recorded turns of the kinds a live conversation meets, each with the records the store keeps of
// it: streamed live, each must end in the state its records load into.
const longReply = "第一段说明。".repeat(120) + "\n\n```ts\nconst done = true;\n```\n";
const streams: [string, [AgentEventName, Record<string, unknown>][], DisplayMessage][] = [
  [
    "a long reply in many small deltas",
    [
      ["agent-started", {}],
      ["agent-context-stats", { sent_tokens: 5200, ctx_window: 128000, counter: "tokenizer" }],
      ...Array.from(longReply.match(/[\s\S]{1,7}/g)!, (piece): [AgentEventName, Record<string, unknown>] => ["agent-text-delta", { text: piece }]),
      ["agent-token-usage", { prompt_tokens: 5210, completion_tokens: 640, cached_tokens: 4096, total_tokens: 5850 }],
      ["agent-turn-complete", { stop_reason: "end_turn" }],
    ],
    {
      role: "assistant",
      content: longReply,
      reasoning: "",
      textSegments: [{ text: longReply, purpose: "final_candidate" }],
      timeline: [{ kind: "text", index: 0 }],
      toolCalls: [],
      tokenUsage: { prompt_tokens: 5210, completion_tokens: 640, cached_tokens: 4096, total_tokens: 5850, request_id: 3 },
      contextStats: { sent_tokens: 5200, ctx_window: 128000, counter: "tokenizer", system_tokens: 900 },
      status: "completed",
    },
  ],
  [
    "parallel tool calls whose results come back out of order",
    [
      ["agent-started", {}],
      ["agent-tool-call-started", { call_id: "g1", name: "grep", arguments: '{"pattern":"TODO"}' }],
      ["agent-tool-call-started", { call_id: "g2", name: "glob", arguments: '{"pattern":"*.ts"}' }],
      ["agent-tool-call-result", { call_id: "g2", output: "a.ts", success: true }],
      ["agent-tool-call-result", { call_id: "g1", output: "a.ts:3: TODO", success: true }],
      ["agent-text-delta", { text: "找到一处 TODO。" }],
      ["agent-turn-complete", { stop_reason: "end_turn" }],
    ],
    {
      role: "assistant",
      content: "找到一处 TODO。",
      reasoning: "",
      textSegments: [{ text: "找到一处 TODO。", purpose: "final_candidate" }],
      timeline: [{ kind: "tool", callId: "g1" }, { kind: "tool", callId: "g2" }, { kind: "text", index: 0 }],
      toolCalls: [
        { id: "g1", name: "grep", arguments: '{"pattern":"TODO"}', output: "a.ts:3: TODO", success: true, pendingApproval: false, outputIsSummary: false },
        { id: "g2", name: "glob", arguments: '{"pattern":"*.ts"}', output: "a.ts", success: true, pendingApproval: false, outputIsSummary: false },
      ],
      status: "completed",
    },
  ],
  [
    "an approval granted by the user",
    [
      ["agent-started", {}],
      ["agent-tool-call-started", { call_id: "w1", name: "write_file", arguments: '{"file_path":"/etc/x","content":"1"}' }],
      ["agent-approval-needed", { call_id: "w1", tool_name: "write_file", reason: "写入项目之外的文件", call: { id: "w1", name: "write_file", arguments: '{"file_path":"/etc/x","content":"1"}' } }],
      ["agent-approval-resolved", { call_id: "w1", resolved_by: "user" }],
      ["agent-tool-call-result", { call_id: "w1", output: "wrote 1 byte", success: true }],
      ["agent-turn-complete", { stop_reason: "end_turn" }],
    ],
    {
      role: "assistant",
      content: "",
      reasoning: "",
      timeline: [{ kind: "tool", callId: "w1" }],
      toolCalls: [{ id: "w1", name: "write_file", arguments: '{"file_path":"/etc/x","content":"1"}', output: "wrote 1 byte", success: true, pendingApproval: false, outputIsSummary: false }],
      status: "completed",
    },
  ],
  [
    "a question answered by the user",
    [
      ["agent-started", {}],
      ["agent-tool-call-started", { call_id: "q1", name: "request_user_input", arguments: '{"questions":[]}' }],
      ["agent-user-input-needed", { request_id: 7, batch: false, questions: [{ header: "框架", question: "用哪个？", mode: "single", custom: false, options: [{ label: "Vue", description: null }, { label: "Preact", description: null }] }] }],
      ["agent-tool-call-result", { call_id: "q1", output: "Preact", success: true }],
      ["agent-text-delta", { text: "好，用 Preact。" }],
      ["agent-turn-complete", { stop_reason: "end_turn" }],
    ],
    {
      role: "assistant",
      content: "好，用 Preact。",
      reasoning: "",
      textSegments: [{ text: "好，用 Preact。", purpose: "final_candidate" }],
      timeline: [{ kind: "tool", callId: "q1" }, { kind: "text", index: 0 }],
      toolCalls: [{ id: "q1", name: "request_user_input", arguments: '{"questions":[]}', output: "Preact", success: true, pendingApproval: false, outputIsSummary: false }],
      status: "completed",
    },
  ],
  [
    "a turn cancelled mid-stream",
    [
      ["agent-started", {}],
      ["agent-text-delta", { text: "正在" }],
      ["agent-text-delta", { text: "分析" }],
      ["agent-turn-cancelled", {}],
    ],
    { role: "assistant", content: "正在分析", reasoning: "", textSegments: [{ text: "正在分析", purpose: "final_candidate" }], timeline: [{ kind: "text", index: 0 }], toolCalls: [], status: "cancelled" },
  ],
  [
    "a retried round",
    [
      ["agent-started", {}],
      ["agent-round-retrying", { attempt: 1, reason: "502" }],
      ["agent-stream-recovery", { attempt: 1 }],
      ["agent-text-delta", { text: "重试后完成。" }],
      ["agent-turn-complete", { stop_reason: "end_turn" }],
    ],
    { role: "assistant", content: "重试后完成。", reasoning: "", textSegments: [{ text: "重试后完成。", purpose: "final_candidate" }], timeline: [{ kind: "text", index: 0 }], toolCalls: [], status: "completed" },
  ],
];

describe("recorded streams end as their stored records", () => {
  it.each(streams)("%s", (_, list, record) => {
    const live = run(events(list));
    const stored = run([{ type: "loaded", messages: [record] }]);
    expect(withoutTimes(live.items)).toEqual(withoutTimes(stored.items));
    expect(live.phase).toBeNull();
    expect(live.notice).toBeNull();
  });

  it("while it runs, a question is a card of its own and a retry is a notice", () => {
    const [, questions] = streams[3];
    const asking = run(events(questions.slice(0, 3)));
    const turn = asking.items[0];
    expect(turn.kind === "assistant" && turn.blocks).toEqual([
      { kind: "tool", callId: "q1" },
      { kind: "question", requestId: 7 },
    ]);
    expect(turn.kind === "assistant" && turn.questions[7].questions[0].options.map((o) => o.label)).toEqual(["Vue", "Preact"]);
    const answered = conversationReducer(asking, { type: "question-answered", requestId: 7, answers: ["框架：Preact"] });
    const after = answered.items[0];
    expect(after.kind === "assistant" && after.questions[7].answered).toEqual(["框架：Preact"]);

    const [, retry] = streams[5];
    expect(run(events(retry.slice(0, 2))).notice).toEqual({ kind: "retrying", attempt: 1, message: "502" });
    expect(run(events(retry.slice(0, 4))).notice).toBeNull();
  });

  // The payloads as the shell's event map writes them (app/frontend_events/events.tsv).
  it.each([
    ["a retry", ["agent-round-retrying", { attempt: 2, budget_left_secs: 100, reason: "502 Bad Gateway", wait_secs: 4 }], { kind: "retrying", attempt: 2, message: "502 Bad Gateway" }],
    [
      "a rate limit",
      ["agent-rate-limited", { auto_resuming: true, category: "rate_limited", reset_at_display: "10:30", reset_label: "", secs_until_reset: 60, server_message: "quota exceeded" }],
      { kind: "rate_limited", message: "quota exceeded" },
    ],
    ["a rate limit without the server's text", ["agent-rate-limited", { auto_resuming: false, reset_at_display: "", reset_label: "", server_message: null }], { kind: "rate_limited", message: null }],
    ["a reconnected stream", ["agent-stream-recovery", { attempt: 3, max_attempts: 5 }], { kind: "stream_recovery", attempt: 3 }],
    ["a compaction", ["agent-compaction-started", { trigger: "auto" }], { kind: "compacting" }],
  ] as [string, [AgentEventName, Record<string, unknown>], unknown][])("%s is a notice with the shell's text", (_, event, notice) => {
    expect(run(events([["agent-started", {}], event])).notice).toEqual(notice);
  });

  it("an error of no known category shows none, as after a reload", () => {
    const failed = run(events([["agent-started", {}], ["agent-error", { category: "unknown", message: "连接中断" }]]));
    expect(failed.items.at(-1)).toEqual({ kind: "error", message: "连接中断", category: null });
    const known = run(events([["agent-started", {}], ["agent-error", { category: "network_error", message: "连接中断" }]]));
    expect(known.items.at(-1)).toEqual({ kind: "error", message: "连接中断", category: "network_error" });
  });

  it("a turn shows its latest usage and context fill; malformed and all-zero figures are not shown", () => {
    const [, reply] = streams[0];
    const turn = run(events(reply)).items[0];
    expect(turn.kind === "assistant" && [turn.usage, turn.context]).toEqual([
      { prompt: 5210, completion: 640, cached: 4096 },
      { sent: 5200, window: 128000 },
    ]);
    const bad = run(events([["agent-started", {}], ["agent-text-delta", { text: "x" }], ["agent-token-usage", { prompt_tokens: -1, completion_tokens: 2 }], ["agent-token-usage", { prompt_tokens: 0, completion_tokens: 0 }], ["agent-context-stats", { sent_tokens: 5, ctx_window: 0 }], ["agent-context-stats", { sent_tokens: 0, ctx_window: 8 }]])).items[0];
    expect(bad.kind === "assistant" && [bad.usage, bad.context]).toEqual([null, null]);
  });

  it("an approval card carries the risk notes until it is resolved", () => {
    const [, approval] = streams[2];
    const asked = run(events(approval.slice(0, 3))).items[0];
    expect(asked.kind === "assistant" && asked.tools.w1).toMatchObject({ status: "awaiting_approval", riskNotes: "写入项目之外的文件" });
    const resolved = run(events(approval.slice(0, 4))).items[0];
    expect(resolved.kind === "assistant" && resolved.tools.w1).toMatchObject({ status: "running", riskNotes: null });
  });

  it("a message sent while a turn runs steers it: what follows is a turn after the message", () => {
    const state = run([
      ...events([["agent-started", {}], ["agent-text-delta", { text: "先看" }]]),
      { type: "user-sent", content: "顺便看测试", clientMessageId: null },
      ...events([["agent-text-delta", { text: "好的" }], ["agent-turn-complete", { stop_reason: "end_turn" }]], 2000),
    ]);
    expect(state.items.map((item) => item.kind)).toEqual(["assistant", "user", "assistant"]);
    expect(state.items.map((item) => (item.kind === "assistant" ? item.status : null))).toEqual(["completed", null, "completed"]);
  });
});

describe("prompt numbers", () => {
  it("a prompt whose turn never started is shown but not numbered, as the store numbers its turns", () => {
    const state = run([
      { type: "user-sent", content: "先打个招呼", clientMessageId: "m0" },
      { type: "start-failed", clientMessageId: "m0", message: "模型服务不存在" },
      { type: "user-sent", content: "改成第二版", clientMessageId: "m1" },
      ...events([["agent-started", {}], ["agent-text-delta", { text: "好" }], ["agent-turn-complete", {}]]),
      { type: "user-sent", content: "改成第三版", clientMessageId: "m2" },
    ]);
    expect(state.items.map((item) => item.kind)).toEqual(["user", "user", "assistant", "user"]);
    expect(state.items[0]).toMatchObject({ kind: "user", content: "先打个招呼", startError: "模型服务不存在" });
    expect([...promptNumbers(state.items)]).toEqual([
      [1, 1],
      [3, 2],
    ]);
  });

  it.each([
    ["stopped after its reply began: the prompt stays and keeps its number", true, [[0, 1], [2, 2], [4, 3]], undefined],
    ["stopped before anything was shown: the prompt is marked and the next one takes its number", false, [[0, 1], [4, 2]], true],
  ])("%s", (_name, shown, numbers, withdrawn) => {
    const stopped: [AgentEventName, Record<string, unknown>][] = shown
      ? [["agent-started", {}], ["agent-text-delta", { text: "一半" }], ["agent-turn-cancelled", {}], ["agent-turn-complete", { stop_reason: "cancelled" }]]
      : [["agent-started", {}], ["agent-turn-cancelled", { withdrawn: true }], ["agent-turn-complete", { stop_reason: "cancelled" }]];
    const state = run([
      { type: "user-sent", content: "写第一版", clientMessageId: "m1" },
      ...events([["agent-started", {}], ["agent-text-delta", { text: "好" }], ["agent-turn-complete", {}]]),
      { type: "user-sent", content: "慢慢回答", clientMessageId: "m2" },
      ...events(stopped, 2000),
      { type: "user-sent", content: "写第二版", clientMessageId: "m3" },
    ]);
    expect(state.items.map((item) => item.kind)).toEqual(["user", "assistant", "user", "assistant", "user"]);
    expect(state.items[2]).toMatchObject({ kind: "user", content: "慢慢回答" });
    expect(state.items[2].kind === "user" && state.items[2].withdrawn).toBe(withdrawn);
    expect(state.items[3]).toMatchObject({ kind: "assistant", status: "cancelled" });
    expect([...promptNumbers(state.items)]).toEqual(numbers);
  });
});

describe("the name a tool card shows", () => {
  const model = "mcp__-------__info__80f2a2aa740c1ab00bf1b7f7b3a7d4f4";
  const origin = { mcp_server: "我的 服务 ✓", mcp_tool: "info" };
  const tools = (state: ConversationState) => state.items.flatMap((item) => (item.kind === "assistant" ? Object.values(item.tools) : []));
  const cases: [string, ConversationState, string][] = [
    [
      "an MCP call while it streams: its server's and tool's own names",
      run(events([["agent-started", {}], ["agent-tool-call-streaming", { call_id: "u1", index: 0, name: model, hint: "", ...origin }]])),
      "我的 服务 ✓ · info",
    ],
    [
      "an MCP call once it runs, when only its start carried the names",
      run(events([["agent-started", {}], ["agent-tool-call-streaming", { call_id: "u1", index: 0, name: model, hint: "" }], ["agent-tool-call-started", { call_id: "u1", name: model, arguments: "{}", ...origin }]])),
      "我的 服务 ✓ · info",
    ],
    [
      "a stored MCP call",
      run([
        {
          type: "loaded",
          messages: [
            { role: "user", content: "info", clientMessageId: "m1" },
            { ...listFilesStored[1], timeline: [{ kind: "tool", callId: "u1" }], toolCalls: [{ id: "u1", name: model, arguments: "{}", success: true, pendingApproval: false, outputIsSummary: false, mcpServer: "我的 服务 ✓", mcpTool: "info" }] },
          ] as DisplayMessage[],
        },
      ]),
      "我的 服务 ✓ · info",
    ],
    ["another tool: its model-visible name", run(events(listFilesTurn)), "bash"],
  ];
  it.each(cases)("%s", (_, state, label) => {
    expect(tools(state).map(toolLabel)).toEqual([label]);
  });
});
