// Plan mode and goals in the real window, driven through WebKitWebDriver against a loopback model
// service. The goal evaluator asks the session's own provider, so the same service answers its
// requests too, from a script of its own: they are told apart by the evaluator's instruction.
//
// The program starts in a fresh HOME (under the output folder) with a git project handed to it on
// the command line. Then: plan mode is entered from the header, a planning turn (a read, then the
// plan) leaves the plan ready, and "开始执行" leaves plan mode; a goal is set from the goal panel,
// the evaluator judges it not met and then met, and the panel follows its iterations to the
// complete state; a second goal is paused while its turn streams, resumed, met, and cleared. A
// screenshot of each step is kept in the output folder.
//
//   node goals_test.mjs --kelvane build/app/kelvane --driver /usr/bin/WebKitWebDriver \
//       --modules .cache/window-tests/node_modules --out build/goals-test
import fs from "node:fs";
import path from "node:path";
import { expect, option, until } from "./checks.mjs";
import { freshHome, gitRepository, pageHelpers, run, screenshot, startDriver, startWindowManager, endDrivenTest } from "./desktop.mjs";
import { startFakeModel, text, toolCall } from "./fake_model.mjs";

const kelvane = path.resolve(option("--kelvane"));
const driverProgram = option("--driver");
const modules = path.resolve(option("--modules"));
const outDir = path.resolve(option("--out"));
const { By, Key, call, click, enterText, fakeModelSession, textsOf } = pageHelpers(modules);

