import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { loadMarkdown, Markdown } from "../src/ui/Markdown";

afterEach(() => {
  act(() => render(null, document.body));
});

// This file's module registry is its own: the renderer has not loaded when the first case runs.
describe("a reply before and after the Markdown renderer loads", () => {
  it("shows the text as plain text, markup included, and then rendered", async () => {
    const reply = '**bold** <img src=x onerror="alert(1)">';
    expect(loadMarkdown.loaded).toBeNull();
    act(() => render(h(Markdown, { text: reply }), document.body));
    const shown = document.querySelector(".markdown")!;
    expect(shown.textContent).toBe(reply);
    expect(shown.querySelector("strong, img")).toBeNull();

    await act(async () => void (await loadMarkdown()));
    const rendered = document.querySelector(".markdown")!;
    expect(rendered.querySelector("strong")?.textContent).toBe("bold");
    expect(rendered.querySelector("img")).toBeNull();
  });

  it("renders at once where the renderer has loaded already", () => {
    act(() => render(h(Markdown, { text: "*once*" }), document.body));
    expect(document.querySelector(".markdown em")?.textContent).toBe("once");
  });
});
