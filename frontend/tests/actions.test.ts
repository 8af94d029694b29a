import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { conversationReducer, emptyConversation } from "../src/chat/reducer";
import { setTransport } from "../src/ipc/client";
import { answerApproval, confirmRewind, draft, rewindConflict, rewindTo, selected, sendMessage } from "../src/state/app";
import { Composer } from "../src/ui/Composer";
import { answerOf, session } from "./fixtures";
import { setLanguage, type Language } from "../src/i18n";
import { clearNotices, notices } from "../src/state/notices";

// The text of the newest notice, if any.
const lastNotice = () => notices.get().at(-1)?.text ?? null;

// The shell refuses the commands named here with their value, answers those in `answers`, and
// the others with null.
let refusals: Record<string, unknown> = {};
let answers: Record<string, (args: Record<string, unknown>) => unknown> = {};
let calls: string[] = [];
let lastArgs: Record<string, Record<string, unknown>> = {};

beforeAll(() =>
  setTransport({
    invoke: async (command, args) => {
      calls.push(command);
      lastArgs[command] = args as Record<string, unknown>;
      if (command in refusals) throw refusals[command];
      return answerOf(answers, command)?.(args as Record<string, unknown>) ?? null;
    },
    listen: () => () => {},
  }),
);

afterEach(() => {
  act(() => render(null, document.body));
  selected.set(null);
  clearNotices();
  rewindConflict.set(null);
  draft.set("");
  refusals = {};
  answers = {};
  calls = [];
  lastArgs = {};
});

const open = (conversation = emptyConversation) =>
  selected.set({ session, conversation, loading: false, busy: false, rewindable: [1] });

describe("sending a message", () => {
  const cases: [string, Record<string, string>, { sent: boolean; shown: number; calls: string[]; notice: string | null; startError?: string }][] = [
    ["stored and started", {}, { sent: true, shown: 1, calls: ["session_register_user_message", "telemetry_chat_send", "agent_start"], notice: null }],
    [
      "not stored: it goes back to the composer",
      { session_register_user_message: "数据库已锁定" },
      { sent: false, shown: 0, calls: ["session_register_user_message"], notice: "数据库已锁定" },
    ],
    [
      "stored but the turn did not start: it stays shown, saying why",
      { agent_start: "请先配置模型服务" },
      { sent: true, shown: 1, calls: ["session_register_user_message", "telemetry_chat_send", "agent_start"], notice: null, startError: "请先配置模型服务" },
    ],
  ];
  it.each(cases)("%s", async (_, refused, want) => {
    refusals = refused;
    open();
    expect(await sendMessage("  修一下登录  ", [])).toBe(want.sent);
    expect(calls).toEqual(want.calls);
    const now = selected.get()!;
    expect(now.conversation.items).toHaveLength(want.shown);
    expect(now.busy).toBe(want.shown === 1 && !refused.agent_start);
    expect(lastNotice()).toBe(want.notice);
    const [prompt] = now.conversation.items;
    if (prompt) expect(prompt.kind === "user" && prompt.startError).toBe(want.startError ?? undefined);
  });
});

describe("a sent message is counted for the usage view", () => {
  const image = { mediaType: "image/png", data: "iVBORw0KGgo=" };
  const cases: [string, { busy: boolean; earlier: boolean; images: typeof image[] }, Record<string, unknown>][] = [
    ["the first message of a session", { busy: false, earlier: false, images: [] }, { isNew: true, hasAttach: false }],
    ["a later message with an image", { busy: false, earlier: true, images: [image] }, { isNew: false, hasAttach: true }],
    ["an instruction to the running turn", { busy: true, earlier: true, images: [] }, { isNew: false, hasAttach: false }],
  ];
  it.each(cases)("%s", async (_, given, want) => {
    answers.agent_steer = () => true;
    const conversation = given.earlier ? conversationReducer(emptyConversation, { type: "user-sent", content: "前一条", clientMessageId: "c0" }) : emptyConversation;
    selected.set({ session, conversation, loading: false, busy: given.busy, rewindable: [] });
    expect(await sendMessage("修一下登录", given.images)).toBe(true);
    expect(lastArgs.telemetry_chat_send).toEqual({ sessionId: "s1", isProject: true, model: "m", provider: "fake", ...want });
  });

  it("is not counted when the message was not stored", async () => {
    refusals = { session_register_user_message: "数据库已锁定" };
    open();
    expect(await sendMessage("修一下登录", [])).toBe(false);
    expect(calls).not.toContain("telemetry_chat_send");
  });

  it("is sent although its record fails", async () => {
    refusals = { telemetry_chat_send: "打开库失败" };
    open();
    expect(await sendMessage("修一下登录", [])).toBe(true);
    expect(calls).toContain("agent_start");
    expect(lastNotice()).toBe(null);
  });
});

