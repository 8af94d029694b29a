// The interface in English, end to end: nothing the program shows the user is Chinese once the
// user picks English, unless the user wrote it.
//
// Run under virtual_screen with a screen larger than the window: starts openbox, a loopback model
// service that speaks the OpenAI-compatible streaming protocol and WebKitWebDriver, which starts
// `kelvane --automation` in a fresh HOME. The user switches the language to English, then meets
// the shell's own texts on the main road: a folder that cannot be opened (the error of a failed
// command), a project handed over by a second launch, a new session (its default name), a turn
// with an approval card and a tool card, the session's folders, the changes view with a changed
// file's hunks and a review of the change, a sign-in whose service cannot be reached, the
// model-provider settings with a connection test, every other settings screen (the MCP form with
// its faults, the refused QR bindings and a diagnostics bundle among them), and the session list
// after a reload. On every view the page's texts and labels hold no CJK
// character, except the user's content (all ASCII here) and the language switch's own name for
// Chinese. A screenshot of each view is kept in the output folder.
//
//   node english_test.mjs --kelvane build/app/kelvane --driver /usr/bin/WebKitWebDriver \
//       --modules .cache/window-tests/node_modules --out build/english-test
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { expect, kWait, option, until } from "./checks.mjs";
import { folderOutsideTemp, freePort, freshHome, gitRepository, pageHelpers, run, screenshot, startDriver, startWindowManager, endDrivenTest } from "./desktop.mjs";
import { startFakeModel, text, toolCall } from "./fake_model.mjs";

const kelvane = path.resolve(option("--kelvane"));
const driverProgram = option("--driver");
const modules = path.resolve(option("--modules"));
const outDir = path.resolve(option("--out"));
const { By, Key, call, click, saveFakeProvider, textsOf, typeInto, useFakeModel } = pageHelpers(modules);
const botRow = '[data-testid="bot-list"] .bot-row';

