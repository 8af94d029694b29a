// The cards of a conversation that wait for the user: tool calls asking for approval and
// questions not yet answered, in the order they appear.
import type { ConversationState } from "./reducer";

export function waitingCards(state: ConversationState): string[] {
  const keys: string[] = [];
  for (const item of state.items) {
    if (item.kind !== "assistant") continue;
    for (const block of item.blocks) {
      if (block.kind === "tool" && item.tools[block.callId]?.status === "awaiting_approval") {
        keys.push(`approval:${block.callId}`);
      } else if (block.kind === "question" && item.questions[block.requestId]?.answered === null) {
        keys.push(`question:${block.requestId}`);
      }
    }
  }
  return keys;
}

// A user message this long (in lines or characters) is longer than a screen: it is shown folded.
export const foldLines = 20;
export const foldChars = 2000;

export function isLongMessage(text: string): boolean {
  if (text.length > foldChars) return true;
  let lines = 1;
  for (let at = text.indexOf("\n"); at !== -1; at = text.indexOf("\n", at + 1)) {
    if (++lines > foldLines) return true;
  }
  return false;
}

export function lineCount(text: string): number {
  return text.split("\n").length;
}
