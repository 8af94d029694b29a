// The terminal panel, the dev-server bar with its preview and worktree sessions, in the real
// window driven through WebKitWebDriver, on a real git repository whose `package.json` has a dev
// script (a loopback server in node), with bash as the user's shell.
//
// A terminal opened from the session's header runs a typed command, whose output is read from
// the screen's rows; the window is made smaller and `stty size` reports the terminal's new size;
// after a reload of the page the tab is back on the same shell, and its screen keeps its rows
// over a visit to the settings.
// The dev server is started from the bar, its page is shown in the preview pane through the
// proxy (the overlay reports the page's title), annotation is switched on, a picture of the
// preview joins the composer, another goes to the clipboard, and the server is stopped. A session is created in a new worktree
// from the session menu with a setup script saved as the project's environment, which fails (the
// page says so with the script's output), and is then removed with its worktree. A screenshot of each step is kept in the output folder.
//
//   node workbench_test.mjs --kelvane build/app/kelvane --driver /usr/bin/WebKitWebDriver \
//       --modules .cache/window-tests/node_modules --out build/workbench-test
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { expect, option, until } from "./checks.mjs";
import { endDrivenTest, freshHome, gitRepository, pageHelpers, run, screenshot, startDriver, startWindowManager } from "./desktop.mjs";

const kelvane = path.resolve(option("--kelvane"));
const driverProgram = option("--driver");
const modules = path.resolve(option("--modules"));
const outDir = path.resolve(option("--out"));
const page = pageHelpers(modules);
const { By, Key, call, click, textsOf } = page;

const kTitle = "Fixture shop";
// The dev server of the fixture project: a page on a free loopback port, announced as dev
// servers announce theirs.
const kServer = `const http = require("node:http");
const page = '<!doctype html><html><head><meta charset="utf-8"><title>${kTitle}</title></head>' +
  '<body style="margin:0;background:#ff0000"><h1 id="hero">Hello from the fixture</h1></body></html>';
const server = http.createServer((request, response) => {
  response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
  response.end(page);
});
server.listen(0, "127.0.0.1", () => console.log("  Local:   http://127.0.0.1:" + server.address().port + "/"));
`;

function git(folder, ...args) {
  const result = spawnSync("git", args, { cwd: folder, encoding: "utf8" });
  if (result.status !== 0) throw new Error(`git ${args.join(" ")}: ${result.stderr}`);
  return result.stdout.trim();
}

