// The golden transcript (tests/fixtures/frontend_events/golden_transcript.jsonl) through the
// page's reducer: the conversation the page builds live from the transcript's events must be the
// one it builds from the display the transcript states, which the store's reload gives for the
// same events (tests/app/sessions/display_transcript_test.cpp). What a user sees while a turn
// streams is what a reload shows.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import type { AgentEventName } from "../generated/events";
import { conversationReducer, emptyConversation, type ConversationState, type Item } from "../src/chat/reducer";
import type { DisplayMessage } from "../src/ipc/types";
import { eventAction } from "./fixtures";

type Line =
  | { sent: { content: string; clientMessageId: string }; at: number }
  | { event: AgentEventName; payload: Record<string, unknown>; at: number }
  | { save: number }
  | { body: unknown[] }
  | { display: DisplayMessage[] };

const transcript = join(__dirname, "../../tests/fixtures/frontend_events/golden_transcript.jsonl");
const lines: Line[] = readFileSync(transcript, "utf8")
  .split("\n")
  .filter((line) => line !== "")
  .map((line) => JSON.parse(line) as Line);

const envelope = { session_id: "golden", working_dir: "/work/app" };

function live(): ConversationState {
  let state = emptyConversation;
  for (const line of lines) {
    if ("sent" in line) {
      state = conversationReducer(state, { type: "user-sent", content: line.sent.content, clientMessageId: line.sent.clientMessageId });
    } else if ("event" in line) {
      state = conversationReducer(state, eventAction(line.event, { type: line.event, ...envelope, ...line.payload }, line.at));
    }
  }
  return state;
}

// The times of a turn are the store's own on a reload (the body's turn times), not the moments
// the page saw its first and last events; the run time of a call only the store records.
function withoutTimes(items: Item[]): unknown {
  return JSON.parse(JSON.stringify(items, (key, value) => (["startedAt", "completedAt", "durationMs"].includes(key) ? null : value)));
}

describe("the golden transcript", () => {
  it("shows the same conversation live and after a reload", () => {
    const display = lines.find((line): line is { display: DisplayMessage[] } => "display" in line);
    expect(display, "the transcript states its display").toBeDefined();
    const reloaded = conversationReducer(emptyConversation, { type: "loaded", messages: display!.display, turnRunning: false });
    const shown = live();
    expect(shown.phase).toBeNull();
    expect(shown.notice).toBeNull();
    expect(withoutTimes(shown.items)).toEqual(withoutTimes(reloaded.items));
  });
});
