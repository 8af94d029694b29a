import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { ProjectEnvironment } from "../src/ipc/types";
import { projects } from "../src/state/app";
import { answerConfirmation } from "../src/state/confirm";
import { clearNotices, notices } from "../src/state/notices";
import {
  createWorktreeSession,
  deleteEnvironment,
  editWorktreeDraft,
  environmentFrom,
  failedSetupOutput,
  openWorktreeDialog,
  projectFolderOf,
  worktreeDraft,
} from "../src/state/worktrees";
import { fakeShell, session, type FakeShell } from "./fixtures";

let shell: FakeShell;
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const scripts = (text: string, linux = "") => ({ default: text, macos: "", linux, windows: "" });
const stored: ProjectEnvironment = {
  projectDir: "/work/app",
  name: "app",
  setup: scripts("npm ci", "make linux"),
  cleanup: scripts(""),
  variables: [{ key: "A", value: "1" }],
  actions: [],
};

beforeAll(() => {
  shell = fakeShell();
});

beforeEach(() => {
  shell.reset();
  clearNotices();
  projects.set([{ id: "p1", path: "/work/app" } as never]);
  shell.answers.session_create_project_worktree = () => ({ ...session, id: "w1", working_dir: "/work/app/.kelvane/worktrees/x", is_worktree: true });
});

describe("the worktree dialog", () => {
  it("makes the worktree of the session's project, with its stored scripts shown", async () => {
    shell.answers.environment_get = () => stored;
    expect(projectFolderOf(session)).toBe("/work/app");
    await openWorktreeDialog(session);
    expect(worktreeDraft.get()).toMatchObject({ projectDir: "/work/app", setup: "make linux", cleanup: "", loading: false });
  });

  it("says when the session's folder is no repository, and makes no worktree of it", async () => {
    shell.answers.environment_get = () => null;
    shell.answers.session_worktree_available = () => false;
    await openWorktreeDialog(session);
    expect(shell.calls.find((c) => c.command === "session_worktree_available")?.args).toEqual({ sessionId: session.id });
    expect(worktreeDraft.get()).toMatchObject({ unavailable: true, loading: false });
    await createWorktreeSession();
    expect(shell.calls.map((c) => c.command)).not.toContain("session_create_project_worktree");
    expect(worktreeDraft.get()).not.toBeNull();
  });

  it("saves the setup script, keeping the rest, and names the environment in the new session", async () => {
    shell.answers.environment_get = () => null;
    shell.answers.environment_upsert = (args) => args.env;
    await openWorktreeDialog(session);
    editWorktreeDraft({ setup: "touch ready" });
    await createWorktreeSession();
    await settle();
    const upsert = shell.calls.find((c) => c.command === "environment_upsert")!;
    expect(upsert.args.env).toMatchObject({ projectDir: "/work/app", name: "app", setup: scripts("touch ready"), cleanup: scripts("") });
    const create = shell.calls.find((c) => c.command === "session_create_project_worktree")!;
    expect(create.args).toEqual({ workingDir: "/work/app", permissionMode: "accept_edits", environmentId: "/work/app", projectId: "p1" });
    expect(worktreeDraft.get()).toBeNull();
  });

  it("deletes a stored environment whose scripts were emptied and makes the worktree without one", async () => {
    shell.answers.environment_get = () => stored;
    await openWorktreeDialog(session);
    editWorktreeDraft({ setup: " " });
    await createWorktreeSession();
    await settle();
    expect(shell.calls.map((c) => c.command)).toContain("environment_delete");
    const create = shell.calls.find((c) => c.command === "session_create_project_worktree")!;
    expect(create.args.environmentId).toBeUndefined();
  });

  it("deletes the environment only when the user goes ahead", async () => {
    shell.answers.environment_get = () => stored;
    for (const yes of [false, true]) {
      await openWorktreeDialog(session);
      const asked = deleteEnvironment();
      answerConfirmation(yes);
      await asked;
      expect(shell.calls.filter((c) => c.command === "environment_delete").length).toBe(yes ? 1 : 0);
      expect(worktreeDraft.get()?.stored).toEqual(yes ? null : stored);
    }
  });

  it("keeps the variables and other platforms of a stored environment", () => {
    const draft = { projectDir: "/work/app", projectId: "p1", stored, setup: "a", cleanup: "b", loading: false, working: false };
    expect(environmentFrom(draft, "ignored")).toEqual({ ...stored, setup: scripts("a"), cleanup: scripts("b") });
  });
});

// Logs of a worktree's creation as the shell writes them.
const created = "[info] Starting worktree creation\nWorktree created at /w\n";
const setupLog = (...lines: string[]) => `${created}[info] Running setup script (app)\n${lines.map((l) => `${l}\n`).join("")}`;

describe("a setup script that fails", () => {
  it("is told with what it printed, and a script that ran well or no script is not", () => {
    const cases: { name: string; log: string; output: string | null }[] = [
      { name: "no environment", log: `${created}No local environment selected\n`, output: null },
      { name: "finished", log: setupLog("ready", "[info] setup script finished"), output: null },
      { name: "exited with an error", log: setupLog("installing", "sh: 1: nosuchtool: not found", "[warn] setup script exited with an error"), output: "installing\nsh: 1: nosuchtool: not found" },
      { name: "printed nothing", log: setupLog("[warn] setup script exited with an error"), output: "" },
      { name: "did not start", log: setupLog("[warn] failed to run setup script: No such file or directory"), output: "failed to run setup script: No such file or directory" },
      { name: "printed a lot", log: setupLog(...Array.from({ length: 9 }, (_, i) => `line ${i}`), "[warn] setup script exited with an error"), output: "line 3\nline 4\nline 5\nline 6\nline 7\nline 8" },
    ];
    for (const c of cases) expect(failedSetupOutput(c.log), c.name).toBe(c.output);
  });

  it("leaves the new session open with a notice of its output", async () => {
    shell.answers.environment_get = () => null;
    shell.answers.environment_upsert = (args) => args.env;
    shell.answers.workspace_recent = () => [];
    shell.answers.session_list_general = () => [];
    for (const [log, told] of [
      [setupLog("[info] setup script finished"), false],
      [setupLog("npm ERR! missing script", "[warn] setup script exited with an error"), true],
    ] as const) {
      clearNotices();
      shell.answers.session_forked_from = () => ({ parent: null, boundary: 0, isWorktree: true, worktreeLog: log });
      await openWorktreeDialog(session);
      editWorktreeDraft({ setup: "npm run setup" });
      await createWorktreeSession();
      await settle();
      expect(shell.calls.filter((c) => c.command === "session_forked_from").at(-1)?.args).toEqual({ sessionId: "w1" });
      expect(notices.get().map((n) => [n.text, n.sessionId])).toEqual(
        told ? [["工作树已创建，但环境的设置脚本出错：\nnpm ERR! missing script", "w1"]] : [],
      );
    }
  });
});
