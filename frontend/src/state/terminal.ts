// The terminal panel: tabs of interactive shells run by the shell's terminal manager. A tab's
// view owns its screen; the state starts, feeds, sizes and closes the shell behind it, and hands
// the view the shell's output, which arrives as "terminal-output" events in Base64 pieces.
// The shells outlive a reload of the page, so the tabs do too: they are kept in the page's session
// storage and taken up again when the page starts (what the shells printed meanwhile is lost).
//
//   const tab = newTerminal(session.working_dir);
//   const detach = attachTerminal(tab.id, (bytes) => screen.write(bytes));
//   await startTerminal(tab.id, cols, rows);
import { invoke, listen } from "../ipc/client";
import { report } from "./app";
import { signal } from "./signal";

export interface TerminalTab {
  id: string;
  // The folder the shell starts in; null for the user's home folder.
  workingDir: string | null;
  // The tab's number in its panel, for its title.
  number: number;
  // The shell's output has ended; the tab stays until the user closes it.
  exited: boolean;
}

export interface TerminalsState {
  open: boolean;
  tabs: TerminalTab[];
  active: string | null;
}

export const terminals = signal<TerminalsState>({ open: false, tabs: [], active: null });

type Sink = (bytes: Uint8Array) => void;
const sinks = new Map<string, Sink>();
// Output of a tab whose view is not attached yet (it arrives between the start and the mount).
const held = new Map<string, Uint8Array[]>();

// The calls to one tab's shell, made one after another: the first opens the shell once the view
// has measured its size; keys typed before that wait for it, so none is lost or sent to a shell
// that does not exist yet. `tail` answers whether the shell still runs after the calls so far.
interface ShellRoad {
  size: { cols: number; rows: number } | null;
  // The tab was taken up after a reload: its shell runs whether or not the view opens it.
  resumed: boolean;
  open: () => void;
  tail: Promise<boolean>;
}
const roads = new Map<string, ShellRoad>();
let counter = 0;

// A tab taken up after a reload finds its shell open: the create leaves that shell as it is, and
// the resize after it gives the shell the size of the new screen.
function openRoad(id: string, resumed = false): void {
  let open: () => void = () => {};
  const gate = new Promise<void>((resolve) => (open = resolve));
  const road: ShellRoad = { size: null, resumed, open, tail: Promise.resolve(false) };
  road.tail = gate.then(async () => {
    const tab = terminals.get().tabs.find((t) => t.id === id);
    if (!tab || !road.size) return false;
    try {
      await invoke("terminal_create", { id, workingDir: tab.workingDir, ...road.size });
      if (resumed) await invoke("terminal_resize", { id, ...road.size });
      return true;
    } catch (error) {
      markExited(id);
      report(error);
      return false;
    }
  });
  roads.set(id, road);
}

// Adds a call to the tab's road; it runs only while the shell runs and its tab is open (a closed
// tab's shell is ended by the close that follows).
function onRoad(id: string, call: () => Promise<unknown>): void {
  const road = roads.get(id);
  if (!road) return;
  road.tail = road.tail.then(async (running) => {
    if (!running) return false;
    const tab = terminals.get().tabs.find((t) => t.id === id);
    if (!tab) return true;
    if (tab.exited) return false;
    await call().catch(report);
    return true;
  });
}