describe("an approval card's answers", () => {
  const cases: ["once" | "always" | "deny", string][] = [
    ["once", "agent_approve_tool"],
    ["always", "agent_approve_tool_always"],
    ["deny", "agent_deny_tool"],
  ];
  it.each(cases)("%s goes to %s with the call", async (answer, command) => {
    open();
    await answerApproval("call_7", answer);
    expect(calls).toEqual([command]);
    expect(lastArgs[command]).toEqual({ sessionId: "s1", callId: "call_7" });
  });
});

describe("a rewind that meets the user's own edits", () => {
  it("asks first, then forces the rewind, reloads the session and gives the prompt back", async () => {
    const stored = [
      { role: "user" as const, content: "改一下 b.txt", clientMessageId: "m1" },
      { role: "assistant" as const, content: "改好了", toolCalls: [], textSegments: [], timeline: [], reasoning: "", status: "completed" },
    ];
    open(conversationReducer(emptyConversation, { type: "loaded", messages: stored }));
    refusals = { session_rewind: { code: "conflicts", paths: ["b.txt"] } };
    await rewindTo(0, "conversation_and_code");
    expect(rewindConflict.get()).toEqual({ userIndex: 0, scope: "conversation_and_code", paths: ["b.txt"] });
    expect(lastArgs.session_rewind).toMatchObject({ displayIndex: 0, userOrdinal: 1, clientMessageId: "m1", conflictConfirmed: false });

    refusals = {};
    answers.session_rewind = () => ({ restored_prompt: "改一下 b.txt", restored_files: ["b.txt"] });
    answers.session_load_messages = () => [];
    answers.session_rewind_points = () => ({ points: [] });
    await confirmRewind();
    expect(lastArgs.session_rewind).toMatchObject({ scope: "conversation_and_code", conflictConfirmed: true });
    expect(rewindConflict.get()).toBeNull();
    expect(calls).toContain("session_load_messages_tail");
    expect(selected.get()?.conversation.items).toEqual([]);
    expect(draft.get()).toBe("改一下 b.txt");
    expect(lastNotice()).toBe("已回退：已恢复 1 个文件");
  });
});

describe("the composer while a turn runs", () => {
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  const key = (target: Element, name: string) =>
    act(() => {
      target.dispatchEvent(new KeyboardEvent("keydown", { key: name, bubbles: true, cancelable: true }));
    });

  it("steers the turn with Enter and stops it with Escape", async () => {
    selected.set({ session, conversation: emptyConversation, loading: false, busy: true, rewindable: [] });
    answers.agent_steer = () => true;
    act(() => render(h(Composer, { ready: true, busy: true, conversation: emptyConversation }), document.body));
    const box = document.querySelector("textarea")!;
    act(() => {
      box.value = "  也改一下 README  ";
      box.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await key(box, "Enter");
    await settle();
    expect(calls).toEqual(["agent_steer", "telemetry_chat_send"]);
    expect(lastArgs.agent_steer).toEqual({ sessionId: "s1", text: "也改一下 README" });
    expect(selected.get()?.conversation.items).toEqual([{ kind: "user", content: "也改一下 README", images: [], clientMessageId: null }]);
    expect(box.value).toBe("");

    await key(box, "Escape");
    await settle();
    expect(calls).toEqual(["agent_steer", "telemetry_chat_send", "agent_cancel"]);
    expect(lastArgs.agent_cancel).toEqual({ sessionId: "s1" });
  });
});

describe("the notice of a rewind in each language", () => {
  afterEach(() => setLanguage("zh"));
  const cases: [Language, string[], string][] = [
    ["zh", ["b.txt"], "已回退：已恢复 1 个文件"],
    ["zh", [], "已回退"],
    ["en", ["b.txt", "c.txt"], "Rewound: 2 files restored"],
    ["en", [], "Rewound"],
  ];
  it.each(cases)("%s, files %j: %s", async (language, files, notice) => {
    setLanguage(language);
    open(conversationReducer(emptyConversation, { type: "loaded", messages: [{ role: "user" as const, content: "改一下 b.txt", clientMessageId: "m1" }] }));
    answers.session_rewind = () => ({ restored_prompt: null, restored_files: files });
    answers.session_load_messages = () => [];
    await rewindTo(0, "code");
    expect(lastNotice()).toBe(notice);
  });
});

describe("the composer when a rewind gives a prompt back", () => {
  const cases: [string, string, string][] = [
    ["an empty composer takes the prompt", "", "改一下 b.txt"],
    ["what the user was typing stays, after the prompt", "我正在写的草稿", "改一下 b.txt\n\n我正在写的草稿"],
    ["a composer that already holds the prompt keeps its text", "改一下 b.txt，再加测试", "改一下 b.txt，再加测试"],
  ];
  it.each(cases)("%s", (_name, typed, shown) => {
    open();
    act(() => render(h(Composer, { ready: true, busy: false, conversation: emptyConversation }), document.body));
    const box = document.querySelector("textarea")!;
    act(() => {
      box.value = typed;
      box.dispatchEvent(new Event("input", { bubbles: true }));
    });
    act(() => draft.set("改一下 b.txt"));
    expect(box.value).toBe(shown);
  });
});
