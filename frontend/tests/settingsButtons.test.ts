import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { setTransport } from "../src/ipc/client";
import { BotSettings } from "../src/ui/BotSettings";
import { AddRow } from "../src/ui/SettingsParts";
import { SystemSettings } from "../src/ui/SystemSettings";

// The settings' own buttons as the page draws them, with the page's stylesheet: each keeps its
// words clear of its edges, as the buttons of the settings' forms do.
describe("the buttons of the settings pages", () => {
  let root: HTMLElement;
  let sheet: HTMLStyleElement;
  beforeAll(async () => {
    setTransport({ invoke: async (command) => (command.endsWith("_list") ? [] : null), listen: () => () => {} });
    sheet = document.createElement("style");
    sheet.textContent = readFileSync(resolve(__dirname, "../src/styles.css"), "utf8");
    document.head.append(sheet);
    root = document.createElement("div");
    root.className = "settings-body";
    document.body.append(root);
    act(() =>
      render(
        h("div", {}, [
          h(SystemSettings, {}),
          h(BotSettings, {}),
          h(AddRow, { name: "url", placeholder: "", label: "", action: "add-marketplace", button: "添加", onAdd: async () => true }, [
            h("button", { class: "secondary", "data-action": "sync-marketplaces" }, "同步"),
          ]),
        ]),
        root,
      ),
    );
    await act(async () => {
      for (let i = 0; i < 5; i++) await new Promise((done) => setTimeout(done, 0));
    });
  });
  afterAll(() => {
    act(() => render(null, root));
    root.remove();
    sheet.remove();
  });

  for (const action of ["export-diagnostics", "check-update", "add-bot", "add-marketplace", "sync-marketplaces"]) {
    it(action, () => {
      const style = getComputedStyle(root.querySelector(`[data-action="${action}"]`)!);
      expect([style.paddingLeft, style.paddingRight]).toEqual(["16px", "16px"]);
    });
  }
});
