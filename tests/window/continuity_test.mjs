// Other agents' sessions, a code review and an interrupted turn in the real window, driven through
// WebKitWebDriver against a loopback model service.
//
// The HOME holds a session of Claude Code written the way Claude Code stores one (a JSONL record
// under ~/.claude/projects) about a git repository that the program is handed at launch. Then:
// 1. the view of other agents' sessions lists it, named from its first prompt, with its latest
//    messages (a long path in one of them wrapped inside the view) and its size measured once
//    chosen; "continue here" has the model write its brief (the progress shown meanwhile) and
//    opens a new session of the project whose first turn carries the brief; that session's
//    folders are shown on request;
// 2. a file of the project is changed and a review of the changes is started from the changes
//    panel; the scripted reviewer reports a finding on the changed line, and the finding is shown
//    on that line of the file's diff, and says so once the file changes after the review;
// 3. a turn whose model stream stalls is ended by SIGKILL; started again, the program offers the
//    interrupted turn, and resuming it continues that turn to an answer;
// 4. the review's turn is deleted from its message's menu, and the store no longer holds it.
// A screenshot of each step is kept in the output folder.
//
//   node continuity_test.mjs --kelvane build/app/kelvane --driver /usr/bin/WebKitWebDriver \
//       --modules .cache/window-tests/node_modules --out build/continuity-test
import fs from "node:fs";
import path from "node:path";
import { expect, option, until } from "./checks.mjs";
import { endDrivenTest, freshHome, removeTestFolders, gitRepository, isRunning, pageHelpers, programPid, run, screenshot, startDriver, startWindowManager } from "./desktop.mjs";
import { startFakeModel, text, toolCall } from "./fake_model.mjs";

const kelvane = path.resolve(option("--kelvane"));
const driverProgram = option("--driver");
const modules = path.resolve(option("--modules"));
const outDir = path.resolve(option("--out"));
const page = pageHelpers(modules);
const { By, Key, click, saveFakeProvider, textsOf } = page;

const kSourcePrompt = "修复购物车的总价计算";
// The reply names a long path without a space in it, as a log line or a stack trace does.
const kSourceReply = "总价在 cart.txt 里算错了，还没改完：src/" + "checkout/".repeat(40) + "cart.txt";
// The brief as the model writes it, in the line protocol of the handover (no number the source
// does not hold, or the local check refuses it).
const kObjective = "修复购物车总价";
const kDraft = `OBJECTIVE: ${kObjective}\nDECISION: 总价在 cart.txt 里计算\nLOOP: high|改正减号为加号`;
const kFindingTitle = "fix: 总价应当相加";
const kStalledPrompt = "把说明写完整";
const kStalledText = "这是一段很长的说明，".repeat(200);
const kResumedAnswer = "说明写好了。";

// A Claude Code record line of one message.
const claudeLine = (role, content, cwd) => JSON.stringify({ type: role, cwd, message: { role, content } }) + "\n";

