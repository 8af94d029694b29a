// Exporting a conversation from the session menu in the real window, driven through
// WebKitWebDriver against a loopback model service.
//
// The program starts in a fresh HOME (under the output folder) with a git project handed to it on
// the command line. A turn reads a file and answers. Then the session's menu exports the
// conversation as Markdown and as JSON: each time the native save dialog asks for the file, the
// notice names it, and the file written holds the conversation. A path the dialog did not give is
// refused by the shell. A screenshot of each step is kept in the output folder.
//
//   node export_test.mjs --kelvane build/app/kelvane --driver /usr/bin/WebKitWebDriver \
//       --modules .cache/window-tests/node_modules --out build/export-test
import fs from "node:fs";
import path from "node:path";
import { expect, option, until } from "./checks.mjs";
import { chooseInSaveDialog, freshHome, gitRepository, pageHelpers, run, screenshot, startDriver, startWindowManager, endDrivenTest } from "./desktop.mjs";
import { startFakeModel, text, toolCall } from "./fake_model.mjs";

const kelvane = path.resolve(option("--kelvane"));
const driverProgram = option("--driver");
const modules = path.resolve(option("--modules"));
const outDir = path.resolve(option("--out"));
const { By, click, fakeModelSession, sendPrompt, textsOf } = pageHelpers(modules);

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const { scratch, env } = freshHome("scratch-", outDir);
  const project = path.join(scratch, "todo-app");
  gitRepository(project, { "app.txt": "version 1\n" });
  const exports = path.join(scratch, "exports");
  fs.mkdirSync(exports);
  await startWindowManager(scratch, env);
  const model = await startFakeModel([
    toolCall("call_read", "read_file", { file_path: path.join(project, "app.txt") }),
    text("app.txt 写着 version 1。"),
  ]);
  const { driver, driverProcess } = await startDriver({ kelvane, driverProgram, modules, env, args: ["--open", project] });
  const shot = (name) => screenshot(driver, path.join(outDir, `${name}.png`));
  try {
    const session = await fakeModelSession(driver, project, "todo-app", model.url);
    await sendPrompt(driver, "What does app.txt say?");
    await until("the reply", async () => (await textsOf(driver, ".message.assistant .markdown")).some((t) => t.includes("version 1")));
    await until("the turn's end", async () => (await driver.findElements(By.css('[data-action="stop"]'))).length === 0);

    // The session's menu, opened as a user does, and one of its export entries.
    const exportAs = async (action, file) => {
      await click(driver, `[data-session-id="${session.id}"] .row-action`);
      await click(driver, `[data-session-id="${session.id}"] [data-action="${action}"]`);
      await chooseInSaveDialog(env, "导出对话", file);
      await until(`the file ${file}`, () => fs.existsSync(file)).catch(async (error) => {
        throw new Error(`${error.message}; notices: ${JSON.stringify(await textsOf(driver, ".toast"))}`);
      });
      await until("the export's notice", async () => (await textsOf(driver, ".toast")).includes(`已导出到 ${file}`));
    };

    const markdownFile = path.join(exports, "chat.md");
    await exportAs("export-markdown", markdownFile);
    const markdown = fs.readFileSync(markdownFile, "utf8");
    expect(markdown.startsWith("# "), `the Markdown export starts with the session's name: ${JSON.stringify(markdown.slice(0, 40))}`);
    for (const part of ["## 你\n\nWhat does app.txt say?", "## 助手", "### 工具调用：read_file", "app.txt 写着 version 1。"]) {
      expect(markdown.includes(part), `the Markdown export holds ${JSON.stringify(part)}`);
    }
    await shot("1-exported-markdown");

    const jsonFile = path.join(exports, "chat.json");
    await exportAs("export-json", jsonFile);
    const exported = JSON.parse(fs.readFileSync(jsonFile, "utf8"));
    expect(exported.session.id === session.id, "the JSON export names its session");
    const roles = exported.messages.map((m) => m.role);
    expect(JSON.stringify(roles) === JSON.stringify(["user", "assistant"]), `the JSON export holds the conversation's records: ${JSON.stringify(roles)}`);
    expect(exported.messages[1].toolCalls[0].name === "read_file", "the JSON export keeps the tool calls");
    await shot("2-exported-json");

    // Only the path the user chose in the dialog is written; that choice is used up.
    const again = await driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.__KELVANE__.invoke("export_save_file", { path: arguments[0], contents: "x" }).then(() => done("written"), (e) => done(String(e)));`,
      jsonFile,
    );
    expect(again !== "written", `a second write to the chosen path without the dialog is refused: ${again}`);
  } finally {
    await endDrivenTest({ driver, driverProcess, outDir, peer: model, folders: [scratch] });
  }
}

run("export test", main);
