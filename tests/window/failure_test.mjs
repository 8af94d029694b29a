// Turns that fail, in the real window, driven through WebKitWebDriver against a loopback model
// service that can break a reply off with an error.
//
// The program starts in a fresh HOME (under the output folder) with a git project handed to it on
// the command line. Then: a first prompt fails to start; two prompts change the project's file;
// only those two offer a rewind, and rewinding the first of them brings the file back to what it
// was before it (the notice counting that one file) and its prompt back to the composer. In a second session a reply breaks off mid-word: it shows as cut
// off, with its error, both live and after the page is reloaded; a search for the error's words
// finds nothing and says that errors are not searched, one for the prompt finds the session. A screenshot of each step is kept
// in the output folder.
//
//   node failure_test.mjs --kelvane build/app/kelvane --driver /usr/bin/WebKitWebDriver \
//       --modules .cache/window-tests/node_modules --out build/failure-test
import fs from "node:fs";
import path from "node:path";
import { expect, option, until } from "./checks.mjs";
import { freshHome, gitRepository, pageHelpers, run, screenshot, startDriver, startWindowManager, endDrivenTest } from "./desktop.mjs";
import { failure, startFakeModel, text, toolCall } from "./fake_model.mjs";

const kelvane = path.resolve(option("--kelvane"));
const driverProgram = option("--driver");
const modules = path.resolve(option("--modules"));
const outDir = path.resolve(option("--out"));
const { By, Key, call, click, saveFakeProvider, textsOf, useFakeModel } = pageHelpers(modules);

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const { scratch, env } = freshHome("scratch-", outDir);
  const project = path.join(scratch, "todo-app");
  const file = path.join(project, "app.txt");
  gitRepository(project, { "app.txt": "version 1\n" });
  await startWindowManager(scratch, env);
  const model = await startFakeModel([
    toolCall("call_v2", "write_file", { file_path: file, content: "version 2\n" }),
    text("已改为第二版。"),
    toolCall("call_v3", "write_file", { file_path: file, content: "version 3\n" }),
    text("已改为第三版。"),
    failure("上游服务过载，请稍后再试"),
    failure("连接被上游重置", { before: "从前有座山，山里有座庙，庙里有个老和" }),
  ]);
  const { driver, driverProcess } = await startDriver({ kelvane, driverProgram, modules, env, args: ["--open", project] });
  const shot = (name) => screenshot(driver, path.join(outDir, `${name}.png`));
  const idle = () => until("the turn's end", async () => (await driver.findElements(By.css('[data-action="stop"]'))).length === 0);
  // A new session of the project, opened: its id, once the page shows it as the open one.
  const newSession = async (previous = null) => {
    await click(driver, '.project [data-action="new-session"]');
    return until("the new session", async () => {
      const [row] = await driver.findElements(By.css(".session-row.active"));
      const id = row ? await row.getAttribute("data-session-id") : null;
      return id && id !== previous ? id : null;
    });
  };
  const send = async (prompt) => {
    await driver.findElement(By.css(".composer textarea")).sendKeys(prompt, Key.ENTER);
    await until(`the prompt "${prompt}"`, async () => (await textsOf(driver, ".message.user .user-text")).includes(prompt));
  };
  try {
    await until("the project handed over at launch", async () => (await textsOf(driver, ".project-name")).includes("todo-app"));
    await saveFakeProvider(driver, model.url);

    // A prompt that fails before any reply, then two that change the file.
    const first = { id: await newSession() };
    // The session names a provider the user does not have: its first prompt is shown and kept,
    // but no turn starts for it.
    await call(driver, "session_update_settings", { workingDir: project, sessionId: first.id, provider: "gone", model: "gone-model" });
    await send("先打个招呼");
    await until("the refused start", async () => (await textsOf(driver, ".message.user .start-error")).length > 0);
    await shot("0-start-refused");
    await useFakeModel(driver, project, first.id);
    await send("改成第二版");
    await until("the second version", async () => (await textsOf(driver, ".message.assistant .markdown")).some((t) => t.includes("第二版")));
    await idle();
    expect(fs.readFileSync(file, "utf8") === "version 2\n", "the second prompt changes the file");
    await send("改成第三版");
    await until("the third version", async () => (await textsOf(driver, ".message.assistant .markdown")).some((t) => t.includes("第三版")));
    await idle();
    expect(fs.readFileSync(file, "utf8") === "version 3\n", "the third prompt changes the file");
    await shot("1-failed-then-two-turns");

    const offers = () =>
      driver.executeScript(`return [...document.querySelectorAll(".message.user")].map((m) => !!m.querySelector('[data-action="rewind"]'));`);
    await until("a rewind offered for the prompts that ran", async () => JSON.stringify(await offers()) === "[false,true,true]");
    expect(true, "the prompt that never started offers no rewind; the two that ran do");
    const users = await driver.findElements(By.css(".message.user"));
    const second = users[1];
    await driver.actions().move({ origin: second }).perform();
    await until("the rewind menu of the second prompt", async () => (await second.findElements(By.css('[data-action="rewind"]'))).length > 0);
    await (await second.findElement(By.css('[data-action="rewind"]'))).click();
    await (await second.findElement(By.css('[data-scope="conversation_and_code"]'))).click();
    await until("the rewound prompt in the composer", async () =>
      (await driver.findElement(By.css(".composer textarea")).getAttribute("value")) === "改成第二版",
    );
    expect(fs.readFileSync(file, "utf8") === "version 1\n", "the rewind after a failed prompt restores the file as it was before the rewound prompt");
    const told = (await textsOf(driver, ".toast")).join(" ");
    expect(told.includes("1 个文件"), `the notice counts the one file of the user's, not its labels: ${told}`);
    expect(!(await textsOf(driver, ".message.user .user-text")).includes("改成第三版"), "the rewind cuts the later turns");
    const points = await call(driver, "session_rewind_points", { sessionId: first.id });
    const previews = points.points.map((point) => point.prompt_preview);
    expect(!previews.includes("改成第二版") && !previews.includes("改成第三版"), "the points of the rewound turns are gone");
    await shot("2-rewound");

    // A reply broken off mid-word.
    await driver.findElement(By.css(".composer textarea")).clear();
    const second_session = { id: await newSession(first.id) };
    await useFakeModel(driver, project, second_session.id);
    await send("先试一次");
    await until("the error of a turn that left no reply", async () => (await textsOf(driver, ".message.error")).some((t) => t.includes("上游服务过载")));
    // The page is free as soon as the error shows; the shell ends the turn a moment later.
    await until("the failed turn's end in the shell", async () => !(await call(driver, "agent_is_turn_running", { sessionId: second_session.id })));
    await send("讲个故事");
    // The page as the user reads it: each message's role and text, in order.
    const readPage = () =>
      driver.executeScript(`return [...document.querySelectorAll(".message")].map((m) => {
        const role = m.dataset.role;
        if (role === "assistant") return "a" + (m.querySelector(".turn-interrupted") ? "(cut off)" : "") + ":" + m.querySelector(".markdown")?.textContent.trim();
        return role[0] + ":" + (m.querySelector(".user-text, .error-text")?.textContent.trim() ?? "");
      }).join(" | ");`);
    const expected =
      "u:先试一次 | e:provider error: [server_error] 上游服务过载，请稍后再试 | u:讲个故事 | " +
      "a(cut off):从前有座山，山里有座庙，庙里有个老和 | e:provider error: [server_error] 连接被上游重置";
    const cutOff = async () => (await readPage()) === expected;
    await until("the broken-off reply marked cut off", cutOff);
    await idle();
    expect(true, "a reply broken off by a failure shows as cut off, with its error");
    await shot("3-cut-off-live");
    await driver.navigate().refresh();
    await click(driver, `[data-session-id="${second_session.id}"] .session-main`);
    await until("the broken-off reply marked cut off after a reload", cutOff).catch(async (error) => {
      console.error(`the page after the reload: ${await readPage()}`);
      throw error;
    });
    expect(true, "after a reload the failed turn keeps its error and the broken-off reply is still cut off, with its error");
    await shot("4-cut-off-reloaded");

    // The session search reads names and the conversation's messages, not a turn's error: a
    // search for the error's words finds nothing, and the search says what it searches.
    const search = await driver.findElement(By.css(".search input"));
    const searchTitle = await search.getAttribute("title");
    expect(searchTitle.startsWith("搜索会话名称、你的消息和助手的回复，不含工具输出和错误信息"), `the search box says what it searches: ${searchTitle}`);
    await search.sendKeys("上游服务过载");
    await until("the search's answer", async () => (await driver.findElements(By.css('[data-testid="search-empty"]'))).length === 1);
    const [scope] = await textsOf(driver, '[data-testid="search-scope"]');
    expect(scope === "搜索会话名称、你的消息和助手的回复，不含工具输出和错误信息", `an empty search says that errors are not searched (${scope})`);
    expect((await call(driver, "session_search", { query: "上游服务过载" })).length === 0, "the store's search holds no error text");
    await search.sendKeys(Key.chord(Key.CONTROL, "a"), Key.BACK_SPACE);
    await until("the search emptied", async () => (await search.getAttribute("value")) === "");
    await search.sendKeys("讲个故事");
    await until("the session found by its message", async () => (await driver.findElements(By.css(`.search-results [data-session-id="${second_session.id}"]`))).length === 1);
    await shot("5-search-scope");
  } catch (error) {
    // What the window showed when the test gave up.
    await shot("failed").catch(() => {});
    console.error(`model requests: ${model.requests.length}`);
    throw error;
  } finally {
    await endDrivenTest({ driver, driverProcess, outDir, peer: model, folders: [scratch] });
  }
}

run("failure test", main);
