import { afterEach, describe, expect, it } from "vitest";
import { emptyConversation } from "../src/chat/reducer";
import { followBotSession, generalSessions, selected } from "../src/state/app";
import { fakeShell, session } from "./fixtures";

// A chat bot's session in the general workspace, and the chat's turn as the store keeps it.
const botSession = { ...session, id: "bot-1", name: "机器人的任务", kind: "general" as const, project_id: null };
const stored = [
  { role: "user" as const, content: "机器人的任务", clientMessageId: null },
  { role: "assistant" as const, content: "做完了", toolCalls: [], textSegments: [], timeline: [], reasoning: "", status: "completed" },
];

const shell = fakeShell();
afterEach(() => {
  shell.reset();
  selected.set(null);
  generalSessions.set([]);
});

// What a chat bot's "wechat-session-updated" does to the page, by the session open in it.
describe("a session a chat bot worked on", () => {
  const cases: [string, string | null, boolean, { listed: boolean; reloaded: boolean }][] = [
    ["nothing open: the session is listed", null, false, { listed: true, reloaded: false }],
    ["the bot's session open: its new turn is shown", "bot-1", false, { listed: true, reloaded: true }],
    ["another session open: it is left as it is", "s1", false, { listed: true, reloaded: false }],
    ["the bot's session running a desktop turn: its own events show it", "bot-1", true, { listed: true, reloaded: false }],
  ];
  it.each(cases)("%s", async (_, openId, busy, want) => {
    shell.answers.workspace_recent = () => [];
    shell.answers.session_list_general = () => [botSession];
    shell.answers.session_load_messages = () => stored;
    shell.answers.agent_is_turn_running = () => false;
    shell.answers.session_rewind_points = () => ({ points: [] });
    const open = openId === "bot-1" ? botSession : openId ? session : null;
    if (open) selected.set({ session: open, conversation: emptyConversation, loading: false, busy, rewindable: [] });

    await followBotSession({ session_id: "bot-1", working_dir: botSession.working_dir });

    expect(generalSessions.get().map((s) => s.id)).toEqual(want.listed ? ["bot-1"] : []);
    expect(shell.calls.some((c) => c.command === "session_load_messages_tail")).toBe(want.reloaded);
    if (want.reloaded) expect(selected.get()?.conversation.items.length).toBe(2);
    if (open) expect(selected.get()?.session.id).toBe(open.id);
  });
});
