// The card of a session that is not open, in the real window, driven through WebKitWebDriver
// against a loopback model service.
//
// The program starts in a fresh HOME (under the output folder) with a git project handed to it on
// the command line. Two sessions: while the second is open, a turn of the first (started from
// elsewhere, as another window or a chat would) asks to write outside the project. The session
// list marks the first session as waiting, a notice names it, and the open conversation shows no
// card of it. The page acknowledges the card to the shell, which takes the acknowledgement (the
// shell's own tests show, on their clock, that an acknowledged card keeps its turn waiting past
// the shell's wait for the page), and the turn waits; opening the first session shows its card,
// and approving it runs the tool and finishes the turn. A screenshot of each step is kept in the
// output folder.
//
//   node other_cards_test.mjs --kelvane build/app/kelvane --driver /usr/bin/WebKitWebDriver \
//       --modules .cache/window-tests/node_modules --out build/other-cards-test
import fs from "node:fs";
import path from "node:path";
import { expect, option, until } from "./checks.mjs";
import { folderOutsideTemp, freshHome, gitRepository, pageHelpers, run, screenshot, startDriver, startWindowManager, endDrivenTest } from "./desktop.mjs";
import { startFakeModel, text, toolCall } from "./fake_model.mjs";

const kelvane = path.resolve(option("--kelvane"));
const driverProgram = option("--driver");
const modules = path.resolve(option("--modules"));
const outDir = path.resolve(option("--out"));
const { By, call, click, fakeModelSession, textsOf } = pageHelpers(modules);

// Keeps, in the page, each acknowledgement the page sends the shell with the shell's answer. The
// bridge is frozen; its calls go through the page's fetch.
const recordAcknowledgements = `
  const sent = (window.__acknowledgements = []);
  const plain = window.fetch;
  window.fetch = function (url, init) {
    const answer = plain.apply(this, arguments);
    if (String(url).endsWith("/agent_ack_request_shown")) {
      const entry = { args: JSON.parse(init.body), ok: null, answer: null };
      sent.push(entry);
      answer.then(
        (response) => response.clone().text().then((text) => Object.assign(entry, { ok: response.ok, answer: text ? JSON.parse(text) : null })),
        (error) => Object.assign(entry, { ok: false, answer: String(error) }),
      );
    }
    return answer;
  };`;

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const { scratch, env } = freshHome("scratch-", outDir);
  const project = path.join(scratch, "todo-app");
  // Writes into a temporary folder pass without asking; the test needs a folder outside the
  // project that asks.
  const outsideFolder = folderOutsideTemp("kelvane-cards-outside-", outDir);
  const outside = path.join(outsideFolder, "notes.txt");
  gitRepository(project, { "app.txt": "version 1\n" });
  await startWindowManager(scratch, env);
  const model = await startFakeModel([toolCall("call_outside", "write_file", { file_path: outside, content: "from the agent\n" }), text("笔记写好了。")]);
  const { driver, driverProcess } = await startDriver({ kelvane, driverProgram, modules, env, args: ["--open", project] });
  const shot = (name) => screenshot(driver, path.join(outDir, `${name}.png`));
  const awaitingCard = '.tool-card.status-awaiting_approval [data-action="approve"]';
  try {
    const first = await fakeModelSession(driver, project, "todo-app", model.url);
    await call(driver, "session_rename", { workingDir: project, sessionId: first.id, name: "写笔记的会话" });
    await click(driver, '.project [data-action="new-session"]');
    await until("the second session", async () => (await call(driver, "session_list", { workingDir: project })).length === 2);
    const second = (await call(driver, "session_list", { workingDir: project })).find((s) => s.id !== first.id);
    await until("the second session open", async () => (await driver.findElements(By.css(`[data-session-id="${second.id}"].active`))).length > 0);

    // The first session's turn, started while the second is open.
    await driver.executeScript(recordAcknowledgements);
    const prompt = "Write a note outside the project";
    await call(driver, "session_register_user_message", { workingDir: project, sessionId: first.id, clientMessageId: "other-1", content: prompt });
    await call(driver, "agent_start", { sessionId: first.id, workingDir: project, messages: [{ role: "user", content: prompt }] });
    const mark = `[data-session-id="${first.id}"] [data-testid="session-waiting"]`;
    await until("the waiting mark", async () => (await driver.findElements(By.css(mark))).length > 0);
    expect((await textsOf(driver, mark))[0] === "等待你处理", "the session list marks the session that waits for the user");
    await until("the notice", async () => (await textsOf(driver, ".toast")).includes("会话「写笔记的会话」在等待你处理"));
    expect(true, "a notice names the waiting session");
    expect((await driver.findElements(By.css(awaitingCard))).length === 0, "the open conversation shows no card of another session");
    expect((await driver.findElements(By.css(`[data-session-id="${second.id}"] [data-testid="session-waiting"]`))).length === 0, "the open session is not marked");
    await shot("1-waiting");

    // The page acknowledged the card it did not show in place, under the card's own key, and the
    // shell took the acknowledgement; the turn waits for the user.
    const acknowledged = () => driver.executeScript("return window.__acknowledgements;");
    await until("the acknowledgement answered", async () => (await acknowledged()).some((entry) => entry.ok !== null));
    const acks = await acknowledged();
    expect(
      acks.some((entry) => entry.ok === true && entry.answer === null && entry.args.sessionId === first.id && entry.args.kind === "approval" && entry.args.id === "call_outside"),
      `the page acknowledges the other session's card and the shell takes it: ${JSON.stringify(acks)}`,
    );
    expect((await call(driver, "agent_is_turn_running", { sessionId: first.id })) === true, "the acknowledged card keeps its turn waiting");
    expect(!fs.existsSync(outside), "nothing is written before the approval");

    await click(driver, `[data-session-id="${first.id}"] .session-main`);
    await until("the card in the opened session", async () => (await driver.findElements(By.css(awaitingCard))).length > 0);
    expect((await driver.findElements(By.css(mark))).length === 0, "the opened session is no longer marked");
    await shot("2-card");
    await click(driver, awaitingCard);
    await until("the approved write", () => fs.existsSync(outside));
    expect(fs.readFileSync(outside, "utf8") === "from the agent\n", "approving the card runs the tool");
    await until("the turn's reply", async () => (await textsOf(driver, ".message.assistant .markdown")).includes("笔记写好了。"));
    await until("the turn's end", async () => (await driver.findElements(By.css('[data-action="stop"]'))).length === 0);
    await shot("3-answered");
  } finally {
    await endDrivenTest({ driver, driverProcess, outDir, peer: model, folders: [scratch, outsideFolder] });
  }
}

run("other sessions' cards test", main);
