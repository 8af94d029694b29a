// One conversation's view state, and the pure reducer that builds it from the stored display
// records and from the live events of a running turn. Both roads lead to the same state, so a
// conversation looks the same while it streams and after the application restarts.
import type { AgentEventName, EventPayload } from "../../generated/events";
import type { DisplayImage, DisplayMessage, DisplayToolCall } from "../ipc/types";

export type ToolStatus = "streaming" | "running" | "awaiting_approval" | "succeeded" | "failed";

export interface ToolCallView {
  id: string;
  name: string;
  arguments: string;
  output: string | null;
  status: ToolStatus;
  durationMs: number | null;
  outputIsSummary: boolean;
  // Why the call needs the user's approval, while it waits for it.
  riskNotes: string | null;
  // A call of an MCP tool: the server's and the tool's own names, which the model-visible `name`
  // may show only shortened.
  mcp?: McpToolName;
}

export interface McpToolName {
  server: string;
  tool: string;
}

// The name a tool card shows: an MCP tool by its server and tool, any other by its name.
export function toolLabel(tool: ToolCallView): string {
  return tool.mcp ? `${tool.mcp.server} · ${tool.mcp.tool}` : tool.name;
}

// The MCP names a started or streamed call carries, if both are there.
function mcpName(payload: Record<string, unknown>): { mcp: McpToolName } | Record<string, never> {
  const server = text(payload, "mcp_server");
  const tool = text(payload, "mcp_tool");
  return server !== null && tool !== null ? { mcp: { server, tool } } : {};
}

export interface QuestionOption {
  label: string;
  description: string | null;
}

export interface Question {
  header: string;
  question: string;
  mode: "single" | "multiple" | "text" | string;
  custom: boolean;
  options: QuestionOption[];
}

export interface QuestionRequest {
  requestId: number;
  questions: Question[];
  // What the user answered, one line per question; null while the request waits.
  answered: string[] | null;
}

export type Block =
  | { kind: "text"; text: string }
  | { kind: "tool"; callId: string }
  | { kind: "question"; requestId: number };

// "interrupted": a partial answer that was cut off, by a failure that followed its text or by
// the program ending under it; its text is what streamed before, not a finished reply.
// "paused": a goal's pause stopped the turn; the goal can be resumed.
export type TurnStatus = "running" | "completed" | "cancelled" | "interrupted" | "paused";

// The tokens of the turn's latest model request.
export interface TokenUsage {
  prompt: number;
  completion: number;
  cached: number;
}

// How much of the model's context window the latest request filled.
export interface ContextFill {
  sent: number;
  window: number;
}

export interface UserItem {
  kind: "user";
  content: string;
  images: DisplayImage[];
  clientMessageId: string | null;
  // Why the message started no turn (the shell refused the start); absent once a turn started.
  startError?: string;
  // Its turn was stopped before anything was shown: the conversation kept neither the message
  // nor a reply, and the message takes no prompt number.
  withdrawn?: boolean;
}

export interface AssistantItem {
  kind: "assistant";
  blocks: Block[];
  tools: Record<string, ToolCallView>;
  questions: Record<number, QuestionRequest>;
  reasoning: string;
  status: TurnStatus;
  warnings: string[];
  turnError: string | null;
  startedAt: number | null;
  completedAt: number | null;
  usage: TokenUsage | null;
  context: ContextFill | null;
}

export interface ErrorItem {
  kind: "error";
  message: string;
  category: string | null;
}

export type Item = UserItem | AssistantItem | ErrorItem;

// A passing condition of the running turn the user should see: a retry, a rate limit, a
// reconnected stream or a compaction of the context.
export type TurnNotice =
  | { kind: "retrying"; attempt: number; message: string | null }
  | { kind: "rate_limited"; message: string | null }
  | { kind: "stream_recovery"; attempt: number }
  | { kind: "compacting" };

export interface ConversationState {
  items: Item[];
  // What the running turn is doing ("thinking", "calling_tool", ...); null when idle.
  phase: string | null;
  notice: TurnNotice | null;
}

export const emptyConversation: ConversationState = { items: [], phase: null, notice: null };

// One agent event as it reached the page, live or kept in the session storage: its catalogue name
// and its payload. Every member is checked as it is read, for a kept card or another version of
// the shell may write one otherwise than the catalogue says.
export type ReceivedEvent = {
  [K in AgentEventName]: { name: K; payload: Partial<EventPayload<K>> };
}[AgentEventName];

