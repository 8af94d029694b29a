// The projects in the real window, driven through WebKitWebDriver: a project's history and a
// folder made a repository from the changes view; the project menu's rename, order, edit, "open
// in" and repair of a folder that moved; a new blank project, and its empty folder made alone; a
// new project of several folders; and the sign-in page opened in the system's browser.
//
// The program starts in a fresh HOME with a git project ("shop", two commits) handed to it on the
// command line, and a plain folder ("notes") opened as a second project. The desktop is the
// test's own: a desktop entry "code.desktop" whose program writes down what it was asked to open
// (so VS Code is the one editor found), and an `xdg-open` first on PATH that does the same for
// what the system's opener is given. The account service is the loopback stand-in of
// fake_account.mjs. After the shop's folder is moved on disk, the project shows as unavailable,
// a folder that is not its own is not offered, and the moved folder is relinked with the
// project's session. A screenshot of each step is kept in the output folder.
//
//   node projects_test.mjs --kelvane build/app/kelvane --driver /usr/bin/WebKitWebDriver \
//       --modules .cache/window-tests/node_modules --out build/projects-test
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { expect, option, until } from "./checks.mjs";
import { endDrivenTest, freshHome, git, gitRepository, pageHelpers, run, screenshot, startDriver, startWindowManager } from "./desktop.mjs";
import { startFakeAccount } from "./fake_account.mjs";

const kelvane = path.resolve(option("--kelvane"));
const driverProgram = option("--driver");
const modules = path.resolve(option("--modules"));
const outDir = path.resolve(option("--out"));
const { By, call, click, enterText, shown, textsOf, typeInto } = pageHelpers(modules);

const textOf = async (driver, selector) => (await textsOf(driver, selector)).join("|");
const lines = (file) => (fs.existsSync(file) ? fs.readFileSync(file, "utf8").split("\n").filter(Boolean) : []);

// A program that writes its arguments, one line a call, into `log`.
function recorder(file, log) {
  fs.writeFileSync(file, `#!/bin/sh\nprintf '%s\\n' "$*" >> '${log}'\n`, { mode: 0o755 });
}

const projectRow = (id) => `.project[data-project-id="${id}"]`;