const isEvaluation = (body) => JSON.stringify(body.messages?.[0] ?? {}).includes("independent completion evaluator");
const verdict = (line) => text(`I read the evidence.\n${line}`);

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const { scratch, env } = freshHome("scratch-", outDir);
  const project = path.join(scratch, "todo-app");
  gitRepository(project, { "app.txt": "version 1\n" });
  await startWindowManager(scratch, env);
  const longTurn = "这一轮在慢慢修改文件。".repeat(60);
  const model = await startFakeModel(
    [
      toolCall("call_read", "read_file", { file_path: path.join(project, "app.txt") }),
      text("计划：把 **app.txt** 改成 version 2，然后检查结果。"),
      text("第一轮：开始修改 app.txt。"),
      text("第二轮：app.txt 已改好。"),
      text(longTurn, { pieceLength: 4, delayMs: 150 }),
      text("恢复后：工作完成。"),
    ],
    {
      routes: [
        {
          match: isEvaluation,
          script: [
            verdict("Verdict: no Code: unfinished_work Reason: app.txt still says version 1"),
            verdict("Verdict: yes Code: met Reason: app.txt says version 2"),
            verdict("Verdict: yes Code: met Reason: the second goal is done"),
          ],
        },
      ],
    },
  );
  const { driver, driverProcess } = await startDriver({ kelvane, driverProgram, modules, env, args: ["--open", project] });
  const shot = (name) => screenshot(driver, path.join(outDir, `${name}.png`));
  const attribute = async (selector, name) => {
    const found = await driver.findElements(By.css(selector));
    return found.length ? found[0].getAttribute(name) : null;
  };
  const goalStatus = () => attribute('[data-testid="goal-card"]', "data-status");
  const idleComposer = async () => (await driver.findElements(By.css('[data-action="stop"]'))).length === 0;
  const evaluations = () => model.requests.filter(isEvaluation);
  try {
    const session = await fakeModelSession(driver, project, "todo-app", model.url);

    // Plan mode: in, a plan, and out through "开始执行".
    await click(driver, '[data-action="enter-plan"]');
    await until("the plan bar", async () => (await driver.findElements(By.css('[data-testid="plan-bar"]'))).length > 0);
    expect((await attribute('[data-testid="mode-picker"]', "value")) === "plan", "the header's control enters plan mode");
    const composer = await driver.findElement(By.css(".composer textarea"));
    await composer.sendKeys("Plan the change to app.txt", Key.ENTER);
    await until("the plan ready", async () => (await attribute('[data-testid="plan-bar"]', "data-plan-ready")) === "true");
    expect((await textsOf(driver, ".plan-bar .plan-text"))[0] === "计划已就绪", "a finished planning turn leaves the plan ready");
    expect(fs.readFileSync(path.join(project, "app.txt"), "utf8") === "version 1\n", "planning changes no file");
    await shot("1-plan-ready");
    expect((await textsOf(driver, '[data-action="execute-plan"]'))[0] === "开始执行", "the ready plan offers \"开始执行\"");
    await click(driver, '[data-action="execute-plan"]');
    await until("plan mode left", async () => (await driver.findElements(By.css('[data-testid="plan-bar"]'))).length === 0);
    expect((await attribute('[data-testid="mode-picker"]', "value")) === "accept_edits", "leaving plan mode brings the mode from before it back");
    await until("the composer free", idleComposer);

    // A goal judged not met, then met.
    await click(driver, '[data-action="goal-new"]');
    await enterText(driver, await driver.findElement(By.css('[data-testid="goal-objective"]')), "把 app.txt 改成 version 2");
    await click(driver, '[data-action="goal-submit"]');
    await until("the goal's card", async () => (await goalStatus()) !== null);
    expect((await textsOf(driver, '[data-testid="goal-text"]'))[0] === "把 app.txt 改成 version 2", "the panel shows the objective that was set");
    await until("the first verdict", async () => (await attribute('[data-testid="goal-iterations"]', "data-iteration")) === "1");
    expect(true, "a verdict of not met counts an iteration in the panel");
    await until("the goal complete", async () => (await goalStatus()) === "complete");
    expect((await attribute('[data-testid="goal-verdict"]', "data-reason-code")) === "met", "the met verdict is shown as the latest check");
    expect((await attribute('[data-testid="goal-budget"]', "data-window-iteration")) === "1", "the budget window counts the one round not met");
    expect(evaluations().length === 2, "the evaluator was asked once per goal turn");
    const continuation = model.requests.filter((r) => !isEvaluation(r)).at(-1);
    expect(JSON.stringify(continuation.messages).includes("[Goal continuation]"), "a verdict of not met starts a continuation turn");
    await until("the composer free after the goal", idleComposer);
    // What the goal's turns look like live is what the store gives back after a reload.
    const conversation = () =>
      driver.executeScript(`return [...document.querySelectorAll(".conversation > *")].map((e) => e.dataset.role + ":" + e.textContent.trim());`);
    const live = await conversation();
    const goalTurns = live.slice(live.findIndex((line) => line.startsWith("user:") && line.endsWith("把 app.txt 改成 version 2")));
    expect(
      goalTurns.length >= 3 && goalTurns.slice(1, 3).every((line) => line.startsWith("assistant:")),
      `the goal's objective is shown, then its two turns apart: ${JSON.stringify(goalTurns)}`,
    );
    await shot("2-goal-complete");
    await driver.navigate().refresh();
    await click(driver, `[data-session-id="${session.id}"] .session-main`);
    await until("the goal session again", async () => (await conversation()).length >= live.length).catch(async (error) => {
      throw new Error(`${error.message}: ${JSON.stringify(await conversation())}`);
    });
    // The store keeps no context figures for the turn that met the goal; the rest is the same.
    const withoutFigures = (lines) => lines.map((line) => line.replace(/\n上下文 \d+%$/, ""));
    const stored = await conversation();
    expect(
      JSON.stringify(withoutFigures(stored)) === JSON.stringify(withoutFigures(live)),
      `the goal's turns look the same after a reload: ${JSON.stringify(stored)}`,
    );

    // A second goal: paused while its turn streams, resumed, met and cleared.
    await click(driver, '[data-action="goal-clear"]');
    await click(driver, '[data-action="goal-new"]');
    await enterText(driver, await driver.findElement(By.css('[data-testid="goal-objective"]')), "再检查一遍 app.txt");
    await click(driver, '[data-action="goal-submit"]');
    await until("the second goal's turn streaming", async () => (await textsOf(driver, ".message.assistant .markdown")).some((t) => t.includes("这一轮在慢慢修改文件")));
    expect((await attribute('[data-testid="goal-card"]', "data-phase")) === "running_turn", "the panel shows the goal's turn running");
    await click(driver, '[data-action="goal-pause"]');
    await until("the goal paused", async () => (await goalStatus()) === "paused" && (await attribute('[data-testid="goal-card"]', "data-phase")) === "idle");
    expect((await textsOf(driver, '[data-testid="goal-stop"]'))[0] === "已手动暂停", "a paused goal says why it stopped");
    await until("the composer free after the pause", idleComposer);
    expect(true, "pausing the goal ends its turn in the view");
    await shot("3-goal-paused");
    expect((await textsOf(driver, '[data-action="goal-resume"]'))[0] === "恢复", "the paused goal offers \"恢复\"");
    await click(driver, '[data-action="goal-resume"]');
    await until("the resumed goal complete", async () => (await goalStatus()) === "complete");
    expect(evaluations().length === 3, "the resumed goal was judged again");
    await click(driver, '[data-action="goal-clear"]');
    await until("the goal cleared", async () => (await driver.findElements(By.css('[data-action="goal-new"]'))).length > 0);
    expect((await call(driver, "goal_status", { sessionId: session.id })) === null, "clearing leaves the session without a goal");
    await shot("4-goal-cleared");
  } finally {
    await endDrivenTest({ driver, driverProcess, outDir, peer: model, folders: [scratch] });
  }
}

run("goals test", main);
