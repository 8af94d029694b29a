// Quick open in a general conversation (one of no project), in the real window driven through
// WebKitWebDriver: Ctrl+P searches the conversation's own folder, a file found is previewed, and
// the folder browser walks into a folder of it. Such a folder has no project, so the preview
// offers no "open in" of a project's file.
//
//   node general_files_test.mjs --kelvane build/app/kelvane --driver /usr/bin/WebKitWebDriver \
//       --modules .cache/window-tests/node_modules --out build/general-files-test
//
// Every wait is on a condition with a time-out; nothing sleeps for a fixed time.
import fs from "node:fs";
import path from "node:path";
import { expect, option, until } from "./checks.mjs";
import { endDrivenTest, freshHome, pageHelpers, run, screenshot, startDriver, startWindowManager } from "./desktop.mjs";

const kelvane = path.resolve(option("--kelvane"));
const driverProgram = option("--driver");
const modules = path.resolve(option("--modules"));
const outDir = path.resolve(option("--out"));
const page = pageHelpers(modules);
const { By, Key, call, click, textsOf } = page;

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const { scratch, env } = freshHome("general-files-", outDir);
  await startWindowManager(scratch, env);
  const { driver, driverProcess } = await startDriver({ kelvane, driverProgram, modules, env });
  const shot = (name) => screenshot(driver, path.join(outDir, `${name}.png`));
  const shown = (selector) => page.shown(driver, selector);
  try {
    await until("the page and its bridge", () => driver.executeScript("return !!document.querySelector('#app .sidebar') && typeof window.__KELVANE__ === 'object';"));
    await click(driver, '[data-action="new-general"]');
    const session = await until("the general conversation made", async () => (await call(driver, "session_list_general", {}))[0]);
    await until("the conversation open", async () => (await textsOf(driver, ".session-title"))[0] === "新会话");
    const folder = session.working_dir;
    expect(!session.project_id && fs.statSync(folder).isDirectory(), `a folder of no project: ${folder}`);
    fs.mkdirSync(path.join(folder, "notes", "drafts"), { recursive: true });
    fs.writeFileSync(path.join(folder, "notes", "drafts", "shopping-list.md"), "# Shopping\n\n- bread\n");
    fs.writeFileSync(path.join(folder, "readme.txt"), "general folder\n");

    // Ctrl+P searches the conversation's folder.
    await driver.actions().keyDown(Key.CONTROL).sendKeys("p").keyUp(Key.CONTROL).perform();
    await until("quick open", () => shown('[data-testid="quick-open-input"]'));
    await driver.findElement(By.css('[data-testid="quick-open-input"]')).sendKeys("shplst");
    const hit = '.quick-row[data-path="notes/drafts/shopping-list.md"]';
    await until("the fuzzy match in the folder", () => shown(hit));
    await shot("1-found");
    await click(driver, hit);
    await until("the preview", async () => (await textsOf(driver, '[data-testid="preview-text"]')).some((text) => text.includes("- bread")));
    expect(!(await shown('[data-action="open-file-in-editor"]')), "no project's \"open in\" for a folder of no project");
    await shot("2-preview");

    // The folder browser, from the folder's top level into a folder of it.
    await click(driver, '[data-action="preview-back"]');
    await driver.findElement(By.css('[data-testid="quick-open-input"]')).sendKeys(Key.chord(Key.CONTROL, "a"));
    await driver.findElement(By.css('[data-testid="quick-open-input"]')).sendKeys(Key.BACK_SPACE);
    await click(driver, ".folder-browser .quick-row[data-folder-id]");
    await until("the folder's top level", async () => (await shown('.quick-row[data-entry="notes"]')) && (await shown('.quick-row[data-entry="readme.txt"]')));
    await click(driver, '.quick-row[data-entry="notes"]');
    await until("the folder listed", () => shown('.quick-row[data-entry="notes/drafts"]'));
    await click(driver, '.quick-row[data-entry="notes/drafts"]');
    await until("the file listed", () => shown('.quick-row[data-entry="notes/drafts/shopping-list.md"]'));
    await shot("3-browsed");
  } finally {
    await endDrivenTest({ driver, driverProcess, outDir, folders: [scratch] });
  }
}

run("general_files_test", main);