export type ConversationAction =
  // `turnRunning` false: no turn of the session runs now, so a stored running turn was cut off.
  | { type: "loaded"; messages: DisplayMessage[]; turnRunning?: boolean }
  | { type: "user-sent"; content: string; clientMessageId: string | null; images?: DisplayImage[] }
  // The message sent as `clientMessageId` is stored, but its turn did not start.
  | { type: "start-failed"; clientMessageId: string; message: string }
  // The goal loop judged its goal not met and goes on with a turn of its own: the turn shown so
  // far ends, and the next one is shown apart, as the store keeps them (the loop's prompt is not
  // among the stored display records).
  | { type: "goal-continued" }
  | ({ type: "event"; at: number } & ReceivedEvent)
  | { type: "question-answered"; requestId: number; answers: string[] }
  // A goal loop came to rest (paused, out of budget, cleared) without a turn-end event; a pause
  // leaves its turn paused rather than finished.
  | { type: "goal-settled"; paused?: boolean };

function count(value: unknown): number | null {
  return typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : null;
}

// The usage of an "agent-token-usage" event, as its payload or as the store keeps it.
export function readUsage(value: unknown): TokenUsage | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  const prompt = count(v.prompt_tokens);
  const completion = count(v.completion_tokens);
  // A service that reports no usage sends zeros: nothing to show.
  if (prompt === null || completion === null || prompt + completion === 0) return null;
  return { prompt, completion, cached: count(v.cached_tokens) ?? 0 };
}

// The fill of an "agent-context-stats" event, as its payload or as the store keeps it.
export function readContext(value: unknown): ContextFill | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  const sent = count(v.sent_tokens);
  const window = count(v.ctx_window);
  return !sent || !window ? null : { sent, window };
}

function toolStatus(call: DisplayToolCall): ToolStatus {
  if (call.pendingApproval) return "awaiting_approval";
  if (call.success === undefined) return "running";
  return call.success ? "succeeded" : "failed";
}

function fromToolCall(call: DisplayToolCall): ToolCallView {
  return {
    id: call.id,
    name: call.name,
    arguments: call.arguments,
    output: call.output ?? null,
    status: toolStatus(call),
    durationMs: call.durationMs ?? null,
    outputIsSummary: call.outputIsSummary,
    riskNotes: null,
    ...(call.mcpServer !== undefined && call.mcpTool !== undefined ? { mcp: { server: call.mcpServer, tool: call.mcpTool } } : {}),
  };
}

function turnStatus(status: string | undefined): TurnStatus {
  return status === "running" || status === "cancelled" || status === "interrupted" || status === "paused" ? status : "completed";
}

// The running turn shows text the user has read.
function showsText(state: ConversationState): boolean {
  const last = state.items[state.items.length - 1];
  return !!last && last.kind === "assistant" && last.status === "running" && last.blocks.some((block) => block.kind === "text" && block.text.trim() !== "");
}

// The blocks of a stored turn in the order it ran: its timeline when it has one, else its text
// followed by its tool calls.
function storedBlocks(message: Extract<DisplayMessage, { role: "assistant" }>): Block[] {
  const segments = message.textSegments ?? [];
  const blocks: Block[] = [];
  const placed = new Set<string>();
  for (const entry of message.timeline ?? []) {
    if (!entry || typeof entry !== "object") continue;
    const { kind, index, callId } = entry as { kind?: unknown; index?: unknown; callId?: unknown };
    if (kind === "text" && typeof index === "number" && segments[index]) {
      blocks.push({ kind: "text", text: segments[index].text });
    } else if (kind === "tool" && typeof callId === "string" && !placed.has(callId)) {
      if (message.toolCalls.some((call) => call.id === callId)) {
        placed.add(callId);
        blocks.push({ kind: "tool", callId });
      }
    }
  }
  if (blocks.length === 0 && message.content) blocks.push({ kind: "text", text: message.content });
  for (const call of message.toolCalls) {
    if (!placed.has(call.id)) blocks.push({ kind: "tool", callId: call.id });
  }
  return blocks;
}

