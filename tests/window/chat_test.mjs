// A live chat in the real window, driven through WebKitWebDriver against a loopback model service
// that speaks the OpenAI-compatible streaming protocol.
//
// The program starts in a fresh HOME (under the output folder) with
// a git project handed to it on the command line. Then:
// a prompt typed into the composer streams a reply; a call that writes outside the project shows
// an approval card, and approving it runs the tool; a question card is answered; a file of the
// project is changed; a second turn is stopped while it streams; the first turn is rewound, the
// project's file is restored and the prompt comes back to the composer. A screenshot of each step
// is kept in the output folder.
//
//   node chat_test.mjs --kelvane build/app/kelvane --driver /usr/bin/WebKitWebDriver \
//       --modules .cache/window-tests/node_modules --out build/chat-test
import fs from "node:fs";
import path from "node:path";
import { expect, option, until } from "./checks.mjs";
import { folderOutsideTemp, freshHome, gitRepository, pageHelpers, run, screenshot, startDriver, startWindowManager, endDrivenTest } from "./desktop.mjs";
import { startFakeModel, text, toolCall } from "./fake_model.mjs";

const kelvane = path.resolve(option("--kelvane"));
const driverProgram = option("--driver");
const modules = path.resolve(option("--modules"));
const outDir = path.resolve(option("--out"));
const { By, Key, call, click, saveFakeProvider, textsOf, useFakeModel } = pageHelpers(modules);

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const { scratch, env } = freshHome("scratch-", outDir);
  const project = path.join(scratch, "todo-app");
  // Writes into a temporary folder pass without asking; the test needs a folder outside the
  // project that asks.
  const outsideFolder = folderOutsideTemp("kelvane-chat-outside-", outDir);
  const outside = path.join(outsideFolder, "notes.txt");
  gitRepository(project, { "app.txt": "version 1\n" });
  await startWindowManager(scratch, env);
  const model = await startFakeModel([
    toolCall("call_outside", "write_file", { file_path: outside, content: "from the agent\n" }),
    toolCall("call_ask", "request_user_input", {
      questions: [{ header: "颜色", question: "按钮用什么颜色？", mode: "single", options: [{ label: "红色" }, { label: "蓝色" }] }],
    }),
    toolCall("call_edit", "write_file", { file_path: path.join(project, "app.txt"), content: "version 2\n" }),
    text("都完成了：**app.txt** 已更新，按钮用蓝色。"),
    text("这一轮会很长。".repeat(80), { pieceLength: 4, delayMs: 150 }),
  ]);
  const { driver, driverProcess } = await startDriver({ kelvane, driverProgram, modules, env, args: ["--open", project] });
  const shot = (name) => screenshot(driver, path.join(outDir, `${name}.png`));
  try {
    await until("the project handed over at launch", async () => (await textsOf(driver, ".project-name")).includes("todo-app"));
    expect(true, "the folder named at launch is a project in the sidebar");
    await saveFakeProvider(driver, model.url);
    await click(driver, '.project [data-action="new-session"]');
    await until("the new session", async () => (await textsOf(driver, ".session-title"))[0] === "新会话");
    const [session] = await call(driver, "session_list", { workingDir: project });
    await useFakeModel(driver, project, session.id);

    let composer = await driver.findElement(By.css(".composer textarea"));
    await composer.sendKeys("Update app.txt", Key.SHIFT, Key.ENTER, Key.SHIFT, "and write a note", Key.ENTER);
    await until("the user's message", async () => (await textsOf(driver, ".message.user .user-text")).length === 1);
    expect(
      (await textsOf(driver, ".message.user .user-text"))[0] === "Update app.txt\nand write a note",
      "Enter sends the message and Shift+Enter breaks its line",
    );

    await until("the approval card", async () => (await driver.findElements(By.css('.tool-card.status-awaiting_approval [data-action="approve"]'))).length > 0);
    expect(!fs.existsSync(outside), "nothing is written outside the project before the approval");
    await shot("1-approval");
    // The card survives a reload of the page while the turn waits on it.
    const reopen = async () => {
      await driver.navigate().refresh();
      await click(driver, `[data-session-id="${session.id}"] .session-main`);
    };
    await reopen();
    await until("the approval card after a reload", async () => (await driver.findElements(By.css('.tool-card.status-awaiting_approval [data-action="approve"]'))).length > 0);
    expect(true, "a pending approval card comes back after the page is reloaded");
    await click(driver, '.tool-card.status-awaiting_approval [data-action="approve"]');
    await until("the approved write", () => fs.existsSync(outside));
    expect(fs.readFileSync(outside, "utf8") === "from the agent\n", "approving the card runs the tool");

    await until("the question card", async () => (await driver.findElements(By.css(".question-card:not(.answered)"))).length > 0);
    await shot("2-question");
    await reopen();
    await until("the question card after a reload", async () => (await driver.findElements(By.css(".question-card:not(.answered)"))).length > 0);
    expect(true, "a pending question card comes back after the page is reloaded");
    const blue = await driver.findElement(By.xpath("//label[contains(@class,'question-option')][.//span[text()='蓝色']]/input"));
    await blue.click();
    await click(driver, '.question-card [data-action="answer"]');
    await until("the answer's effect", async () => (await textsOf(driver, ".message.assistant .markdown")).some((t) => t.includes("按钮用蓝色")));
    const answerRequest = model.requests[2];
    const toolMessage = answerRequest.messages.find((m) => m.role === "tool" && m.tool_call_id === "call_ask");
    expect(toolMessage && String(toolMessage.content).includes("蓝色"), "the model receives the chosen answer");
    await until("the turn's end", async () => (await driver.findElements(By.css(".turn-running"))).length === 0);
    expect(fs.readFileSync(path.join(project, "app.txt"), "utf8") === "version 2\n", "the project's file is changed on disk");
    await shot("3-first-turn");

    composer = await driver.findElement(By.css(".composer textarea"));
    await composer.sendKeys("Write a long answer", Key.ENTER);
    await until("the second reply streaming", async () => (await textsOf(driver, ".message.assistant .markdown")).some((t) => t.includes("这一轮会很长")));
    await click(driver, '[data-action="stop"]');
    await until("the cancelled turn", async () => (await textsOf(driver, ".turn-cancelled")).length === 1);
    const shown = (await textsOf(driver, ".message.assistant .markdown")).pop();
    expect(shown.length < "这一轮会很长。".repeat(80).length, "the stop button cancels the turn mid-stream");
    await until("the composer free again", async () => (await driver.findElements(By.css('[data-action="stop"]'))).length === 0);
    await shot("4-cancelled");

    const firstUser = await driver.findElement(By.css(".message.user"));
    await driver.actions().move({ origin: firstUser }).perform();
    await click(driver, '.message.user [data-action="rewind"]');
    await click(driver, '.message.user [data-scope="conversation_and_code"]');
    await until("the rewound conversation", async () => (await textsOf(driver, ".message.user")).length === 0);
    expect(fs.readFileSync(path.join(project, "app.txt"), "utf8") === "version 1\n", "rewinding the first turn restores the project's file");
    await until("the rewound prompt in the composer", async () =>
      (await driver.findElement(By.css(".composer textarea")).getAttribute("value")) === "Update app.txt\nand write a note",
    );
    expect(true, "the rewound prompt comes back to the composer");
    await shot("5-rewound");
  } finally {
    await endDrivenTest({ driver, driverProcess, outDir, peer: model, folders: [scratch, outsideFolder] });
  }
}

run("chat test", main);
