import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { setLanguage } from "../src/i18n";
import { setTransport } from "../src/ipc/client";
import { settingsTab, settingsTabs, type SettingsTab } from "../src/state/settings";
import { Settings } from "../src/ui/Settings";

// A shell with nothing stored: no bots, an empty usage snapshot, no cached inventory.
const empty: Record<string, unknown> = {
  providers_get: { default_provider: "", providers: {} },
  provider_presets_list: [],
  telegram_botfather_qr: '<svg xmlns="http://www.w3.org/2000/svg" width="1" height="1"></svg>',
  usage_stats_get: {
    range_days: 7,
    watermark_ms: 0,
    window_start_ms: 0,
    tokens: 0,
    session_count: 0,
    message_count: 0,
    active_days: 0,
    streak_days: 0,
    top_model: null,
    heatmap: [{ date: "2026-12-19", tokens: 0, level: 0 }],
    daily_by_model: [],
    daily_activity: [],
  },
  agent_assets_load_cache: null,
};

beforeAll(() =>
  setTransport({
    invoke: async (command) => (command.endsWith("_bots_list") ? [] : (empty[command] ?? null)),
    listen: () => () => {},
  }),
);

afterAll(() => {
  act(() => render(null, document.body));
  setLanguage("zh");
  settingsTab.set("providers");
});

// What each tab shows once a shell with nothing stored has answered (the hooks, permissions and
// preferences tabs need stored records; the English window test walks them).
const shownBy: Partial<Record<SettingsTab, string>> = {
  providers: ".provider-list",
  mcp: '[data-testid="mcp-settings"]',
  plugins: '[data-testid="plugin-settings"]',
  capabilities: '[data-testid="capability-settings"]',
  skills: '[data-testid="skill-settings"]',
  memory: '[data-testid="memory-settings"]',
  bots: '[data-testid="botfather-qr"]',
  usage: '[data-testid="usage-empty"]',
  assets: '[data-action="scan-assets"]',
  system: '[data-action="export-diagnostics"]',
};

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const han = /[\u4e00-\u9fff]/;

// Every section of the settings page, in each interface language: English shows no Chinese, and
// Chinese shows the section's own texts.
describe("the settings sections", () => {
  const languages: { language: "zh" | "en"; chinese: boolean }[] = [
    { language: "en", chinese: false },
    { language: "zh", chinese: true },
  ];
  for (const { language, chinese } of languages) {
    for (const section of settingsTabs.filter((tab) => shownBy[tab])) {
      it(`${section} in ${language}`, async () => {
        setLanguage(language);
        settingsTab.set(section);
        act(() => render(h(Settings, {}), document.body));
        // The section's first reads: its effect has started them; the answers come a few steps later.
        await act(async () => {
          for (let step = 0; step < 5; step++) await settle();
        });
        expect(document.querySelector(shownBy[section]!)).not.toBeNull();
        const text = document.body.textContent ?? "";
        expect(text.length).toBeGreaterThan(0);
        expect(han.test(text)).toBe(chinese);
      });
    }
  }
});
