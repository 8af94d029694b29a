// The user's folders and repository in the real window, driven through WebKitWebDriver. A turn of
// a loopback model edits a file of a git project: the changes panel lists the user's file first
// and the AI-content labels written beside it as one closed group after it, and quick open finds
// no label. The native folder dialog (typed into with xdotool) takes a folder made in a terminal
// while it is open and leaves it in place; a path that does not exist is refused there and
// nothing appears on disk; a repository's ".git" folder is refused as a project with the reason
// shown. A screenshot of each step is kept in the output folder.
//
//   node folders_test.mjs --kelvane build/app/kelvane --driver /usr/bin/WebKitWebDriver \
//       --modules .cache/window-tests/node_modules --out build/folders-test
import fs from "node:fs";
import path from "node:path";
import { expect, fileText, option, until } from "./checks.mjs";
import {
  chooseInFolderDialog,
  endDrivenTest,
  folderDialog,
  freshHome,
  git,
  gitRepository,
  pageHelpers,
  run,
  screenshot,
  startDriver,
  startWindowManager,
  tryInFolderDialog,
} from "./desktop.mjs";
import { startFakeModel, text, toolCall } from "./fake_model.mjs";

const kelvane = path.resolve(option("--kelvane"));
const driverProgram = option("--driver");
const modules = path.resolve(option("--modules"));
const outDir = path.resolve(option("--out"));
const page = pageHelpers(modules);
const { By, Key, click, fakeModelSession, textsOf } = page;

