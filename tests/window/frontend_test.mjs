// The front end in the real window, driven through WebKitWebDriver as a user would use it.
//
// Run under virtual_screen with a screen larger than the window: starts openbox, a loopback model
// service that speaks the OpenAI-compatible streaming protocol and WebKitWebDriver, which starts
// `kelvane --automation` in a fresh HOME. Then: the interface is in Chinese; a folder chosen in
// the native folder dialog (typed into it with xdotool) becomes a project in the sidebar; a new
// session is created, listed and renamed; a turn against the model reads a file, and the
// conversation shows the streamed turn the same way after the page is loaded again from the
// store; the session is found by search, pinned, and forked; the language switches to English
// and back; the chat route of a session's own window shows that session alone. Screenshots at
// 1280x800 and 960x600 are kept in the output folder.
//
//   node frontend_test.mjs --kelvane build/app/kelvane --driver /usr/bin/WebKitWebDriver \
//       --modules .cache/window-tests/node_modules --out build/frontend-test
import fs from "node:fs";
import path from "node:path";
import { expect, option, until } from "./checks.mjs";
import {
  chooseInFolderDialog,
  freshHome,
  pageHelpers,
  run,
  screenshot,
  startDriver,
  startWindowManager,
  endDrivenTest,
} from "./desktop.mjs";
import { startFakeModel, text, toolCall } from "./fake_model.mjs";

const kelvane = path.resolve(option("--kelvane"));
const driverProgram = option("--driver");
const modules = path.resolve(option("--modules"));
const outDir = path.resolve(option("--out"));
const { By, Key, call, click, enterText, saveFakeProvider, textsOf, useFakeModel } = pageHelpers(modules);

async function openMenuItem(driver, sessionId, action) {
  await click(driver, `[data-session-id="${sessionId}"] .row-action`);
  await click(driver, `[data-session-id="${sessionId}"] [data-action="${action}"]`);
}

