import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { ProjectEnvironment } from "../src/ipc/types";
import { projects } from "../src/state/app";
import { answerConfirmation } from "../src/state/confirm";
import {
  createWorktreeSession,
  deleteEnvironment,
  editWorktreeDraft,
  environmentFrom,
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
