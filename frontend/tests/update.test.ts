import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { setTransport } from "../src/ipc/client";
import { askConfirmation, confirmation } from "../src/state/confirm";
import { closeSettings, openSettings, view } from "../src/state/settings";
import { applyDownloadProgress, checkForUpdate, closeUpdate, installUpdate, startUpdates, updateState } from "../src/state/update";
import { ConfirmDialog } from "../src/ui/ConfirmDialog";
import { Settings } from "../src/ui/Settings";
import { UpdateDialog } from "../src/ui/UpdateDialog";

// The shell answers the commands in `answers` and refuses those in `refusals`; the events the page
// listens to are kept so that a test can send them.
let answers: Record<string, unknown> = {};
let refusals: Record<string, unknown> = {};
let calls: { command: string; args: unknown }[] = [];
const listeners = new Map<string, (event: { event: string; payload: unknown }) => void>();

beforeAll(() =>
  setTransport({
    invoke: async (command, args) => {
      calls.push({ command, args });
      if (command in refusals) throw refusals[command];
      return answers[command] ?? null;
    },
    listen: (event, handler) => {
      listeners.set(event, handler);
      return () => listeners.delete(event);
    },
  }),
);

afterEach(() => {
  act(() => render(null, document.body));
  updateState.set(null);
  answers = {};
  refusals = {};
  calls = [];
});

const offer = {
  hasUpdate: true,
  currentVersion: "2.4.5",
  latestVersion: "2.5.0",
  releaseNotes: "Faster turns",
  checkedAt: "2026-11-30T00:53:20+00:00",
  updaterChannel: "release",
  endpoint: "https://example.invalid/latest.json",
  updateRid: 3,
  channelReinstall: false,
  mandatoryUpdate: false,
};

// One turn of the event loop: the answers of the shell settle through a few promise steps.
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const shown = () => document.querySelector('[data-testid="update-status"]')?.textContent ?? null;
const click = async (action: string) => {
  await act(async () => {
    (document.querySelector(`[data-action="${action}"]`) as HTMLButtonElement).click();
    await settle();
  });
};

