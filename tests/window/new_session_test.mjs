// A new session as a user meets it, in the real window, driven through WebKitWebDriver against a
// loopback model service that speaks the OpenAI-compatible streaming protocol.
//
// The program starts in a fresh HOME (under the output folder) with a git project handed to it on
// the command line and the loopback model saved as the user's default provider. Then:
// a mistyped path in the native folder dialog (typed into it with xdotool) is refused there: no
// folder is made and no project opened; a new session starts on the default provider's first
// model, and its first prompt is answered by it; in a second new session, the permission mode
// "逐项确认" picked while the shell is still creating the session holds for its first turn, whose
// edit asks before it runs; a start the shell refuses says why on its prompt. A screenshot of each
// step is kept in the output folder.
//
//   node new_session_test.mjs --kelvane build/app/kelvane --driver /usr/bin/WebKitWebDriver \
//       --modules .cache/window-tests/node_modules --out build/new-session-test
import fs from "node:fs";
import path from "node:path";
import { expect, fileText, option, until } from "./checks.mjs";
import { freshHome, gitRepository, pageHelpers, run, screenshot, startDriver, startWindowManager, tryInFolderDialog, endDrivenTest } from "./desktop.mjs";
import { startFakeModel, text, toolCall } from "./fake_model.mjs";

const kelvane = path.resolve(option("--kelvane"));
const driverProgram = option("--driver");
const modules = path.resolve(option("--modules"));
const outDir = path.resolve(option("--out"));
const { By, Key, call, click, saveFakeProvider, textsOf } = pageHelpers(modules);

const kDialogTitle = "选择要作为项目打开的文件夹";
const kNoSuchFolderTitle = "文件夹不存在";

