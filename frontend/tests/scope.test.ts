// The folders a project session's agent works in, shown on request with whether each can be
// reached, or the shell's refusal in their place.
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { sessionScope } from "../src/state/scope";
import { SessionSettings } from "../src/ui/SessionSettings";
import { fakeShell, session, type FakeShell } from "./fixtures";

let shell: FakeShell;

beforeAll(() => {
  shell = fakeShell();
});

afterEach(() => {
  act(() => render(null, document.body));
  shell.reset();
  sessionScope.set(null);
});

const root = (path: string, change: object = {}) => ({ folder_id: path, path, name: path.slice(path.lastIndexOf("/") + 1), available: true, is_task_root: false, is_git_repo: true, ...change });

async function toggle(): Promise<void> {
  await act(async () => {
    (document.querySelector('[data-action="show-scope"]') as HTMLButtonElement).click();
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
}

describe("a session's folders", () => {
  it("lists the folders as the shell resolves them, and hides them when asked again", async () => {
    shell.answers.session_project_scope = () => ({
      project_id: "p1",
      task_root: "/tmp/p",
      source_dir: null,
      accessible_roots: [root("/tmp/p", { is_task_root: true }), root("/tmp/lib", { available: false })],
      revision: 2,
      task_root_detached: false,
    });
    act(() => render(h(SessionSettings, { session }), document.body));
    await toggle();
    expect(shell.calls.find((c) => c.command === "session_project_scope")?.args).toEqual({ workingDir: "/tmp/p", sessionId: "s1" });
    const rows = [...document.querySelectorAll('[data-testid="session-scope"] li')].map((li) => [li.getAttribute("data-path"), li.getAttribute("data-available")]);
    expect(rows).toEqual([
      ["/tmp/p", "true"],
      ["/tmp/lib", "false"],
    ]);
    expect(document.querySelector('[data-path="/tmp/lib"]')?.textContent).toContain("当前不可用");
    await toggle();
    expect(document.querySelector('[data-testid="session-scope"]')).toBeNull();
  });

  it("shows the shell's refusal in the folders' place", async () => {
    shell.answers.session_project_scope = () => {
      throw "会话不存在";
    };
    act(() => render(h(SessionSettings, { session }), document.body));
    await toggle();
    expect(document.querySelector('[data-testid="session-scope"] [role="alert"]')?.textContent).toBe("会话不存在");
  });
});