describe("the update dialog", () => {
  it("opens from the menu, installs the offered version with its progress and restarts", async () => {
    answers = { updater_check_channel: offer };
    startUpdates();
    act(() => render(h(UpdateDialog, {}), document.body));
    await act(async () => {
      listeners.get("menu:check-update")?.({ event: "menu:check-update", payload: null });
      await settle();
    });
    expect(shown()).toBe("发现新版本 2.5.0（当前 2.4.5）");
    expect(document.body.textContent).toContain("Faster turns");
    expect(calls.map((c) => c.command)).toContain("menu_set_update_available");

    let finish: () => void = () => {};
    answers.updater_download_install = new Promise<null>((resolve) => (finish = () => resolve(null)));
    await click("install-update");
    expect(calls.find((c) => c.command === "updater_download_install")?.args).toEqual({ updateRid: 3 });
    act(() => {
      const progress = listeners.get("updater-download-progress")!;
      progress({ event: "updater-download-progress", payload: { event: "started", data: { content_length: 2097152 } } });
      progress({ event: "updater-download-progress", payload: { event: "progress", data: { chunk_length: 1048576 } } });
    });
    expect(shown()).toBe("正在下载并安装… 1.0 MB / 2.0 MB (50%)");
    expect(document.querySelector('[data-action="close-update"]')).toBeNull();
    await act(async () => {
      finish();
      await settle();
    });
    expect(shown()).toBe("已安装 2.5.0，重启后生效");

    // While an agent works the first request only says so; the second restarts.
    answers.agents_running_any = true;
    await click("restart-update");
    expect(calls.at(-1)?.command).toBe("agents_running_any");
    expect(document.querySelector('[data-testid="update-agents-working"]')?.textContent).toBe("还有智能体在工作：重启会中断正在进行的对话和代码审查。");
    expect(document.querySelector('[data-action="restart-update"]')?.textContent).toBe("仍然重启");
    refusals = { "plugin:process|restart": "restart is not available" };
    await click("restart-update");
    expect(calls.at(-1)?.command).toBe("plugin:process|restart");
    expect(shown()).toBe("更新失败：restart is not available");
  });

  it("restarts at once when no agent works", async () => {
    updateState.set({ phase: "installed", result: offer, received: 0, total: null, error: null, failedAt: null });
    act(() => render(h(UpdateDialog, {}), document.body));
    answers.agents_running_any = false;
    await click("restart-update");
    expect(calls.map((c) => c.command)).toEqual(["agents_running_any", "plugin:process|restart"]);
    expect(document.querySelector('[data-testid="update-agents-working"]')).toBeNull();
  });

  it("says when there is nothing newer, and a failed download keeps the offer's handle", async () => {
    answers = { updater_check_channel: { ...offer, hasUpdate: false, latestVersion: "2.4.5", updateRid: null } };
    await checkForUpdate();
    expect(updateState.get()?.phase).toBe("latest");
    await installUpdate();
    expect(calls.some((c) => c.command === "updater_download_install")).toBe(false);

    answers = { updater_check_channel: offer };
    refusals = { updater_download_install: "signature verification failed: the package does not match its signature" };
    await checkForUpdate();
    await installUpdate();
    expect(updateState.get()).toMatchObject({ phase: "failed", error: refusals.updater_download_install });
    expect(updateState.get()?.result?.updateRid).toBe(3);
    closeUpdate();
    expect(updateState.get()).toBeNull();
    // Progress outside a download changes nothing.
    applyDownloadProgress({ event: "progress", data: { chunk_length: 5 } });
    expect(updateState.get()).toBeNull();
  });

  it("shows the check's failure", async () => {
    refusals = { updater_check_channel: "更新服务器正在限流（Hollect 服务端，HTTP 429），请稍后再试。" };
    await checkForUpdate();
    act(() => render(h(UpdateDialog, {}), document.body));
    expect(shown()).toBe("检查更新失败：更新服务器正在限流（Hollect 服务端，HTTP 429），请稍后再试。");
  });
});

describe("a dialog over the settings", () => {
  afterEach(() => {
    confirmation.get()?.resolve(false);
    confirmation.set(null);
    closeSettings();
  });
  const inDialog = () => document.activeElement?.closest('[role="dialog"], [role="alertdialog"]') ?? null;
  const press = (key: string, shiftKey = false) =>
    act(() => void (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent("keydown", { key, shiftKey, bubbles: true, cancelable: true })));

  // How each dialog opens, the button it focuses first, and its buttons in the order Tab visits them.
  const cases: [string, () => void, string, string[]][] = [
    ["the update offer", () => updateState.set({ phase: "offered", result: offer, received: 0, total: null, error: null, failedAt: null }), "close-update", ["close-update", "install-update"]],
    ["a question before a deletion", () => void askConfirmation("删除？", "将删除。", "删除"), "cancel", ["cancel", "confirm"]],
  ];
  it.each(cases)("%s holds the focus, and Escape closes it alone", async (_, openDialog, first, order) => {
    openSettings("system");
    act(() => render(h("div", {}, h(Settings, {}), h(UpdateDialog, {}), h(ConfirmDialog, {})), document.body));
    await act(async () => {
      await settle();
    });
    const check = document.querySelector<HTMLButtonElement>('[data-action="check-update"]')!;
    check.focus();
    act(openDialog);
    expect((document.activeElement as HTMLElement).dataset.action).toBe(first);
    const visited: (string | undefined)[] = [];
    for (let i = 0; i < order.length; i++) {
      press("Tab");
      visited.push((document.activeElement as HTMLElement).dataset.action);
    }
    expect(visited).toEqual([...order.slice(1), order[0]]);
    press("Tab", true);
    expect((document.activeElement as HTMLElement).dataset.action).toBe(order.at(-1));
    press("Escape");
    expect(inDialog()).toBe(null);
    expect(document.querySelector('[role="dialog"], [role="alertdialog"]')).toBe(null);
    expect(view.get()).toBe("settings");
    expect(document.activeElement).toBe(check);
  });
});
