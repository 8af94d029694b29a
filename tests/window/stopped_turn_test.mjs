// A stopped turn in the real window against a loopback model: a prompt writes notes.txt; the next
// one is stopped while its reply streams; a third writes notes.txt again. The model is sent the
// stopped prompt and what it had shown; the newest prompt has its rewind control, and rewinding it
// brings notes.txt back while the stopped turn stays as the user saw it, and the view follows the
// next reply; after a restart the stopped turn is still there. A screenshot of each step is kept in the output folder.
//
//   node stopped_turn_test.mjs --kelvane build/app/kelvane --driver /usr/bin/WebKitWebDriver \
//       --modules .cache/window-tests/node_modules --out build/stopped-turn-test
import fs from "node:fs";
import path from "node:path";
import { expect, fileText, option, until } from "./checks.mjs";
import { endDrivenTest, freshHome, gitRepository, pageHelpers, run, screenshot, startDriver, startWindowManager } from "./desktop.mjs";
import { startFakeModel, text, toolCall } from "./fake_model.mjs";

const kelvane = path.resolve(option("--kelvane"));
const driverProgram = option("--driver");
const modules = path.resolve(option("--modules"));
const outDir = path.resolve(option("--out"));
const { By, call, click, saveFakeProvider, sendPrompt, textsOf, useFakeModel } = pageHelpers(modules);

const kSlowPrompt = "给我一个很慢的回答";
const kPartial = "这是一个很慢的回答，第一段";
const kLong = Array.from({ length: 60 }, (_, n) => `第 ${n + 1} 段：回退之后的新回答。`).join("\n\n");

