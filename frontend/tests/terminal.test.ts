import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import {
  activateTerminal,
  attachTerminal,
  clipboardKey,
  closeTerminal,
  decodeBase64,
  followTerminals,
  newTerminal,
  resizeTerminal,
  startTerminal,
  terminals,
  toggleTerminals,
  writeTerminal,
} from "../src/state/terminal";
import { fakeShell, type FakeShell } from "./fixtures";

let shell: FakeShell;
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const encode = (text: string) => btoa(String.fromCharCode(...new TextEncoder().encode(text)));
const text = (pieces: Uint8Array[]) => pieces.map((p) => new TextDecoder().decode(p)).join("");

beforeAll(() => {
  shell = fakeShell();
  followTerminals();
});

beforeEach(async () => {
  for (const tab of terminals.get().tabs) closeTerminal(tab.id);
  await settle();
  terminals.set({ open: false, tabs: [], active: null });
  shell.reset();
});

describe("terminal tabs", () => {
  it("start their shell once, at the measured size raised to at least one", async () => {
    const tab = newTerminal("/tmp/p");
    await startTerminal(tab.id, 0, 24.7);
    await startTerminal(tab.id, 100, 40);
    const creates = shell.calls.filter((c) => c.command === "terminal_create");
    expect(creates).toEqual([{ command: "terminal_create", args: { id: tab.id, workingDir: "/tmp/p", cols: 1, rows: 24 } }]);
  });

  it("leave the working folder out for the home folder", async () => {
    const tab = newTerminal("");
    await startTerminal(tab.id, 80, 24);
    expect(shell.calls[0].args).toEqual({ id: tab.id, cols: 80, rows: 24 });
  });

  it("send keys typed before the start after it, in order, and none once the shell ended", async () => {
    const tab = newTerminal(null);
    writeTerminal(tab.id, "early");
    await settle();
    expect(shell.calls).toEqual([]);
    await startTerminal(tab.id, 80, 24);
    writeTerminal(tab.id, "ls\r");
    resizeTerminal(tab.id, 120, 30);
    await settle();
    shell.emit("terminal-exit", { id: tab.id });
    writeTerminal(tab.id, "late");
    closeTerminal(tab.id);
    await settle();
    expect(shell.calls.map((c) => [c.command, c.args])).toEqual([
      ["terminal_create", { id: tab.id, cols: 80, rows: 24 }],
      ["terminal_write", { id: tab.id, data: "early" }],
      ["terminal_write", { id: tab.id, data: "ls\r" }],
      ["terminal_resize", { id: tab.id, cols: 120, rows: 30 }],
    ]);
  });

  it("never open the shell of a tab closed before it opened", async () => {
    const cases: { name: string; steps: (id: string) => void }[] = [
      { name: "closed before its view measured it", steps: (id) => (closeTerminal(id), void startTerminal(id, 80, 24)) },
      { name: "closed with keys waiting", steps: (id) => (writeTerminal(id, "exit\r"), void startTerminal(id, 80, 24), closeTerminal(id)) },
    ];
    for (const c of cases) {
      shell.reset();
      c.steps(newTerminal(null).id);
      await settle();
      expect(shell.calls, c.name).toEqual([]);
    }
  });

  it("keep output that comes before the view attaches, then hand it over live", () => {
    const tab = newTerminal(null);
    shell.emit("terminal-output", { id: tab.id, data: encode("héllo ") });
    shell.emit("terminal-output", { id: "someone-else", data: encode("no") });
    const seen: Uint8Array[] = [];
    const detach = attachTerminal(tab.id, (bytes) => seen.push(bytes));
    shell.emit("terminal-output", { id: tab.id, data: encode("world") });
    detach();
    expect(text(seen)).toBe("héllo world");
  });

  it("close the shell of a started tab, move to a neighbour and close the panel with the last", async () => {
    const first = newTerminal(null);
    const second = newTerminal(null);
    await startTerminal(first.id, 80, 24);
    closeTerminal(second.id);
    await settle();
    expect(terminals.get()).toMatchObject({ open: true, active: first.id });
    expect(shell.calls.some((c) => c.command === "terminal_close")).toBe(false);
    closeTerminal(first.id);
    await settle();
    expect(terminals.get()).toEqual({ open: false, tabs: [], active: null });
    expect(shell.calls.filter((c) => c.command === "terminal_close")).toEqual([{ command: "terminal_close", args: { id: first.id } }]);
  });

  it("open a first tab when the panel is shown empty, and keep tabs when it is hidden", () => {
    toggleTerminals("/tmp/p");
    expect(terminals.get().tabs.map((t) => [t.number, t.workingDir])).toEqual([[1, "/tmp/p"]]);
    toggleTerminals("/tmp/p");
    expect(terminals.get()).toMatchObject({ open: false });
    toggleTerminals("/tmp/p");
    expect(terminals.get().tabs.length).toBe(1);
  });

  it("report a refused start and mark the tab ended", async () => {
    shell.answers.terminal_create = () => Promise.reject("仅允许在已打开的项目或普通对话目录内打开终端");
    const tab = newTerminal("/etc");
    await startTerminal(tab.id, 80, 24);
    expect(terminals.get().tabs[0].exited).toBe(true);
  });
});