const shell = "/bin/bash";

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  expect(fs.existsSync(shell), `the user's shell for the terminal is installed: ${shell}`);
  const { scratch, home, env } = freshHome("workbench-", outDir);
  env.SHELL = shell;
  const project = path.join(scratch, "shop");
  gitRepository(project, {
    "package.json": JSON.stringify({ name: "shop", private: true, scripts: { dev: "node server.js" } }, null, 2),
    "server.js": kServer,
  });
  await startWindowManager(scratch, env);
  const { driver, driverProcess } = await startDriver({ kelvane, driverProgram, modules, env, args: ["--open", project] });
  const shot = (name) => screenshot(driver, path.join(outDir, `${name}.png`));
  const shown = (selector) => page.shown(driver, selector);
  const attribute = (selector, name) => page.attribute(driver, selector, name);
  const screenRows = () => page.terminalRows(driver);
  const typeKeys = (...keys) => page.typeInTerminal(driver, ...keys);
  const typeInTerminal = (text) => typeKeys(text, Key.ENTER);
  // The numbers of the last "size:<rows> <cols>" line the shell printed.
  const reportedSize = async () => {
    const lines = (await screenRows()).map((row) => /^size:(\d+) (\d+)$/.exec(row)).filter(Boolean);
    return lines.length ? { rows: Number(lines.at(-1)[1]), cols: Number(lines.at(-1)[2]), count: lines.length } : null;
  };
  try {
    await until("the project handed over at launch", async () => (await textsOf(driver, ".project-name")).includes("shop"));
    await click(driver, '.project [data-action="new-session"]');
    await until("the new session", async () => (await textsOf(driver, ".session-title"))[0] === "新会话");
    const [session] = await call(driver, "session_list", { workingDir: project });

    // The terminal.
    await click(driver, '[data-action="show-terminal-panel"]');
    await until("the terminal's screen", () => shown(".terminal-screen.active .xterm-rows"));
    await typeInTerminal("echo kel$((6*7))vane; pwd");
    await until("the command's output on the screen", async () => (await screenRows()).includes("kel42vane"));
    // A folder name wider than the screen goes on in the next rows.
    const screen = (await screenRows()).join("");
    expect(screen.includes(fs.realpathSync(project)) || screen.includes(project), `the shell runs in the session's folder: ${screen}`);
    await typeInTerminal("echo size:$(stty size)");
    await until("the first size", reportedSize);
    const before = await reportedSize();
    const drawnRows = async () => (await screenRows()).length;
    expect(before.rows === (await drawnRows()), `the shell's rows are the screen's rows: ${JSON.stringify(before)}`);
    await shot("1-terminal");

    // A word chosen with a double click, copied with the bar's button and pasted into a command.
    const rowAt = (await screenRows()).indexOf("kel42vane");
    const word = await driver.executeScript(
      "const box = document.querySelectorAll('.terminal-screen.active .xterm-rows > div')[arguments[0]].getBoundingClientRect(); return { x: Math.round(box.left + 12), y: Math.round(box.top + box.height / 2) };",
      rowAt,
    );
    await driver.actions().move({ origin: "viewport", x: word.x, y: word.y }).doubleClick().perform();
    await click(driver, '[data-action="terminal-copy"]');
    await typeKeys("echo pasted-");
    await click(driver, '[data-action="terminal-paste"]');
    await until("the pasted word on the command line", async () => (await screenRows()).some((line) => line.endsWith("echo pasted-kel42vane")));
    await typeKeys(Key.ENTER);
    await until("the pasted command's output", async () => (await screenRows()).includes("pasted-kel42vane"));
    expect(true, "a word copied from the terminal is pasted into its next command");

    const rect = await driver.manage().window().getRect();
    await driver.manage().window().setRect({ width: rect.width - 240, height: rect.height - 160 });
    await until("the screen fitted to the smaller panel", async () => (await drawnRows()) < before.rows);
    await typeInTerminal("clear; echo size:$(stty size)");
    await until("the new size", async () => {
      const now = await reportedSize();
      return now && now.count === 1 && (now.rows !== before.rows || now.cols !== before.cols) ? now : null;
    });
    const after = await reportedSize();
    expect(after.rows < before.rows && after.cols < before.cols, `stty size follows the window: ${JSON.stringify(before)} then ${JSON.stringify(after)}`);
    expect(after.rows === (await drawnRows()), "the shell's rows are the fitted screen's rows");
    await shot("2-terminal-resized");

    // A reload of the page takes the tab up again on the same shell, which kept running.
    await typeInTerminal("echo shell:$$");
    const shellPid = await until("the shell's process id", async () => (await screenRows()).map((row) => /^shell:(\d+)$/.exec(row)?.[1]).find(Boolean));
    await driver.executeScript("location.reload();");
    await until("the tab after the reload", async () => (await textsOf(driver, ".terminal-tab")).length === 1 && (await shown(".terminal-screen.active .xterm-rows")));
    await typeInTerminal("echo again:$$");
    await until("the same shell's answer after the reload", async () => (await screenRows()).includes(`again:${shellPid}`));
    expect(true, "after a reload of the page the terminal's tab goes on with its running shell");
    // The settings shown and left: the screen still holds what the shell printed.
    await click(driver, '[data-action="settings"]');
    await until("the settings", () => shown(".settings-tabs"));
    await click(driver, '[data-action="back"]');
    await until("the terminal's screen again", () => shown(".terminal-screen.active .xterm-rows"));
    const kept = await screenRows();
    expect(kept.includes(`again:${shellPid}`), `the screen keeps its rows over a visit to the settings: ${kept.filter(Boolean).join(" | ")}`);
    await click(driver, `[data-session-id="${session.id}"] .session-main`);
    await until("the session shown again", async () => (await textsOf(driver, ".session-title"))[0] === "新会话");
    await click(driver, '[data-action="hide-terminals"]');
    await until("the panel hidden", async () => !(await driver.findElement(By.css('[data-testid="terminal-panel"]')).isDisplayed()));
    await driver.manage().window().setRect({ width: rect.width, height: rect.height });

    // The dev server and the preview.
    await click(driver, '[data-action="show-preview"]');
    await until("the dev-server bar", async () => (await attribute('[data-testid="dev-bar"]', "data-status")) === "stopped");
    await click(driver, '[data-action="dev-start"]');
    await until("the dev server running", async () => (await attribute('[data-testid="dev-bar"]', "data-status")) === "running", 60000);
    const devUrl = (await textsOf(driver, '[data-testid="dev-url"]'))[0];
    expect(/^http:\/\/127\.0\.0\.1:\d+\/?$/.test(devUrl), `the bar shows the address the server announced: ${devUrl}`);
    await until("the page in the preview pane", () => shown('[data-testid="preview-frame"]'));
    const frameUrl = await attribute('[data-testid="preview-frame"]', "src");
    expect(frameUrl.startsWith("http://127.0.0.1:") && !frameUrl.startsWith(devUrl.replace(/\/$/, "")), `the pane loads the page through the proxy: ${frameUrl}`);
    await until("the page's title from the overlay", async () => (await textsOf(driver, '[data-testid="preview-title"]'))[0] === kTitle);
    const frame = await driver.findElement(By.css('[data-testid="preview-frame"]'));
    await driver.switchTo().frame(frame);
    const hero = await driver.findElement(By.css("#hero")).getText();
    await driver.switchTo().defaultContent();
    expect(hero === "Hello from the fixture", "the dev server's page is in the preview pane");
    await shot("3-preview");

    await click(driver, '[data-action="annotate"]');
    await driver.switchTo().frame(frame);
    await until("the overlay on", async () => (await driver.executeScript(
      "const shield = document.querySelector('[data-kelvane-annotate=\"shield\"]'); return !!shield && getComputedStyle(shield).display !== 'none';")));
    // A script of the page posts a batch of its own, as the overlay would: the panel takes only
    // what carries the nonce the overlay announced, so the composer stays as it was.
    await driver.executeScript(`window.parent.postMessage({ source: "kelvane-preview", type: "annotate-batch-submit",
      items: [{ selector: "#hero", comment: "forged by the page" }] }, "*");`);
    // The user picks the heading and sends a comment with Enter.
    await driver.actions().move({ origin: await driver.findElement(By.css("#hero")) }).click().perform();
    await (await driver.findElement(By.css('[data-kelvane-annotate="comment"]'))).sendKeys("bigger", Key.ENTER);
    await driver.switchTo().defaultContent();
    expect(true, "the annotate button switches the overlay on");
    const composer = await driver.findElement(By.css(".composer textarea"));
    await until("the comment in the composer", async () => (await composer.getAttribute("value")).includes("bigger"));
    const drafted = await composer.getAttribute("value");
    expect(!drafted.includes("forged"), `the page's own batch is not taken: ${JSON.stringify(drafted)}`);
    await shot("4-annotating");
    await click(driver, '[data-action="annotate"]');

    await click(driver, '[data-action="preview-screenshot"]');
    await until("the picture in the composer", () => shown(".composer-images img"));
    const picture = await driver.executeScript("return document.querySelector('.composer-images img').src;");
    const png = Buffer.from(picture.slice(picture.indexOf(",") + 1), "base64");
    expect(png.subarray(1, 4).toString("latin1") === "PNG", "the screenshot button puts a PNG of the preview into the composer");
    fs.writeFileSync(path.join(outDir, "preview-region.png"), png);
    // The notice closes by itself: every notice shown is kept as it comes, then looked for.
    await driver.executeScript(`
      window.noticesSeen = [];
      new MutationObserver(() => {
        for (const toast of document.querySelectorAll(".toast")) if (!window.noticesSeen.includes(toast.textContent)) window.noticesSeen.push(toast.textContent);
      }).observe(document.body, { childList: true, subtree: true });`);
    await click(driver, '[data-action="preview-screenshot-copy"]');
    await until("the word that the picture is on the clipboard", async () => (await driver.executeScript("return window.noticesSeen;")).includes("截图已复制到剪贴板"));
    expect(true, "the clipboard button puts the preview's picture on the system clipboard and says so");

    await click(driver, '[data-action="dev-stop"]');
    await until("the dev server stopped", async () => (await attribute('[data-testid="dev-bar"]', "data-status")) === "stopped");
    expect(!(await shown('[data-testid="preview-frame"]')), "a stopped server leaves no page in the pane");
    expect((await call(driver, "dev_status", { sessionId: session.id })).status === "stopped", "the shell reports the server stopped");
    await click(driver, '[data-action="close-preview"]');

    // A worktree session with a setup script, then removed.
    const marker = path.join(home, "setup-ran");
    await click(driver, `.session-row[data-session-id="${session.id}"] .row-action`);
    await click(driver, '[data-action="new-worktree-session"]');
    await until("the worktree dialog", () => shown('[data-testid="worktree-dialog"] textarea:not([disabled])'));
    // The script does its work, then fails: the session is made all the same, and says so.
    const setup = `pwd > "${marker}"; echo half-done; exit 3`;
    await driver.findElement(By.css('[data-testid="environment-setup"]')).sendKeys(setup);
    await shot("5-worktree-dialog");
    await click(driver, '[data-action="create-worktree-session"]');
    await until("the worktree session opened", async () => {
      const shownPath = (await textsOf(driver, ".session-path"))[0] ?? "";
      return shownPath.includes("worktrees") ? shownPath : null;
    });
    const worktree = (await textsOf(driver, ".session-path"))[0];
    expect(git(project, "worktree", "list").includes(worktree), `the session works in a new git worktree: ${worktree}`);
    expect(fs.existsSync(marker), "the setup script ran when the worktree was made");
    const told = await until("the setup script's failure told", async () =>
      (await textsOf(driver, ".toast")).find((text) => text.startsWith("工作树已创建，但环境的设置脚本出错")));
    expect(told.endsWith("\nhalf-done"), `the notice quotes what the script printed: ${JSON.stringify(told)}`);
    const environment = await call(driver, "environment_get", { projectDir: fs.realpathSync(project) });
    expect(environment && environment.setup.default === setup, `the script is kept as the project's environment: ${JSON.stringify(environment)}`);
    const worktreeSession = (await call(driver, "worktrees_list", {})).find((item) => item.worktreeDir === worktree);
    expect(worktreeSession, "the worktree list has the session");
    expect(await shown(`.session-row[data-session-id="${worktreeSession.sessionId}"] [data-testid="worktree-mark"]`), "the sidebar marks the worktree session");
    await shot("6-worktree-session");

    await click(driver, `.session-row[data-session-id="${worktreeSession.sessionId}"] .row-action`);
    await click(driver, '[data-action="remove-worktree"]');
    await click(driver, '[data-testid="confirm-dialog"] [data-action="confirm"]');
    await until("the worktree session gone", async () => !(await shown(`.session-row[data-session-id="${worktreeSession.sessionId}"]`)));
    expect(!git(project, "worktree", "list").includes(worktree) && !fs.existsSync(worktree), "removing the session removes its worktree");
    expect((await call(driver, "worktrees_list", {})).length === 0, "the worktree list is empty again");
    await shot("7-worktree-removed");
  } finally {
    await endDrivenTest({ driver, driverProcess, outDir, peer: { close() {} }, folders: [scratch] });
  }
}

run("workbench_test", main);
