// The page follows the conversation, in the real window against a loopback model: a long pasted
// message is shown folded with its size; the conversation's end stays in view when a terminal
// opens beneath it; a card that asks for approval is brought into view while the user reads
// further up, and a jump beside the composer leads back to it once it is scrolled away; a session
// opened again shows its end, though another was read from its top, and keeps it in view when the
// header above it grows as it scrolls there; a session is deleted from the sidebar after the page
// asks. A screenshot of each step is kept in the output folder.
//
//   node follow_test.mjs --kelvane build/app/kelvane --driver /usr/bin/WebKitWebDriver \
//       --modules .cache/window-tests/node_modules --out build/follow-test
import fs from "node:fs";
import path from "node:path";
import { expect, option, until } from "./checks.mjs";
import { folderOutsideTemp, freshHome, gitRepository, pageHelpers, run, screenshot, startDriver, startWindowManager, endDrivenTest } from "./desktop.mjs";
import { startFakeModel, text, toolCall } from "./fake_model.mjs";

const kelvane = path.resolve(option("--kelvane"));
const driverProgram = option("--driver");
const modules = path.resolve(option("--modules"));
const outDir = path.resolve(option("--out"));
const { By, Key, call, click, enterText, saveFakeProvider, sendPrompt, textsOf, useFakeModel } = pageHelpers(modules);

// Where an element stands against the conversation's visible area.
const inView = (driver, selector) =>
  driver.executeScript(
    `const card = document.querySelector(arguments[0]);
     const view = document.querySelector(".conversation");
     if (!card || !view) return false;
     const c = card.getBoundingClientRect(), v = view.getBoundingClientRect();
     return c.bottom > v.top && c.top < v.bottom;`,
    selector,
  );
// How far the bottom of the conversation's last item lies below its visible area (0 when in view).
const belowView = (driver) =>
  driver.executeScript(`const view = document.querySelector(".conversation");
     const items = view ? view.querySelectorAll(":scope > .message") : [];
     if (items.length === 0) return null;
     return Math.max(0, items[items.length - 1].getBoundingClientRect().bottom - view.getBoundingClientRect().bottom);`);
