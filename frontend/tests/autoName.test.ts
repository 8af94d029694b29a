import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { conversationReducer, emptyConversation, type ConversationState } from "../src/chat/reducer";
import { setTransport } from "../src/ipc/client";
import type { SessionMeta } from "../src/ipc/types";
import { askForTitle, kTitleLookMs, kTitleLooks, namedByUser } from "../src/state/autoName";
import { session } from "./fixtures";

// The stored name the shell answers `session_load` with; from the `renameAfter`th look on, the naming job has
// stored `title`.
let stored = "新会话";
let renameAfter = 0;
let title = "";
let refuse = false;
let calls: string[] = [];

beforeAll(() =>
  setTransport({
    invoke: async (command) => {
      calls.push(command);
      if (command === "session_auto_name") {
        if (refuse) throw "请先绑定 Sorbel API Key 后再生成接手状态";
        return null;
      }
      if (command === "session_load") {
        if (calls.filter((c) => c === "session_load").length > renameAfter) stored = title;
        return { ...session, name: stored };
      }
      return null;
    },
    listen: () => () => {},
  }),
);

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  stored = "新会话";
  renameAfter = 0;
  title = "";
  refuse = false;
  calls = [];
});

const prompts = (count: number): ConversationState => {
  let state = emptyConversation;
  for (let n = 0; n < count; n++) state = conversationReducer(state, { type: "user-sent", content: `问题 ${n}`, clientMessageId: `c${n}` });
  return state;
};

// Runs the request to its end on the manual clock; the records shown.
async function ask(target: SessionMeta, conversation: ConversationState): Promise<SessionMeta[]> {
  const shown: SessionMeta[] = [];
  const done = askForTitle(target, conversation, (updated) => shown.push(updated));
  await vi.advanceTimersByTimeAsync(kTitleLookMs * (kTitleLooks + 1));
  await done;
  return shown;
}

describe("the model's title of a new session", () => {
  it("is asked for after the first reply and shown once stored, and only once", async () => {
    renameAfter = 3;
    title = "修复购物车总价";
    const target = { ...session, id: "first" };
    expect(prompts(1).items.filter((item) => item.kind === "user")).toHaveLength(1);
    const shown = await ask(target, prompts(1));
    expect(shown.map((s) => s.name)).toEqual(["修复购物车总价"]);
    expect(calls.filter((c) => c === "session_auto_name")).toHaveLength(1);
    expect(calls.filter((c) => c === "session_load")).toHaveLength(1 + 3);
    calls = [];
    expect(await ask(target, prompts(1))).toEqual([]);
    expect(calls).toEqual([]);
  });

  it.each([
    ["a later reply", "later", 2, false, false],
    ["a session the user named", "named", 1, true, false],
    ["a refused request", "refused", 1, false, true],
  ])("is not asked for or shown after %s", async (_case, id, count, named, refused) => {
    title = "别的标题";
    refuse = refused;
    if (named) namedByUser(id);
    expect(await ask({ ...session, id }, prompts(count))).toEqual([]);
    expect(calls.includes("session_auto_name")).toBe(refused);
  });

  it("a name that never changes stops the looks", async () => {
    title = "新会话";
    expect(await ask({ ...session, id: "same" }, prompts(1))).toEqual([]);
    expect(calls.filter((c) => c === "session_load")).toHaveLength(1 + kTitleLooks);
  });
});
