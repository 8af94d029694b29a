import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { emptyConversation } from "../src/chat/reducer";
import type { DevStatePayload, UiPreferences } from "../src/ipc/types";
import { patchPreferences, preferences } from "../src/state/agentSettings";
import { selected } from "../src/state/app";
import { appearanceOf, applyAppearance, choicePatch, followPreferences, type Appearance } from "../src/state/appearance";
import { closePreview, followPreview, preview } from "../src/state/preview";
import { fakeShell, session } from "./fixtures";

// The preferences as the shell answers them with nothing stored, then normalised.
const stored: UiPreferences = {
  theme: "light",
  sidebar_width: 260,
  right_pane_width: null,
  interface_zoom_percent: 100,
  notify_on_turn_complete: true,
  notify_popup: true,
  notify_taskbar_flash: true,
  notify_sound: true,
  developer_options_enabled: false,
  auto_preview_enabled: true,
  worktree_auto_delete: true,
  interface_text_size: "default",
  code_font_size: 14,
};
const prefs = (change: Partial<UiPreferences>): UiPreferences => ({ ...stored, ...change });
const look: Appearance = { theme: "light", zoomPercent: 100, codeFontPx: 14, sidebarPx: 260, rightPanePx: null };
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("how each preference shows", () => {
  const cases: [string, Partial<UiPreferences>, boolean, Partial<Appearance>][] = [
    ["the defaults", {}, false, {}],
    ["a dark theme", { theme: "dark" }, false, { theme: "dark" }],
    ["a dark theme on a light desktop stays dark", { theme: "dark" }, true, { theme: "dark" }],
    ["the system theme on a light desktop", { theme: "system" }, false, { theme: "light" }],
    ["the system theme on a dark desktop", { theme: "system" }, true, { theme: "dark" }],
    ["a light theme on a dark desktop", { theme: "light" }, true, {}],
    ["an unknown theme", { theme: "Dark" }, true, {}],
    ["a stored zoom", { interface_zoom_percent: 87, interface_text_size: "small" }, false, { zoomPercent: 87 }],
    ["a text size without a zoom", { interface_zoom_percent: null, interface_text_size: "large" }, false, { zoomPercent: 110 }],
    ["the smallest text size without a zoom", { interface_zoom_percent: null, interface_text_size: "extra_small" }, false, { zoomPercent: 80 }],
    ["an unknown text size without a zoom", { interface_zoom_percent: null, interface_text_size: "medium" }, false, {}],
    ["a zoom out of range", { interface_zoom_percent: 900 }, false, { zoomPercent: 200 }],
    ["a code font size", { code_font_size: 18 }, false, { codeFontPx: 18 }],
    ["a code font size out of range", { code_font_size: 4 }, false, { codeFontPx: 10 }],
    ["a sidebar width", { sidebar_width: 330 }, false, { sidebarPx: 330 }],
    ["a sidebar too wide", { sidebar_width: 1000 }, false, { sidebarPx: 420 }],
    ["a right pane width", { right_pane_width: 900 }, false, { rightPanePx: 900 }],
  ];
  for (const [name, change, systemDark, want] of cases) {
    it(name, () => expect(appearanceOf(prefs(change), systemDark)).toEqual({ ...look, ...want }));
  }
});

describe("the page's root element", () => {
  const root = () => document.documentElement;
  const applied = () => ({
    theme: root().dataset.theme,
    zoom: root().style.getPropertyValue("--ui-zoom"),
    code: root().style.getPropertyValue("--code-font-size"),
    sidebar: root().style.getPropertyValue("--sidebar-width"),
    pane: root().style.getPropertyValue("--right-pane-width"),
  });

  it("carries the theme and the sizes, and drops a pane width no longer given", () => {
    applyAppearance(root(), { theme: "dark", zoomPercent: 120, codeFontPx: 16, sidebarPx: 300, rightPanePx: 700 });
    expect(applied()).toEqual({ theme: "dark", zoom: "1.2", code: "16px", sidebar: "300px", pane: "700px" });
    applyAppearance(root(), look);
    expect(applied()).toEqual({ theme: "light", zoom: "1", code: "14px", sidebar: "260px", pane: "" });
  });
});

describe("the choices of the settings", () => {
  const cases: [string, "theme" | "interface_text_size", string, Partial<UiPreferences>][] = [
    ["a theme", "theme", "dark", { theme: "dark" }],
    ["a text size sets its zoom", "interface_text_size", "large", { interface_text_size: "large", interface_zoom_percent: 110 }],
    ["the default text size", "interface_text_size", "default", { interface_text_size: "default", interface_zoom_percent: 100 }],
    ["the smallest text size", "interface_text_size", "extra_small", { interface_text_size: "extra_small", interface_zoom_percent: 80 }],
  ];
  for (const [name, key, value, want] of cases) {
    it(name, () => expect(choicePatch(key, value)).toEqual(want));
  }
});

describe("following the stored preferences", () => {
  const shell = fakeShell();
  let now = prefs({ theme: "dark", code_font_size: 20 });
  beforeAll(async () => {
    shell.answers.ui_preferences_load = () => now;
    shell.answers.ui_preferences_patch = (args) => (now = { ...now, ...(args.patch as Partial<UiPreferences>) });
    shell.answers.dev_status = () => ({ status: "stopped", url: null, message: null, cmd: null, working_dir: null, session_id: session.id });
    followPreferences();
    followPreview();
    await settle();
  });
  afterEach(() => {
    selected.set(null);
    closePreview();
  });

  it("applies them when the page starts and again on every change", async () => {
    expect(document.documentElement.dataset.theme).toBe("dark");
    expect(document.documentElement.style.getPropertyValue("--code-font-size")).toBe("20px");
    await patchPreferences(choicePatch("interface_text_size", "extra_large"));
    await patchPreferences({ theme: "light" });
    expect(document.documentElement.dataset.theme).toBe("light");
    expect(document.documentElement.style.getPropertyValue("--ui-zoom")).toBe("1.2");
  });

  const running = (sessionId: string): DevStatePayload => ({
    status: "running",
    url: "http://localhost:5173/",
    message: null,
    cmd: "npm run dev",
    working_dir: session.working_dir,
    session_id: sessionId,
  });
  const cases: [string, boolean, DevStatePayload, boolean][] = [
    ["a server of the session shown opens the preview", true, running(session.id), true],
    ["not when the user turned it off", false, running(session.id), false],
    ["not for another session's server", true, running("other"), false],
    ["not for a server still starting", true, { ...running(session.id), status: "starting", url: null }, false],
  ];
  for (const [name, auto, status, opens] of cases) {
    it(name, async () => {
      await patchPreferences({ auto_preview_enabled: auto });
      selected.set({ session, conversation: emptyConversation, loading: false, busy: false, rewindable: [] });
      shell.emit("dev-status", status);
      await settle();
      expect(preview.get()?.sessionId ?? null).toBe(opens ? session.id : null);
      expect(preferences.get()?.auto_preview_enabled).toBe(auto);
    });
  }
});