// The page's calls of the shell, seen where its bridge sends them: the answers of the commands
// named in `record` are kept in `window.__answers`, and the answers of those named in `hold` wait
// until `window.__release()` (which tells how many it let go).
const kWatchCalls = `
  const record = new Set(arguments[0]);
  window.__answers = [];
  window.__hold = new Set();
  window.__held = [];
  window.__release = () => window.__held.splice(0).map((go) => go()).length;
  const send = window.fetch.bind(window);
  window.fetch = (url, init) => {
    const command = decodeURIComponent(String(url).split("/").pop());
    let answer = send(url, init);
    if (record.has(command)) {
      answer = answer.then((response) => {
        response.clone().text().then((body) => window.__answers.push({ command, ok: response.ok, body }));
        return response;
      });
    }
    if (!window.__hold.has(command)) return answer;
    return new Promise((resolve, reject) => window.__held.push(() => answer.then(resolve, reject)));
  };`;

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const { scratch, env } = freshHome("scratch-", outDir);
  const project = path.join(scratch, "notes");
  gitRepository(project, { "app.txt": "version 1\n" });
  const mistyped = path.join(scratch, "notse");
  await startWindowManager(scratch, env);
  const model = await startFakeModel([
    text("你好，我是你自己的默认模型。"),
    toolCall("call_edit", "write_file", { file_path: path.join(project, "app.txt"), content: "version 2\n" }),
    text("改好了：app.txt 现在是 version 2。"),
  ]);
  const { driver, driverProcess } = await startDriver({ kelvane, driverProgram, modules, env, args: ["--open", project] });
  const shot = (name) => screenshot(driver, path.join(outDir, `${name}.png`));
  const answers = () => driver.executeScript("return window.__answers;");
  const sessions = () => call(driver, "session_list", { workingDir: project });
  try {
    await until("the project handed over at launch", async () => (await textsOf(driver, ".project-name")).includes("notes"));
    await saveFakeProvider(driver, model.url);
    await driver.executeScript(kWatchCalls, ["plugin:dialog|open", "workspace_open"]);

    // A mistyped path: the dialog says so and stays open; nothing is made and nothing opened.
    await click(driver, '[data-action="open-folder"]');
    const outcome = await tryInFolderDialog(env, kDialogTitle, mistyped, kNoSuchFolderTitle);
    await until("the dialog's answer on the page", async () => (await answers()).some((a) => a.command === "plugin:dialog|open"));
    const [dialog] = (await answers()).filter((a) => a.command === "plugin:dialog|open");
    expect(outcome === "refused" && dialog.ok && dialog.body === "null", `the dialog refuses a folder that is not there (${outcome}, ${dialog.body})`);
    expect(!fs.existsSync(mistyped), "the mistyped folder is not made");
    expect(
      !(await answers()).some((a) => a.command === "workspace_open") && !(await textsOf(driver, ".project-name")).includes("notse"),
      "no project is opened for it",
    );
    await shot("1-mistyped-folder");

    // The first prompt of a new session goes to the user's default provider.
    await click(driver, '.project [data-action="new-session"]');
    const first = await until("the new session on the default provider", async () => {
      const [stored] = await sessions();
      return stored?.provider === "fake" && stored;
    });
    expect(first.provider === "fake" && first.model === "fake-model", "a new session is stored on the default provider's first model");
    const chosen = '[data-testid="model-picker"] optgroup[label="fake（默认）"] option:checked';
    await until("the session's model in the picker", async () => (await textsOf(driver, chosen))[0] === "fake / fake-model");
    expect(true, "the picker shows the model and says which provider is the default");
    await driver.findElement(By.css(".composer textarea")).sendKeys("你好", Key.ENTER);
    await until("the reply", async () => (await textsOf(driver, ".message.assistant .markdown")).some((t) => t.includes("默认模型")));
    expect(model.requests.length === 1 && model.requests[0].model === "fake-model", "the first prompt is answered by the default provider");
    await until("the turn's end", async () => (await textsOf(driver, ".turn-running")).length === 0);
    await shot("2-default-provider");

    // A permission mode picked while the shell creates the session holds for its first turn.
    await driver.executeScript("window.__hold.add('session_create_project');");
    await click(driver, '.project [data-action="new-session"]');
    await until("the creation held", () => driver.executeScript("return window.__held.length === 1;"));
    await driver.findElement(By.css('[data-testid="mode-picker"] option[value="manual"]')).click();
    await until("the pick shown", async () => (await textsOf(driver, '[data-testid="mode-picker"] option:checked'))[0] === "逐项确认");
    await driver.executeScript("window.__hold.clear(); return window.__release();");
    await until("the second session", async () => (await sessions()).length === 2);
    const stored = () => sessions().then((list) => list.find((s) => s.id !== first.id));
    await until("the second session's settings stored", async () => (await stored()).provider === "fake");
    await driver.findElement(By.css(".composer textarea")).sendKeys("把 app.txt 改成 version 2", Key.ENTER);
    await until("the edit's card or the turn's end", async () =>
      (await driver.findElements(By.css('.tool-card.status-awaiting_approval [data-action="approve"]'))).length > 0 ||
      (await textsOf(driver, ".message.assistant .markdown")).some((t) => t.includes("改好了")),
    );
    const card = await driver.findElements(By.css('.tool-card.status-awaiting_approval [data-action="approve"]'));
    expect(card.length === 1 && fs.readFileSync(path.join(project, "app.txt"), "utf8") === "version 1\n", "the edit asks before it runs");
    const second = await stored();
    expect(second.permission_mode === "manual" && first.permission_mode === "accept_edits", "the pick is stored for the new session, not the one before");
    expect((await textsOf(driver, ".toast")).length === 0, "nothing was asked of the shell about the session before it existed");
    await shot("3-pick-while-opening");
    await click(driver, '.tool-card.status-awaiting_approval [data-action="approve"]');
    await until("the approved edit", () => fileText(path.join(project, "app.txt")) === "version 2\n");
    await until("the answer", async () => (await textsOf(driver, ".message.assistant .markdown")).some((t) => t.includes("改好了")));
    expect(((await sessions()).find((s) => s.id === first.id)).permission_mode === "accept_edits", "the session before keeps its own mode");
    await until("the turn's end", async () => (await textsOf(driver, ".turn-running")).length === 0);
    await shot("4-approved");

    // A start the shell refuses says why on its prompt, which stays in the conversation.
    await call(driver, "session_update_settings", { workingDir: project, sessionId: second.id, provider: "gone", model: "m" });
    await driver.findElement(By.css(".composer textarea")).sendKeys("再改一次", Key.ENTER);
    await until("the refusal on the prompt", async () => (await textsOf(driver, ".message.user .start-error")).length === 1);
    const [why] = await textsOf(driver, ".message.user .start-error");
    expect(
      why.includes("「gone」已不存在") && (await textsOf(driver, ".message.user .user-text")).at(-1) === "再改一次",
      `a refused start is shown on its prompt, which stays (${why})`,
    );
    await shot("5-start-refused");
  } finally {
    await endDrivenTest({ driver, driverProcess, outDir, peer: model, folders: [scratch] });
  }
}

run("new session test", main);