// How far the bottom of the conversation's last item lies below its visible area (0 when in view).
const belowView = (driver) =>
  driver.executeScript(`const view = document.querySelector(".conversation");
     const items = view ? view.querySelectorAll(":scope > .message") : [];
     if (items.length === 0) return null;
     return Math.max(0, items[items.length - 1].getBoundingClientRect().bottom - view.getBoundingClientRect().bottom);`);

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const { scratch, env } = freshHome("scratch-", outDir);
  const project = path.join(scratch, "notes-app");
  const notes = path.join(project, "notes.txt");
  gitRepository(project, { "notes.txt": "version 0\n" });
  await startWindowManager(scratch, env);
  const model = await startFakeModel([
    toolCall("call_a", "write_file", { file_path: notes, content: "version A\n" }),
    text("写好了 A。"),
    text(kPartial, { pieceLength: 4, stall: true }),
    toolCall("call_b", "write_file", { file_path: notes, content: "version B\n" }),
    // Long enough that the user scrolls up to the prompt before it.
    text(`写好了 B。\n\n${kLong.replaceAll("回退之后的新回答", "B 的说明")}`, { pieceLength: 400 }),
    text(kLong, { pieceLength: 400 }),
  ]);

  let desktop = null;
  const launch = async () => {
    desktop = await startDriver({ kelvane, driverProgram, modules, env, args: ["--open", project] });
    await until("the project handed over at launch", async () => (await textsOf(desktop.driver, ".project-name")).includes("notes-app"));
    return desktop.driver;
  };
  const shot = (name) => screenshot(desktop.driver, path.join(outDir, `${name}.png`));
  const idle = (driver) => until("the turn's end", async () => (await driver.findElements(By.css('[data-action="stop"]'))).length === 0);
  const prompts = (driver) => textsOf(driver, ".message.user .user-text");
  // The stopped turn as the user saw it: its prompt, the text it showed and the stopped mark.
  const stoppedTurnShown = async (driver) =>
    (await prompts(driver)).includes(kSlowPrompt) &&
    (await textsOf(driver, ".message.assistant .markdown")).some((t) => t.startsWith(kPartial)) &&
    (await textsOf(driver, ".turn-cancelled")).length === 1;
  try {
    let driver = await launch();
    await saveFakeProvider(driver, model.url);
    await click(driver, '.project [data-action="new-session"]');
    await until("the new session", async () => (await driver.findElements(By.css(".session-title"))).length === 1);
    const [session] = await call(driver, "session_list", { workingDir: project });
    await useFakeModel(driver, project, session.id);

    await sendPrompt(driver, "把 notes.txt 写成 A");
    await until("notes.txt written", () => fileText(notes) === "version A\n");
    await idle(driver);

    await sendPrompt(driver, kSlowPrompt);
    await until("the stalled stream", () => model.stalled);
    await until("the slow reply shown", async () => (await textsOf(driver, ".message.assistant .markdown")).some((t) => t.startsWith(kPartial)));
    await click(driver, '[data-action="stop"]');
    await until("the stopped turn", async () => (await textsOf(driver, ".turn-cancelled")).length === 1);
    await idle(driver);
    await shot("1-stopped");

    await sendPrompt(driver, "把 notes.txt 写成 B");
    await until("notes.txt written again", () => fileText(notes) === "version B\n");
    await idle(driver);
    const sent = model.requests.at(-2).messages;
    const said = sent.filter((m) => m.role !== "system").map((m) => `${m.role}:${typeof m.content === "string" ? m.content : JSON.stringify(m.content ?? "")}`);
    expect(said.some((m) => m.startsWith(`user:${kSlowPrompt}`)), `the model is sent the stopped prompt: ${JSON.stringify(said)}`);
    expect(said.some((m) => m.startsWith(`assistant:${kPartial}`)), "the model is sent what the stopped turn showed");
    expect(await stoppedTurnShown(driver), "the stopped turn stays as the user saw it after the next prompt");
    const points = (await call(driver, "session_rewind_points", { sessionId: session.id })).points.map((p) => p.prompt_number);
    expect(JSON.stringify(points) === "[3,2,1]", `one rewind point per prompt, numbered as the page counts them: ${JSON.stringify(points)}`);
    await shot("2-next-prompt");

    // The newest prompt has its rewind control; rewinding it brings back notes.txt as A wrote it.
    const users = await driver.findElements(By.css(".message.user"));
    expect(users.length === 3, `three prompts on the page (${users.length})`);
    const newest = users[2];
    await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", newest);
    await driver.actions().move({ origin: newest }).perform();
    const controls = await newest.findElements(By.css('[data-action="rewind"]'));
    expect(controls.length === 1, "the newest prompt has its rewind control");
    await controls[0].click();
    await (await newest.findElement(By.css('[data-scope="conversation_and_code"]'))).click();
    await until("the rewound conversation", async () => (await prompts(driver)).length === 2);
    expect(fs.readFileSync(notes, "utf8") === "version A\n", "the rewind writes back the state before the chosen prompt");
    expect(await stoppedTurnShown(driver), "the stopped turn stays after the rewind");
    await shot("3-rewound");

    // The view follows the next reply after the rewind, though the user had scrolled up to it.
    await sendPrompt(driver, "写一个很长的回答");
    await until("the long reply", async () => (await textsOf(driver, ".message.assistant .markdown")).some((t) => t.includes("第 60 段")));
    await idle(driver);
    await until("the long reply's end in view", async () => (await belowView(driver)) === 0);
    expect(true, "the view follows new output after a rewind");
    await shot("4-followed");

    // After a restart the stopped turn is still there.
    await desktop.driver.quit().catch(() => {});
    fs.writeFileSync(path.join(outDir, "driver-1.log"), desktop.driverProcess.log);
    desktop.driverProcess.kill("SIGTERM");
    driver = await launch();
    await click(driver, `.project [data-session-id="${session.id}"] .session-main`);
    await until("the stopped turn after the restart", () => stoppedTurnShown(driver));
    expect(
      JSON.stringify(await prompts(driver)) === JSON.stringify(["把 notes.txt 写成 A", kSlowPrompt, "写一个很长的回答"]),
      "the conversation after the restart",
    );
    await shot("5-restarted");
  } catch (error) {
    if (desktop) await shot("failure").catch(() => {});
    throw error;
  } finally {
    if (desktop) await endDrivenTest({ driver: desktop.driver, driverProcess: desktop.driverProcess, outDir, peer: model, folders: [scratch] });
    else model.close();
  }
}

run("stopped turn test", main);
