// The window on a screen no larger than its minimum size (960x600), driven through WebKitWebDriver.
//
// Run under virtual_screen with a 960x600 screen: starts openbox and WebKitWebDriver, which starts
// `kelvane --automation` in a fresh HOME. The window's default size (1280x800) and its minimum,
// each with the menu bar added, are larger than the screen: the window must still lie on the
// screen whole, menu bar and page, so that the sidebar's footer (language, settings) and the
// welcome text's right edge can be seen and reached; a session's terminal panel, once opened,
// must lie on the page with room for its rows while the composer's Attach and Send stay in view,
// the conversation keeps room to be read and the header's pickers share one row (after one turn
// against a loopback model), and with twelve tabs keep its buttons on the page;
// with the session's preview running beside it, the session's header keeps its title in view and
// its controls clear of the panel. Screenshots of the window are kept in the output folder.
//
//   tests/window/virtual_screen 960x600 node small_screen_test.mjs --kelvane build/app/kelvane \
//       --driver /usr/bin/WebKitWebDriver --modules .cache/window-tests/node_modules \
//       --out build/small-screen-test
//
// Every wait is on a condition with a time-out; nothing sleeps for a fixed time.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { expect, option, until } from "./checks.mjs";
import { freshHome, pageHelpers, run, screenshot, startDriver, startWindowManager, endDrivenTest } from "./desktop.mjs";
import { startFakeModel, text } from "./fake_model.mjs";

const kelvane = path.resolve(option("--kelvane"));
const driverProgram = option("--driver");
const modules = path.resolve(option("--modules"));
const outDir = path.resolve(option("--out"));
const kScreen = { width: 960, height: 600 };

