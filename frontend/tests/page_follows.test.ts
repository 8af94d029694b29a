import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import type { AgentEventName } from "../generated/events";
import { conversationReducer, emptyConversation, type ConversationState } from "../src/chat/reducer";
import { isLongMessage, waitingCards } from "../src/chat/waiting";
import { setTransport } from "../src/ipc/client";
import type { SessionMeta } from "../src/ipc/types";
import type { ProvidersConfig } from "../src/settings/providerForm";
import { report, selected } from "../src/state/app";
import { answerConfirmation, confirmation } from "../src/state/confirm";
import { clearNotices, dismissNotice, noticeLifetimeMs, notices, showNotice, visibleNotices } from "../src/state/notices";
import { preview } from "../src/state/preview";
import { deleteProvider, deleteSession, removeProject, withoutProvider } from "../src/state/removal";
import { Conversation } from "../src/ui/Conversation";
import { eventAction, session } from "./fixtures";

let calls: [string, Record<string, unknown>][] = [];
let refusals: Record<string, unknown> = {};

beforeAll(() =>
  setTransport({
    invoke: async (command, args) => {
      calls.push([command, args as Record<string, unknown>]);
      if (command in refusals) throw refusals[command];
      if (command === "workspace_recent" || command === "session_list_general") return [];
      if (command === "providers_get") return { default_provider: "", providers: {} };
      if (command === "provider_presets_list") return [];
      return null;
    },
    listen: () => () => {},
  }),
);

afterEach(() => {
  act(() => render(null, document.body));
  vi.useRealTimers();
  selected.set(null);
  clearNotices();
  answerConfirmation(false);
  calls = [];
  refusals = {};
});

const other: SessionMeta = { ...session, id: "s2", name: "另一个" };
const open = (meta: SessionMeta, conversation: ConversationState = emptyConversation) =>
  selected.set({ session: meta, conversation, loading: false, busy: false, rewindable: [] });

describe("notices", () => {
  it("belong to the session they were raised for, and page notices show everywhere", () => {
    open(session);
    report("s1 的失败");
    showNotice("页面的通知", null);
    open(other);
    report("s2 的失败");
    const all = notices.get();
    expect(visibleNotices(all, "s1").map((n) => n.text)).toEqual(["s1 的失败", "页面的通知"]);
    expect(visibleNotices(all, "s2").map((n) => n.text)).toEqual(["页面的通知", "s2 的失败"]);
    expect(visibleNotices(all, null).map((n) => n.text)).toEqual(["页面的通知"]);
  });

  it("close by themselves after their lifetime, and when dismissed", () => {
    vi.useFakeTimers();
    showNotice("第一条", null);
    vi.advanceTimersByTime(noticeLifetimeMs / 2);
    showNotice("第二条", null);
    showNotice("第三条", null);
    dismissNotice(notices.get()[2].id);
    vi.advanceTimersByTime(noticeLifetimeMs / 2);
    expect(notices.get().map((n) => n.text)).toEqual(["第二条"]);
    vi.advanceTimersByTime(noticeLifetimeMs / 2);
    expect(notices.get()).toEqual([]);
  });
});

