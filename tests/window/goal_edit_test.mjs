// Editing a goal from the session view in the real window, driven through WebKitWebDriver against
// a loopback model service that also answers the goal evaluator.
//
// The program starts in a fresh HOME (under the output folder) with a git project handed to it on
// the command line. A goal is set and paused while its turn streams: the turn shows as paused, not
// finished, also after the page is reloaded. The goal's automatic approval is switched off and on
// again from its card. Its objective is replaced: the new objective is the next user message, the
// model works on it, and the evaluator judges it met. While an ordinary turn runs, replacing the
// objective is refused with the shell's own words beside the form. A screenshot of each step is
// kept in the output folder.
//
//   node goal_edit_test.mjs --kelvane build/app/kelvane --driver /usr/bin/WebKitWebDriver \
//       --modules .cache/window-tests/node_modules --out build/goal-edit-test
import fs from "node:fs";
import path from "node:path";
import { expect, option, until } from "./checks.mjs";
import { freshHome, gitRepository, pageHelpers, run, screenshot, startDriver, startWindowManager, endDrivenTest } from "./desktop.mjs";
import { startFakeModel, text } from "./fake_model.mjs";

const kelvane = path.resolve(option("--kelvane"));
const driverProgram = option("--driver");
const modules = path.resolve(option("--modules"));
const outDir = path.resolve(option("--out"));
const { By, call, click, enterText, fakeModelSession, sendPrompt, textsOf } = pageHelpers(modules);

