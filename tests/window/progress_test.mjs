// A long turn in the real window against a loopback model: the running turn's own line says the
// step it is at and how long it has taken, in both languages. The turn asks to write outside the
// project (waiting for the user's approval), then runs a command that waits for a file the test
// writes (a tool running), then waits on a reply that never comes (waiting for the model) until
// the user stops it. The elapsed time is checked for its form, never for its value, so nothing
// depends on how fast the machine is. A screenshot of each step is kept in the output folder.
//
//   node progress_test.mjs --kelvane build/app/kelvane --driver /usr/bin/WebKitWebDriver \
//       --modules .cache/window-tests/node_modules --out build/progress-test
import fs from "node:fs";
import path from "node:path";
import { expect, option, until } from "./checks.mjs";
import { endDrivenTest, folderOutsideTemp, freshHome, gitRepository, pageHelpers, run, screenshot, startDriver, startWindowManager } from "./desktop.mjs";
import { startFakeModel, text, toolCall } from "./fake_model.mjs";

const kelvane = path.resolve(option("--kelvane"));
const driverProgram = option("--driver");
const modules = path.resolve(option("--modules"));
const outDir = path.resolve(option("--out"));
const { By, click, fakeModelSession, sendPrompt, textsOf } = pageHelpers(modules);

// An elapsed time as the line shows it: minutes and seconds, hours in front once there are any.
const kElapsed = /^(\d+:)?\d+:\d\d$/;

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const { scratch, env } = freshHome("scratch-", outDir);
  const project = path.join(scratch, "long-app");
  gitRepository(project, { "app.txt": "version 1\n" });
  // Writes into a temporary folder pass without asking; the approval needs a folder that asks.
  const outsideFolder = folderOutsideTemp("kelvane-progress-outside-", outDir);
  const outside = path.join(outsideFolder, "notes.txt");
  const go = path.join(scratch, "go");
  await startWindowManager(scratch, env);
  const model = await startFakeModel([
    toolCall("call_note", "write_file", { file_path: outside, content: "a note\n" }),
    toolCall("call_wait", "bash", { command: `while [ ! -e '${go}' ]; do sleep 0.1; done; echo ready` }),
    text("", { stall: true }),
  ]);
  const { driver, driverProcess } = await startDriver({ kelvane, driverProgram, modules, env, args: ["--open", project] });
  const shot = (name) => screenshot(driver, path.join(outDir, `${name}.png`));
  // The running turn's line: its step and its elapsed time.
  const progress = () =>
    driver.executeScript(`const line = document.querySelector(".message.assistant .turn-running");
       return line && [line.querySelector(".turn-step")?.textContent ?? "", line.querySelector(".turn-elapsed")?.textContent ?? ""];`);
  const stepShown = async (what, step) => {
    let now = null;
    const line = await until(what, async () => {
      now = await progress();
      return now && now[0] === step ? now : null;
    }).catch((error) => {
      throw new Error(`${error.message}; the line shows ${JSON.stringify(now)}`);
    });
    expect(kElapsed.test(line[1]), `${what}: the line shows "${line[0]}" with the time taken (${line[1]})`);
  };
  try {
    await fakeModelSession(driver, project, "long-app", model.url);
    await sendPrompt(driver, "Write a note, then wait for the build");

    await until("the approval card", async () => (await driver.findElements(By.css('.tool-card.status-awaiting_approval [data-action="approve"]'))).length > 0);
    await stepShown("the turn waiting for the approval", "等待你的批准…");
    await shot("1-waiting-approval");
    await click(driver, '.tool-card.status-awaiting_approval [data-action="approve"]');

    await stepShown("the command running", "正在调用 bash…");
    await shot("2-tool-running");
    fs.writeFileSync(go, "");

    await stepShown("the turn waiting for the model", "等待模型回复…");
    await shot("3-waiting-model");
    // The context's fill is the gauge's alone: the replies of the rounds before do not repeat it.
    const fills = await driver.executeScript(
      "return [...document.querySelectorAll('.chat-column *')].filter((e) => e.children.length === 0 && /上下文 \\d+%/.test(e.textContent)).map((e) => e.className);",
    );
    expect(fills.length === 1 && fills[0] === "gauge-text", `the context's fill is shown once, by the gauge: ${JSON.stringify(fills)}`);
    // The line follows the interface's language.
    await click(driver, '[data-action="language"]');
    await stepShown("the step in English", "Waiting for the model…");
    await shot("4-waiting-model-english");
    await click(driver, '[data-action="language"]');
    await until("the page in Chinese again", async () => ((await progress()) ?? [""])[0] === "等待模型回复…");

    await click(driver, '[data-action="stop"]');
    await until("the stopped turn", async () => (await textsOf(driver, ".turn-cancelled")).length === 1);
    expect((await driver.findElements(By.css(".turn-running"))).length === 0, "a stopped turn shows no running line");
    expect(fs.readFileSync(outside, "utf8") === "a note\n", "the approved write ran");
  } finally {
    await endDrivenTest({ driver, driverProcess, outDir, peer: model, folders: [scratch, outsideFolder] });
  }
}

run("progress test", main);
