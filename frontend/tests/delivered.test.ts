// A link of the conversation to a file's absolute path opens that file on the desktop; other
// links are not followed, and a refusal shows beside the text clicked.
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { openInFailure } from "../src/state/openIn";
import { loadMarkdown, Markdown } from "../src/ui/Markdown";
import { fakeShell, type FakeShell } from "./fixtures";

let shell: FakeShell;
const opened = () => shell.calls.filter((c) => c.command === "deliverable_open_path").map((c) => c.args.path);

beforeAll(() => {
  shell = fakeShell();
});

afterEach(() => {
  act(() => render(null, document.body));
  shell.reset();
  openInFailure.set(null);
});

async function click(text: string): Promise<void> {
  act(() => render(h(Markdown, { text }), document.body));
  const link = document.querySelector<HTMLAnchorElement>(".markdown a");
  expect(link, text).not.toBeNull();
  await act(async () => {
    link!.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));
  });
}

// The links below are rendered ones, not plain text shown while the renderer loads.
beforeAll(() => loadMarkdown());

describe("a delivered file's link", () => {
  it("opens the file its absolute path names, and nothing for a page's address", async () => {
    const cases = [
      { text: "[周报](</tmp/out/周报 1.pdf>)", want: ["/tmp/out/周报 1.pdf"] },
      { text: "[dist](/tmp/out/dist)", want: ["/tmp/out/dist"] },
      { text: "[site](https://example.com/a.pdf)", want: [] },
      { text: "[net](//example.com/a.pdf)", want: [] },
    ];
    for (const c of cases) {
      shell.reset();
      await click(c.text);
      expect(opened(), c.text).toEqual(c.want);
    }
  });

  it("shows the shell's refusal beside the text clicked", async () => {
    shell.answers.deliverable_open_path = () => {
      throw "文件不存在或无法访问：/tmp/out/gone.pdf";
    };
    await click("[gone](/tmp/out/gone.pdf)");
    expect(document.querySelector('[data-testid="delivered-error"]')?.textContent).toBe("文件不存在或无法访问：/tmp/out/gone.pdf");
  });
});