const kDialogTitle = "选择要作为项目打开的文件夹";
const kNoSuchFolderTitle = "文件夹不存在";
const kGitDataRefused = "打开项目失败：所选文件夹是 Git 仓库的数据目录（.git 或裸仓库），不是工作区；请选择项目本身的文件夹";

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const { scratch, env } = freshHome("scratch-", outDir);
  const project = path.join(scratch, "shop");
  gitRepository(project, { "app.txt": "version 1\n" });
  const fresh = path.join(scratch, "fresh-folder");
  const missing = path.join(scratch, "not-there");
  await startWindowManager(scratch, env);
  const model = await startFakeModel([
    toolCall("call_edit", "write_file", { file_path: path.join(project, "app.txt"), content: "version 2\n" }),
    text("app.txt 已更新。"),
  ]);
  const { driver, driverProcess } = await startDriver({ kelvane, driverProgram, modules, env, args: ["--open", project] });
  const shot = (name) => screenshot(driver, path.join(outDir, `${name}.png`));
  const shown = (selector) => page.shown(driver, selector);
  const projectNames = () => textsOf(driver, ".project-name");
  try {
    await until("the project handed over at launch", async () => (await projectNames()).includes("shop"));

    // An agent's edit: the user's file first, the labels beside it as one closed group.
    await fakeModelSession(driver, project, "shop", model.url);
    await driver.findElement(By.css(".composer textarea")).sendKeys("Update app.txt", Key.ENTER);
    await until("the turn's end", async () => (await textsOf(driver, ".message.assistant .markdown")).some((t) => t.includes("已更新")));
    await until("the turn to finish", async () => !(await shown(".turn-running")));
    const labels = path.join(project, ".kelvane", "aigc");
    expect(fs.existsSync(path.join(labels, "app.txt.xmp")) && fs.existsSync(path.join(labels, "app.txt.kelvane-aigc.json")), "the edit wrote its two labels");
    await click(driver, '[data-action="show-changes"]');
    await until("the edited file in the changes panel", () => shown('.changes-file[data-side="unstaged"][data-path="app.txt"]'));
    const rows = await driver.executeScript(`
      return [...document.querySelectorAll('.changes-list .changes-file, .changes-list .changes-folder, .changes-list .changes-labels')]
        .map((row) => row.classList.contains('changes-labels') ? 'labels:' + row.querySelector('.labels-name').textContent : row.dataset.path || row.dataset.folder);`);
    expect(
      JSON.stringify(rows) === JSON.stringify(["app.txt", "labels:AI 内容标识（2）"]),
      `the user's file comes first and the labels are one closed group after it: ${JSON.stringify(rows)}`,
    );
    await shot("1-labels-grouped");
    await click(driver, '.changes-labels');
    await until("the group opened", () => shown('.changes-file[data-path=".kelvane/aigc/app.txt.xmp"]'));
    expect(true, "the label group opens on the labels");

    // Quick open finds the user's file, and no label.
    await driver.actions().keyDown(Key.CONTROL).sendKeys("p").keyUp(Key.CONTROL).perform();
    await until("quick open", () => shown('[data-testid="quick-open-input"]'));
    await driver.findElement(By.css('[data-testid="quick-open-input"]')).sendKeys("app");
    await until("the user's file", () => shown('.quick-row[data-path="app.txt"]'));
    const found = await driver.executeScript("return [...document.querySelectorAll('.quick-row[data-path]')].map((row) => row.dataset.path);");
    expect(!found.some((p) => p.includes("aigc")), `quick open finds no label: ${JSON.stringify(found)}`);
    await shot("2-quick-open");
    await driver.findElement(By.css('[data-testid="quick-open-input"]')).sendKeys(Key.ESCAPE);
    await until("quick open closed", async () => !(await shown('[data-testid="quick-open-input"]')));

    // On a commit of no branch, as a worktree session starts, the panel says so beside the branch
    // and offers a new branch there.
    git(project, "checkout", "--quiet", "--detach", "HEAD");
    await click(driver, '[data-action="refresh-changes"]');
    await until("the detached note", () => shown('[data-testid="detached-note"]'));
    await click(driver, '[data-testid="detached-note"] [data-action="new-branch-detached"]');
    await until("the branch form", () => shown('[data-testid="branch-name"]'));
    expect(true, "a detached HEAD is named beside the branch picker, which offers a new branch");
    await shot("3-detached");

    // Discarding the agent's change discards its labels with it.
    await click(driver, '.changes-file[data-side="unstaged"][data-path="app.txt"] [data-action="discard"]');
    await click(driver, '[data-testid="confirm-dialog"] [data-action="confirm"]');
    await until("the discarded change", () => fileText(path.join(project, "app.txt")) === "version 1\n");
    await until("the labels gone", () => !fs.existsSync(path.join(labels, "app.txt.xmp")) && !fs.existsSync(path.join(labels, "app.txt.kelvane-aigc.json")));
    expect(true, "discarding the agent's change discards its labels");

    // A folder the user makes in a terminal while the dialog is open is chosen and stays.
    await click(driver, '[data-action="open-folder"]');
    folderDialog(env, kDialogTitle);
    fs.mkdirSync(fresh);
    await chooseInFolderDialog(env, kDialogTitle, fresh);
    await until("the fresh folder as a project", async () => (await projectNames()).includes("fresh-folder"));
    expect(fs.existsSync(fresh) && fs.statSync(fresh).isDirectory(), "a folder made while the dialog is open opens as a project and is kept");
    await shot("4-fresh-folder");

    // A path that is not there is refused in the dialog, and nothing is made for it.
    await click(driver, '[data-action="open-folder"]');
    const outcome = await tryInFolderDialog(env, kDialogTitle, missing, kNoSuchFolderTitle);
    expect(outcome === "refused" && !fs.existsSync(missing), `a missing path is refused and nothing appears on disk (${outcome})`);

    // A repository's data folder is no project: the reason is shown, no ".git" project appears.
    await click(driver, '[data-action="open-folder"]');
    await chooseInFolderDialog(env, kDialogTitle, path.join(project, ".git"));
    await until("the refusal", async () => (await textsOf(driver, ".toast")).some((t) => t.includes(kGitDataRefused)));
    expect(!(await projectNames()).includes(".git"), "a .git folder is refused as a project, with the reason");
    await shot("5-git-folder-refused");

  } finally {
    await endDrivenTest({ driver, driverProcess, outDir, peer: model, folders: [scratch] });
  }
}

run("folders", main);