describe("removing what the user created asks first", () => {
  const project = { id: "p1", path: "/tmp/p", name: "p", display_name: "", available: true } as never;
  const cases: [string, () => Promise<void>, string, Record<string, unknown>][] = [
    ["a session", () => deleteSession(session), "session_delete", { workingDir: "/tmp/p", sessionId: "s1" }],
    ["a project", () => removeProject(project, "p"), "workspace_remove_project", { projectId: "p1" }],
  ];
  it.each(cases)("%s: nothing on cancel, the command and a closed session on yes", async (_, remove, command, args) => {
    open(session);
    const declined = remove();
    expect(confirmation.get()).not.toBeNull();
    answerConfirmation(false);
    await declined;
    expect(calls.map(([name]) => name)).not.toContain(command);
    expect(selected.get()).not.toBeNull();

    const accepted = remove();
    answerConfirmation(true);
    await accepted;
    expect(calls.find(([name]) => name === command)?.[1]).toEqual(args);
    expect(selected.get()).toBeNull();
  });

  it("a deleted session's preview panel closes with it, another session's stays", async () => {
    for (const [shownFor, closed] of [["s1", true], ["other", false]] as const) {
      preview.set({ sessionId: shownFor, workingDir: "/tmp/p" } as never);
      open(session);
      const done = deleteSession(session);
      answerConfirmation(true);
      await done;
      expect(preview.get() === null, shownFor).toBe(closed);
    }
    preview.set(null);
  });

  it("a refused deletion keeps the session and says why", async () => {
    refusals = { session_delete: "数据库已锁定" };
    open(session);
    const done = deleteSession(session);
    answerConfirmation(true);
    await done;
    expect(selected.get()?.session.id).toBe("s1");
    expect(notices.get().map((n) => n.text)).toEqual(["数据库已锁定"]);
  });

  it("a provider is saved away, and the next enabled one becomes the default in the user's order", async () => {
    const record = (order: number, disabled = false) => ({ type: "openai", models: [{ model: "m" }], order, disabled }) as never;
    const config: ProvidersConfig = {
      default_provider: "a",
      providers: { a: record(0), b: record(1, true), c: record(2), d: record(3) },
    };
    expect(withoutProvider(config, "a").default_provider).toBe("c");
    expect(Object.keys(withoutProvider(config, "a").providers)).toEqual(["b", "c", "d"]);
    expect(withoutProvider(config, "d").default_provider).toBe("a");
    expect(withoutProvider({ default_provider: "b", providers: { b: record(0, true) } }, "b").default_provider).toBe("");
    expect(withoutProvider({ default_provider: "a", providers: { a: record(0), b: record(1, true) } }, "a").default_provider).toBe("b");

    const done = deleteProvider(config, "c", "C");
    answerConfirmation(true);
    await done;
    const saved = calls.find(([name]) => name === "providers_save")?.[1];
    expect(Object.keys((saved?.config as ProvidersConfig).providers)).toEqual(["a", "b", "d"]);
  });
});

const event = (state: ConversationState, name: AgentEventName, payload: Record<string, unknown>) =>
  conversationReducer(state, eventAction(name, { session_id: "s1", ...payload }, 0));

describe("cards that wait for the user", () => {
  it("are listed in order until answered", () => {
    let state = conversationReducer(emptyConversation, { type: "user-sent", content: "改一下", clientMessageId: "m1", images: [] });
    state = event(state, "agent-started", {});
    state = event(state, "agent-approval-needed", { call_id: "c1", tool_name: "bash", arguments: "{}" });
    state = event(state, "agent-user-input-needed", { request_id: 7, questions: [{ question: "哪一个？", options: [] }] });
    expect(waitingCards(state)).toEqual(["approval:c1", "question:7"]);
    state = event(state, "agent-approval-resolved", { call_id: "c1", state: "approved" });
    state = conversationReducer(state, { type: "question-answered", requestId: 7, answers: ["这个"] });
    expect(waitingCards(state)).toEqual([]);
  });

  it("a new one is brought into view", () => {
    const scrolled: string[] = [];
    HTMLElement.prototype.scrollIntoView = function (this: HTMLElement) {
      scrolled.push(this.className);
    };
    let state = conversationReducer(emptyConversation, { type: "user-sent", content: "改一下", clientMessageId: "m1", images: [] });
    state = event(state, "agent-started", {});
    const show = (s: ConversationState) => act(() => render(h(Conversation, { state: s, loading: false, rewindable: [] }), document.body));
    show(state);
    scrolled.length = 0;
    show(event(state, "agent-approval-needed", { call_id: "c1", tool_name: "bash", arguments: "{}" }));
    expect(scrolled).toContain("approval");
  });
});

