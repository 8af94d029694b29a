import { afterEach, describe, expect, it } from "vitest";
import type { GitRepoStatus } from "../src/ipc/types";
import { answerConfirmation, confirmation } from "../src/state/confirm";
import { removeWorktreeSession } from "../src/state/worktrees";
import { fakeShell, session } from "./fixtures";

const shell = fakeShell();
const worktree = { ...session, id: "w1", name: "分支会话", working_dir: "/home/u/.kelvane/worktrees/w1/p", is_worktree: true, group_dir: "/tmp/p" };

const status = (stagedPaths: string[], unstagedPaths: string[]): GitRepoStatus => ({
  branch: "HEAD",
  upstreamBranch: null,
  ahead: 0,
  behind: 0,
  hasStaged: stagedPaths.length > 0,
  hasUnstaged: unstagedPaths.length > 0,
  stagedPaths,
  unstagedPaths,
});

async function questionAsked(): Promise<string> {
  for (let i = 0; i < 20 && !confirmation.get(); i++) await Promise.resolve();
  return confirmation.get()?.body ?? "";
}

describe("removing a worktree session", () => {
  afterEach(() => {
    answerConfirmation(false);
    shell.reset();
  });

  // The question tells what of the user's work goes with the worktree: the files not committed
  // there, each counted once however it is changed.
  const cases: { name: string; answer: () => unknown; warned: string | null }[] = [
    { name: "a clean worktree", answer: () => status([], []), warned: null },
    { name: "staged, unstaged and untracked work", answer: () => status(["a.txt"], ["a.txt", "wip.txt"]), warned: "工作树中有 2 个文件的变更尚未提交，删除后将无法找回。" },
    { name: "a worktree that cannot be read", answer: () => Promise.reject("不是 Git 仓库"), warned: null },
  ];
  for (const c of cases) {
    it(`asks first, for ${c.name}`, async () => {
      shell.answers.git_repo_status = c.answer;
      const removing = removeWorktreeSession(worktree);
      const body = await questionAsked();
      expect(body.startsWith("将删除会话“分支会话”及其工作树 /home/u/.kelvane/worktrees/w1/p")).toBe(true);
      if (c.warned) expect(body.endsWith(c.warned)).toBe(true);
      else expect(body).not.toContain("尚未提交");
      expect(shell.calls.find((call) => call.command === "git_repo_status")?.args).toEqual({ workingDir: worktree.working_dir });
      expect(shell.calls.some((call) => call.command === "worktree_remove")).toBe(false);
      answerConfirmation(false);
      await removing;
      expect(shell.calls.some((call) => call.command === "worktree_remove")).toBe(false);
    });
  }
});
