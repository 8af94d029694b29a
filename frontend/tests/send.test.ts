import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { emptyConversation } from "../src/chat/reducer";
import { setTransport } from "../src/ipc/client";
import type { SessionMeta } from "../src/ipc/types";
import { notice, selected, sendMessage } from "../src/state/app";

const session: SessionMeta = {
  id: "s1",
  name: "会话",
  working_dir: "/tmp/p",
  created_at: 1,
  updated_at: 1,
  pinned_at: null,
  message_count: 0,
  kind: "project",
  model: "m",
  permission_mode: "accept_edits",
  provider: "fake",
  project_id: "p1",
  reasoning_effort: null,
  plan_ready: false,
  is_worktree: false,
};

// The shell refuses the commands named here with their text and answers the others with null.
let refusals: Record<string, string> = {};
let calls: string[] = [];

beforeAll(() =>
  setTransport({
    invoke: async (command) => {
      calls.push(command);
      if (refusals[command]) throw refusals[command];
      return null;
    },
    listen: () => () => {},
  }),
);

afterEach(() => {
  selected.set(null);
  notice.set(null);
  refusals = {};
  calls = [];
});

describe("sending a message", () => {
  const cases: [string, Record<string, string>, { sent: boolean; shown: number; calls: string[]; notice: string | null }][] = [
    ["stored and started", {}, { sent: true, shown: 1, calls: ["session_register_user_message", "agent_start"], notice: null }],
    [
      "not stored: it goes back to the composer",
      { session_register_user_message: "数据库已锁定" },
      { sent: false, shown: 0, calls: ["session_register_user_message"], notice: "数据库已锁定" },
    ],
    [
      "stored but the turn did not start: it stays shown",
      { agent_start: "请先配置模型服务" },
      { sent: true, shown: 1, calls: ["session_register_user_message", "agent_start"], notice: "请先配置模型服务" },
    ],
  ];
  it.each(cases)("%s", async (_, refused, want) => {
    refusals = refused;
    selected.set({ session, conversation: emptyConversation, loading: false, busy: false, rewindable: [] });
    expect(await sendMessage("  修一下登录  ", [])).toBe(want.sent);
    expect(calls).toEqual(want.calls);
    const now = selected.get()!;
    expect(now.conversation.items).toHaveLength(want.shown);
    expect(now.busy).toBe(want.shown === 1 && !refused.agent_start);
    expect(notice.get()).toBe(want.notice);
  });
});