describe("a reload of the page", () => {
  it("takes up the open tabs and their running shells, at the new screens' size", async () => {
    const first = newTerminal("/tmp/p");
    await startTerminal(first.id, 80, 24);
    const hidden = newTerminal(null);
    await startTerminal(hidden.id, 80, 24);
    const ended = newTerminal(null);
    await startTerminal(ended.id, 80, 24);
    shell.emit("terminal-exit", { id: ended.id });
    activateTerminal(first.id);

    // The page loaded anew: its modules start over, its session storage stays.
    vi.resetModules();
    const { fakeShell: freshShell } = await import("./fixtures");
    const reloaded = await import("../src/state/terminal");
    const calls = freshShell().calls;
    reloaded.followTerminals();
    expect(reloaded.terminals.get()).toEqual({ open: true, tabs: [first, hidden, { ...ended, exited: true }], active: first.id });
    await reloaded.startTerminal(first.id, 100, 30);
    await reloaded.startTerminal(ended.id, 100, 30);
    reloaded.writeTerminal(first.id, "ls\r");
    await settle();
    // The hidden tab's view never measures it; its shell is closed all the same.
    reloaded.closeTerminal(hidden.id);
    reloaded.closeTerminal(ended.id);
    reloaded.closeTerminal(first.id);
    await settle();
    expect(calls.map((c) => [c.command, c.args])).toEqual([
      ["terminal_create", { id: first.id, workingDir: "/tmp/p", cols: 100, rows: 30 }],
      ["terminal_resize", { id: first.id, cols: 100, rows: 30 }],
      ["terminal_write", { id: first.id, data: "ls\r" }],
      ["terminal_close", { id: hidden.id }],
      ["terminal_close", { id: first.id }],
    ]);
    expect(reloaded.terminals.get()).toEqual({ open: false, tabs: [], active: null });
    expect(sessionStorage.getItem("kelvane.terminals")).toBeNull();
  });
});

describe("decodeBase64", () => {
  it("gives the bytes of the shell's output", () => {
    expect([...decodeBase64("AP8K")]).toEqual([0, 255, 10]);
  });
});

describe("clipboardKey", () => {
  interface Case {
    name: string;
    key: string;
    ctrl?: boolean;
    shift?: boolean;
    alt?: boolean;
    meta?: boolean;
    type?: string;
    want: "copy" | "paste" | null;
  }
  const cases: Case[] = [
    { name: "Ctrl+Shift+C copies", key: "C", ctrl: true, shift: true, want: "copy" },
    { name: "Ctrl+Shift+V pastes", key: "V", ctrl: true, shift: true, want: "paste" },
    { name: "Cmd+C copies", key: "c", meta: true, want: "copy" },
    { name: "Ctrl+C stays the interrupt", key: "c", ctrl: true, want: null },
    { name: "Ctrl+V goes to the page's own paste", key: "v", ctrl: true, want: null },
    { name: "with Alt it is the shell's", key: "c", ctrl: true, shift: true, alt: true, want: null },
    { name: "a key's release does nothing", key: "c", ctrl: true, shift: true, type: "keyup", want: null },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const event = { type: c.type ?? "keydown", key: c.key, ctrlKey: !!c.ctrl, shiftKey: !!c.shift, altKey: !!c.alt, metaKey: !!c.meta };
      expect(clipboardKey(event)).toBe(c.want);
    });
  }
});