async function projectMenu(driver, id, action) {
  await click(driver, `${projectRow(id)} [data-action="project-menu"]`);
  await click(driver, `${projectRow(id)} .menu [data-action="${action}"]`);
}

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const { scratch, home, env } = freshHome("scratch-", outDir);
  const bin = path.join(scratch, "bin");
  fs.mkdirSync(bin);
  const codeLog = path.join(scratch, "code.log");
  const openerLog = path.join(scratch, "xdg-open.log");
  recorder(path.join(bin, "fake-code"), codeLog);
  recorder(path.join(bin, "xdg-open"), openerLog);
  const applications = path.join(home, ".local", "share", "applications");
  fs.mkdirSync(applications, { recursive: true });
  fs.writeFileSync(
    path.join(applications, "code.desktop"),
    `[Desktop Entry]\nType=Application\nName=Visual Studio Code\nExec=${path.join(bin, "fake-code")} %F\nCategories=Development;IDE;\n`,
  );
  env.PATH = `${bin}:${env.PATH}`;
  env.XDG_DATA_HOME = path.join(home, ".local", "share");
  const config = path.join(home, ".config", "kelvane");
  fs.mkdirSync(config, { recursive: true });
  fs.writeFileSync(path.join(config, "debug.json"), JSON.stringify({ sorbel_env: "test" }));
  const service = await startFakeAccount();
  env.KELVANE_SORBEL_TEST_ORIGIN = service.origin;

  const shop = path.join(scratch, "shop");
  gitRepository(shop, { "README.md": "shop\n" });
  fs.writeFileSync(path.join(shop, "cart.js"), "export const cart = [];\n");
  git(shop, "add", ".");
  git(shop, "commit", "-qm", "add the cart");
  // Outside the checkout, which is a repository itself.
  const outside = fs.mkdtempSync(path.join(os.tmpdir(), "kelvane-projects-"));
  const notes = path.join(outside, "notes");
  fs.mkdirSync(notes);
  fs.writeFileSync(path.join(notes, "todo.txt"), "buy milk\n");

  await startWindowManager(scratch, env);
  const { driver, driverProcess } = await startDriver({ kelvane, driverProgram, modules, env, args: ["--open", shop] });
  const shot = (name) => screenshot(driver, path.join(outDir, `${name}.png`));
  try {
    await until("the project handed over at launch", async () => (await textsOf(driver, ".project-name")).includes("shop"));
    const notesProject = await call(driver, "workspace_open", { path: notes });
    await driver.navigate().refresh();
    await until("both projects", async () => (await textsOf(driver, ".project-name")).length === 2);
    const shopProject = (await call(driver, "workspace_recent", {})).find((p) => p.name === "shop");

    // History of the shop, from its changes view.
    await click(driver, `${projectRow(shopProject.id)} [data-action="project-changes"]`);
    await until("the shop's changes", () => shown(driver, '[data-testid="changes-panel"][data-loading="false"]'));
    await click(driver, '[data-action="toggle-history"]');
    await until("the history", async () => (await textsOf(driver, ".history-commit")).length === 2);
    const subjects = await textsOf(driver, ".history-commit span");
    expect(subjects.join(",") === "add the cart,start", `the latest commits come first (${subjects})`);
    const head = git(shop, "rev-parse", "--short=7", "HEAD");
    expect((await driver.findElement(By.css(".history-commit")).getAttribute("data-sha")) === head, "the first commit listed is HEAD, by its short id");
    await shot("1-history");

    // The notes folder made a repository.
    await click(driver, '[data-action="close-changes"]');
    await click(driver, `${projectRow(notesProject.id)} [data-action="project-changes"]`);
    await until("the folder that is no repository", () => shown(driver, '[data-testid="changes-not-repo"]'));
    await click(driver, '[data-action="git-init"]');
    await until("the new repository's changes", async () => !(await shown(driver, '[data-testid="changes-not-repo"]')) && (await textOf(driver, '[data-testid="changes-panel"]')).includes("todo.txt"));
    expect(fs.existsSync(path.join(notes, ".git")), "the folder is a git repository");
    await shot("2-git-init");
    await click(driver, '[data-action="close-changes"]');

    // Rename and order.
    await projectMenu(driver, shopProject.id, "rename-project");
    const rename = await driver.findElement(By.css('input[name="projectRename"]'));
    await enterText(driver, rename, "小店");
    await rename.sendKeys("\uE007");
    await until("the new name", async () => (await textsOf(driver, ".project-name")).includes("小店"));
    expect((await call(driver, "workspace_get_project", { projectId: shopProject.id })).display_name === "小店", "the registry keeps the name");
    const order = async () => textsOf(driver, ".project-name");
    const before = await order();
    const second = before[1] === "小店" ? shopProject.id : notesProject.id;
    await projectMenu(driver, second, "move-project-up");
    await until("the order changed", async () => (await order()).join(",") === [before[1], before[0]].join(","));
    await driver.navigate().refresh();
    await until("the order kept after a reload", async () => (await order()).join(",") === [before[1], before[0]].join(","));
    expect(true, "the project moved up stays in its place");
    await shot("3-renamed-and-ordered");

    // Open in: the test's own editor is offered and given the folder.
    await click(driver, `${projectRow(shopProject.id)} [data-action="project-menu"]`);
    await until("the applications found", () => shown(driver, `${projectRow(shopProject.id)} [data-action="open-in"][data-target="vscode"]`));
    expect((await textOf(driver, `${projectRow(shopProject.id)} [data-testid="open-in"]`)).includes("VS Code"), "VS Code is offered by its label");
    await shot("4-open-in");
    await click(driver, `${projectRow(shopProject.id)} [data-action="open-in"][data-target="vscode"]`);
    await until("the editor started with the folder", () => lines(codeLog).some((line) => line === fs.realpathSync(shop)));
    expect(!(await shown(driver, '[data-testid="open-in-error"]')), "opening shows no refusal");

    // Edit: a folder used by a session cannot be dropped; another folder is added.
    await click(driver, `${projectRow(shopProject.id)} [data-action="new-session"]`);
    await until("the new session", async () => (await textsOf(driver, ".session-title"))[0] === "新会话");
    const docs = path.join(scratch, "shop-docs");
    fs.mkdirSync(docs);
    await projectMenu(driver, shopProject.id, "edit-project");
    await until("the editor", () => shown(driver, '[data-testid="project-edit-dialog"]'));
    await until("the folder's sessions", async () => (await textOf(driver, '[data-testid="project-edit-dialog"]')).includes("1 个任务在用"));
    await typeInto(driver, 'input[name="addProjectFolder"]', notes);
    await click(driver, '[data-action="add-project-folder"]');
    await until("the claim of the other project", async () => (await textOf(driver, '[data-testid="project-edit-dialog"]')).includes("这是项目「notes」的主文件夹"));
    await click(driver, `[data-project-folder="${notes}"] [data-action="drop-project-folder"]`);
    await typeInto(driver, 'input[name="addProjectFolder"]', docs);
    await click(driver, '[data-action="add-project-folder"]');
    await click(driver, `[data-project-folder="${docs}"] input[name="primaryFolder"]`);
    await click(driver, `[data-project-folder="${shop}"] [data-action="drop-project-folder"]`);
    await click(driver, '[data-action="save-project"]');
    await until("the refusal in the editor", () => shown(driver, '[data-testid="project-dialog-error"]'));
    expect((await textOf(driver, '[data-testid="project-dialog-error"]')) === "保存项目失败：「shop」还有 1 个任务在用，请先删除这些任务", "the shell's refusal is shown where the user saved");
    await shot("5-edit-refused");
    await typeInto(driver, 'input[name="addProjectFolder"]', shop);
    await click(driver, '[data-action="add-project-folder"]');
    await click(driver, `[data-project-folder="${shop}"] input[name="primaryFolder"]`);
    await click(driver, '[data-action="save-project"]');
    await until("the editor closed", async () => !(await shown(driver, '[data-testid="project-edit-dialog"]')));
    const edited = await call(driver, "workspace_get_project", { projectId: shopProject.id });
    expect(edited.folders.map((f) => f.path).sort().join(",") === [fs.realpathSync(docs), fs.realpathSync(shop)].sort().join(","), "the project has both folders");

    // The shop's folder moves; the project is repaired.
    const moved = path.join(scratch, "shop-moved");
    fs.renameSync(shop, moved);
    await driver.navigate().refresh();
    await until("the project unavailable", () => shown(driver, `${projectRow(shopProject.id)}.unavailable`));
    await projectMenu(driver, shopProject.id, "relocate-project");
    await until("the relink dialog", () => shown(driver, '[data-testid="project-relocate-dialog"]'));
    await typeInto(driver, 'input[name="relocatePath"]', notes);
    await click(driver, '[data-action="find-moved-folder"]');
    await until("a folder that is not the project's", () => shown(driver, '[data-testid="relocate-none"]'));
    await typeInto(driver, 'input[name="relocatePath"]', moved);
    await click(driver, '[data-action="find-moved-folder"]');
    await until("the moved folder found", () => shown(driver, "[data-moved-folder]"));
    expect((await textOf(driver, "[data-moved-folder]")).includes("同一个 git 仓库"), "the folder is recognised by its repository");
    await shot("6-relink");
    await click(driver, '[data-action="relocate-folder"]');
    await until("the project available again", async () => (await shown(driver, projectRow(shopProject.id))) && !(await shown(driver, `${projectRow(shopProject.id)}.unavailable`)));
    const repaired = await call(driver, "workspace_get_project", { projectId: shopProject.id });
    expect(repaired.folders.some((f) => f.path === fs.realpathSync(moved) && f.available), "the folder points at its new place");
    const [session] = await call(driver, "session_list_by_project", { projectId: shopProject.id });
    expect(session.working_dir === fs.realpathSync(moved), `the project's session moved with it (${session.working_dir})`);
    await shot("7-relinked");

    // A new blank project: a parent that is a file is refused, a taken name gets the next one.
    const parent = path.join(scratch, "work");
    fs.mkdirSync(path.join(parent, "Demo"), { recursive: true });
    fs.writeFileSync(path.join(scratch, "a-file"), "");
    await click(driver, '[data-action="new-blank-workspace"]');
    await until("the blank-project dialog", () => shown(driver, '[data-testid="project-blank-dialog"]'));
    await typeInto(driver, 'input[name="blankName"]', "Demo");
    await typeInto(driver, 'input[name="blankParent"]', path.join(scratch, "a-file"));
    await click(driver, '[data-action="create-blank"]');
    await until("the refusal", async () => (await textOf(driver, '[data-testid="project-dialog-error"]')) === "打开项目失败：所选路径不是目录");
    await typeInto(driver, 'input[name="blankParent"]', path.join(scratch, "a-file"));
    await click(driver, '[data-action="create-blank-folder"]');
    await until("the folder-only refusal", async () => (await textOf(driver, '[data-testid="project-dialog-error"]')) === "打开项目失败：所选路径不是目录");
    await typeInto(driver, 'input[name="blankParent"]', parent);
    await until("the free name", async () => (await textOf(driver, '[data-testid="blank-suggestion"]')).includes("Demo 2"));
    // The folder alone: made beside the taken one, its real path shown, no project for it.
    const projectsBefore = (await call(driver, "workspace_recent", {})).length;
    await click(driver, '[data-action="create-blank-folder"]');
    await until("the folder made", async () => (await textOf(driver, '[data-testid="blank-folder-made"]')) === `已新建文件夹：${fs.realpathSync(parent)}/Demo 2`);
    expect(fs.statSync(path.join(parent, "Demo 2")).isDirectory(), "the empty folder is on disk");
    expect((await call(driver, "workspace_recent", {})).length === projectsBefore, "the folder is no project");
    await until("the next free name", async () => (await textOf(driver, '[data-testid="blank-suggestion"]')).includes("Demo 3"));
    await shot("8-blank-folder");
    await click(driver, '[data-action="create-blank"]');
    await until("the new project", async () => (await textsOf(driver, ".project-name")).includes("Demo 3"));
    expect(fs.statSync(path.join(parent, "Demo 3")).isDirectory(), "the folder is made beside the taken ones");
    await shot("8-blank");

    // A new project of several folders: a folder inside another is refused, then the project is
    // made of two folders with the one chosen as its primary folder.
    const site = path.join(scratch, "multi", "site");
    const api = path.join(scratch, "multi", "api");
    fs.mkdirSync(path.join(site, "docs"), { recursive: true });
    fs.mkdirSync(api, { recursive: true });
    await click(driver, '[data-action="new-project"]');
    await until("the new-project dialog", () => shown(driver, '[data-testid="project-new-dialog"]'));
    await typeInto(driver, 'input[name="projectName"]', "Multi");
    for (const folder of [site, path.join(site, "docs")]) {
      await typeInto(driver, 'input[name="addProjectFolder"]', folder);
      await click(driver, '[data-action="add-project-folder"]');
    }
    await click(driver, '[data-action="save-project"]');
    await until("the nested folder refused", async () => (await textOf(driver, '[data-testid="project-dialog-error"]')) === "保存项目失败：「docs」在「site」里面，请只保留其中一个");
    expect(!(await call(driver, "workspace_recent", {})).some((p) => p.name === "Multi"), "nothing is made of a refused list");
    await click(driver, `[data-project-folder="${path.join(site, "docs")}"] [data-action="drop-project-folder"]`);
    await typeInto(driver, 'input[name="addProjectFolder"]', api);
    await click(driver, '[data-action="add-project-folder"]');
    await click(driver, `[data-project-folder="${api}"] input[name="primaryFolder"]`);
    await shot("8-new-project");
    await click(driver, '[data-action="save-project"]');
    await until("the new project listed", async () => (await textsOf(driver, ".project-name")).includes("Multi"));
    const multi = (await call(driver, "workspace_recent", {})).find((p) => p.name === "Multi");
    const primary = multi.folders.find((f) => f.is_primary);
    expect(multi.folders.length === 2 && primary && primary.path === fs.realpathSync(api), `two folders, the chosen one primary: ${JSON.stringify(multi.folders)}`);

    // The sign-in page opens in the system's browser.
    await click(driver, '[data-action="settings"]');
    await click(driver, '[data-action="sign-in"]');
    await until("the pending login", () => shown(driver, '[data-testid="login-pending"]'));
    await click(driver, '[data-action="open-sign-in-page"]');
    await until("the browser asked", () => lines(openerLog).some((line) => line.startsWith("https://") && /sid=[0-9a-f-]{36}/.test(line)));
    expect(lines(openerLog).length === 1, "the page is handed to the opener once");
    await shot("9-sign-in-page");
  } finally {
    await endDrivenTest({ driver, driverProcess, outDir, peer: service, folders: [scratch, outside] });
  }
}

run("projects test", main);