export function decodeBase64(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function update(change: (state: TerminalsState) => TerminalsState): void {
  terminals.set(change(terminals.get()));
}

// A new tab, made active and the panel opened; its shell starts once its view knows its size.
export function newTerminal(workingDir: string | null): TerminalTab {
  counter += 1;
  const tab: TerminalTab = {
    // Unique across the windows of the program, which share one terminal manager.
    id: `terminal-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}-${counter}`,
    workingDir: workingDir || null,
    number: Math.max(0, ...terminals.get().tabs.map((t) => t.number)) + 1,
    exited: false,
  };
  update((state) => ({ open: true, tabs: [...state.tabs, tab], active: tab.id }));
  openRoad(tab.id);
  return tab;
}

// Shows or hides the panel; shown without a tab, it opens one in `workingDir`.
export function toggleTerminals(workingDir: string | null): void {
  const state = terminals.get();
  if (state.open) {
    update((now) => ({ ...now, open: false }));
  } else if (state.tabs.length === 0) {
    newTerminal(workingDir);
  } else {
    update((now) => ({ ...now, open: true }));
  }
}

export function activateTerminal(id: string): void {
  update((state) => ({ ...state, active: id }));
}

// Starts the tab's shell at the size its view measured; a tab already started is left alone.
export async function startTerminal(id: string, cols: number, rows: number): Promise<void> {
  const road = roads.get(id);
  if (!road || road.size) return;
  road.size = { cols: clampSize(cols), rows: clampSize(rows) };
  road.open();
  await road.tail;
}

const clampSize = (value: number) => Math.min(0xffff, Math.max(1, Math.floor(value)));

export function writeTerminal(id: string, data: string): void {
  onRoad(id, () => invoke("terminal_write", { id, data }));
}

export function resizeTerminal(id: string, cols: number, rows: number): void {
  onRoad(id, () => invoke("terminal_resize", { id, cols: clampSize(cols), rows: clampSize(rows) }));
}

// Closes a tab and its shell; the next tab (or the one before) becomes active, and the panel
// closes with its last tab.
export function closeTerminal(id: string): void {
  const state = terminals.get();
  const at = state.tabs.findIndex((t) => t.id === id);
  if (at < 0) return;
  const tabs = state.tabs.filter((t) => t.id !== id);
  const active = state.active === id ? (tabs[at] ?? tabs[at - 1] ?? null)?.id ?? null : state.active;
  terminals.set({ open: state.open && tabs.length > 0, tabs, active });
  held.delete(id);
  sinks.delete(id);
  const road = roads.get(id);
  roads.delete(id);
  // A shell that was never opened has nothing to close, unless it runs from before a reload; one
  // whose output ended is gone already.
  if (!road || state.tabs[at].exited) return;
  if (road.resumed && !road.size) invoke("terminal_close", { id }).catch(report);
  else road.tail.then((running) => (running ? invoke("terminal_close", { id }) : null)).catch(report);
}

// Hands the tab's output to `sink`, first what arrived before; returns the detaching function.
export function attachTerminal(id: string, sink: Sink): () => void {
  sinks.set(id, sink);
  for (const piece of held.get(id) ?? []) sink(piece);
  held.delete(id);
  return () => {
    if (sinks.get(id) === sink) sinks.delete(id);
  };
}

function deliver(id: string, bytes: Uint8Array): void {
  const sink = sinks.get(id);
  if (sink) sink(bytes);
  else if (terminals.get().tabs.some((t) => t.id === id)) held.set(id, [...(held.get(id) ?? []), bytes]);
}

function markExited(id: string): void {
  update((state) => ({ ...state, tabs: state.tabs.map((t) => (t.id === id ? { ...t, exited: true } : t)) }));
}

const storageKey = "kelvane.terminals";

function keepTabs(state: TerminalsState): void {
  try {
    if (state.tabs.length) globalThis.sessionStorage?.setItem(storageKey, JSON.stringify(state));
    else globalThis.sessionStorage?.removeItem(storageKey);
  } catch {
    // Without storage a reload loses the tabs; their shells end with the program.
  }
}

function keptTabs(): TerminalsState | null {
  try {
    const kept: unknown = JSON.parse(globalThis.sessionStorage?.getItem(storageKey) ?? "null");
    if (!kept || typeof kept !== "object") return null;
    const { open, tabs, active } = kept as Partial<TerminalsState>;
    if (!Array.isArray(tabs)) return null;
    const valid = tabs.filter(
      (t): t is TerminalTab =>
        !!t && typeof t.id === "string" && (t.workingDir === null || typeof t.workingDir === "string") && typeof t.number === "number" && typeof t.exited === "boolean",
    );
    if (!valid.length) return null;
    return { open: open === true, tabs: valid, active: valid.some((t) => t.id === active) ? (active as string) : valid[0].id };
  } catch {
    return null;
  }
}

// The tabs kept before a reload of the page, their shells taken up again; then every change of
// the tabs is kept.
function resumeTabs(): void {
  const kept = keptTabs();
  if (kept) {
    for (const tab of kept.tabs) if (!tab.exited) openRoad(tab.id, true);
    terminals.set(kept);
  }
  terminals.subscribe(keepTabs);
}

// The shell's output and its end, for the tabs of this page, with the tabs kept before a reload.
export function followTerminals(): void {
  resumeTabs();
  listen("terminal-output", (payload) => {
    if (typeof payload?.id !== "string" || typeof payload.data !== "string") return;
    deliver(payload.id, decodeBase64(payload.data));
  });
  listen("terminal-exit", (payload) => {
    if (typeof payload?.id !== "string" || !terminals.get().tabs.some((t) => t.id === payload.id)) return;
    markExited(payload.id);
  });
}

// Copy and paste keys of a terminal: Ctrl+Shift+C and Ctrl+Shift+V (Ctrl+C stays the shell's
// interrupt). Null for any other key.
export function clipboardKey(event: { type: string; key: string; ctrlKey: boolean; shiftKey: boolean; altKey: boolean; metaKey: boolean }): "copy" | "paste" | null {
  if (event.type !== "keydown" || event.altKey) return null;
  const chord = (event.ctrlKey && event.shiftKey) || (event.metaKey && !event.ctrlKey);
  if (!chord) return null;
  const key = event.key.toLowerCase();
  if (key === "c") return "copy";
  if (key === "v") return "paste";
  return null;
}