const isEvaluation = (body) => JSON.stringify(body.messages?.[0] ?? {}).includes("independent completion evaluator");

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const { scratch, env } = freshHome("scratch-", outDir);
  const project = path.join(scratch, "todo-app");
  gitRepository(project, { "app.txt": "version 1\n" });
  await startWindowManager(scratch, env);
  const model = await startFakeModel(
    [text("第一个目标的这一轮在慢慢进行。".repeat(60), { pieceLength: 4, delayMs: 150 }), text("新目标：app.txt 已检查完。"), text("普通的一轮在等待。", { stall: true })],
    { routes: [{ match: isEvaluation, script: [text("I read the evidence.\nVerdict: yes Code: met Reason: the new objective is done")] }] },
  );
  const { driver, driverProcess } = await startDriver({ kelvane, driverProgram, modules, env, args: ["--open", project] });
  const shot = (name) => screenshot(driver, path.join(outDir, `${name}.png`));
  const attribute = async (selector, name) => {
    const found = await driver.findElements(By.css(selector));
    return found.length ? found[0].getAttribute(name) : null;
  };
  const goalStatus = () => attribute('[data-testid="goal-card"]', "data-status");
  const idleComposer = async () => (await driver.findElements(By.css('[data-action="stop"]'))).length === 0;
  try {
    const session = await fakeModelSession(driver, project, "todo-app", model.url);

    // A goal paused while its turn streams: the turn is paused, not finished.
    await click(driver, '[data-action="goal-new"]');
    await enterText(driver, await driver.findElement(By.css('[data-testid="goal-objective"]')), "把 app.txt 改成 version 2");
    await click(driver, '[data-action="goal-submit"]');
    await until("the goal's turn streaming", async () => (await textsOf(driver, ".message.assistant .markdown")).some((t) => t.includes("慢慢进行")));
    await click(driver, '[data-action="goal-pause"]');
    await until("the goal paused", async () => (await goalStatus()) === "paused" && (await attribute('[data-testid="goal-card"]', "data-phase")) === "idle");
    await until("the composer free after the pause", idleComposer);
    expect((await textsOf(driver, ".message.assistant .turn-paused")).length === 1, "the turn the pause stopped shows as paused");
    expect((await textsOf(driver, ".message.assistant .turn-running")).length === 0, "the paused turn no longer shows as running");
    await shot("1-paused");

    // A reload shows the turn as paused still, after the objective.
    await driver.navigate().refresh();
    await click(driver, `[data-session-id="${session.id}"] .session-main`);
    await until("the paused turn after a reload", async () => (await textsOf(driver, ".message.assistant .turn-paused")).length === 1);
    expect((await textsOf(driver, ".message.user .user-text")).at(-1) === "把 app.txt 改成 version 2", "the objective is still the last user message");
    expect((await textsOf(driver, ".message.assistant .turn-cancelled, .message.assistant .turn-running")).length === 0, "after a reload the paused turn reads neither stopped nor running");
    await until("the goal card after a reload", async () => (await goalStatus()) === "paused");
    await shot("1b-paused-reloaded");

    // Automatic approval switched off and on from the card.
    const switchBox = () => driver.findElement(By.css('[data-testid="goal-auto-approve"]'));
    const before = (await call(driver, "goal_status", { sessionId: session.id })).auto_approve;
    expect((await switchBox().isSelected()) === before, "the card shows the goal's automatic approval");
    await (await switchBox()).click();
    await until("the switch stored", async () => (await call(driver, "goal_status", { sessionId: session.id })).auto_approve === !before);
    expect((await switchBox().isSelected()) === !before, "the card follows the switch");
    await (await switchBox()).click();
    await until("the switch stored again", async () => (await call(driver, "goal_status", { sessionId: session.id })).auto_approve === before);
    expect(true, "the goal's automatic approval is switched from the card");

    // The objective replaced: the new one is worked on and met.
    await click(driver, '[data-action="goal-edit"]');
    const box = await driver.findElement(By.css('[data-testid="goal-replace-objective"]'));
    expect((await box.getAttribute("value")) === "把 app.txt 改成 version 2", "the form starts from the objective");
    await enterText(driver, box, "检查 app.txt 的内容");
    await click(driver, '[data-action="goal-replace-submit"]');
    await until("the replaced goal complete", async () => (await goalStatus()) === "complete");
    expect((await textsOf(driver, '[data-testid="goal-text"]'))[0] === "检查 app.txt 的内容", "the card shows the new objective");
    const users = await textsOf(driver, ".message.user .user-text");
    expect(users.at(-1) === "检查 app.txt 的内容", `the new objective is the next user message: ${JSON.stringify(users)}`);
    const worked = model.requests.filter((r) => !isEvaluation(r)).at(-1);
    expect(JSON.stringify(worked.messages).includes("检查 app.txt 的内容"), "the model is asked to work on the new objective");
    expect((await call(driver, "goal_status", { sessionId: session.id })).objective === "检查 app.txt 的内容", "the stored goal has the new objective");
    await until("the composer free after the goal", idleComposer);
    await shot("2-replaced");

    // While an ordinary turn runs, the objective cannot be replaced; the refusal stays by the form.
    await sendPrompt(driver, "Wait a moment");
    await until("the ordinary turn streaming", async () => (await textsOf(driver, ".message.assistant .markdown")).some((t) => t.includes("普通的一轮")));
    await click(driver, '[data-action="goal-edit"]');
    await enterText(driver, await driver.findElement(By.css('[data-testid="goal-replace-objective"]')), "另一个目标");
    await click(driver, '[data-action="goal-replace-submit"]');
    await until("the refusal", async () => (await textsOf(driver, '[data-testid="goal-error"]')).length > 0);
    const refusal = (await textsOf(driver, '[data-testid="goal-error"]'))[0];
    expect(refusal === "当前对话轮仍在执行，请等它结束或先停止后再设置目标", `the refusal is the shell's: ${refusal}`);
    expect((await call(driver, "goal_status", { sessionId: session.id })).objective === "检查 app.txt 的内容", "the refused objective changes nothing");
    await shot("3-refused");
    await click(driver, '[data-action="stop"]');
    await until("the composer free", idleComposer);
  } finally {
    await endDrivenTest({ driver, driverProcess, outDir, peer: model, folders: [scratch] });
  }
}

run("goal edit test", main);
