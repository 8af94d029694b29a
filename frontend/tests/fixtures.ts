import type { AgentEventName } from "../generated/events";
import type { ConversationAction } from "../src/chat/reducer";
import type { SessionMeta } from "../src/ipc/types";

// An agent event as it crosses the bridge: any payload, well-formed or not, for the reducer
// checks every member it reads.
export function eventAction(name: AgentEventName, payload: Record<string, unknown>, at: number): ConversationAction {
  return { type: "event", name, payload, at } as ConversationAction;
}

// A project session as the shell lists it.
export const session: SessionMeta = {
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