export function fromDisplay(message: DisplayMessage): Item {
  switch (message.role) {
    case "user":
      return {
        kind: "user",
        content: message.content,
        images: message.images ?? [],
        clientMessageId: message.clientMessageId ?? null,
      };
    case "error":
      return { kind: "error", message: message.message, category: message.category ?? null };
    case "assistant": {
      const tools: Record<string, ToolCallView> = {};
      for (const call of message.toolCalls) tools[call.id] = fromToolCall(call);
      return {
        kind: "assistant",
        blocks: storedBlocks(message),
        tools,
        questions: {},
        reasoning: message.reasoning,
        status: turnStatus(message.status),
        warnings: message.warnings ?? [],
        turnError: message.turnError ?? null,
        startedAt: message.startedAt ?? null,
        completedAt: message.completedAt ?? null,
        usage: readUsage(message.tokenUsage),
        context: readContext(message.contextStats),
      };
    }
  }
}

function newTurn(at: number | null): AssistantItem {
  return {
    kind: "assistant",
    blocks: [],
    tools: {},
    questions: {},
    reasoning: "",
    status: "running",
    warnings: [],
    turnError: null,
    startedAt: at,
    completedAt: null,
    usage: null,
    context: null,
  };
}

// The running turn, made when an event of a turn arrives before (or without) its start.
function withRunningTurn(state: ConversationState, at: number): [Item[], AssistantItem] {
  const items = state.items.slice();
  const last = items[items.length - 1];
  if (last && last.kind === "assistant" && last.status === "running") {
    const copy: AssistantItem = {
      ...last,
      blocks: last.blocks.slice(),
      tools: { ...last.tools },
      questions: { ...last.questions },
    };
    items[items.length - 1] = copy;
    return [items, copy];
  }
  const turn = newTurn(at);
  items.push(turn);
  return [items, turn];
}

function text<P>(payload: P, key: keyof P): string | null {
  const value = payload[key];
  return typeof value === "string" ? value : null;
}

function upsertTool(turn: AssistantItem, id: string, change: Partial<ToolCallView>): void {
  let known = turn.tools[id];
  if (!known) {
    turn.blocks.push({ kind: "tool", callId: id });
    known = {
      id,
      name: "",
      arguments: "",
      output: null,
      status: "running",
      durationMs: null,
      outputIsSummary: false,
      riskNotes: null,
    };
  }
  turn.tools[id] = { ...known, ...change };
}

// A turn that ended without its calls' results: the calls still open show as failed.
function closeOpenTools(tools: Record<string, ToolCallView>): Record<string, ToolCallView> {
  const closed: Record<string, ToolCallView> = {};
  for (const [id, tool] of Object.entries(tools)) {
    const open = tool.status === "running" || tool.status === "streaming" || tool.status === "awaiting_approval";
    closed[id] = open ? { ...tool, status: "failed" } : tool;
  }
  return closed;
}

// Ends the running turn; a turn that showed nothing leaves no trace, as in the stored records.
function endTurn(state: ConversationState, status: TurnStatus, at: number): Item[] {
  const items = state.items.slice();
  const last = items[items.length - 1];
  if (!last || last.kind !== "assistant" || last.status !== "running") return items;
  if (last.blocks.every((block) => block.kind === "question") && status !== "cancelled") {
    items.pop();
    return items;
  }
  const tools = status === "cancelled" ? closeOpenTools(last.tools) : last.tools;
  // A question card lives while its turn runs; the turn keeps the exchange as the card of its
  // request_user_input call, as the store does.
  const blocks = last.blocks.filter((block) => block.kind !== "question");
  items[items.length - 1] = { ...last, blocks, tools, questions: {}, status, completedAt: at };
  return items;
}

function readQuestion(value: unknown): Question {
  const q = (value ?? {}) as Record<string, unknown>;
  const options = Array.isArray(q.options) ? q.options : [];
  return {
    header: typeof q.header === "string" ? q.header : "",
    question: typeof q.question === "string" ? q.question : "",
    mode: typeof q.mode === "string" ? q.mode : "text",
    custom: q.custom === true,
    options: options.map((o) => {
      const option = (o ?? {}) as Record<string, unknown>;
      return {
        label: typeof option.label === "string" ? option.label : "",
        description: typeof option.description === "string" ? option.description : null,
      };
    }),
  };
}

