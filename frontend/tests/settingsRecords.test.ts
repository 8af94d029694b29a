// Opening the settings and moving between their screens is counted for the usage records, by
// the names the shell knows; a screen without one is not counted, and a failed record stays out
// of the user's way.
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { clearNotices, notices } from "../src/state/notices";
import { openSettings, settingsTab, showSettingsTab } from "../src/state/settings";
import { fakeShell, type FakeShell } from "./fixtures";

let shell: FakeShell;
const recorded = () => shell.calls.filter((c) => c.command === "telemetry_record_event").map((c) => c.args);

beforeAll(() => {
  shell = fakeShell();
});

beforeEach(() => {
  shell.reset();
  clearNotices();
});

describe("the records of the settings' screens", () => {
  it("counts the opening and each screen that has a name, none for one without", async () => {
    openSettings("skills");
    showSettingsTab("hooks");
    showSettingsTab("permissions");
    expect(settingsTab.get()).toBe("permissions");
    expect(recorded()).toEqual([{ eventId: "settings" }, { eventId: "settings_page_skills" }, { eventId: "settings_page_approval_security" }]);
  });

  it("keeps a refused record from the user", async () => {
    shell.answers.telemetry_record_event = () => {
      throw "未知遥测事件：settings";
    };
    showSettingsTab("mcp");
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(notices.get().map((n) => n.text)).toEqual([]);
  });
});