describe("a conversation loaded anew", () => {
  it("opens at its end and follows it, though the one before was scrolled back", () => {
    let scrolls = 0;
    HTMLElement.prototype.scrollIntoView = function () {
      scrolls += 1;
    };
    let state = conversationReducer(emptyConversation, { type: "user-sent", content: "改一下", clientMessageId: "m1", images: [] });
    state = event(state, "agent-started", {});
    const show = (s: ConversationState, loading: boolean) =>
      act(() => render(h(Conversation, { state: s, loading, rewindable: [] }), document.body));
    show(state, false);
    // The user scrolls back to a prompt far up (to rewind it).
    const view = document.querySelector<HTMLElement>(".conversation")!;
    Object.defineProperty(view, "scrollHeight", { value: 2000, configurable: true });
    Object.defineProperty(view, "clientHeight", { value: 500, configurable: true });
    view.scrollTop = 0;
    act(() => void view.dispatchEvent(new Event("scroll")));
    show(state, true);
    scrolls = 0;
    show(event(state, "agent-text-delta", { text: "回退后的新回复" }), false);
    expect(scrolls).toBeGreaterThan(0);
  });
});

describe("the view's end", () => {
  it("is left only when the user scrolls up", () => {
    let scrolls = 0;
    HTMLElement.prototype.scrollIntoView = function () {
      scrolls += 1;
    };
    let state = conversationReducer(emptyConversation, { type: "user-sent", content: "改一下", clientMessageId: "m1", images: [] });
    state = event(state, "agent-started", {});
    const show = () => act(() => render(h(Conversation, { state, loading: false, rewindable: [] }), document.body));
    show();
    const view = document.querySelector<HTMLElement>(".conversation")!;
    let top = 0;
    Object.defineProperty(view, "scrollTop", { get: () => top, set: (at: number) => void (top = at), configurable: true });
    Object.defineProperty(view, "scrollHeight", { value: 2000, configurable: true });
    const scrollTo = (at: number, clientHeight: number) => {
      Object.defineProperty(view, "clientHeight", { value: clientHeight, configurable: true });
      top = at;
      act(() => void view.dispatchEvent(new Event("scroll")));
    };
    const follows = (text: string) => {
      scrolls = 0;
      state = event(state, "agent-text-delta", { text });
      show();
      return scrolls > 0;
    };
    // Scrolled down to the end, the view was made lower before the scroll's event came.
    scrollTo(1500, 426);
    expect(follows("一")).toBe(true);
    scrollTo(1000, 426);
    expect(follows("二")).toBe(false);
    scrollTo(1300, 426);
    expect(follows("三"), "down, but short of the end").toBe(false);
    scrollTo(1574, 426);
    expect(follows("四")).toBe(true);
  });
});

describe("a long message", () => {
  const cases: [string, string, boolean][] = [
    ["a short line", "修一下登录", false],
    ["twenty lines", Array(20).fill("x").join("\n"), false],
    ["twenty-one lines", Array(21).fill("x").join("\n"), true],
    ["two thousand characters", "x".repeat(2000), false],
    ["one more", "x".repeat(2001), true],
  ];
  it.each(cases)("%s", (_, text, long) => expect(isLongMessage(text)).toBe(long));

  it("is shown folded with its size, and unfolds on request", () => {
    const text = Array(40).fill("日志行").join("\n");
    const state = conversationReducer(emptyConversation, { type: "user-sent", content: text, clientMessageId: "m1", images: [] });
    act(() => render(h(Conversation, { state, loading: false, rewindable: [] }), document.body));
    const body = document.querySelector<HTMLElement>(".user-text")!;
    expect(body.dataset.folded).toBe("true");
    const toggle = document.querySelector<HTMLButtonElement>("[data-action=fold]")!;
    expect(toggle.textContent).toBe("展开全文（40 行，159 个字符）");
    act(() => toggle.click());
    expect(document.querySelector<HTMLElement>(".user-text")!.dataset.folded).toBe("false");
  });
});