function applyEvent(state: ConversationState, event: ReceivedEvent, at: number): ConversationState {
  // Each case reads the payload of its own event.
  const { name, payload } = event;
  switch (name) {
    case "agent-started": {
      const [items] = withRunningTurn(state, at);
      return { items, phase: "thinking", notice: null };
    }
    case "agent-phase-change": {
      // A phase is its name ("thinking", "waiting_approval", "idle"), or an object naming it
      // with its details ({"type": "calling_tool", "tool_name": ...}).
      const phase = payload.phase as unknown;
      const name = typeof phase === "string" ? phase : text((phase ?? {}) as Record<string, unknown>, "type");
      return { ...state, phase: name === "idle" ? null : name };
    }
    case "agent-text-delta": {
      const delta = text(payload, "text");
      if (!delta) return state;
      const [items, turn] = withRunningTurn(state, at);
      const last = turn.blocks[turn.blocks.length - 1];
      if (state.notice) state = { ...state, notice: null };
      if (last && last.kind === "text") {
        turn.blocks[turn.blocks.length - 1] = { kind: "text", text: last.text + delta };
      } else {
        turn.blocks.push({ kind: "text", text: delta });
      }
      return { ...state, items };
    }
    case "agent-tool-call-streaming": {
      const id = text(payload, "call_id");
      if (!id) return state;
      const [items, turn] = withRunningTurn(state, at);
      if (turn.tools[id]) return state;
      upsertTool(turn, id, { name: text(payload, "name") ?? "", status: "streaming", ...mcpName(payload) });
      return { ...state, items };
    }
    case "agent-tool-call-started": {
      const id = text(payload, "call_id");
      if (!id) return state;
      const [items, turn] = withRunningTurn(state, at);
      upsertTool(turn, id, {
        name: text(payload, "name") ?? turn.tools[id]?.name ?? "",
        arguments: text(payload, "arguments") ?? "",
        status: "running",
        ...mcpName(payload),
      });
      return { ...state, items };
    }
    case "agent-approval-needed": {
      const id = text(payload, "call_id");
      if (!id) return state;
      const [items, turn] = withRunningTurn(state, at);
      const call = (payload.call ?? {}) as Record<string, unknown>;
      upsertTool(turn, id, {
        name: text(payload, "tool_name") ?? turn.tools[id]?.name ?? "",
        arguments: text(call, "arguments") ?? turn.tools[id]?.arguments ?? "",
        status: "awaiting_approval",
        riskNotes: text(payload, "reason") || null,
      });
      return { ...state, items };
    }
    case "agent-user-input-needed": {
      const requestId = payload.request_id;
      if (typeof requestId !== "number" || !Array.isArray(payload.questions)) return state;
      const [items, turn] = withRunningTurn(state, at);
      if (!turn.questions[requestId]) turn.blocks.push({ kind: "question", requestId });
      turn.questions[requestId] = { requestId, questions: payload.questions.map(readQuestion), answered: null };
      return { ...state, items };
    }
    case "agent-round-retrying": {
      const attempt = typeof payload.attempt === "number" ? payload.attempt : 1;
      return { ...state, notice: { kind: "retrying", attempt, message: text(payload, "reason") } };
    }
    case "agent-rate-limited":
      return { ...state, notice: { kind: "rate_limited", message: text(payload, "server_message") } };
    case "agent-stream-recovery": {
      const attempt = typeof payload.attempt === "number" ? payload.attempt : 1;
      return { ...state, notice: { kind: "stream_recovery", attempt } };
    }
    case "agent-compaction-started":
      return { ...state, notice: { kind: "compacting" } };
    case "agent-compacted":
    case "agent-compaction-failed":
    case "agent-stream-opened":
      return state.notice ? { ...state, notice: null } : state;
    case "agent-approval-resolved": {
      const id = text(payload, "call_id");
      const [items, turn] = withRunningTurn(state, at);
      if (!id || !turn.tools[id] || turn.tools[id].status !== "awaiting_approval") return state;
      upsertTool(turn, id, { status: "running", riskNotes: null });
      return { ...state, items };
    }
    case "agent-tool-output-chunk": {
      const id = text(payload, "call_id");
      const chunk = text(payload, "chunk");
      if (!id || !chunk) return state;
      const [items, turn] = withRunningTurn(state, at);
      upsertTool(turn, id, { output: (turn.tools[id]?.output ?? "") + chunk });
      return { ...state, items };
    }
    case "agent-tool-call-result": {
      const id = text(payload, "call_id");
      if (!id) return state;
      const [items, turn] = withRunningTurn(state, at);
      const before = turn.tools[id];
      // The events carry no run time: a card shows the duration the store records, so that it
      // looks the same live and after a restart.
      upsertTool(turn, id, {
        name: text(payload, "name") ?? before?.name ?? "",
        output: text(payload, "output") ?? before?.output ?? "",
        status: payload.success === false ? "failed" : "succeeded",
      });
      return { ...state, items };
    }
    case "agent-token-usage": {
      const usage = readUsage(payload);
      if (!usage) return state;
      const [items, turn] = withRunningTurn(state, at);
      turn.usage = usage;
      return { ...state, items };
    }
    case "agent-context-stats": {
      const context = readContext(payload);
      if (!context) return state;
      const [items, turn] = withRunningTurn(state, at);
      turn.context = context;
      return { ...state, items };
    }
    case "agent-warning": {
      const message = text(payload, "message");
      if (!message) return state;
      const [items, turn] = withRunningTurn(state, at);
      turn.warnings = [...turn.warnings, message];
      return { ...state, items };
    }
    case "agent-turn-complete":
      return { items: endTurn(state, "completed", at), phase: null, notice: null };
    case "agent-turn-cancelled": {
      const items = endTurn(state, "cancelled", at);
      if (payload.withdrawn === true) {
        const index = items.map((item) => item.kind).lastIndexOf("user");
        const prompt = items[index];
        if (prompt?.kind === "user") items[index] = { ...prompt, withdrawn: true };
      }
      return { items, phase: null, notice: null };
    }
    case "agent-error": {
      // A failure after the reply's first words cuts it off: it is not a finished answer.
      const items = endTurn(state, showsText(state) ? "interrupted" : "completed", at);
      // "unknown" names no category: the store keeps none for it, so the page shows none.
      const category = text(payload, "category");
      items.push({
        kind: "error",
        message: text(payload, "message") ?? "",
        category: category && category !== "unknown" ? category : null,
      });
      return { items, phase: null, notice: null };
    }
    default:
      return state;
  }
}