const scrollToTop = (driver) =>
  driver.executeScript(`const view = document.querySelector(".conversation"); view.scrollTop = 0;
     view.dispatchEvent(new Event("scroll"));`);

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const { scratch, env } = freshHome("scratch-", outDir);
  const project = path.join(scratch, "notes-app");
  const outsideFolder = folderOutsideTemp("kelvane-follow-outside-", outDir);
  const outside = path.join(outsideFolder, "note.txt");
  gitRepository(project, { "README.md": "notes\n" });
  await startWindowManager(scratch, env);
  const paragraphs = Array.from({ length: 60 }, (_, n) => `第 ${n + 1} 段：日志里的这一行说明了什么。`).join("\n\n");
  const model = await startFakeModel([
    text(paragraphs, { pieceLength: 400 }),
    toolCall("call_outside", "write_file", { file_path: outside, content: "a note\n" }),
    text("写好了。"),
    text(paragraphs.replaceAll("段", "节"), { pieceLength: 400 }),
  ]);
  const { driver, driverProcess } = await startDriver({ kelvane, driverProgram, modules, env, args: ["--open", project] });
  const shot = (name) => screenshot(driver, path.join(outDir, `${name}.png`));
  try {
    await until("the project handed over at launch", async () => (await textsOf(driver, ".project-name")).includes("notes-app"));
    await saveFakeProvider(driver, model.url);
    await click(driver, '.project [data-action="new-session"]');
    await until("the new session", async () => (await driver.findElements(By.css(".session-title"))).length === 1);
    const [session] = await call(driver, "session_list", { workingDir: project });
    await useFakeModel(driver, project, session.id);

    // A pasted log of 40 lines.
    const pasted = Array.from({ length: 40 }, (_, n) => `log line ${n + 1}`).join("\n");
    const composer = await driver.findElement(By.css(".composer textarea"));
    await enterText(driver, composer, pasted);
    await composer.sendKeys(Key.ENTER);
    await until("the long reply", async () => (await textsOf(driver, ".message.assistant .markdown")).some((t) => t.includes("第 60 段")));
    await until("the turn's end", async () => (await driver.findElements(By.css(".turn-running"))).length === 0);
    expect((await driver.findElements(By.css(".message.user .user-text.folded"))).length === 1, "a pasted message longer than a screen is shown folded");
    const [toggle] = await textsOf(driver, '.message.user [data-action="fold"]');
    expect(toggle === `展开全文（40 行，${pasted.length} 个字符）`, `the folded message says its size (${toggle})`);
    await shot("1-folded");

    // A terminal opened beneath the conversation takes height from it: its end stays in view.
    await until("the conversation's end in view", async () => (await belowView(driver)) === 0);
    await click(driver, '[data-action="show-terminal-panel"]');
    await until("the terminal panel", () => driver.executeScript("return !!document.querySelector('.terminal-panel:not([hidden]) .terminal-screen');"));
    // The page keeps the end in view on its next frame, after the terminal's layout.
    await until("the conversation's end in view above the terminal", async () => (await belowView(driver)) === 0);
    expect(true, "the conversation's end stays in view when a terminal opens beneath it");
    await shot("1-terminal");
    await click(driver, '[data-action="show-terminal-panel"]');
    await until("the terminal panel hidden", () => driver.executeScript("return !document.querySelector('.terminal-panel:not([hidden])');"));

    // The user reads the start of the conversation while the next turn asks for an approval.
    await scrollToTop(driver);
    await until("the conversation's start in view", () => inView(driver, ".message.user"));
    await enterText(driver, composer, "写一个笔记");
    await composer.sendKeys(Key.ENTER);
    await until("the approval card", async () => (await driver.findElements(By.css(".tool-card .approval"))).length > 0);
    await until("the approval card in view", () => inView(driver, ".tool-card .approval"));
    expect(true, "a card asking for approval is brought into view while the user reads further up");
    await shot("2-approval-in-view");

    await scrollToTop(driver);
    await until("the jump beside the composer", async () => (await driver.findElements(By.css('[data-action="jump-to-waiting"]'))).length > 0);
    const [jump] = await textsOf(driver, '[data-action="jump-to-waiting"]');
    expect(jump === "有操作需要你的批准", "a jump beside the composer says an action needs approval");
    await shot("3-jump");
    await click(driver, '[data-action="jump-to-waiting"]');
    await until("the approval card in view again", () => inView(driver, ".tool-card .approval"));
    await until("the jump gone", async () => (await driver.findElements(By.css('[data-action="jump-to-waiting"]'))).length === 0);
    expect(true, "the jump leads back to the card");
    await click(driver, '.tool-card.status-awaiting_approval [data-action="approve"]');
    await until("the approved write", () => fs.existsSync(outside));
    await until("the turn's end", async () => (await driver.findElements(By.css(".turn-running"))).length === 0);

    // A conversation opens at its end, whatever the user did in another: a second session's long
    // reply is read from its top, and the first session, opened again, shows its newest message.
    await click(driver, '.project [data-action="new-session"]');
    await until("the second session", async () => (await call(driver, "session_list", { workingDir: project })).length === 2);
    const other = (await call(driver, "session_list", { workingDir: project })).find((row) => row.id !== session.id);
    await useFakeModel(driver, project, other.id);
    await sendPrompt(driver, "再写一份");
    await until("the second session's long reply", async () => (await textsOf(driver, ".message.assistant .markdown")).some((t) => t.includes("第 60 节")));
    await until("the turn's end", async () => (await driver.findElements(By.css(".turn-running"))).length === 0);
    await scrollToTop(driver);
    await until("the second session read from its top", () => inView(driver, ".message.user"));
    await click(driver, `[data-session-id="${session.id}"] .session-main`);
    await until("the first session's conversation", async () => (await textsOf(driver, ".message.assistant .markdown")).some((t) => t.includes("写好了")));
    await until("the first session's end in view", async () => (await belowView(driver)) === 0);
    expect(true, "a session opened again shows its newest message, though another was read from its top");
    await shot("4-reopened");

    // The header above the conversation grows right after the view scrolled to its end, before
    // that scroll's event came: the end is back in view once the view has its new height.
    await click(driver, `[data-session-id="${other.id}"] .session-main`);
    await until("the second session's conversation", async () => (await textsOf(driver, ".message.assistant .markdown")).some((t) => t.includes("第 60 节")));
    await driver.executeScript(`const scroll = HTMLElement.prototype.scrollIntoView;
       HTMLElement.prototype.scrollIntoView = function (...args) {
         scroll.apply(this, args);
         HTMLElement.prototype.scrollIntoView = scroll;
         document.querySelector(".main-head").style.paddingBottom = "160px";
       };`);
    await click(driver, `[data-session-id="${session.id}"] .session-main`);
    await until("the header grown", () => driver.executeScript('return document.querySelector(".main-head").style.paddingBottom === "160px";'));
    await until("the end in view under the grown header", async () => (await belowView(driver)) === 0);
    expect(true, "the end stays in view when the header grows while the view scrolls to it");
    await driver.executeScript('document.querySelector(".main-head").style.paddingBottom = "";');

    // Deleting the session asks first; cancelling keeps it.
    const openMenu = () => click(driver, `[data-session-id="${session.id}"] .row-action`);
    await openMenu();
    await click(driver, '.menu [data-action="delete"]');
    await until("the question", async () => (await driver.findElements(By.css('[data-testid="confirm-dialog"]'))).length === 1);
    await shot("5-confirm-delete");
    await click(driver, '[data-testid="confirm-dialog"] [data-action="cancel"]');
    const listed = async () => (await call(driver, "session_list", { workingDir: project })).map((row) => row.id);
    expect((await listed()).includes(session.id), "a cancelled deletion keeps the session");
    await openMenu();
    await click(driver, '.menu [data-action="delete"]');
    await click(driver, '[data-testid="confirm-dialog"] [data-action="confirm"]');
    await until("the session gone from the sidebar", async () => (await driver.findElements(By.css(`[data-session-id="${session.id}"]`))).length === 0);
    expect(JSON.stringify(await listed()) === JSON.stringify([other.id]), "a confirmed deletion removes the session from the store, and only it");
    expect((await driver.findElements(By.css(".session-title"))).length === 0, "the deleted session's conversation is closed");
    await shot("6-deleted");
  } finally {
    await endDrivenTest({ driver, driverProcess, outDir, peer: model, folders: [scratch, outsideFolder] });
  }
}

run("follow test", main);
