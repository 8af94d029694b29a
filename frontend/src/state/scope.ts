// The folders the open session's agent works in, shown on request beside the session's settings.
import { errorText, invoke } from "../ipc/client";
import type { ProjectScope } from "../ipc/capabilityTypes";
import type { SessionMeta } from "../ipc/types";
import { signal } from "./signal";

export const sessionScope = signal<{ sessionId: string; scope: ProjectScope | null; error: string | null } | null>(null);

// Shows the session's folders as the shell resolves them now, or hides them when shown.
export async function toggleScope(session: SessionMeta): Promise<void> {
  if (sessionScope.get()?.sessionId === session.id) {
    sessionScope.set(null);
    return;
  }
  sessionScope.set({ sessionId: session.id, scope: null, error: null });
  let answer: { scope: ProjectScope | null; error: string | null };
  try {
    answer = { scope: await invoke("session_project_scope", { workingDir: session.working_dir, sessionId: session.id }), error: null };
  } catch (error) {
    answer = { scope: null, error: errorText(error) };
  }
  if (sessionScope.get()?.sessionId === session.id) sessionScope.set({ sessionId: session.id, ...answer });
}
