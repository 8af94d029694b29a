// Copying and the window's keys in the real window, driven through WebKitWebDriver against a
// loopback model service, with the keys pressed on the window itself (xdotool), as a keyboard
// presses them.
//
// The program starts in a fresh HOME (under the output folder) with a git project handed to it on
// the command line. Then: Ctrl+N starts a session in the project; a reply with a code block comes;
// the block's copy control copies it and says so, and Ctrl+V pastes it into the composer; the
// composer's text is selected, cut, brought back and taken away again with the editing keys
// (Ctrl+A, Ctrl+X, Ctrl+Z, Ctrl+Shift+Z) and with the window's Edit menu; a second Ctrl+N
// session; Alt+Up and Alt+Down move through the sessions as the sidebar lists them; Ctrl+K puts
// the keyboard in the session search; Ctrl+, opens the settings, and so does the window's Session
// menu; Ctrl+Shift+G opens the changes; Ctrl+P opens quick open, and Escape closes it from a
// file's preview. The controls' tooltips name their keys. A screenshot of each step is kept in the
// output folder.
//
//   node copy_keys_test.mjs --kelvane build/app/kelvane --driver /usr/bin/WebKitWebDriver \
//       --modules .cache/window-tests/node_modules --out build/copy-keys-test
import fs from "node:fs";
import path from "node:path";
import { expect, option, until } from "./checks.mjs";
import { clickInMenuBar, endDrivenTest, freshHome, gitRepository, pageHelpers, pressKeys, run, screenshot, startDriver, startWindowManager } from "./desktop.mjs";
import { startFakeModel, text } from "./fake_model.mjs";

const kelvane = path.resolve(option("--kelvane"));
const driverProgram = option("--driver");
const modules = path.resolve(option("--modules"));
const outDir = path.resolve(option("--out"));
const { By, call, click, saveFakeProvider, sendPrompt, textsOf, useFakeModel } = pageHelpers(modules);

