import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { setLanguage, type Language } from "../src/i18n";
import { setTransport } from "../src/ipc/client";
import type { ApprovalHistoryItem, GlobalMemory, PermissionRules, UiPreferences } from "../src/ipc/types";
import { approvalHistory, memory, permissionRules, preferences } from "../src/state/agentSettings";
import { clearNotices } from "../src/state/notices";
import { MemorySettings, PermissionSettings, PreferenceSettings } from "../src/ui/AgentSettings";
import { fakeShell } from "./fixtures";

// Lets the page's calls to the fake shell and their renders finish.
const settle = () =>
  act(async () => {
    for (let i = 0; i < 5; i++) await new Promise((resolve) => setTimeout(resolve, 0));
  });

let root: HTMLElement;

async function show(view: () => ReturnType<typeof h>) {
  root = document.createElement("div");
  document.body.append(root);
  act(() => render(view(), root));
  await settle();
}

afterEach(() => {
  if (root) {
    act(() => render(null, root));
    root.remove();
  }
  setTransport(null);
  setLanguage("zh");
  clearNotices();
  permissionRules.set(null);
  approvalHistory.set([]);
  memory.set(null);
  preferences.set(null);
});

// Types `text` into the field named `name` as the user would.
function type(name: string, text: string) {
  const field = root.querySelector<HTMLInputElement | HTMLTextAreaElement>(`[name="${name}"]`)!;
  field.value = text;
  act(() => void field.dispatchEvent(new Event("input", { bubbles: true })));
}

async function click(action: string) {
  act(() => root.querySelector<HTMLButtonElement>(`[data-action="${action}"]`)!.click());
  await settle();
}

describe("the memory files", () => {
  // A shell that keeps what is saved and reads it back.
  function storingShell() {
    const shell = fakeShell();
    const files: GlobalMemory = { memory_path: "/h/memory.md", memory_exists: true, memory_content: "旧的记忆", instructions_path: "/h/VINTREL.md", instructions_exists: true, instructions_content: "" };
    shell.answers.memory_load = () => ({ ...files });
    shell.answers.memory_save = (args) => {
      files.memory_content = String(args.memory);
      files.instructions_content = String(args.instructions);
      return null;
    };
    return shell;
  }
  const note = () => root.querySelector('[data-testid="memory-settings"] [role="status"]')?.textContent ?? null;

  const cases: [string, string | null][] = [
    ["changed text", "记住：用中文回答"],
    ["unchanged text", null],
  ];
  it.each(cases)("say they are saved after saving %s, until the next edit", async (_, typed) => {
    storingShell();
    await show(() => h(MemorySettings, {}));
    if (typed !== null) type("memory", typed);
    await click("save-memory");
    expect(note()).toBe("已保存");
    expect(root.querySelector<HTMLTextAreaElement>('[name="memory"]')!.value).toBe(typed ?? "旧的记忆");
    type("memory", "又改了");
    expect(note()).toBe(null);
  });
});

const rules: PermissionRules = { safe_commands_enabled: false, safe_commands: [], prefix_rules: [] };

describe("adding a command prefix", () => {
  // As the shell saves rules: prefixes normalised, and those of a shell, a deleting or a
  // privileged program dropped.
  function savingShell() {
    const shell = fakeShell();
    let now = rules;
    shell.answers.permission_rules_load = () => now;
    shell.answers.permission_approval_history = () => [];
    shell.answers.permission_rules_save = (args) => {
      const given = args.rules as PermissionRules;
      const prefixes = given.prefix_rules
        .map((rule) => ({ ...rule, prefix: rule.prefix.trim().split(/\s+/).join(" ").toLowerCase() }))
        .filter((rule) => !["rm", "sudo", "bash"].includes(rule.prefix.split(" ")[0]));
      return (now = { ...given, prefix_rules: prefixes });
    };
    return { stored: () => now.prefix_rules.map((rule) => rule.prefix) };
  }
  const field = () => root.querySelector<HTMLInputElement>('[name="prefix"]')!;
  const alert = () => root.querySelector('[data-error="prefix"]')?.textContent ?? null;
  const note = () => root.querySelector('[data-testid="prefix-stored-as"]')?.textContent ?? null;

  // What is typed, the prefixes stored after, what stays in the field, the fault and the note.
  const cases: [string, string, { stored: string[]; left: string; refused: boolean; note: string | null }][] = [
    ["a prefix kept as typed", "npm test", { stored: ["npm test"], left: "", refused: false, note: null }],
    ["a prefix kept in lower case", "Git  Status", { stored: ["git status"], left: "", refused: false, note: "已保存为“git status”：前缀按小写、单个空格保存。" }],
    ["a deleting command", "rm -rf /", { stored: [], left: "rm -rf /", refused: true, note: null }],
    ["a privileged command", "sudo apt install", { stored: [], left: "sudo apt install", refused: true, note: null }],
    ["a shell", "bash -c", { stored: [], left: "bash -c", refused: true, note: null }],
  ];
  it.each(cases)("%s", async (_, typed, want) => {
    const shell = savingShell();
    await show(() => h(PermissionSettings, {}));
    type("prefix", typed);
    await click("add-prefix");
    expect(shell.stored()).toEqual(want.stored);
    expect(field().value).toBe(want.left);
    expect(alert()).toBe(want.refused ? "不能始终允许这个前缀：它运行 shell 或解释器，或是删除文件、提升权限、改动磁盘、安装软件包、访问网络的程序。用解释器运行一个具名脚本的前缀可以添加，例如 python3 manage.py。" : null);
    expect(note()).toBe(want.note);
    if (!want.refused) return;
    // The fault goes with the next edit.
    type("prefix", "npm run lint");
    expect(alert()).toBe(null);
  });
});

