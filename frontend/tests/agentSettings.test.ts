import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { setLanguage, type Language } from "../src/i18n";
import { setTransport } from "../src/ipc/client";
import type { ApprovalHistoryItem, PermissionRules } from "../src/ipc/types";
import { approvalHistory, permissionRules } from "../src/state/agentSettings";
import { clearNotices } from "../src/state/notices";
import { PermissionSettings } from "../src/ui/AgentSettings";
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
});

const rules: PermissionRules = { safe_commands_enabled: false, safe_commands: [], prefix_rules: [] };

describe("the approval history", () => {
  const row = (state: string, resolved_by: string | null): ApprovalHistoryItem => ({ session_id: "s1", tool: "bash", command_name: "touch", state, resolved_by, wait_ms: null, ts: 1 });
  const history = [row("approved_once", "user"), row("pending", null), row("timed_out", "delivery_timeout"), row("later_state", "someone")];
  const cases: [Language, string[], string[][]][] = [
    [
      "zh",
      ["时间", "命令", "结果", "处理方"],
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
      [
        ["touch", "Allowed once", "You"],
        ["touch", "Awaiting approval", ""],
        ["touch", "Timed out", "No answer in time"],
        ["touch", "later_state", "someone"],
      ],
    ],
  ];
  it.each(cases)("names its columns and the outcomes in %s", async (language, headings, rows) => {
    setLanguage(language);
    const shell = fakeShell();
    shell.answers.permission_rules_load = () => rules;
    shell.answers.permission_approval_history = () => history;
    await show(() => h(PermissionSettings, {}));
    const table = root.querySelector('[data-testid="approval-history"]')!;
    expect([...table.querySelectorAll("th")].map((cell) => cell.textContent)).toEqual(headings);
    expect([...table.querySelectorAll("tbody tr")].map((tr) => [...tr.querySelectorAll("td")].slice(1).map((cell) => cell.textContent))).toEqual(rows);
  });
});