const kCode = "const answer = 6 * 7;\nconsole.log(answer);";

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const { scratch, env } = freshHome("scratch-", outDir);
  const project = path.join(scratch, "todo-app");
  gitRepository(project, { "app.txt": "version 1\n", "src/main.js": "console.log(1);\n" });
  await startWindowManager(scratch, env);
  const model = await startFakeModel([text(`这样写：\n\n\`\`\`js\n${kCode}\n\`\`\`\n\n就好了。`)]);
  const { driver, driverProcess } = await startDriver({ kelvane, driverProgram, modules, env, args: ["--open", project] });
  const shot = (name) => screenshot(driver, path.join(outDir, `${name}.png`));
  const composerValue = () => driver.executeScript("return document.querySelector('.composer textarea')?.value ?? null;");
  const activeSession = () => driver.executeScript("return document.querySelector('.sidebar .session-row.active')?.dataset.sessionId ?? null;");
  const sessions = () => call(driver, "session_list", { workingDir: project });
  try {
    await until("the project handed over at launch", async () => (await textsOf(driver, ".project-name")).includes("todo-app"));
    await saveFakeProvider(driver, model.url);

    // Ctrl+N: a new session in the project.
    pressKeys(env, "ctrl+n");
    await until("the session Ctrl+N started", async () => (await sessions()).length === 1 && (await textsOf(driver, ".session-title"))[0] === "新会话");
    const [first] = await sessions();
    expect((await activeSession()) === first.id, "Ctrl+N starts a session in the open project and shows it");
    await useFakeModel(driver, project, first.id);

    // A code block copied with its control and pasted into the composer with Ctrl+V.
    await sendPrompt(driver, "Show me the code");
    await until("the reply's code block", async () => (await driver.findElements(By.css('.message.assistant .code-block [data-action="copy-code"]'))).length === 1);
    await until("the turn's end", async () => (await driver.findElements(By.css(".turn-running"))).length === 0);
    await click(driver, '.message.assistant .code-block [data-action="copy-code"]');
    await until("the copy control's word", async () => (await textsOf(driver, '.code-block [data-action="copy-code"]'))[0] === "已复制");
    expect(true, "the code block's copy control says it copied");
    await shot("1-copied");
    await driver.findElement(By.css(".composer textarea")).click();
    pressKeys(env, "ctrl+v");
    await until("the pasted code", async () => (await composerValue()) === kCode);
    expect(true, "the copied code block pastes into the composer as it was written");

    // The editing keys in the composer.
    pressKeys(env, "ctrl+a", "ctrl+x");
    await until("the composer emptied by a cut", async () => (await composerValue()) === "");
    pressKeys(env, "ctrl+z");
    await until("the cut undone", async () => (await composerValue()) === kCode);
    pressKeys(env, "ctrl+shift+z");
    await until("the cut redone", async () => (await composerValue()) === "");
    pressKeys(env, "ctrl+v");
    await until("the cut text pasted", async () => (await composerValue()) === kCode);
    expect(true, "select all, cut, undo, redo and paste work on their keys in the composer");

    // The same through the window's Edit menu, the second of the menu bar, its items clicked:
    // 撤销, 剪切, 粘贴 and 全选 lie at these heights in its window.
    const item = { undo: 12, cut: 68, paste: 118, selectAll: 140 };
    await clickInMenuBar(env, 1, item.selectAll, path.join(outDir, "2-edit-menu.png"));
    await clickInMenuBar(env, 1, item.cut);
    await until("the composer emptied through 全选 and 剪切", async () => (await composerValue()) === "");
    await clickInMenuBar(env, 1, item.paste);
    await until("the text pasted through 粘贴", async () => (await composerValue()) === kCode);
    await clickInMenuBar(env, 1, item.undo);
    await until("the paste undone through 撤销", async () => (await composerValue()) === "");
    expect(model.requests.length === 1, "the menu's clicks reach the menu, not the composer (no prompt was sent)");
    expect(true, "the Edit menu's select all, cut, paste and undo act on the composer");
    await shot("3-edited");

    // Alt+Up and Alt+Down through the sessions in the sidebar's order.
    pressKeys(env, "ctrl+n");
    await until("the second session", async () => (await sessions()).length === 2);
    const second = (await sessions()).find((s) => s.id !== first.id);
    await until("the second session shown", async () => (await activeSession()) === second.id);
    const listed = await driver.executeScript("return [...document.querySelectorAll('.sidebar .project .session-row')].map((r) => r.dataset.sessionId);");
    const [upper, lower] = listed;
    const [towards, key] = second.id === upper ? [lower, "alt+Down"] : [upper, "alt+Up"];
    pressKeys(env, key);
    await until(`the session ${key} chose`, async () => (await activeSession()) === towards);
    pressKeys(env, key === "alt+Down" ? "alt+Up" : "alt+Down");
    await until("the session the other key chose", async () => (await activeSession()) === second.id);
    expect(true, "Alt+Up and Alt+Down open the sessions before and after the open one");

    // Ctrl+K: the keyboard in the session search.
    pressKeys(env, "ctrl+k");
    await until("the search field focused", () => driver.executeScript("return document.activeElement?.matches('.sidebar .search input') ?? false;"));
    expect(true, "Ctrl+K puts the keyboard in the session search");

    // Ctrl+, opens the settings; Escape leaves them.
    pressKeys(env, "ctrl+comma");
    await until("the settings", async () => (await driver.findElements(By.css('[data-testid="settings"]'))).length === 1);
    expect(true, "Ctrl+, opens the settings");
    await click(driver, '.settings [data-action="back"]');
    await until("the conversation again", async () => (await driver.findElements(By.css(".composer textarea"))).length === 1);
    // The window's Session menu, the third of the menu bar, names the same keys; its last item,
    // 设置, opens the settings as Ctrl+, does.
    await clickInMenuBar(env, 2, 162, path.join(outDir, "4-session-menu.png"));
    await until("the settings from the Session menu", async () => (await driver.findElements(By.css('[data-testid="settings"]'))).length === 1);
    expect(true, "the Session menu's 设置 opens the settings");
    await click(driver, '.settings [data-action="back"]');
    await until("the conversation once more", async () => (await driver.findElements(By.css(".composer textarea"))).length === 1);

    // Ctrl+Shift+G opens the changes of the session.
    pressKeys(env, "ctrl+shift+g");
    await until("the changes panel", async () => (await driver.findElements(By.css('[data-testid="changes-panel"]'))).length === 1);
    expect(true, "Ctrl+Shift+G opens the changes view");
    await shot("5-changes");

    // Quick open's preview closes on Escape.
    pressKeys(env, "ctrl+p");
    await until("quick open", async () => (await driver.findElements(By.css('[data-testid="quick-open-input"]'))).length === 1);
    await driver.findElement(By.css('[data-testid="quick-open-input"]')).sendKeys("main");
    await click(driver, '.quick-results .quick-row[data-path="src/main.js"]');
    await until("the file's preview", async () => (await driver.findElements(By.css('[data-testid="file-preview"]'))).length === 1);
    await shot("6-preview");
    pressKeys(env, "Escape");
    await until("quick open closed", async () => (await driver.findElements(By.css('[data-testid="quick-open"]'))).length === 0);
    expect(true, "Escape closes quick open from a file's preview");

    // The tooltips name the keys.
    const titles = await driver.executeScript(`return {
      newSession: document.querySelector('.project [data-action="new-session"]').title,
      settings: document.querySelector('[data-action="settings"]').title,
      search: document.querySelector('.sidebar .search input').title,
      changes: document.querySelector('[data-action="show-changes"]').title,
      sessions: document.querySelector('.sidebar .tree').title,
    };`);
    expect(
      titles.newSession === "新建会话（Ctrl+N）" &&
        titles.settings === "设置（Ctrl+,）" &&
        titles.search.endsWith("（Ctrl+K）") &&
        titles.changes.endsWith("（Ctrl+Shift+G）") &&
        titles.sessions.includes("Alt+↑") &&
        titles.sessions.includes("Alt+↓"),
      `the tooltips name the keys (${JSON.stringify(titles)})`,
    );
  } finally {
    await endDrivenTest({ driver, driverProcess, outDir, peer: model, folders: [scratch] });
  }
}

run("copy and keys test", main);
