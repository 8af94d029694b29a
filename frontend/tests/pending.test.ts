import { beforeEach, describe, expect, it } from "vitest";
import { dropPending, pendingCards, trackPending } from "../src/state/pending";

beforeEach(() => sessionStorage.clear());

const approval = { call_id: "w1", tool_name: "write_file", reason: "outside", call: { id: "w1", name: "write_file", arguments: "{}" } };
const question = { request_id: 7, batch: false, questions: [] };

describe("the cards a running turn waits on", () => {
  it("are kept when shown and dropped when settled, per session", () => {
    trackPending("s1", "agent-approval-needed", approval);
    trackPending("s1", "agent-user-input-needed", question);
    trackPending("s2", "agent-approval-needed", { ...approval, call_id: "x" });
    expect(pendingCards("s1").map((card) => card.key)).toEqual(["approval:w1", "user_input:7"]);
    expect(pendingCards("s1")[0].payload).toEqual(approval);

    trackPending("s1", "agent-approval-resolved", { call_id: "w1", resolved_by: "user" });
    expect(pendingCards("s1").map((card) => card.key)).toEqual(["user_input:7"]);
    dropPending("s1", "user_input:7");
    expect(pendingCards("s1")).toEqual([]);
    expect(pendingCards("s2")).toHaveLength(1);
  });

  it("a card shown twice is kept once, a finished call settles its card, the turn's end drops all", () => {
    trackPending("s1", "agent-approval-needed", approval);
    trackPending("s1", "agent-approval-needed", approval);
    expect(pendingCards("s1")).toHaveLength(1);
    trackPending("s1", "agent-tool-call-result", { call_id: "w1", output: "denied", success: false });
    expect(pendingCards("s1")).toEqual([]);
    trackPending("s1", "agent-user-input-needed", question);
    trackPending("s1", "agent-text-delta", { text: "x" });
    expect(pendingCards("s1")).toHaveLength(1);
    trackPending("s1", "agent-turn-cancelled", {});
    expect(pendingCards("s1")).toEqual([]);
  });

  it("unreadable storage holds no cards", () => {
    sessionStorage.setItem("kelvane.pending.s1", "{not json");
    expect(pendingCards("s1")).toEqual([]);
    sessionStorage.setItem("kelvane.pending.s1", '{"a":1}');
    expect(pendingCards("s1")).toEqual([]);
  });
});