describe("the approval history", () => {
  // Noon UTC: the same day in every time zone the tests run in.
  const ts = Date.UTC(2026, 11, 29, 12, 0, 0);
  const row = (state: string, resolved_by: string | null): ApprovalHistoryItem => ({ session_id: "s1", tool: "bash", command_name: "touch", state, resolved_by, wait_ms: null, ts });
  const history = [row("approved_once", "user"), row("pending", null), row("timed_out", "delivery_timeout"), row("later_state", "someone")];
  // The language, the headings, how each time begins, and the rows after it.
  const cases: [Language, string[], string, string[][]][] = [
    [
      "zh",
      ["时间", "命令", "结果", "处理方"],
      "2026/12/29",
      [
        ["touch", "允许一次", "你"],
        ["touch", "等待批准", ""],
        ["touch", "已超时", "等待超时"],
        ["touch", "later_state", "someone"],
      ],
    ],
    [
      "en",
      ["Time", "Command", "Outcome", "Decided by"],
      "12/29/2026",
      [
        ["touch", "Allowed once", "You"],
        ["touch", "Awaiting approval", ""],
        ["touch", "Timed out", "No answer in time"],
        ["touch", "later_state", "someone"],
      ],
    ],
  ];
  it.each(cases)("names its columns, times and outcomes in %s", async (language, headings, day, rows) => {
    setLanguage(language);
    const shell = fakeShell();
    shell.answers.permission_rules_load = () => rules;
    shell.answers.permission_approval_history = () => history;
    await show(() => h(PermissionSettings, {}));
    const table = root.querySelector('[data-testid="approval-history"]')!;
    expect([...table.querySelectorAll("th")].map((cell) => cell.textContent)).toEqual(headings);
    const cells = [...table.querySelectorAll("tbody tr")].map((tr) => [...tr.querySelectorAll("td")].map((cell) => cell.textContent ?? ""));
    expect(cells.map((cell) => cell.slice(1))).toEqual(rows);
    for (const [when] of cells) expect(when.startsWith(day), when).toBe(true);
  });
});

describe("the code font size", () => {
  const stored = { theme: "light", interface_text_size: "default", code_font_size: 14, notify_on_turn_complete: true, notify_sound: true, auto_preview_enabled: true, worktree_auto_delete: false } as UiPreferences;
  // What is typed, and the size kept and shown after (14, the stored one, when nothing is stored).
  const cases: [string, number][] = [
    ["16", 16],
    ["999", 24],
    ["5", 10],
    ["0", 10],
    ["-3", 10],
    ["12.5", 13],
    ["", 14],
  ];
  it.each(cases)("typed as %j keeps %s and shows it", async (typed, kept) => {
    const shell = fakeShell();
    let now = stored;
    shell.answers.ui_preferences_load = () => now;
    // As the shell does: a whole number clamped to the sizes kept, anything else refused.
    shell.answers.ui_preferences_patch = (args) => {
      const size = (args.patch as Partial<UiPreferences>).code_font_size!;
      if (!Number.isInteger(size) || size < 0) throw `patch.code_font_size: expected an unsigned integer`;
      return (now = { ...now, code_font_size: Math.min(24, Math.max(10, size)) });
    };
    await show(() => h(PreferenceSettings, {}));
    const field = root.querySelector<HTMLInputElement>('[name="code_font_size"]')!;
    field.value = typed;
    act(() => void field.dispatchEvent(new Event("change", { bubbles: true })));
    await settle();
    expect(now.code_font_size).toBe(kept);
    expect(field.value).toBe(String(kept));
  });
});