// The prompt number of each user item whose turn started and kept it (1 for the first), by the
// item's index: the numbers the store gives the rewind points of its turns.
export function promptNumbers(items: Item[]): Map<number, number> {
  const numbers = new Map<number, number>();
  items.forEach(
    (item, index) => item.kind === "user" && item.startError === undefined && !item.withdrawn && numbers.set(index, numbers.size + 1),
  );
  return numbers;
}

export function conversationReducer(state: ConversationState, action: ConversationAction): ConversationState {
  switch (action.type) {
    case "loaded": {
      const items = action.messages.map(fromDisplay);
      const cutOff = (item: Item): Item =>
        item.kind === "assistant" && item.status === "running"
          ? { ...item, status: "interrupted", tools: closeOpenTools(item.tools) }
          : item;
      return { items: action.turnRunning === false ? items.map(cutOff) : items, phase: null, notice: null };
    }
    case "user-sent":
    case "goal-continued": {
      // A message sent while a turn runs (steering), or the goal loop's next turn, closes the
      // turn's text so far: what follows is shown after it, as the store keeps it.
      const items = state.items.map((item, index) =>
        index === state.items.length - 1 && item.kind === "assistant" && item.status === "running"
          ? { ...item, status: "completed" as const }
          : item,
      );
      if (action.type === "user-sent") {
        items.push({ kind: "user", content: action.content, images: action.images ?? [], clientMessageId: action.clientMessageId });
      }
      return { ...state, items };
    }
    case "start-failed": {
      const items = state.items.map((item) =>
        item.kind === "user" && item.clientMessageId === action.clientMessageId ? { ...item, startError: action.message } : item,
      );
      return { ...state, items };
    }
    case "question-answered": {
      const items = state.items.map((item) => {
        if (item.kind !== "assistant" || !item.questions[action.requestId]) return item;
        const request = item.questions[action.requestId];
        return { ...item, questions: { ...item.questions, [action.requestId]: { ...request, answered: action.answers } } };
      });
      return { ...state, items };
    }
    case "event":
      return applyEvent(state, action, action.at);
    case "goal-settled":
      return { items: endTurn(state, action.paused ? "paused" : "completed", Date.now()), phase: null, notice: null };
  }
}
