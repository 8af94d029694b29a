import { afterEach, describe, expect, it } from "vitest";
import { emptyConversation } from "../src/chat/reducer";
import type { InterruptedTurn } from "../src/ipc/types";
import { deleteTurn, selected } from "../src/state/app";
import { answerConfirmation, confirmation } from "../src/state/confirm";
import { dismissInterrupted, interrupted, loadInterrupted, offerFor, resumeInterrupted } from "../src/state/interrupted";
import { conversationReducer } from "../src/chat/reducer";
import { fakeShell, session } from "./fixtures";

const turn = (change: Partial<InterruptedTurn> = {}): InterruptedTurn => ({ userText: "写一份说明", startedAt: 5, preTurnGitSha: null, preTurnDirty: null, running: false, ...change });

describe("the offer of an interrupted turn", () => {
  const cases: [string, InterruptedTurn | null, Set<string>, boolean][] = [
    ["a record of a turn cut off", turn(), new Set(), true],
    ["no record", null, new Set(), false],
    ["the turn still runs", turn({ running: true }), new Set(), false],
    ["a record without a prompt", turn({ userText: "  " }), new Set(), false],
    ["set aside before", turn(), new Set(["s1@5"]), false],
    ["another turn of the session set aside", turn({ startedAt: 6 }), new Set(["s1@5"]), true],
  ];
  for (const [name, record, aside, offered] of cases) {
    it(name, () => expect(offerFor("s1", record, aside) !== null).toBe(offered));
  }
});

describe("resuming and deleting turns", () => {
  const shell = fakeShell();
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  const conversation = conversationReducer(emptyConversation, {
    type: "loaded",
    messages: [
      { role: "user", content: "一", clientMessageId: "m1" },
      { role: "assistant", content: "好", reasoning: "", toolCalls: [] },
      { role: "user", content: "写一份说明", clientMessageId: "m2" },
    ],
  });
  const open = (busy = false) => selected.set({ session, conversation, loading: false, busy, rewindable: [] });
  afterEach(() => {
    shell.reset();
    selected.set(null);
    interrupted.set(null);
  });
  it("resumes the interrupted prompt as the next turn", async () => {
    open();
    shell.answers.session_get_interrupted = () => turn();
    await loadInterrupted("s1");
    expect(interrupted.get()?.turn.userText).toBe("写一份说明");
    await resumeInterrupted();
    expect(shell.calls.map((c) => c.command)).toEqual(["session_get_interrupted", "session_register_user_message", "telemetry_chat_send", "agent_start"]);
    expect(shell.calls[3].args.messages).toEqual([{ role: "user", content: "写一份说明" }]);
    expect(interrupted.get()).toBeNull();
  });
  it("set aside, the same record is offered no more and the shell drops it unless a newer turn wrote one", async () => {
    open();
    shell.answers.session_get_interrupted = () => turn({ startedAt: 9 });
    await loadInterrupted("s1");
    dismissInterrupted();
    expect(shell.calls.at(-1)).toEqual({ command: "session_clear_inflight_if_untouched", args: { sessionId: "s1", expectedStartedAt: 9 } });
    await loadInterrupted("s1");
    expect(interrupted.get()).toBeNull();
  });
  it("deletes a turn after the user agreed, showing what the store kept", async () => {
    open();
    shell.answers.session_delete_turn = () => ({ messages: [{ role: "user", content: "一", clientMessageId: "m1" }], todos: [] });
    const deleting = deleteTurn(2);
    await settle();
    expect(confirmation.get()).not.toBeNull();
    answerConfirmation(true);
    await deleting;
    const call = shell.calls.find((c) => c.command === "session_delete_turn");
    expect(call?.args).toEqual({ workingDir: session.working_dir, sessionId: "s1", messageIndex: 2, userOrdinal: 2, clientMessageId: "m2" });
    expect(selected.get()?.conversation.items.map((i) => i.kind)).toEqual(["user"]);
  });
  it("declined or while a turn runs, nothing is deleted", async () => {
    open();
    const deleting = deleteTurn(0);
    await settle();
    answerConfirmation(false);
    await deleting;
    open(true);
    await deleteTurn(0);
    expect(shell.calls.some((c) => c.command === "session_delete_turn")).toBe(false);
  });
});