// The window's place and size on the screen, from the X server: the client area (menu bar and
// page), in root coordinates.
function windowGeometry(env) {
  const found = spawnSync("xdotool", ["search", "--onlyvisible", "--name", "^Kelvane$"], { env, encoding: "utf8" });
  const id = found.stdout.trim().split("\n")[0];
  if (found.status !== 0 || !id) return null;
  // xwininfo's absolute corner is the client's own (xdotool's counts a reparented window's frame
  // offset twice).
  const info = spawnSync("xwininfo", ["-id", id], { env, encoding: "utf8" });
  if (info.status !== 0) return null;
  const value = (name) => Number(new RegExp(`${name}:\\s+(-?\\d+)`).exec(info.stdout)?.[1]);
  return { x: value("Absolute upper-left X"), y: value("Absolute upper-left Y"), width: value("Width"), height: value("Height") };
}

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const { scratch, env } = freshHome("kelvane-small-screen-");
  const project = path.join(scratch, "project");
  fs.mkdirSync(project);
  fs.writeFileSync(path.join(project, "index.html"), "<!doctype html><title>Shop</title><h1>Shop</h1>\n");
  await startWindowManager(scratch, env);
  const { driver, driverProcess } = await startDriver({ kelvane, driverProgram, modules, env, args: ["--open", project] });
  const { By, Key, attribute, call, click, enterText, saveFakeProvider, sendPrompt, textsOf, useFakeModel } = pageHelpers(modules);
  const model = await startFakeModel([text("你好，有什么要做的？")]);
  try {
    await until("the page with its sidebar and welcome text", () =>
      driver.executeScript(
        "return document.readyState === 'complete' && !!document.querySelector('.sidebar-foot') && !!document.querySelector('.welcome');",
      ),
    );
    const screen = await driver.executeScript("return [window.screen.width, window.screen.height];");
    expect(screen[0] === kScreen.width && screen[1] === kScreen.height, `the screen is ${screen.join("x")}`);

    // The window manager frames and places the window, and the window then fits its frame in.
    let geometry = null;
    const onScreen = (box) =>
      box && box.x >= 0 && box.y >= 0 && box.x + box.width <= kScreen.width && box.y + box.height <= kScreen.height;
    await until("the whole window on the screen", () => onScreen((geometry = windowGeometry(env)))).catch(() => {});
    console.log(`window on the screen: ${JSON.stringify(geometry)}`);
    expect(onScreen(geometry), `the whole window lies on the ${kScreen.width}x${kScreen.height} screen: ${JSON.stringify(geometry)}`);

    const page = await driver.executeScript(`
      const box = (selector) => document.querySelector(selector).getBoundingClientRect();
      const foot = box('.sidebar-foot');
      const settings = box('.sidebar-foot [data-action="settings"]');
      const welcome = box('.welcome');
      return { width: window.innerWidth, height: window.innerHeight,
               foot: [foot.top, foot.bottom], settings: [settings.left, settings.bottom],
               welcome: [welcome.left, welcome.right] };`);
    console.log(`page: ${JSON.stringify(page)}`);
    expect(page.height < geometry.height, `the menu bar stands above the page (${geometry.height - page.height} px)`);
    expect(page.width === geometry.width, `the page is as wide as the window (${page.width})`);
    expect(
      page.foot[0] >= 0 && page.foot[1] <= page.height && page.settings[1] <= page.height,
      `the sidebar's footer lies inside the page: ${page.foot.join("-")} of ${page.height}`,
    );
    expect(
      page.welcome[0] >= 0 && page.welcome[1] <= page.width,
      `the welcome text lies inside the page: ${page.welcome.join("-")} of ${page.width}`,
    );

    // A session with its terminal open: the chat above the terminal yields (it scrolls) instead of
    // pushing the terminal below the window, and the page itself does not move.
    await until("the project in the sidebar", () => driver.executeScript("return !!document.querySelector('.project [data-action=\"new-session\"]');"));
    await saveFakeProvider(driver, model.url);
    await click(driver, '.project [data-action="new-session"]');
    await until("the session", () => driver.executeScript("return !!document.querySelector('.composer textarea');"));
    const [session] = await call(driver, "session_list", { workingDir: project });
    await useFakeModel(driver, project, session.id);
    await sendPrompt(driver, "Say hello");
    await until("the reply", async () => (await textsOf(driver, ".message.assistant .markdown")).some((t) => t.includes("你好")));
    await until("the turn's end", async () => (await textsOf(driver, ".turn-running")).length === 0);
    await click(driver, '[data-action="show-terminal-panel"]');
    await until("the terminal's screen", () => driver.executeScript("return !!document.querySelector('.terminal-screen .xterm');"));
    const withTerminal = await driver.executeScript(`
      const box = (selector) => { const b = document.querySelector(selector).getBoundingClientRect(); return [b.top, b.bottom]; };
      return { height: window.innerHeight, panel: box('.terminal-panel'), screen: box('.terminal-screen'),
               sidebar: box('.sidebar'), scrolled: document.scrollingElement.scrollTop + document.querySelector('.shell').scrollTop };`);
    console.log(`with the terminal: ${JSON.stringify(withTerminal)}`);
    await screenshot(driver, path.join(outDir, "small-screen-terminal.png"));
    expect(
      withTerminal.panel[0] >= 0 && withTerminal.panel[1] <= withTerminal.height,
      `the terminal panel lies inside the page: ${withTerminal.panel.join("-")} of ${withTerminal.height}`,
    );
    expect(withTerminal.screen[1] - withTerminal.screen[0] >= 120, `the terminal has room for its rows: ${withTerminal.screen.join("-")}`);
    expect(withTerminal.sidebar[0] === 0 && withTerminal.scrolled === 0, `the page stays in place: ${JSON.stringify(withTerminal)}`);

    // Above the terminal the composer keeps Attach and Send in view and within reach, the
    // conversation keeps room to be read, and the header's pickers and plan mode share one row.
    const room = await driver.executeScript(`
      const box = (element) => element.getBoundingClientRect();
      const reachable = (selector) => {
        const element = document.querySelector(selector);
        const b = box(element);
        const hit = document.elementFromPoint((b.left + b.right) / 2, (b.top + b.bottom) / 2);
        return b.bottom <= document.querySelector('.terminal-panel').getBoundingClientRect().top && !!hit && element.contains(hit);
      };
      const controls = [...document.querySelectorAll('.main-head select, .main-head [data-action="enter-plan"]')];
      const rows = new Set(controls.map((c) => Math.round((box(c).top + box(c).bottom) / 2 / 8)));
      return { attach: reachable('[data-action="attach"]'), send: reachable('[data-action="send"]'),
               conversation: Math.round(box(document.querySelector('.conversation')).height),
               head: Math.round(box(document.querySelector('.chat-column > .main-head')).height), controls: controls.length, rows: rows.size };`);
    console.log(`room above the terminal: ${JSON.stringify(room)}`);
    expect(room.attach && room.send, `the composer's Attach and Send are in view and can be clicked: ${JSON.stringify(room)}`);
    expect(room.conversation >= 120, `the conversation keeps a usable height (${room.conversation} px)`);
    expect(room.controls >= 5 && room.rows === 1 && room.head <= 100, `the session's pickers and plan mode share one row in a low header (${room.head} px)`);

    // Twelve terminals: the tabs scroll sideways with each name on one line, the new tab is in
    // view, and the bar's buttons stay on the page.
    for (let count = 2; count <= 12; count++) {
      await click(driver, '[data-action="new-terminal"]');
      await until(`terminal ${count}`, async () => (await driver.findElements(By.css(".terminal-tab"))).length === count);
    }
    const bar = await driver.executeScript(`
      const box = (element) => { const b = element.getBoundingClientRect(); return { left: b.left, right: b.right, height: b.height }; };
      const list = box(document.querySelector('.terminal-tabs'));
      return { width: window.innerWidth, list, active: box(document.querySelector('.terminal-tab.on')),
               names: [...document.querySelectorAll('.terminal-tab-name')].map((name) => box(name).height),
               buttons: ['new-terminal', 'terminal-copy', 'terminal-paste', 'hide-terminals'].map((action) => [action, box(document.querySelector('[data-action="' + action + '"]'))]) };`);
    await screenshot(driver, path.join(outDir, "small-screen-terminals.png"));
    expect(bar.names.every((height) => height === bar.names[0]), `every tab's name keeps one line: ${bar.names.join(" ")}`);
    expect(bar.active.left >= bar.list.left - 1 && bar.active.right <= bar.list.right + 1, `the new tab is in view: ${JSON.stringify(bar)}`);
    expect(bar.buttons.every(([, box]) => box.left >= 0 && box.right <= bar.width), `the bar's buttons lie on the page: ${JSON.stringify(bar.buttons)}`);
    await click(driver, '[data-action="hide-terminals"]');
    await until("the panel hidden", () => driver.executeScript("return document.querySelector('.terminal-panel').hidden;"));
    await click(driver, '[data-action="show-terminal-panel"]');
    await until("the panel shown again", () => driver.executeScript("return !document.querySelector('.terminal-panel').hidden;"));

    // A long-named session with its preview running beside it: the panel yields width, the title
    // shows (cut short), the header's controls wrap instead of running under the panel or scrolling
    // the header sideways, and the dev bar keeps each button's word on one line.
    await click(driver, ".session-row.active .row-action");
    await click(driver, '.session-row [data-action="rename"]');
    const rename = await driver.findElement(By.css(".rename-input"));
    await enterText(driver, rename, "一个名字比会话标题栏还要长的会话，长到标题栏放不下它");
    await rename.sendKeys(Key.ENTER);
    await until("the new name in the header", async () => (await textsOf(driver, ".session-title"))[0].startsWith("一个名字"));
    await click(driver, '[data-action="show-preview"]');
    await until("the preview's start", () => driver.executeScript("const start = document.querySelector('[data-action=\"dev-start\"]'); return !!start && !start.disabled;"));
    await click(driver, '[data-action="dev-start"]');
    await until("the preview running", async () => (await attribute(driver, '[data-testid="dev-bar"]', "data-status")) === "running");
    await screenshot(driver, path.join(outDir, "small-screen-preview.png"));
    const header = await driver.executeScript(`
      const panel = document.querySelector('.preview-panel').getBoundingClientRect();
      const title = document.querySelector('.session-title').getBoundingClientRect();
      const actions = document.querySelector('.head-actions').getBoundingClientRect();
      const column = document.querySelector('.chat-column');
      const hit = document.elementFromPoint(title.left + 8, (title.top + title.bottom) / 2);
      const lines = (element) => { const range = document.createRange(); range.selectNodeContents(element); return range.getClientRects().length; };
      return { panel: panel.left, title: [title.left, title.right, actions.left, !!hit && hit.closest('.session-title') !== null],
               under: [...document.querySelectorAll('.main-head button, .main-head select')].filter((c) => c.getBoundingClientRect().right > panel.left).map((c) => c.textContent.trim()),
               sideways: column.scrollWidth - column.clientWidth,
               devBar: [...document.querySelectorAll('.dev-bar button')].map((b) => [b.textContent.trim(), lines(b), b.getBoundingClientRect().right <= innerWidth]) };`);
    console.log(`with the preview: ${JSON.stringify(header)}`);
    const [left, right, actionsLeft, hit] = header.title;
    expect(hit && right - left >= 80 && right <= actionsLeft, `the session's title shows beside the header's actions: ${JSON.stringify(header.title)}`);
    expect(header.under.length === 0, `no header control lies under the preview panel: ${JSON.stringify(header.under)}`);
    expect(header.sideways === 0, `the session's header does not scroll sideways (${header.sideways} px)`);
    expect(
      header.devBar.length === 3 && header.devBar.every(([text, lines, inside]) => inside && (!text || lines === 1)),
      `the dev bar's buttons lie on the page, each text on one line: ${JSON.stringify(header.devBar)}`,
    );

    // The footer's settings button is reachable: a pointer click on it opens the settings.
    await driver.findElement(By.css('.sidebar-foot [data-action="settings"]')).click();
    await until("the settings to open from the footer", () =>
      driver.executeScript("return !!document.querySelector('[data-testid=\"settings\"]');"),
    );
    await screenshot(driver, path.join(outDir, "small-screen.png"));
  } finally {
    await endDrivenTest({ driver, driverProcess, outDir, peer: model, folders: [scratch] });
  }
}

run("small screen test", main);
