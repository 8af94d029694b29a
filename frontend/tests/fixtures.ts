import type { AgentEventName } from "../generated/events";
import type { ConversationAction } from "../src/chat/reducer";
import type { SessionMeta } from "../src/ipc/types";
import { setTransport } from "../src/ipc/client";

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

// The shell as a test plays it: each command answered by `answers` (null when none is given),
// every call kept in `calls`, and events sent to the page with `emit`. `reset` empties both in
// place, so the names a test file binds to them stay valid.
export interface FakeShell {
  answers: Record<string, (args: Record<string, unknown>) => unknown>;
  calls: { command: string; args: Record<string, unknown> }[];
  emit(name: string, payload: unknown): void;
  reset(): void;
}

// The newest `limit` of the messages that `whole` answers, as the shell's tail of a conversation:
// a test that answers the whole conversation answers its tail too.
export function tailOf(whole: FakeShell["answers"][string] | undefined): FakeShell["answers"][string] | undefined {
  if (!whole) return undefined;
  return (args) => {
    const all = (whole(args) ?? []) as unknown[];
    const limit = Number(args.limit);
    return { total: all.length, messages: all.slice(Math.max(0, all.length - limit)) };
  };
}

// The answer of `answers` to `command`, the tail of a conversation taken from its whole.
export function answerOf(answers: FakeShell["answers"], command: string): FakeShell["answers"][string] | undefined {
  return answers[command] ?? (command === "session_load_messages_tail" ? tailOf(answers.session_load_messages) : undefined);
}

export function fakeShell(): FakeShell {
  const answers: FakeShell["answers"] = {};
  const calls: FakeShell["calls"] = [];
  const handlers = new Map<string, (event: { event: string; payload: unknown }) => void>();
  setTransport({
    invoke: async (command, args) => {
      calls.push({ command, args: args as Record<string, unknown> });
      const answer = answerOf(answers, command);
      return answer ? answer(args as Record<string, unknown>) : null;
    },
    listen: (event, handler) => {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    },
  });
  return {
    answers,
    calls,
    emit: (name, payload) => handlers.get(name)?.({ event: name, payload }),
    reset() {
      for (const key of Object.keys(answers)) delete answers[key];
      calls.length = 0;
    },
  };
}
