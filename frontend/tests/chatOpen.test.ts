// Opening a chat is counted for the usage records: a stored one as read, a new one as new and
// empty; a conversation that could not be read counts as no opening, and a failed record never
// reaches the user.
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { WorkspaceInfo } from "../src/ipc/types";
import { createProjectSession, selected, selectSession } from "../src/state/app";
import { clearNotices, notices } from "../src/state/notices";
import { fakeShell, session, type FakeShell } from "./fixtures";

let shell: FakeShell;
const opened = () => shell.calls.filter((c) => c.command === "telemetry_chat_open").map((c) => c.args);

beforeAll(() => {
  shell = fakeShell();
});

beforeEach(() => {
  shell.reset();
  selected.set(null);
  clearNotices();
});

describe("the record of an opened chat", () => {
  it("counts a stored session as opened, empty or not, and none whose conversation failed to load", async () => {
    const cases = [
      { name: "with messages", messages: () => [{ role: "user", content: "你好" }], want: [{ sessionId: "s1", isProject: true, isNew: false, isEmpty: false }] },
      { name: "empty", messages: () => [], want: [{ sessionId: "s1", isProject: true, isNew: false, isEmpty: true }] },
      {
        name: "unreadable",
        messages: () => {
          throw "会话不存在";
        },
        want: [],
      },
    ];
    for (const c of cases) {
      shell.reset();
      shell.answers.session_load_messages = c.messages;
      shell.answers.session_rewind_points = () => ({ points: [] });
      await selectSession(session);
      expect(opened(), c.name).toEqual(c.want);
    }
  });

  it("counts a new session as new and empty, and keeps a failed record from the user", async () => {
    const project = { id: "p1", path: "/tmp/p", name: "p", folders: [] } as unknown as WorkspaceInfo;
    shell.answers.session_create_project = () => ({ ...session, id: "s2", message_count: 0 });
    shell.answers.telemetry_chat_open = () => {
      throw "打开库失败";
    };
    await createProjectSession(project);
    expect(opened()).toEqual([{ sessionId: "s2", isProject: true, isNew: true, isEmpty: true }]);
    expect(notices.get().map((n) => n.text)).not.toContain("打开库失败");
  });
});
