// The typed IPC client: calls the shell's commands by their catalogue names, with arguments
// checked against the catalogue before they leave the page, and subscribes to its events.
//
//   const sessions = await invoke("session_list_by_project", { projectId });
//   const stop = listen("agent-text-delta", (payload) => ...);
import { catalogue, type ArgSpec, type CommandArgs, type CommandName, type CommandResults } from "../../generated/catalogue";
import type { EventName, EventPayload } from "../../generated/events";
import { language, t } from "../i18n";

// What carries a call to the shell and its events back; the page's bridge in the window.
export interface Transport {
  // `options.headers` go with the call (a raw body's command reads what it needs from them).
  invoke(command: string, args: unknown, options?: { headers?: Record<string, string> }): Promise<unknown>;
  listen(event: string, handler: (event: { event: string; payload: unknown }) => void): () => void;
}

declare global {
  interface Window {
    __KELVANE__?: Transport;
  }
}

// A refused call: the shell's error, a text or (for a few commands) an object such as
// {"code":"conflicts","paths":[...]}.
export class IpcError extends Error {
  constructor(
    readonly command: string,
    readonly value: unknown,
  ) {
    super(typeof value === "string" ? value : JSON.stringify(value));
    this.name = "IpcError";
  }
}

// An argument the catalogue does not allow: a fault of the page, caught before the call.
export class ArgumentError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "ArgumentError";
  }
}

let override: Transport | null = null;

// Replaces the bridge (tests, or a page run outside the window).
export function setTransport(transport: Transport | null): void {
  override = transport;
}

function transport(): Transport {
  const bridge = override ?? window.__KELVANE__;
  if (!bridge) throw new Error("the application bridge is not available");
  return bridge;
}

const ranges: Record<string, [number, number]> = {
  u16: [0, 0xffff],
  u32: [0, 0xffffffff],
  u64: [0, Number.MAX_SAFE_INTEGER],
  i64: [Number.MIN_SAFE_INTEGER, Number.MAX_SAFE_INTEGER],
};

function checkValue(command: string, spec: ArgSpec, value: unknown): void {
  const bad = (what: string) => new ArgumentError(`${command}: argument ${spec.key} ${what}`);
  switch (spec.kind) {
    case "text":
      if (typeof value !== "string") throw bad("must be a string");
      return;
    case "bool":
      if (typeof value !== "boolean") throw bad("must be a boolean");
      return;
    case "u16":
    case "u32":
    case "u64":
    case "i64": {
      const [low, high] = ranges[spec.kind];
      if (typeof value !== "number" || !Number.isInteger(value) || value < low || value > high) {
        throw bad(`must be an integer from ${low} to ${high}`);
      }
      return;
    }
    case "number":
      if (typeof value !== "number" || !Number.isFinite(value)) throw bad("must be a finite number");
      return;
    case "text_list":
      if (!Array.isArray(value) || value.some((item) => typeof item !== "string")) {
        throw bad("must be a list of strings");
      }
      return;
    case "record_list":
      if (!Array.isArray(value)) throw bad("must be a list");
      return;
    case "record":
    case "json":
      return;
  }
}

// The JSON arguments of one call: the catalogue's keys in its order, optional ones left out when
// absent or null, every value checked against its type; unknown keys are refused.
export function buildArgs<K extends CommandName>(command: K, args: CommandArgs[K]): Record<string, unknown> {
  const spec = catalogue[command];
  if (!spec) throw new ArgumentError(`unknown command ${String(command)}`);
  const given = (args ?? {}) as Record<string, unknown>;
  const known = new Set<string>(spec.args.map((a: ArgSpec) => a.key));
  for (const key of Object.keys(given)) {
    if (!known.has(key)) throw new ArgumentError(`${command}: unknown argument ${key}`);
  }
  const out: Record<string, unknown> = {};
  for (const arg of spec.args as readonly ArgSpec[]) {
    const value = given[arg.key];
    if (value === undefined || value === null) {
      if (!arg.optional) throw new ArgumentError(`${command}: missing argument ${arg.key}`);
      continue;
    }
    checkValue(command, arg, value);
    out[arg.key] = value;
  }
  return out;
}

export async function invoke<K extends CommandName>(command: K, args: CommandArgs[K]): Promise<CommandResults[K]> {
  const spec = catalogue[command];
  const body = spec.raw ? args : buildArgs(command, args);
  try {
    return (await transport().invoke(command, body)) as CommandResults[K];
  } catch (error) {
    if (error instanceof Error && !(error instanceof IpcError)) throw error;
    throw new IpcError(command, error);
  }
}

// A command that takes a raw byte body instead of JSON arguments (the catalogue's "raw"), with
// the headers it reads.
export async function invokeRaw<K extends CommandName>(command: K, body: Uint8Array, headers: Record<string, string>): Promise<CommandResults[K]> {
  if (!catalogue[command].raw) throw new ArgumentError(`${command}: takes JSON arguments`);
  try {
    return (await transport().invoke(command, body, { headers })) as CommandResults[K];
  } catch (error) {
    if (error instanceof Error && !(error instanceof IpcError)) throw error;
    throw new IpcError(command, error);
  }
}

// One of the shell's own "plugin:" commands (the restart of the program), which the command
// catalogue does not list; the shell's call gate decides whether the page may call it.
export async function invokePlugin(command: `plugin:${string}`, args: Record<string, unknown>): Promise<unknown> {
  try {
    return await transport().invoke(command, args);
  } catch (error) {
    if (error instanceof Error && !(error instanceof IpcError)) throw error;
    throw new IpcError(command, error);
  }
}

// Subscribes to one event of the shell's event catalogue; returns the function that ends the
// subscription. The payload is what the catalogue says the shell sends; a handler still checks
// the members it reads, for they crossed the bridge as plain JSON.
export function listen<K extends EventName>(event: K, handler: (payload: EventPayload<K>) => void): () => void {
  return transport().listen(event, (delivered) => handler(delivered.payload as EventPayload<K>));
}

// The text of a refused call as the shell gave it, for comparing with a known answer.
export function rawErrorText(error: unknown): string {
  if (error instanceof IpcError) {
    const value = error.value;
    if (typeof value === "string") return value;
    if (value && typeof value === "object" && "message" in value) return String((value as { message: unknown }).message);
    return JSON.stringify(value);
  }
  if (error instanceof Error) return error.message;
  return String(error);
}

// Ideographs, kana, hangul, CJK and full-width punctuation.
const cjk = /[\u2e80-\u9fff\uac00-\ud7af\uf900-\ufaff\ufe30-\ufe4f\uff00-\uffef]/;

// Words that hold a "/": paths, which are the user's own and may be Chinese on any page.
const pathWords = /\S*\/\S*/g;

// A failure's text as the page shows it. The shell's own texts come in the interface's language;
// a text from below its catalogue (a check deep in the shell, a peer's or a model's answer) may
// be Chinese whatever the language. The English page does not show such a text: the user reads
// that something failed, and the text itself goes to the page's error log for a report, once.
export function shownFailure(text: string): string {
  if (language.get() !== "en" || !cjk.test(text.replace(pathWords, ""))) return text;
  if (!logged.has(text)) {
    logged.add(text);
    void invoke("webview_error_log", { line: `untranslated error: ${text}` }).catch(() => undefined);
  }
  return t("errorDetailsLogged");
}

const logged = new Set<string>();

// The text to show for a refused call (`shownFailure` of the shell's answer).
export function errorText(error: unknown): string {
  return shownFailure(rawErrorText(error));
}