const projectRows = (driver) => textsOf(driver, ".project .session-name");

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const { scratch, env } = freshHome("kelvane-frontend-");
  const project = path.join(scratch, "shop-app");
  fs.mkdirSync(project);
  fs.writeFileSync(path.join(project, "README.md"), "# Shop app\n\n购物车服务：下单、结算。\n");
  await startWindowManager(scratch, env);
  const model = await startFakeModel([
    toolCall("call_readme", "read_file", { file_path: path.join(project, "README.md") }),
    text("已读完 **README.md**：这是一个购物车服务。\n\n- 下单\n- 结算\n\n```bash\nnpm test\n```\n"),
  ]);
  const { driver, driverProcess } = await startDriver({ kelvane, driverProgram, modules, env });
  try {
    await until("the front end", () => driver.executeScript("return !!document.querySelector('#app .sidebar');"));
    const size = await driver.executeScript("return [window.innerWidth, window.innerHeight];");
    expect(size[0] === 1280 && size[1] === 800, `the page is 1280x800 (${size.join("x")})`);
    expect(
      (await textsOf(driver, '[data-action="open-folder"]'))[0] === "打开文件夹" &&
        (await textsOf(driver, ".welcome h1"))[0] === "开始一个任务",
      "the interface speaks Chinese by default",
    );

    await click(driver, '[data-action="open-folder"]');
    await chooseInFolderDialog(env, "选择要作为项目打开的文件夹", project);
    await until("the project in the sidebar", async () => (await textsOf(driver, ".project-name")).includes("shop-app"));
    expect(true, "a folder chosen in the native dialog is a project in the sidebar");

    await click(driver, '.project [data-action="new-session"]');
    await until("the new session", async () => (await textsOf(driver, ".session-title"))[0] === "新会话");
    const [session] = await call(driver, "session_list", { workingDir: project });
    expect((await projectRows(driver)).length === 1, "the new session is listed under its project");

    await openMenuItem(driver, session.id, "rename");
    const input = await driver.findElement(By.css(".rename-input"));
    await enterText(driver, input, "购物车接口分页");
    await input.sendKeys(Key.ENTER);
    await until("the new name", async () => (await projectRows(driver))[0] === "购物车接口分页");
    const renamed = await call(driver, "session_load", { workingDir: project, sessionId: session.id });
    expect(renamed.name === "购物车接口分页", "a rename is shown and stored");

    // A turn through the user's own provider: a tool call, then the answer.
    await saveFakeProvider(driver, model.url);
    await useFakeModel(driver, project, session.id);
    await call(driver, "agent_start", {
      sessionId: session.id,
      workingDir: project,
      messages: [{ role: "user", content: "请读一下 README.md 并总结" }],
    });
    await until("the streamed answer", async () => {
      const shown = await textsOf(driver, ".message.assistant .markdown");
      return shown.some((line) => line.includes("这是一个购物车服务"));
    });
    await until("the turn's end", () => driver.executeScript("return !document.querySelector('.turn-running');"));
    expect(
      (await textsOf(driver, '.tool-card[data-tool="read_file"] .tool-status'))[0] === "完成",
      "the read_file call shows as a card that succeeded",
    );
    const live = await textsOf(driver, ".message.assistant");
    await screenshot(driver, path.join(outDir, "live-turn.png"));

    await driver.navigate().refresh();
    await until("the front end again", () => driver.executeScript("return !!document.querySelector('#app .sidebar');"));
    await click(driver, `[data-session-id="${session.id}"] .session-main`);
    await until("the stored conversation", async () => (await textsOf(driver, ".message.assistant")).length > 0);
    expect(
      JSON.stringify(await textsOf(driver, ".message.assistant")) === JSON.stringify(live),
      `the stored turn looks as it did live: ${JSON.stringify(live)} vs ${JSON.stringify(await textsOf(driver, ".message.assistant"))}`,
    );
    expect(
      (await textsOf(driver, ".message.user .user-text"))[0] === "请读一下 README.md 并总结",
      "the stored conversation shows the user's message",
    );
    await click(driver, '.tool-card[data-tool="read_file"] .tool-head');
    await until("the tool's output", async () => (await textsOf(driver, ".tool-card .output"))[0]?.includes("购物车服务"));
    expect(true, "the card opens on the call's arguments and output");
    await screenshot(driver, path.join(outDir, "conversation-1280x800.png"));

    const search = await driver.findElement(By.css(".search input"));
    await search.sendKeys("README");
    await until("the search result", async () => (await textsOf(driver, ".search-results .session-name")).includes("购物车接口分页"));
    expect(true, "search finds the session by its conversation");
    await search.sendKeys(Key.chord(Key.CONTROL, "a"), Key.BACK_SPACE);
    await until("the tree again", async () => (await projectRows(driver)).length === 1);

    await click(driver, '.project [data-action="new-session"]');
    await until("a second session", async () => (await projectRows(driver)).length === 2);
    expect((await projectRows(driver))[0] === "新会话", "the newest session comes first");
    await openMenuItem(driver, session.id, "pin");
    await until("the pin", async () => (await projectRows(driver))[0] === "购物车接口分页");
    expect(
      (await driver.findElements(By.css(`[data-session-id="${session.id}"] .pinned`))).length === 1,
      "a pinned session is marked and comes first",
    );

    await openMenuItem(driver, session.id, "fork");
    await until("the fork", async () => (await projectRows(driver)).length === 3);
    const forkTitle = (await textsOf(driver, ".session-title"))[0];
    expect((await textsOf(driver, ".message.user .user-text"))[0] === "请读一下 README.md 并总结", `the fork "${forkTitle}" opens with the conversation`);

    await click(driver, '[data-action="language"]');
    await until("English", async () => (await textsOf(driver, '[data-action="open-folder"]'))[0] === "Open folder");
    expect(true, "the interface language switches to English");
    await click(driver, '[data-action="language"]');
    await until("Chinese", async () => (await textsOf(driver, '[data-action="open-folder"]'))[0] === "打开文件夹");

    // A session's own window loads the chat route the shell gives it: that session alone.
    const page = (await driver.getCurrentUrl()).split("#")[0];
    const route = new URLSearchParams({ sessionId: session.id, workingDir: project, projectId: session.project_id ?? "" });
    await driver.navigate().to(`${page}#/chat?${route}`);
    await driver.navigate().refresh();
    await until("the session's own page", async () => (await textsOf(driver, ".message.user .user-text"))[0] === "请读一下 README.md 并总结");
    expect(
      (await textsOf(driver, ".session-title"))[0] === "购物车接口分页" && (await driver.findElements(By.css(".sidebar"))).length === 0,
      "the chat route shows its session alone, without the sidebar",
    );
    await screenshot(driver, path.join(outDir, "session-window.png"));
    await driver.navigate().to(page);
    await driver.navigate().refresh();
    await until("the main page again", () => driver.executeScript("return !!document.querySelector('#app .sidebar');"));

    await click(driver, `[data-session-id="${session.id}"] .session-main`);
    await until("the conversation", async () => (await textsOf(driver, ".message.assistant")).length > 0);
    const rect = await driver.manage().window().getRect();
    const inner = await driver.executeScript("return window.innerHeight;");
    await driver.manage().window().setRect({ width: 960, height: 600 + (rect.height - inner) });
    await until("the page at 960x600", async () => {
      const now = await driver.executeScript("return [window.innerWidth, window.innerHeight];");
      return now[0] === 960 && now[1] === 600;
    });
    expect(
      await driver.executeScript("return document.documentElement.scrollWidth <= window.innerWidth;"),
      "at 960x600 nothing runs off the side of the page",
    );
    await screenshot(driver, path.join(outDir, "conversation-960x600.png"));
    expect(
      !(await driver.executeScript("return document.body.textContent.includes('界面未能加载');")),
      "the boot guard never replaced the page",
    );
  } finally {
    await endDrivenTest({ driver, driverProcess, outDir, peer: model, folders: [scratch] });
  }
}

run("front-end test", main);