const hasTool = (body, name) => (body.tools ?? []).some((tool) => tool.function?.name === name);

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const { scratch, home, env } = freshHome("scratch-", outDir);
  const project = path.join(scratch, "shop");
  gitRepository(project, { "cart.txt": "total = a - b\n", "README.md": "# shop\n" });
  const record = path.join(home, ".claude", "projects", "-shop", "7f0c2a9e-source.jsonl");
  fs.mkdirSync(path.dirname(record), { recursive: true });
  fs.writeFileSync(record, claudeLine("user", kSourcePrompt, project) + claudeLine("assistant", kSourceReply, project));
  await startWindowManager(scratch, env);

  const model = await startFakeModel([text(kStalledText, { pieceLength: 40, stall: true }), text(kResumedAnswer)], {
    routes: [
      // The handover's writer: asked without tools; a second attempt gets the same answer.
      { match: (body) => !(body.tools ?? []).length, script: [text(kDraft), text(kDraft)] },
      // The reviewer: the one agent with the finding tool.
      {
        match: (body) => hasTool(body, "report_finding"),
        script: [
          toolCall("call_finding", "report_finding", {
            title: kFindingTitle,
            body: "cart.txt 第 2 行用减号算总价，结果偏小。",
            priority: "P1",
            confidence: 0.9,
            file_path: "cart.txt",
            line_start: 2,
            suggestion: "改成 a + b",
          }),
          text("审查结束。"),
        ],
      },
    ],
  });

  let desktop = null;
  const launch = async () => {
    desktop = await startDriver({ kelvane, driverProgram, modules, env, args: ["--open", project] });
    desktop.pid = await programPid(desktop.driverProcess);
    await until("the front end", () => desktop.driver.executeScript("return !!document.querySelector('#app .sidebar');"));
    await until("the project handed over at launch", async () => (await textsOf(desktop.driver, ".project-name")).includes("shop"));
    return desktop.driver;
  };
  const shot = (step) => screenshot(desktop.driver, path.join(outDir, `${step}.png`));
  const shown = (selector) => page.shown(desktop.driver, selector);
  try {
    // 1. The other agent's session, continued here.
    let driver = await launch();
    await saveFakeProvider(driver, model.url);
    await click(driver, '[data-action="open-continuity"]');
    const row = '.candidate[data-tool="claude"]';
    await until("the Claude Code session listed", () => shown(row));
    // Listed by its project and time at first, the session is then named from its first prompt.
    await until("the candidate named from its first prompt", async () => (await textsOf(driver, `${row} .candidate-title`))[0] === kSourcePrompt);
    expect(true, "a session without a title of its own is named from its first prompt");
    await click(driver, row);
    // Listed without its size, the record is measured once chosen.
    await until("the chosen session's size", async () => (await textsOf(driver, '[data-testid="continuity-detail"] .candidate-meta span')).includes("2 行记录"));
    expect(true, "the chosen session's record is measured: two lines");
    await until("the session's latest messages", async () => (await textsOf(driver, ".tail-segment .tail-text")).length === 2);
    const tail = await textsOf(driver, ".tail-segment .tail-text");
    expect(tail[0] === kSourcePrompt && tail[1] === kSourceReply, `the latest messages are the record's: ${JSON.stringify(tail)}`);
    const fit = await driver.executeScript(`
      const width = (element) => ({ scroll: element.scrollWidth, client: element.clientWidth });
      return [document.querySelector('[data-testid="continuity-detail"]'), document.querySelectorAll(".tail-segment .tail-text")[1]].map(width);`);
    expect(fit.every((box) => box.scroll <= box.client), `the long reply wraps inside the view: ${JSON.stringify(fit)}`);
    // How a handoff package of it would be written, as the shell says it is billed.
    await until("the handoff's billing note", async () => (await textsOf(driver, '[data-testid="handoff-note"]'))[0] === "接手状态由所选模型整理，按该模型计费；未选择模型时不生成。");
    expect(await (await driver.findElement(By.css('[data-action="hand-off"]'))).isEnabled(), "a Claude Code session can be handed off");
    await shot("1-candidates");
    await click(driver, '[data-action="continue-here"]');
    await until("the continued session opened", async () => (await driver.findElements(By.css('[data-testid="continuity"]'))).length === 0);
    await until("the continued session's first turn", async () => (await textsOf(driver, ".message")).length > 0);
    const first = (await textsOf(driver, ".message"))[0];
    expect(first.includes(kObjective), `the first turn carries the brief: ${first}`);
    const handover = model.requests.filter((body) => !(body.tools ?? []).length);
    expect(handover.length >= 1 && JSON.stringify(handover[0]).includes(kSourcePrompt), "the model wrote the brief from the source session");
    const [session] = (await page.call(driver, "session_list", { workingDir: project })).filter((s) => s.message_count > 0);
    expect(session && session.provider === "fake", `the continued session runs on the chosen provider: ${JSON.stringify(session)}`);
    await until("the continued session under its project", () => shown(`.project [data-session-id="${session.id}"]`));
    expect(true, "the continued session is listed under the project of its folder");
    await click(driver, '[data-action="show-scope"]');
    await until("the session's folders", () => shown('[data-testid="session-scope"] li[data-path]'));
    const [own] = await driver.executeScript(`
      return [...document.querySelectorAll('[data-testid="session-scope"] li[data-path]')].map((li) => ({ path: li.dataset.path, available: li.dataset.available, text: li.textContent }));`);
    expect(
      own.path === session.working_dir && own.available === "true" && own.text.includes("本会话所在"),
      `the session's folders start with its own, reachable: ${JSON.stringify(own)}`,
    );
    await click(driver, '[data-action="show-scope"]');
    await shot("2-continued");

    // 2. A review of a change, its finding on the changed line.
    fs.writeFileSync(path.join(project, "cart.txt"), "# cart\ntotal = a - b - c\n");
    await click(driver, '[data-action="show-changes"]');
    const changed = '.changes-file[data-side="unstaged"][data-path="cart.txt"]';
    await until("the changed file in the panel", () => shown(changed));
    await click(driver, '[data-action="start-review"]');
    await until("the review's findings", () => shown('[data-testid="review-result"]'));
    await click(driver, `${changed} [data-action="show-diff"]`);
    await until("the finding in the diff", () => shown('[data-testid="reviewed-diff"] [data-testid="review-finding"]'));
    const placed = await driver.executeScript(`
      const card = document.querySelector('[data-testid="reviewed-diff"] [data-testid="review-finding"]');
      const line = card.previousElementSibling;
      return { title: card.querySelector(".finding-title").textContent, line: line?.dataset.new ?? null, text: line?.textContent ?? "" };`);
    expect(
      placed.title === kFindingTitle && placed.line === "2" && placed.text.includes("total = a - b - c"),
      `the finding is shown on line 2 of the diff: ${JSON.stringify(placed)}`,
    );
    const reviewer = model.requests.find((body) => hasTool(body, "report_finding"));
    expect(reviewer && JSON.stringify(reviewer).includes("total = a - b - c"), "the reviewer was given the change");
    // The file changed after the review: each of its findings says so once the panel is refreshed.
    fs.writeFileSync(path.join(project, "cart.txt"), "# cart\ntotal = a + b + c\n");
    await click(driver, '[data-action="refresh-changes"]');
    await until("the finding's word that its file changed", () => shown('[data-testid="review-finding"] [data-testid="finding-file-changed"]'));
    expect(true, "a finding whose file changed after the review says so");
    await shot("3-review");
    await click(driver, '[data-action="close-changes"]');

    // 3. A turn killed in the middle of its stream, resumed after the restart.
    await until("the review's turn in the conversation", async () => (await textsOf(driver, ".message.user .user-text")).some((t) => t.startsWith("/review")));
    const box = await driver.findElement(By.css(".composer textarea"));
    await page.enterText(driver, box, kStalledPrompt);
    await box.sendKeys(Key.ENTER);
    await until("the stalled stream", () => model.stalled);
    await until("the stalled turn's text", async () => (await textsOf(driver, ".message.assistant .markdown")).some((t) => t.startsWith("这是一段很长的说明")));
    await shot("4-stalled");
    process.kill(desktop.pid, "SIGKILL");
    await until("the killed program to end", () => !isRunning(desktop.pid));
    await desktop.driver.quit().catch(() => {});
    fs.writeFileSync(path.join(outDir, "driver-1.log"), desktop.driverProcess.log);
    desktop.driverProcess.kill("SIGTERM");

    driver = await launch();
    const listed = `.project [data-session-id="${session.id}"] .session-main`;
    await click(driver, listed);
    await until("the interrupted turn offered", () => shown('[data-testid="interrupted-offer"]'));
    const offered = (await textsOf(driver, ".interrupted-prompt"))[0];
    expect(offered === kStalledPrompt, `the offer names the interrupted prompt: ${offered}`);
    await shot("5-offered");
    await click(driver, '[data-action="resume-interrupted"]');
    await until("the resumed turn's answer", async () => (await textsOf(driver, ".message.assistant .markdown")).includes(kResumedAnswer));
    await until("the resumed turn's end", async () => !(await shown(".turn-running")));
    expect(!(await shown('[data-testid="interrupted-offer"]')), "the offer is gone once the turn is resumed");
    const resumed = model.requests.at(-1).messages.filter((m) => m.role === "user").map((m) => String(m.content));
    expect(
      resumed.at(-2) === kStalledPrompt && !resumed.at(-1).includes(kStalledPrompt),
      `the resumed turn goes on from the interrupted prompt without sending it again: ${resumed.slice(-2)}`,
    );
    await shot("6-resumed");

    // 4. The review's turn deleted from its message's menu, for good.
    const reviewIndex = await driver.executeScript(`
      return [...document.querySelectorAll(".message")].findIndex((m) => m.dataset.role === "user" && m.querySelector(".user-text")?.textContent === "/review");`);
    expect(reviewIndex >= 0, "the review's request is a message of the conversation");
    const reviewMessage = `.message:nth-child(${reviewIndex + 1})`;
    const message = await driver.findElement(By.css(reviewMessage));
    await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", message);
    await driver.actions().move({ origin: message }).perform();
    await click(driver, `${reviewMessage} [data-action="message-menu"]`);
    await click(driver, `${reviewMessage} [data-action="delete-turn"]`);
    await click(driver, '.dialog [data-action="confirm"]');
    await until("the review's turn gone", async () => !(await textsOf(driver, ".message.user .user-text")).includes("/review"));
    const stored = await page.call(driver, "session_load_messages", { workingDir: session.working_dir, sessionId: session.id });
    const storedTexts = stored.map((m) => m.content ?? m.message ?? "");
    expect(
      !storedTexts.includes("/review") && !storedTexts.some((t) => t.startsWith("审查完成")) && storedTexts.includes(kResumedAnswer),
      `the store keeps the conversation without the review's turn: ${JSON.stringify(storedTexts.map((t) => t.slice(0, 20)))}`,
    );
    await shot("7-turn-deleted");
  } catch (error) {
    if (desktop) await shot("failure").catch(() => {});
    throw error;
  } finally {
    if (desktop) {
      await endDrivenTest({ driver: desktop.driver, driverProcess: desktop.driverProcess, outDir, peer: model, folders: [scratch] });
    } else {
      model.close();
      await removeTestFolders([scratch]);
    }
  }
}

run("continuity test", main);
