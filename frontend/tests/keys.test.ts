import { describe, expect, it } from "vitest";
import type { SessionMeta, WorkspaceInfo } from "../src/ipc/types";
import { editingKey, isKeyAction, isTextField, keyAction, neighbourSession, sessionOrder, type KeyAction, type KeyPress } from "../src/state/keys";
import { session } from "./fixtures";

const press = (key: string, mods: Partial<Omit<KeyPress, "key">> = {}): KeyPress => ({ key, ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...mods });

describe("the window's keys", () => {
  const cases: [string, KeyPress, KeyAction | null][] = [
    ["Ctrl+P", press("p", { ctrlKey: true }), "quickOpen"],
    ["Command+P", press("p", { metaKey: true }), "quickOpen"],
    ["Ctrl+N", press("n", { ctrlKey: true }), "newSession"],
    ["Ctrl+,", press(",", { ctrlKey: true }), "settings"],
    ["Ctrl+K", press("k", { ctrlKey: true }), "searchSessions"],
    ["Alt+Down", press("ArrowDown", { altKey: true }), "nextSession"],
    ["Alt+Up", press("ArrowUp", { altKey: true }), "previousSession"],
    ["Ctrl+Shift+G (the key reads upper case)", press("G", { ctrlKey: true, shiftKey: true }), "changes"],
    ["Ctrl+G without Shift", press("g", { ctrlKey: true }), null],
    ["Ctrl+Shift+N", press("N", { ctrlKey: true, shiftKey: true }), null],
    ["Ctrl+Alt+N", press("n", { ctrlKey: true, altKey: true }), null],
    ["N alone", press("n"), null],
    ["Down alone", press("ArrowDown"), null],
    ["Ctrl+C stays the page's", press("c", { ctrlKey: true }), null],
    ["Ctrl+V stays the page's", press("v", { ctrlKey: true }), null],
  ];
  it.each(cases)("%s", (_, key, action) => {
    expect(keyAction(key)).toBe(action);
  });
});

describe("actions named by the window's menu", () => {
  it.each([
    ["newSession", true],
    ["settings", true],
    ["changes", true],
    ["toString", false],
    ["", false],
    [7, false],
    [null, false],
  ])("%s", (name, known) => {
    expect(isKeyAction(name)).toBe(known);
  });
});

describe("moving through the sessions", () => {
  const named = (id: string, project_id: string | null): SessionMeta => ({ ...session, id, project_id, kind: project_id ? "project" : "general" });
  const workspace = (id: string, sort_order?: number): WorkspaceInfo => ({ id, path: `/w/${id}`, name: id, display_name: null, last_opened_at: 1, available: true, folders: [], sort_order }) as WorkspaceInfo;
  // The second project was placed first by the user: its sessions lead.
  const order = sessionOrder([workspace("p1"), workspace("p2", 0)], { p1: [named("a", "p1"), named("b", "p1")], p2: [named("c", "p2")] }, [named("g", null)]);

  it("follows the sidebar: placed projects first, the general sessions last", () => {
    expect(order.map((s) => s.id)).toEqual(["c", "a", "b", "g"]);
  });

  const steps: [string, string | null, 1 | -1, string | null][] = [
    ["next of the first", "c", 1, "a"],
    ["next across projects", "a", 1, "b"],
    ["next into the general sessions", "b", 1, "g"],
    ["next of the last stays", "g", 1, null],
    ["previous of the first stays", "c", -1, null],
    ["previous", "g", -1, "b"],
    ["next with none open", null, 1, "c"],
    ["previous with none open", null, -1, "g"],
    ["next of one no longer listed", "gone", 1, "c"],
  ];
  it.each(steps)("%s", (_, from, step, to) => {
    expect(neighbourSession(order, from, step)?.id ?? null).toBe(to);
  });
});

describe("undo and redo in text fields", () => {
  const cases: [string, KeyPress, "undo" | "redo" | null][] = [
    ["Ctrl+Z", press("z", { ctrlKey: true }), "undo"],
    ["Ctrl+Shift+Z", press("Z", { ctrlKey: true, shiftKey: true }), "redo"],
    ["Ctrl+Y", press("y", { ctrlKey: true }), "redo"],
    ["Command+Z", press("z", { metaKey: true }), "undo"],
    ["Ctrl+Alt+Z", press("z", { ctrlKey: true, altKey: true }), null],
    ["Z alone", press("z"), null],
  ];
  it.each(cases)("%s", (_, key, command) => {
    expect(editingKey(key)).toBe(command);
  });

  const field = (html: string): HTMLElement => {
    document.body.innerHTML = html;
    return document.querySelector("[data-field]") as HTMLElement;
  };
  const fields: [string, string, boolean][] = [
    ["a text area", "<textarea data-field></textarea>", true],
    ["a search field", '<input type="search" data-field>', true],
    ["a read-only text area", "<textarea readonly data-field></textarea>", false],
    ["a check box", '<input type="checkbox" data-field>', false],
    ["a terminal's screen", '<div class="xterm"><textarea data-field></textarea></div>', false],
    ["a button", "<button data-field></button>", false],
  ];
  it.each(fields)("%s", (_, html, editable) => {
    expect(isTextField(field(html))).toBe(editable);
  });
});
