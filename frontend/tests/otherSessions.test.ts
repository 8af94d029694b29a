import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { emptyConversation } from "../src/chat/reducer";
import { generalSessions, selected } from "../src/state/app";
import { notices } from "../src/state/notices";
import { followOtherSessions, waitingSessions } from "../src/state/otherSessions";
import { pendingCards } from "../src/state/pending";
import { fakeShell, session, type FakeShell } from "./fixtures";

let shell: FakeShell;
const other = { ...session, id: "s2", name: "另一个会话" };

beforeAll(() => {
  shell = fakeShell();
  followOtherSessions();
});

afterEach(() => {
  shell.reset();
  sessionStorage.clear();
  notices.set([]);
  selected.set(null);
  generalSessions.set([]);
});

const open = (id = session.id) => selected.set({ session: { ...session, id }, conversation: emptyConversation, loading: false, busy: false, rewindable: [] });

describe("the cards of a session that is not open", () => {
  it.each([
    ["an approval", "agent-approval-needed", { call_id: "c1", tool_name: "write_file" }, { kind: "approval", id: "c1" }],
    ["a question", "agent-user-input-needed", { request_id: 7, questions: [] }, { kind: "user_input", id: "7" }],
  ])("%s marks the session, names it in a notice and is acknowledged", (_, name, payload, ack) => {
    generalSessions.set([other]);
    open();
    shell.emit(name, { session_id: "s2", ...payload });
    expect(waitingSessions.get().has("s2")).toBe(true);
    expect(notices.get().map((n) => [n.text, n.sessionId])).toEqual([["会话「另一个会话」在等待你处理", null]]);
    expect(shell.calls).toEqual([{ command: "agent_ack_request_shown", args: { sessionId: "s2", ...ack } }]);
    expect(pendingCards("s2")).toHaveLength(1);
  });

  it("leaves the open session's cards to its conversation", () => {
    open("s2");
    shell.emit("agent-approval-needed", { session_id: "s2", call_id: "c1" });
    expect(shell.calls).toEqual([]);
    expect(waitingSessions.get().size).toBe(0);
  });

  it("drops the mark when the card is answered, when its turn ends, and when the session is opened", () => {
    open();
    shell.emit("agent-approval-needed", { session_id: "s2", call_id: "c1" });
    shell.emit("agent-approval-resolved", { session_id: "s2", call_id: "c1" });
    expect(waitingSessions.get().has("s2")).toBe(false);
    shell.emit("agent-approval-needed", { session_id: "s2", call_id: "c2" });
    shell.emit("agent-turn-cancelled", { session_id: "s2" });
    expect(waitingSessions.get().has("s2")).toBe(false);
    shell.emit("agent-approval-needed", { session_id: "s2", call_id: "c3" });
    open("s2");
    expect(waitingSessions.get().has("s2")).toBe(false);
    // Left again with its card still waiting, it is marked again.
    open();
    expect(waitingSessions.get().has("s2")).toBe(true);
  });
});
