// What the preview panel shows without starting the session's dev server, in the real window
// driven through WebKitWebDriver: an address typed by the user (a server of the test's own, which
// the panel did not start) and an HTML file of the session's folder (a built page, served by the
// static preview server). An address where nothing listens, a file that is no HTML page and a
// file outside the folder are refused in the panel with the shell's texts.
//
//   node preview_by_hand_test.mjs --kelvane build/app/kelvane --driver /usr/bin/WebKitWebDriver \
//       --modules .cache/window-tests/node_modules --out build/preview-by-hand-test
//
// Every wait is on a condition with a time-out; nothing sleeps for a fixed time.
import fs from "node:fs";
import path from "node:path";
import { expect, option, until } from "./checks.mjs";
import { endDrivenTest, freePort, freshHome, gitRepository, pageHelpers, run, screenshot, startDriver, startWindowManager } from "./desktop.mjs";
import { serveDevPage } from "./preview_frame.mjs";

const kelvane = path.resolve(option("--kelvane"));
const driverProgram = option("--driver");
const modules = path.resolve(option("--modules"));
const outDir = path.resolve(option("--out"));
const page = pageHelpers(modules);
const { By, click, textsOf, typeInto } = page;

const pageOf = (title, hero) =>
  `<!doctype html><html><head><meta charset="utf-8"><title>${title}</title></head><body><h1 id="hero">${hero}</h1></body></html>`;

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const { scratch, env } = freshHome("preview-by-hand-", outDir);
  const project = path.join(scratch, "site");
  gitRepository(project, {
    "notes.txt": "not a page\n",
    "dist/page.html": pageOf("Built page", "Built by the project"),
  });
  fs.writeFileSync(path.join(scratch, "outside.html"), pageOf("Outside", "Outside the folder"));
  const { server, devUrl } = await serveDevPage(pageOf("Own server", "Served by the user"));
  const silentUrl = `http://127.0.0.1:${await freePort()}/`;

  await startWindowManager(scratch, env);
  const { driver, driverProcess } = await startDriver({ kelvane, driverProgram, modules, env, args: ["--open", project] });
  const shot = (name) => screenshot(driver, path.join(outDir, `${name}.png`));
  const shown = (selector) => page.shown(driver, selector);
  const attribute = (selector, name) => page.attribute(driver, selector, name);
  const refusal = async () => (await textsOf(driver, '[data-testid="preview-by-hand-error"]'))[0] ?? "";
  const heroInFrame = async () => {
    const frame = await driver.findElement(By.css('[data-testid="preview-frame"]'));
    await driver.switchTo().frame(frame);
    try {
      const found = await driver.findElements(By.css("#hero"));
      return found.length ? await found[0].getText() : "";
    } finally {
      await driver.switchTo().defaultContent();
    }
  };
  try {
    await until("the project handed over at launch", async () => (await textsOf(driver, ".project-name")).includes("site"));
    await click(driver, '.project [data-action="new-session"]');
    await until("the new session", async () => (await textsOf(driver, ".session-title"))[0] === "新会话");
    await click(driver, '[data-action="show-preview"]');
    await until("the dev-server bar", async () => (await attribute('[data-testid="dev-bar"]', "data-status")) === "stopped");

    // An address where nothing listens is said so; the frame stays empty.
    await typeInto(driver, 'input[name="previewAddress"]', silentUrl);
    await click(driver, '[data-action="preview-address"]');
    await until("nothing answers", async () => (await refusal()) === `${silentUrl} 没有响应`);
    expect(!(await shown('[data-testid="preview-frame"]')), "no frame for an address that does not answer");

    // Files that cannot be previewed, refused with the shell's texts.
    await typeInto(driver, 'input[name="previewFile"]', "notes.txt");
    await click(driver, '[data-action="preview-file"]');
    await until("a file that is no page", async () => (await refusal()) === "只能预览 .html/.htm 文件");
    await typeInto(driver, 'input[name="previewFile"]', path.join(scratch, "outside.html"));
    await click(driver, '[data-action="preview-file"]');
    await until("a file outside the folder", async () => (await refusal()) === "只能预览当前工作区内的文件");
    await shot("1-refused");

    // A built page of the folder, through the static preview server and the proxy.
    await typeInto(driver, 'input[name="previewFile"]', "dist/page.html");
    await click(driver, '[data-action="preview-file"]');
    await until("the static server running", async () => (await attribute('[data-testid="dev-bar"]', "data-status")) === "running");
    await until("the built page in the frame", async () => (await shown('[data-testid="preview-frame"]')) && (await heroInFrame()) === "Built by the project");
    expect(!(await shown('[data-testid="preview-by-hand-error"]')), "the earlier refusal is gone");
    const builtFrame = await attribute('[data-testid="preview-frame"]', "src");
    await shot("2-file");
    await click(driver, '[data-action="dev-stop"]');
    await until("the server stopped", async () => (await attribute('[data-testid="dev-bar"]', "data-status")) === "stopped");
    await until("the frame gone with it", async () => !(await shown('[data-testid="preview-frame"]')));

    // The user's own server, by its address.
    await typeInto(driver, 'input[name="previewAddress"]', devUrl);
    await click(driver, '[data-action="preview-address"]');
    await until("the user's server in the frame", async () => (await shown('[data-testid="preview-frame"]')) && (await heroInFrame()) === "Served by the user");
    const ownFrame = await attribute('[data-testid="preview-frame"]', "src");
    expect(ownFrame.startsWith("http://127.0.0.1:") && !ownFrame.startsWith(devUrl) && ownFrame !== builtFrame, `the address is shown through the proxy: ${ownFrame}`);
    expect((await attribute('[data-testid="dev-bar"]', "data-status")) === "stopped", "the panel started no server for it");
    await shot("3-address");
  } finally {
    await endDrivenTest({ driver, driverProcess, outDir, peer: server, folders: [scratch] });
  }
}

run("preview_by_hand_test", main);
