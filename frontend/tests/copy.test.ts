import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { setLanguage } from "../src/i18n";
import { loadMarkdown, Markdown } from "../src/ui/Markdown";
import { ToolCard } from "../src/ui/ToolCard";
import type { ToolCallView } from "../src/chat/reducer";

// The clipboard as the page sees it: what was written, or a refusal.
let written: string[] = [];
function clipboard(refuse: boolean): void {
  Object.defineProperty(navigator, "clipboard", {
    configurable: true,
    value: { writeText: (text: string) => (refuse ? Promise.reject(new Error("denied")) : (written.push(text), Promise.resolve())) },
  });
}

const settle = () => act(async () => await new Promise((resolve) => setTimeout(resolve, 0)));

afterEach(() => {
  act(() => render(null, document.body));
  written = [];
  setLanguage("zh");
  vi.useRealTimers();
});

// The replies below are rendered, not shown as plain text while the renderer loads.
beforeAll(() => loadMarkdown());

describe("copying from the conversation", () => {
  const reply = "看这段：\n\n```ts\nconst a = 1 < 2;\n```\n\n还有一段：\n\n    indented();\n";

  it("copies each code block's own code, without the fence's last line break, and says so", async () => {
    clipboard(false);
    act(() => render(h(Markdown, { text: reply }), document.body));
    const buttons = [...document.querySelectorAll<HTMLButtonElement>('[data-action="copy-code"]')];
    expect(buttons.map((b) => b.textContent)).toEqual(["复制", "复制"]);
    buttons[0].click();
    await settle();
    buttons[1].click();
    await settle();
    expect(written).toEqual(["const a = 1 < 2;", "indented();"]);
    expect(buttons[0].textContent).toBe("已复制");
  });

  it("names the control in the interface language", () => {
    setLanguage("en");
    act(() => render(h(Markdown, { text: reply }), document.body));
    expect(document.querySelector('[data-action="copy-code"]')?.textContent).toBe("Copy");
  });

  it("says so when the text could not be copied", async () => {
    clipboard(true);
    act(() => render(h(Markdown, { text: reply }), document.body));
    document.querySelector<HTMLButtonElement>('[data-action="copy-code"]')!.click();
    await settle();
    expect(document.querySelector('[data-action="copy-code"]')?.textContent).toBe("复制失败");
  });

  it("copies a tool's whole output, and the word goes back after a moment", async () => {
    clipboard(false);
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const tool = { id: "c1", name: "bash", arguments: '{"command":"ls"}', status: "succeeded", output: "a.txt\nb.txt\n", outputIsSummary: false, durationMs: null, mcp: null, riskNotes: null } as unknown as ToolCallView;
    act(() => render(h(ToolCard, { tool }), document.body));
    act(() => document.querySelector<HTMLButtonElement>(".tool-head")!.click());
    const button = () => document.querySelector<HTMLButtonElement>('[data-action="copy-output"]')!;
    await act(async () => {
      button().click();
      await Promise.resolve();
    });
    expect(written).toEqual(["a.txt\nb.txt\n"]);
    expect(button().textContent).toBe("已复制");
    act(() => {
      vi.advanceTimersByTime(1500);
    });
    expect(button().textContent).toBe("复制输出");
  });
});
