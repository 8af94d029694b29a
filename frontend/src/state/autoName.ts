// The model's title for a new session: asked for once, after the session's first reply, and shown
// when the shell has stored it. The shell answers the request at once and names the session in
// the background (within its model call's few seconds), telling no one, so the page reads the
// session's record again a few times until its name changes.
import { invoke } from "../ipc/client";
import type { SessionMeta } from "../ipc/types";
import type { ConversationState } from "../chat/reducer";
import { staleSince, writeMark } from "./settingsWrites";

// Sessions asked for in this page, or named by the user: neither is asked for again.
const settled = new Set<string>();

// How often and how many times the record is read again after the request.
export const kTitleLookMs = 1000;
export const kTitleLooks = 15;

// The user named the session: the model is not asked to name it.
export function namedByUser(sessionId: string): void {
  settled.add(sessionId);
}

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// After a completed turn of `session`: when it was the session's first, the shell is asked for a
// title, and `show` gets the session's record once its stored name differs from the one it had.
// A refused request (no hosted model key bound, say) is not shown.
export async function askForTitle(
  session: SessionMeta,
  conversation: ConversationState,
  show: (updated: SessionMeta) => void,
): Promise<void> {
  if (settled.has(session.id)) return;
  if (conversation.items.filter((item) => item.kind === "user").length !== 1) return;
  settled.add(session.id);
  const target = { workingDir: session.working_dir, sessionId: session.id };
  try {
    const before = (await invoke("session_load", target)).name;
    await invoke("session_auto_name", target);
    for (let look = 0; look < kTitleLooks; look++) {
      await wait(kTitleLookMs);
      const mark = writeMark();
      const stored = await invoke("session_load", target);
      if (stored.name === before) continue;
      if (!staleSince(session.id, mark)) show(stored);
      return;
    }
  } catch {
    // The title stays the automatic one.
  }
}
