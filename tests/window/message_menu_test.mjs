// The menu of a user message in the real window, driven through WebKitWebDriver against a loopback
// model service.
//
// The program starts in a fresh HOME (under the output folder) with a git project handed to it on
// the command line. A first turn changes two files of the project, a second only answers. Then:
// the first message's menu offers its turn's files, and restoring one of them writes that file
// back alone; a file the user changed since asks first and is restored once confirmed; the second
// message's menu forks the session up to that message and opens the fork. A screenshot of each
// step is kept in the output folder.
//
//   node message_menu_test.mjs --kelvane build/app/kelvane --driver /usr/bin/WebKitWebDriver \
//       --modules .cache/window-tests/node_modules --out build/message-menu-test
import fs from "node:fs";
import path from "node:path";
import { contentOf, expect, option, until } from "./checks.mjs";
import { freshHome, gitRepository, pageHelpers, run, screenshot, startDriver, startWindowManager, endDrivenTest } from "./desktop.mjs";
import { startFakeModel, text, toolCall } from "./fake_model.mjs";

const kelvane = path.resolve(option("--kelvane"));
const driverProgram = option("--driver");
const modules = path.resolve(option("--modules"));
const outDir = path.resolve(option("--out"));
const { By, Key, call, click, fakeModelSession, textsOf } = pageHelpers(modules);

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const { scratch, env } = freshHome("scratch-", outDir);
  const project = path.join(scratch, "todo-app");
  const fileA = path.join(project, "a.txt");
  const fileB = path.join(project, "b.txt");
  gitRepository(project, { "a.txt": "a 1\n", "b.txt": "b 1\n" });
  await startWindowManager(scratch, env);
  const model = await startFakeModel([
    toolCall("call_a", "write_file", { file_path: fileA, content: "a 2\n" }),
    toolCall("call_b", "write_file", { file_path: fileB, content: "b 2\n" }),
    text("两个文件都改好了。"),
    text("第二轮的回答。"),
  ]);
  const { driver, driverProcess } = await startDriver({ kelvane, driverProgram, modules, env, args: ["--open", project] });
  const shot = (name) => screenshot(driver, path.join(outDir, `${name}.png`));
  const idle = () => until("the turn's end", async () => (await driver.findElements(By.css('[data-action="stop"]'))).length === 0);
  const send = async (prompt) => {
    await driver.findElement(By.css(".composer textarea")).sendKeys(prompt, Key.ENTER);
    await until(`the prompt "${prompt}"`, async () => (await textsOf(driver, ".message.user .user-text")).includes(prompt));
    await idle();
  };
  // The menu of the user message `n` (from 0) opened as a user does: the message scrolled to, the
  // pointer over it, then its button.
  const openMenu = async (n) => {
    await until(`the menu of user message ${n}`, async () => {
      const message = (await driver.findElements(By.css(".message.user")))[n];
      if (!message) return false;
      await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", message);
      await driver.actions().move({ origin: message }).perform();
      const opened = async () => (await message.findElements(By.css('[role="menu"]'))).length > 0;
      if (!(await opened())) await message.findElement(By.css('[data-action="message-menu"]')).click();
      return opened();
    });
  };
  const menuEntries = (n) =>
    driver.executeScript(
      "return [...document.querySelectorAll('.message.user')[arguments[0]].querySelectorAll('[role=menuitem]')].map((b) => b.dataset.action);",
      n,
    );
  const dialogFiles = () => textsOf(driver, '[data-testid="restore-files-dialog"] .restore-path');
  const notice = (text) => until(`the notice "${text}"`, async () => (await textsOf(driver, ".toast")).some((t) => t.includes(text)));
  try {
    const session = await fakeModelSession(driver, project, "todo-app", model.url);
    await send("改 a.txt 和 b.txt");
    await until("both files changed", () => contentOf(fileA) === "a 2\n" && contentOf(fileB) === "b 2\n");
    await send("再说明一下");
    await until("the second turn's rewind point", async () => (await call(driver, "session_rewind_points", { sessionId: session.id })).points.length === 2);

    // The turn that changed files offers them.
    await openMenu(0);
    expect(JSON.stringify(await menuEntries(0)) === JSON.stringify(["fork-from-here", "restore-files", "delete-turn"]), "the first message's menu offers the fork and the restore");
    await shot("1-menu");
    await click(driver, '.message.user [data-action="restore-files"]');
    await until("the restore dialog", async () => (await dialogFiles()).length === 2);
    expect(JSON.stringify((await dialogFiles()).sort()) === JSON.stringify(["a.txt", "b.txt"]), "the dialog lists the two files the turn changed, not their AI-content labels");
    await shot("2-restore-dialog");
    await click(driver, '[data-testid="restore-files-dialog"] input[value="b.txt"]');
    await click(driver, '[data-testid="restore-files-dialog"] [data-action="restore"]');
    await until("a.txt restored", () => contentOf(fileA) === "a 1\n");
    await notice("已恢复 1 个文件");
    expect(fs.readFileSync(fileB, "utf8") === "b 2\n", "the file left unchecked keeps the turn's content");
    expect((await textsOf(driver, ".message.user")).length === 2, "restoring files leaves the conversation as it was");

    // A file the user changed since the turn asks before it is overwritten.
    fs.writeFileSync(fileB, "my own b\n");
    await openMenu(0);
    await click(driver, '.message.user [data-action="restore-files"]');
    await until("the restore dialog again", async () => (await dialogFiles()).length === 2);
    await click(driver, '[data-testid="restore-files-dialog"] [data-action="restore"]');
    await until("the conflict's question", async () => (await textsOf(driver, ".dialog .conflict-files li")).join() === "b.txt");
    expect(fs.readFileSync(fileB, "utf8") === "my own b\n", "nothing is overwritten before the user confirms");
    await shot("3-conflict");
    await click(driver, '.dialog [data-action="force"]');
    await until("b.txt restored", () => contentOf(fileB) === "b 1\n");
    await notice("已恢复 2 个文件");
    expect(true, "confirmed, the chosen files are restored");

    // Forking from a message: the fork keeps the conversation up to that message, which it ends with.
    const roles = () => driver.executeScript("return [...document.querySelectorAll('.conversation > .message')].map((m) => m.dataset.role).join();");
    const forkFrom = async (n, source) => {
      await openMenu(n);
      await click(driver, '.message.user [data-action="fork-from-here"]');
      const fork = await until("the fork opened", async () => {
        const [row] = await driver.findElements(By.css(".session-row.active"));
        const id = row ? await row.getAttribute("data-session-id") : null;
        return id && id !== source ? id : null;
      });
      await until("the fork's conversation", async () => (await textsOf(driver, ".message")).length > 0);
      return fork;
    };
    await openMenu(1);
    expect(JSON.stringify(await menuEntries(1)) === JSON.stringify(["fork-from-here", "delete-turn"]), "a turn that changed no file offers no restore");
    const second = await forkFrom(1, session.id);
    expect((await roles()) === "user,assistant,user", `the fork from the second message ends with it (${await roles()})`);
    expect((await textsOf(driver, ".message.assistant")).every((t) => !t.includes("第二轮的回答")), "the reply after the message picked is not copied");
    await shot("4-fork");
    await click(driver, `[data-session-id="${session.id}"] .session-main`);
    await until("the source again", async () => (await textsOf(driver, ".message.user")).length === 2 && (await roles()) === "user,assistant,user,assistant");
    const first = await forkFrom(0, session.id);
    expect((await roles()) === "user", `the fork from the first message keeps that message alone (${await roles()})`);
    const sessions = (await call(driver, "session_list", { workingDir: project })).map((s) => s.id);
    expect(sessions.length === 3 && sessions.includes(first) && sessions.includes(second), "each fork is a new session beside its source");
  } finally {
    await endDrivenTest({ driver, driverProcess, outDir, peer: model, folders: [scratch] });
  }
}

run("message menu test", main);
