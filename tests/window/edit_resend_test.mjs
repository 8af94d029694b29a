// Editing an earlier prompt and sending it again in the real window, driven through
// WebKitWebDriver against a loopback model service.
//
// The program starts in a fresh HOME (under the output folder) with a git project handed to it on
// the command line. Two turns change a file each. While a third turn runs, sending the second
// prompt edited is refused with the shell's own words beside the editor, and nothing changes.
// Once the turn is stopped, the second prompt edited and sent again cuts the conversation back to
// just before it: the model is given the first turn and the edited prompt, not the turns after
// it; the files stay as the turns left them; and the store keeps the cut conversation after a
// reload. A screenshot of each step is kept in the output folder.
//
//   node edit_resend_test.mjs --kelvane build/app/kelvane --driver /usr/bin/WebKitWebDriver \
//       --modules .cache/window-tests/node_modules --out build/edit-resend-test
import fs from "node:fs";
import path from "node:path";
import { expect, option, until } from "./checks.mjs";
import { freshHome, gitRepository, pageHelpers, run, screenshot, startDriver, startWindowManager, endDrivenTest } from "./desktop.mjs";
import { startFakeModel, text, toolCall } from "./fake_model.mjs";

const kelvane = path.resolve(option("--kelvane"));
const driverProgram = option("--driver");
const modules = path.resolve(option("--modules"));
const outDir = path.resolve(option("--out"));
const { By, click, enterText, fakeModelSession, sendPrompt, textsOf } = pageHelpers(modules);

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const { scratch, env } = freshHome("scratch-", outDir);
  const project = path.join(scratch, "todo-app");
  const fileA = path.join(project, "a.txt");
  const fileB = path.join(project, "b.txt");
  gitRepository(project, { "a.txt": "a 1\n", "b.txt": "b 1\n" });
  await startWindowManager(scratch, env);
  const model = await startFakeModel([
    toolCall("call_a", "write_file", { file_path: fileA, content: "a 2\n" }),
    text("a.txt 改好了。"),
    toolCall("call_b", "write_file", { file_path: fileB, content: "b 2\n" }),
    text("b.txt 改好了。"),
    text("第三轮在等待。", { stall: true }),
    text("按改过的要求回答。"),
  ]);
  const { driver, driverProcess } = await startDriver({ kelvane, driverProgram, modules, env, args: ["--open", project] });
  const shot = (name) => screenshot(driver, path.join(outDir, `${name}.png`));
  const idle = () => until("the turn's end", async () => (await driver.findElements(By.css('[data-action="stop"]'))).length === 0);
  const send = async (prompt, reply) => {
    await sendPrompt(driver, prompt);
    await until(`the reply "${reply}"`, async () => (await textsOf(driver, ".message.assistant .markdown")).includes(reply));
    await idle();
  };
  // The user message `n` (from 0) edited as a user does: its menu opened with the pointer over
  // it, "编辑并重新发送" chosen, the text replaced and sent.
  const editAndSend = async (n, edited) => {
    await until(`the menu of user message ${n}`, async () => {
      const message = (await driver.findElements(By.css(".message.user")))[n];
      if (!message) return false;
      await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", message);
      await driver.actions().move({ origin: message }).perform();
      const opened = async () => (await message.findElements(By.css('[role="menu"]'))).length > 0;
      if (!(await opened())) await message.findElement(By.css('[data-action="message-menu"]')).click();
      return opened();
    });
    await click(driver, '.message.user [data-action="edit-resend"]');
    const box = await driver.findElement(By.css('[data-testid="edit-resend-text"]'));
    await enterText(driver, box, edited);
    await click(driver, '[data-action="edit-resend-send"]');
  };
  const conversation = () => driver.executeScript(`return [...document.querySelectorAll(".message")].map((m) => m.dataset.role + ":" + (m.querySelector(".user-text, .markdown")?.textContent.trim() ?? ""));`);
  try {
    const session = await fakeModelSession(driver, project, "todo-app", model.url);
    await send("改 a.txt", "a.txt 改好了。");
    await send("改 b.txt", "b.txt 改好了。");
    expect(fs.readFileSync(fileB, "utf8") === "b 2\n", "the second turn changed b.txt");

    // Refused while a turn runs.
    await sendPrompt(driver, "第三个问题");
    await until("the third turn streaming", async () => (await textsOf(driver, ".message.assistant .markdown")).includes("第三轮在等待。"));
    await editAndSend(1, "改 b.txt，但先说明原因");
    await until("the refusal", async () => (await textsOf(driver, '[data-testid="edit-resend-error"]')).length > 0);
    const refusal = (await textsOf(driver, '[data-testid="edit-resend-error"]'))[0];
    expect(refusal === "当前会话仍有任务在运行，请等它结束或先点停止，再编辑重发", `the refusal is the shell's: ${refusal}`);
    expect((await textsOf(driver, ".message.user .user-text")).includes("第三个问题"), "a refused edit changes nothing in the conversation");
    await shot("1-refused");
    await click(driver, '[data-action="edit-resend-cancel"]');
    await click(driver, '[data-action="stop"]');
    await idle();

    // Sent again once nothing runs.
    const sent = model.requests.length;
    await editAndSend(1, "改 b.txt，但先说明原因");
    await until("the edited turn's reply", async () => (await textsOf(driver, ".message.assistant .markdown")).includes("按改过的要求回答。"));
    await idle();
    const shown = await conversation();
    expect(
      JSON.stringify(shown) === JSON.stringify(["user:改 a.txt", "assistant:a.txt 改好了。", "user:改 b.txt，但先说明原因", "assistant:按改过的要求回答。"]),
      `the conversation is cut before the edited prompt, which is sent in its place: ${JSON.stringify(shown)}`,
    );
    const asked = JSON.stringify(model.requests[sent].messages);
    expect(asked.includes("改 a.txt") && asked.includes("改 b.txt，但先说明原因"), "the model is given the first turn and the edited prompt");
    expect(!asked.includes('"改 b.txt"') && !asked.includes("b.txt 改好了") && !asked.includes("第三个问题"), "the model is not given the turns after the cut");
    expect(fs.readFileSync(fileA, "utf8") === "a 2\n" && fs.readFileSync(fileB, "utf8") === "b 2\n", "the cut leaves the files as the turns left them");
    await shot("2-resent");

    await driver.navigate().refresh();
    await click(driver, `[data-session-id="${session.id}"] .session-main`);
    await until("the stored conversation", async () => (await conversation()).length === shown.length);
    expect(JSON.stringify(await conversation()) === JSON.stringify(shown), "the store keeps the cut conversation");
  } finally {
    await endDrivenTest({ driver, driverProcess, outDir, peer: model, folders: [scratch] });
  }
}

run("edit and resend test", main);