// The page's shown texts and the labels it gives its elements, each with where it stands, that
// hold a CJK character (ideographs, kana, hangul, CJK and full-width punctuation). The language
// switch names Chinese in Chinese, as a language picker does.
const cjkOnPage = (driver) =>
  driver.executeScript(`
    const cjk = /[\\u2e80-\\u9fff\\uac00-\\ud7af\\uf900-\\ufaff\\ufe30-\\ufe4f\\uff00-\\uffef]/;
    const found = [];
    const exempt = (element) => element.closest('[data-action="language"]');
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const parent = node.parentElement;
      if (!parent || exempt(parent) || parent.closest("script, style")) continue;
      if (cjk.test(node.textContent)) found.push(parent.className + ": " + node.textContent.trim());
    }
    for (const element of document.querySelectorAll("*")) {
      if (exempt(element)) continue;
      for (const name of ["title", "placeholder", "aria-label", "alt"]) {
        const value = element.getAttribute(name);
        if (value && cjk.test(value)) found.push(element.tagName + "[" + name + "]: " + value);
      }
    }
    if (cjk.test(document.title)) found.push("title: " + document.title);
    return found;`);

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const { scratch, env } = freshHome("scratch-", outDir);
  const project = path.join(scratch, "todo-app");
  const outsideFolder = folderOutsideTemp("kelvane-english-outside-", outDir);
  const outside = path.join(outsideFolder, "notes.txt");
  gitRepository(project, { "app.txt": "version 1\n" });
  await startWindowManager(scratch, env);
  // The hosted service's test deployment, pointed at a port where nothing listens: a sign-in
  // fails to reach it, and nothing leaves the machine.
  const config = path.join(env.HOME, ".config", "kelvane");
  fs.mkdirSync(config, { recursive: true });
  fs.writeFileSync(path.join(config, "debug.json"), JSON.stringify({ sorbel_env: "test" }));
  env.KELVANE_SORBEL_TEST_ORIGIN = `http://127.0.0.1:${await freePort()}`;
  const toolsOf = (body) => (body.tools ?? []).map((tool) => tool.function?.name ?? tool.name);
  const model = await startFakeModel(
    [
      toolCall("call_outside", "write_file", { file_path: outside, content: "from the agent\n" }),
      toolCall("call_read", "read_file", { file_path: path.join(project, "app.txt") }),
      text("Done: the note is written and **app.txt** reads version 1."),
    ],
    // The reviewer, the one agent with the finding tool, finds nothing.
    { routes: [{ match: (body) => toolsOf(body).includes("report_finding"), script: [text("Nothing to report.")] }] },
  );
  const { driver, driverProcess } = await startDriver({ kelvane, driverProgram, modules, env });
  let view = 0;
  // The view the user sees now: kept as a picture, and checked for Chinese outside user content.
  const walk = async (name) => {
    await screenshot(driver, path.join(outDir, `${++view}-${name}.png`));
    const found = await cjkOnPage(driver);
    expect(found.length === 0, `the ${name} view shows no Chinese: ${JSON.stringify(found)}`);
  };
  const secondLaunch = (folder) => {
    const link = `kelvane://open?path=${encodeURIComponent(folder)}`;
    const second = spawnSync(kelvane, [link], { env, encoding: "utf8", timeout: kWait });
    expect(second.status === 0, `a second launch hands over ${folder} (${second.stderr.trim()})`);
  };
  try {
    await until("the front end", () => driver.executeScript("return !!document.querySelector('#app .sidebar');"));
    expect((await textsOf(driver, '[data-action="open-folder"]'))[0] === "打开文件夹", "the interface starts in Chinese");
    await click(driver, '[data-action="language"]');
    await until("English", async () => (await textsOf(driver, '[data-action="open-folder"]'))[0] === "Open folder");
    await walk("welcome");

    // A folder that is not there: the failed command's error reaches the user as a notice.
    secondLaunch(path.join(scratch, "gone"));
    await until("the failure notice", async () => (await textsOf(driver, ".toast")).length === 1);
    const [failure] = await textsOf(driver, ".toast");
    expect(
      failure.includes("Could not open the project: the folder does not exist or has been moved"),
      `the error of a folder that cannot be opened is English: ${failure}`,
    );
    await walk("open-failure");
    await click(driver, ".toast");

    secondLaunch(project);
    await until("the project in the sidebar", async () => (await textsOf(driver, ".project-name")).includes("todo-app"));
    await click(driver, '.project [data-action="new-session"]');
    await until("the new session", async () => (await textsOf(driver, ".session-title")).length === 1);
    const [title] = await textsOf(driver, ".session-title");
    expect(title === "New session", `a new session is named in English: ${title}`);
    await walk("new-session");

    await saveFakeProvider(driver, model.url);
    const [session] = await call(driver, "session_list", { workingDir: project });
    await useFakeModel(driver, project, session.id);
    const composer = await driver.findElement(By.css(".composer textarea"));
    await composer.sendKeys("Write a note and read app.txt", Key.ENTER);
    await until("the approval card", async () => (await driver.findElements(By.css('.tool-card.status-awaiting_approval [data-action="approve"]'))).length > 0);
    await walk("approval");
    await click(driver, '.tool-card.status-awaiting_approval [data-action="approve"]');
    await until("the answer", async () => (await textsOf(driver, ".message.assistant .markdown")).some((t) => t.includes("the note is written")));
    await until("the turn's end", async () => (await driver.findElements(By.css(".turn-running"))).length === 0);
    for (const head of await driver.findElements(By.css(".tool-card .tool-head"))) await head.click();
    await walk("turn");

    // The session's folders.
    await click(driver, '[data-action="show-scope"]');
    await until("the session's folders", async () => (await textsOf(driver, '[data-testid="session-scope"] li[data-path]')).length > 0);
    const [own] = await textsOf(driver, '[data-testid="session-scope"] li[data-path]');
    expect(own.endsWith("this session's"), `the session's own folder is marked in English: ${own}`);
    await walk("session-folders");
    await click(driver, '[data-action="show-scope"]');
    // The changes view with a change of the user's, its diff's hunks, and a review of it: the
    // review's own texts (its progress, its summary in the conversation) are English too.
    fs.writeFileSync(path.join(project, "app.txt"), "version 2\n");
    await click(driver, '[data-action="show-changes"]');
    await until("the changed file", async () => (await driver.findElements(By.css('.changes-file[data-side="unstaged"][data-path="app.txt"]'))).length === 1);
    await walk("changes");
    await click(driver, '.changes-file[data-side="unstaged"][data-path="app.txt"] [data-action="show-diff"]');
    await until("the diff's hunk", async () => (await textsOf(driver, '[data-testid="diff-hunks"] [data-action="stage-hunk"]'))[0] === "Stage this hunk");
    await walk("changes-hunks");
    await click(driver, '[data-action="start-review"]');
    await until("the review's result", async () => (await driver.findElements(By.css('[data-testid="review-result"]'))).length === 1);
    await until("the review's turn in the conversation", async () => (await textsOf(driver, ".message.user .user-text")).some((t) => t.startsWith("/review")));
    await walk("review");

    await click(driver, '[data-action="settings"]');
    // A sign-in whose service cannot be reached says so in English.
    await click(driver, '[data-action="sign-in"]');
    await until("the failed sign-in", async () => (await textsOf(driver, '[data-testid="login-pending"]')).some((t) => t.includes("Cannot reach the sign-in service")));
    await walk("sign-in-unreachable");
    await click(driver, '[data-action="cancel-sign-in"]');
    // The service's addresses arrive after the screen is drawn and push the button down: a click
    // aimed before they are shown may land beside it.
    await until("the service's addresses", async () => (await textsOf(driver, '[data-testid="sorbel-base-urls"]')).length === 1);
    await click(driver, '[data-action="add-provider"]');
    await walk("add-provider");
    await click(driver, '[data-preset=""]');
    await typeInto(driver, '.provider-editor input[name="id"]', "local");
    await typeInto(driver, '.provider-editor input[name="baseUrl"]', model.url);
    await typeInto(driver, '.provider-editor input[name="apiKey"]', "sk-local-secret-1234");
    await typeInto(driver, '.provider-editor input[name="model-0"]', "fake-model");
    await click(driver, '[data-action="test"]');
    await until("the test's message", async () => (await textsOf(driver, '[data-testid="test-result"]')).length === 1);
    const [tested] = await textsOf(driver, '[data-testid="test-result"]');
    expect(tested.startsWith("Connected"), `the connection test answers in English: ${tested}`);
    await walk("connection-test");
    // Escape leaves the form, then the settings.
    await until("the settings closed", async () => {
      await driver.findElement(By.css("body")).sendKeys(Key.ESCAPE);
      return (await driver.findElements(By.css('[data-testid="settings"]'))).length === 0;
    });

    // Every other screen of the settings, in English too; on each, Escape leaves a form first,
    // then the settings.
    await click(driver, '[data-action="settings"]');
    const tabs = await driver.executeScript(`return [...document.querySelectorAll(".settings-tabs [data-tab]")].map((tab) => tab.dataset.tab);`);
    expect(tabs.length > 10 && tabs[0] === "providers", `the settings' screens: ${tabs}`);
    for (const tab of tabs.slice(1)) {
      await click(driver, `.settings-tabs [data-tab="${tab}"]`);
      await until(`the ${tab} screen`, async () => (await driver.findElements(By.css(`.settings-body section[data-testid]`))).length === 1);
      if (tab === "mcp") {
        await click(driver, '[data-action="add-mcp"]');
        await click(driver, '[data-action="save-mcp"]');
        await until("the MCP form's faults", async () => (await driver.findElements(By.css(".mcp-editor .field-error"))).length === 2);
        await walk("settings-mcp-form");
        await driver.findElement(By.css("body")).sendKeys(Key.ESCAPE);
        await until("the MCP form closed", async () => (await driver.findElements(By.css(".mcp-editor"))).length === 0);
        expect((await driver.findElements(By.css('[data-testid="settings"]'))).length === 1, "Escape leaves the MCP form and keeps the settings open");
      }
      if (tab === "bots") {
        // A QR binding refused by the shell shows its text in English: the bot was deleted
        // behind the page's back, so no request leaves the machine.
        for (const channel of ["wechat", "feishu"]) {
          await click(driver, `[data-channel="${channel}"]`);
          await click(driver, '[data-action="add-bot"]');
          await typeInto(driver, '[data-testid="bot-new"] input[name="name"]', `${channel} bot`);
          await click(driver, '[data-testid="bot-new"] [data-action="save-bot"]');
          await until(`the ${channel} bot listed`, async () => (await textsOf(driver, botRow)).length === 1);
          const [added] = await call(driver, `${channel}_bots_list`, {});
          await call(driver, `${channel}_bot_delete`, { id: added.id });
          await click(driver, `${botRow} [data-action="bind-bot"]`);
          await until(`the ${channel} binding refused`, async () => (await textsOf(driver, '[data-testid="bot-binding-state"]')).length === 1);
          const [refusal] = await textsOf(driver, '[data-testid="bot-binding-state"]');
          expect(refusal === "The bot does not exist", `the ${channel} binding's refusal is English: ${refusal}`);
          await walk(`settings-bots-${channel}-binding`);
          await click(driver, '[data-action="close-binding"]');
          await click(driver, '[data-action="refresh-bots"]');
          await until(`the ${channel} list read again`, async () => (await textsOf(driver, botRow)).length === 0);
        }
      }
      if (tab === "system") {
        // A diagnostics bundle, written to a folder named in English.
        await click(driver, '[data-action="export-diagnostics"]');
        await until("the exported bundle", async () => (await textsOf(driver, '[data-testid="diagnostics-path"]')).length === 1);
        const [bundle] = await textsOf(driver, '[data-testid="diagnostics-path"]');
        expect(bundle.includes(`${path.sep}Diagnostics exports${path.sep}`), `the bundle's folder is named in English: ${bundle}`);
      }
      await walk(`settings-${tab}`);
    }
    await driver.findElement(By.css("body")).sendKeys(Key.ESCAPE);
    await until("the settings closed again", async () => (await driver.findElements(By.css('[data-testid="settings"]'))).length === 0);

    // After a reload the page tells the shell its language again before anything else.
    await driver.navigate().refresh();
    await until("the front end again", () => driver.executeScript("return !!document.querySelector('#app .sidebar');"));
    await click(driver, '.project [data-action="new-session"]');
    await until("a second session", async () => (await textsOf(driver, ".project .session-name")).length === 2);
    expect((await textsOf(driver, ".project .session-name"))[0] === "New session", "after a reload new sessions are named in English");
    await walk("reloaded");
  } finally {
    await endDrivenTest({ driver, driverProcess, outDir, peer: model, folders: [scratch, outsideFolder] });
  }
}

run("english test", main);
