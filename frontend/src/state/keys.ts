// The window's own keys: which one does what, and how each is written beside the control it
// stands for (tooltips). The page hears them on the document, after a focused control: a
// terminal keeps the keys it takes (Ctrl+K, Ctrl+N are the shell's there).
import { t } from "../i18n";
import type { SessionMeta, WorkspaceInfo } from "../ipc/types";
import { orderedProjects } from "./projects";

export type KeyAction = "quickOpen" | "newSession" | "settings" | "searchSessions" | "nextSession" | "previousSession" | "changes";

interface Chord {
  key: string;
  ctrl?: boolean;
  shift?: boolean;
  alt?: boolean;
  label: string;
}

const chords: Record<KeyAction, Chord> = {
  quickOpen: { key: "p", ctrl: true, label: "Ctrl+P" },
  newSession: { key: "n", ctrl: true, label: "Ctrl+N" },
  settings: { key: ",", ctrl: true, label: "Ctrl+," },
  searchSessions: { key: "k", ctrl: true, label: "Ctrl+K" },
  nextSession: { key: "arrowdown", alt: true, label: "Alt+↓" },
  previousSession: { key: "arrowup", alt: true, label: "Alt+↑" },
  changes: { key: "g", ctrl: true, shift: true, label: "Ctrl+Shift+G" },
};

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

// The action of a key press; null for a key the window leaves to the page. The Command key
// stands for Ctrl.
export function keyAction(press: KeyPress): KeyAction | null {
  const ctrl = press.ctrlKey || press.metaKey;
  const key = press.key.toLowerCase();
  for (const [action, chord] of Object.entries(chords) as [KeyAction, Chord][]) {
    if (chord.key === key && !!chord.ctrl === ctrl && !!chord.shift === press.shiftKey && !!chord.alt === press.altKey) return action;
  }
  return null;
}

export const keyLabel = (action: KeyAction): string => chords[action].label;

// The sessions in the order the sidebar lists them: each project's (projects in their order),
// then the general ones.
export function sessionOrder(list: WorkspaceInfo[], byProject: Record<string, SessionMeta[]>, general: SessionMeta[]): SessionMeta[] {
  return [...orderedProjects(list).flatMap((project) => byProject[project.id] ?? []), ...general];
}

// The session `step` places after (or, negative, before) the one open; from none open, the first
// (or the last). Null at either end: the order does not wrap round.
export function neighbourSession(order: SessionMeta[], currentId: string | null, step: 1 | -1): SessionMeta | null {
  const at = currentId === null ? -1 : order.findIndex((session) => session.id === currentId);
  const next = at < 0 ? (step > 0 ? 0 : order.length - 1) : at + step;
  return order[next] ?? null;
}

// A control's name with its key, for its tooltip: "设置（Ctrl+,）".
export const withKey = (label: string, action: KeyAction): string => t("withKey", { label, key: keyLabel(action) });

// The tooltip of the session list: the keys that move through it.
export const sessionSwitchHint = (): string => t("sessionSwitchKeys", { previous: keyLabel("previousSession"), next: keyLabel("nextSession") });

// Undo and redo in a text field: Ctrl+Z, and Ctrl+Shift+Z or Ctrl+Y, as the desktop's own text
// fields have them (the web view has no key of its own for either). Null for any other key.
export function editingKey(press: KeyPress): "undo" | "redo" | null {
  if (!(press.ctrlKey || press.metaKey) || press.altKey) return null;
  const key = press.key.toLowerCase();
  if (key === "z") return press.shiftKey ? "redo" : "undo";
  if (key === "y" && !press.shiftKey) return "redo";
  return null;
}

// A control whose text the user edits; a terminal's screen is none (its keys are the shell's).
export function isTextField(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement) || target.closest(".xterm")) return false;
  if (target instanceof HTMLTextAreaElement) return !target.readOnly;
  if (target instanceof HTMLInputElement) return !target.readOnly && /^(text|search|url|email|password|tel|number)$/.test(target.type);
  return target.isContentEditable === true;
}

// An action named from elsewhere (the window's Session menu sends its items' actions by name).
export const isKeyAction = (value: unknown): value is KeyAction => typeof value === "string" && Object.prototype.hasOwnProperty.call(chords, value);
