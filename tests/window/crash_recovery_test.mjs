// A turn that a kill of the program cut off, continued or cleared after the restart, in the real
// window, driven through WebKitWebDriver against a loopback model service.
//
// The program starts in a fresh HOME (under the output folder) with a git project handed to it on
// the command line. A turn streams part of its reply and is killed with SIGKILL; after the restart
// the session offers the cut-off turn. Continuing it asks the model to go on from where it stopped
// (the prompt is not sent as a new turn of its own), the partial reply stays, and the answer
// follows. A second turn is killed the same way, and clearing its record removes the offer for
// good: it is not offered after a reload of the page. A screenshot of each step is kept in the
// output folder.
//
//   node crash_recovery_test.mjs --kelvane build/app/kelvane --driver /usr/bin/WebKitWebDriver \
//       --modules .cache/window-tests/node_modules --out build/crash-recovery-test
import fs from "node:fs";
import path from "node:path";
import { expect, option, until } from "./checks.mjs";
import { endDrivenTest, freshHome, gitRepository, isRunning, pageHelpers, programPid, run, screenshot, startDriver, startWindowManager } from "./desktop.mjs";
import { startFakeModel, text } from "./fake_model.mjs";

const kelvane = path.resolve(option("--kelvane"));
const driverProgram = option("--driver");
const modules = path.resolve(option("--modules"));
const outDir = path.resolve(option("--out"));
const page = pageHelpers(modules);
const { By, call, click, sendPrompt, textsOf } = page;

const kFirstPrompt = "把说明写完整";
const kFirstText = "这是一段很长的说明，".repeat(200);
const kContinued = "接着写完了说明。";
const kSecondPrompt = "再写一份附录";
const kSecondText = "附录的第一部分，".repeat(200);

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const { scratch, env } = freshHome("scratch-", outDir);
  const project = path.join(scratch, "docs");
  gitRepository(project, { "README.md": "# docs\n" });
  await startWindowManager(scratch, env);
  const model = await startFakeModel([text(kFirstText, { pieceLength: 40, stall: true }), text(kContinued), text(kSecondText, { pieceLength: 40, stall: true })]);

  let desktop = null;
  const launch = async () => {
    desktop = await startDriver({ kelvane, driverProgram, modules, env, args: ["--open", project] });
    desktop.pid = await programPid(desktop.driverProcess);
    await until("the front end", () => desktop.driver.executeScript("return !!document.querySelector('#app .sidebar');"));
    await until("the project handed over at launch", async () => (await textsOf(desktop.driver, ".project-name")).includes("docs"));
    return desktop.driver;
  };
  const kill = async (step) => {
    process.kill(desktop.pid, "SIGKILL");
    await until("the killed program to end", () => !isRunning(desktop.pid));
    await desktop.driver.quit().catch(() => {});
    fs.writeFileSync(path.join(outDir, `driver-${step}.log`), desktop.driverProcess.log);
    desktop.driverProcess.kill("SIGTERM");
  };
  const shot = (step) => screenshot(desktop.driver, path.join(outDir, `${step}.png`));
  const shown = (selector) => page.shown(desktop.driver, selector);
  const userTexts = (driver) => textsOf(driver, ".message.user .user-text");
  try {
    let driver = await launch();
    const session = await page.fakeModelSession(driver, project, "docs", model.url);
    const stalled = model.requests.length;
    await sendPrompt(driver, kFirstPrompt);
    await until("the stalled stream", () => model.stalled && model.requests.length > stalled);
    await until("the stalled turn's text", async () => (await textsOf(driver, ".message.assistant .markdown")).some((t) => t.startsWith("这是一段很长的说明")));
    await shot("1-streaming");
    await kill("1");

    // The cut-off turn continued.
    driver = await launch();
    await click(driver, `.project [data-session-id="${session.id}"] .session-main`);
    await until("the interrupted turn offered", () => shown('[data-testid="interrupted-offer"]'));
    expect((await textsOf(driver, ".interrupted-prompt"))[0] === kFirstPrompt, "the offer names the cut-off prompt");
    expect((await textsOf(driver, '[data-action="resume-interrupted"]'))[0] === "继续这一轮", "the offer continues the turn");
    expect((await textsOf(driver, '[data-action="clear-interrupted"]'))[0] === "清除记录", "the offer clears the record");
    await shot("2-offered");
    const before = model.requests.length;
    await click(driver, '[data-action="resume-interrupted"]');
    await until("the continued turn's answer", async () => (await textsOf(driver, ".message.assistant .markdown")).includes(kContinued));
    await until("the continued turn's end", async () => !(await shown(".turn-running")));
    expect(!(await shown('[data-testid="interrupted-offer"]')), "the offer is gone once the turn is continued");
    const asked = model.requests[before].messages.map((m) => [m.role, String(m.content)]);
    const [prompt, partial, next] = asked.slice(-3);
    expect(
      prompt[0] === "user" && prompt[1] === kFirstPrompt && partial[0] === "assistant" && partial[1].startsWith("这是一段很长的说明"),
      "the model is given the cut-off turn as it was: its prompt and the partial reply",
    );
    expect(next[0] === "user" && !next[1].includes(kFirstPrompt) && next[1].includes("从中断的地方接着完成"), `the model is asked to go on, not given the prompt again: ${next[1]}`);
    const users = await userTexts(driver);
    expect(users.filter((t) => t === kFirstPrompt).length === 1, `the prompt is in the conversation once: ${JSON.stringify(users)}`);
    const replies = await textsOf(driver, ".message.assistant .markdown");
    expect(replies.some((t) => t.startsWith("这是一段很长的说明")), "the partial reply stays in the conversation");
    expect((await call(driver, "session_get_interrupted", { sessionId: session.id })) === null, "the finished turn leaves no record behind");
    await shot("3-continued");

    // A second cut-off turn, cleared.
    await sendPrompt(driver, kSecondPrompt);
    await until("the second stalled turn's text", async () => (await textsOf(driver, ".message.assistant .markdown")).some((t) => t.startsWith("附录的第一部分")));
    await kill("2");
    driver = await launch();
    await click(driver, `.project [data-session-id="${session.id}"] .session-main`);
    await until("the second interrupted turn offered", async () => (await textsOf(driver, ".interrupted-prompt"))[0] === kSecondPrompt);
    const sentBefore = model.requests.length;
    await click(driver, '[data-action="clear-interrupted"]');
    await until("the offer gone", async () => !(await shown('[data-testid="interrupted-offer"]')));
    await until("the record cleared", async () => (await call(driver, "session_get_interrupted", { sessionId: session.id })) === null);
    expect(model.requests.length === sentBefore, "clearing the record starts no turn");
    await driver.navigate().refresh();
    await click(driver, `.project [data-session-id="${session.id}"] .session-main`);
    await until("the stored conversation", async () => (await userTexts(driver)).includes(kSecondPrompt));
    expect(!(await shown('[data-testid="interrupted-offer"]')), "a cleared record is not offered again after a reload");
    await shot("4-cleared");
  } finally {
    await endDrivenTest({ driver: desktop.driver, driverProcess: desktop.driverProcess, outDir, peer: model, folders: [scratch] });
  }
}

run("crash recovery test", main);
