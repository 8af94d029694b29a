// The application-wide settings in the real window, driven through WebKitWebDriver: the web
// search's key, the update channel, the developer options, the commit author and importing a
// skill.
//
// The program starts in a fresh HOME. On the web-search page a key is saved (the page shows it
// masked, and the configuration file holds it), a configuration file that no longer parses makes
// the next save refuse with the shell's reason beside the field, and the key is cleared. On the
// system page the update channel is switched to beta: the debug settings hold it and the page
// says the next check installs that channel. The developer options appear once switched on, and
// the commit author is saved. On the skills page a folder without a SKILL.md is refused by the
// inspection, a skill folder is inspected and imported into the list, and a skill without a body
// is refused on import. A screenshot of each page is kept in the output folder.
//
//   node app_settings_test.mjs --kelvane build/app/kelvane --driver /usr/bin/WebKitWebDriver \
//       --modules .cache/window-tests/node_modules --out build/app-settings-test
import fs from "node:fs";
import path from "node:path";
import { expect, option, until } from "./checks.mjs";
import { endDrivenTest, freshHome, pageHelpers, run, screenshot, startDriver, startWindowManager } from "./desktop.mjs";

const kelvane = path.resolve(option("--kelvane"));
const driverProgram = option("--driver");
const modules = path.resolve(option("--modules"));
const outDir = path.resolve(option("--out"));
const { By, call, click, settingsTab, shown, textsOf, typeInto } = pageHelpers(modules);

const textOf = async (driver, selector) => (await textsOf(driver, selector)).join("|");

// The first file named `name` under `folder`, or null.
function findFile(folder, name) {
  for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
    const full = path.join(folder, entry.name);
    if (entry.isFile() && entry.name === name) return full;
    if (entry.isDirectory()) {
      const found = findFile(full, name);
      if (found) return found;
    }
  }
  return null;
}

function skillFolder(parent, name, body) {
  const folder = path.join(parent, name);
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, "SKILL.md"), `---\nname: ${name}\ndescription: ${name} 的说明\n---\n${body}`);
  return folder;
}

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const { scratch, home, env } = freshHome("scratch-", outDir);
  await startWindowManager(scratch, env);
  const { driver, driverProcess } = await startDriver({ kelvane, driverProgram, modules, env });
  const shot = (name) => screenshot(driver, path.join(outDir, `${name}.png`));
  try {
    // Web search: saved, shown masked, refused over a broken configuration file, cleared.
    await click(driver, '[data-action="settings"]');
    await settingsTab(driver, "websearch");
    await until("the web search's state", async () => (await textOf(driver, '[data-testid="web-search-state"]')) === "尚未配置密钥");
    await typeInto(driver, 'input[name="webSearchKey"]', "tvly-secret-7788");
    await click(driver, '[data-action="save-web-search"]');
    await until("the key shown masked", async () => /^已配置：•+7788$/.test(await textOf(driver, '[data-testid="web-search-state"]')));
    const configFile = findFile(home, "config.toml");
    expect(configFile && fs.readFileSync(configFile, "utf8").includes("tvly-secret-7788"), "the configuration file holds the key");
    expect(!(await textOf(driver, '[data-testid="web-search-settings"]')).includes("secret"), "the page never shows the key itself");
    await shot("1-web-search");
    const stored = fs.readFileSync(configFile, "utf8");
    fs.writeFileSync(configFile, "[web_search\napi_key = \n");
    await typeInto(driver, 'input[name="webSearchKey"]', "tvly-other-1111");
    await click(driver, '[data-action="save-web-search"]');
    await until("the refusal beside the field", () => shown(driver, '[data-testid="webSearch-error"]'));
    expect((await textOf(driver, '[data-testid="webSearch-error"]')).length > 0, "the shell's reason is shown where the user saved");
    expect(fs.readFileSync(configFile, "utf8") === "[web_search\napi_key = \n", "a refused save writes nothing");
    await shot("2-web-search-refused");
    fs.writeFileSync(configFile, stored);
    await click(driver, '[data-action="clear-web-search"]');
    await until("the key cleared", async () => (await textOf(driver, '[data-testid="web-search-state"]')) === "尚未配置密钥");
    expect(!(await shown(driver, '[data-testid="webSearch-error"]')), "a save that went through takes the refusal away");
    expect(!fs.readFileSync(configFile, "utf8").includes("tvly-secret-7788"), "the cleared key is gone from the file");

    // The update channel.
    await settingsTab(driver, "system");
    await until("the update channel", () => shown(driver, 'select[name="updaterChannel"]'));
    expect((await driver.findElement(By.css('select[name="updaterChannel"]')).getAttribute("value")) === "release", "a fresh installation follows the release channel");
    expect((await textOf(driver, '[data-testid="update-channel"]')).includes("当前构建：release"), "the build's own channel is shown");
    await driver.findElement(By.css('select[name="updaterChannel"] option[value="beta"]')).click();
    const debugFile = path.join(home, ".config", "kelvane", "debug.json");
    await until("the channel stored", () => fs.existsSync(debugFile) && JSON.parse(fs.readFileSync(debugFile, "utf8")).updater_channel === "beta");
    await until("the switch explained", () => shown(driver, '[data-testid="channel-pending"]'));
    expect((await call(driver, "debug_config_get", {})).channel_reinstall_pending === true, "the program waits to install the beta channel");
    await shot("3-update-channel");

    // The developer options and the commit author, on the preferences page.
    await settingsTab(driver, "preferences");
    expect(!(await shown(driver, '[data-testid="developer-options"]')), "the developer options stay hidden until switched on");
    await click(driver, 'input[name="developer_options_enabled"]');
    await until("the developer options", () => shown(driver, '[data-testid="developer-options"]'));
    expect((await call(driver, "ui_preferences_load", {})).developer_options_enabled === true, "the switch is an interface preference");
    await click(driver, '[data-testid="developer-options"] input[name="vintrel_market_enabled"]');
    await until("the market switched on", () => JSON.parse(fs.readFileSync(debugFile, "utf8")).vintrel_market_enabled === true);
    expect(JSON.parse(fs.readFileSync(debugFile, "utf8")).updater_channel === "beta", "a developer switch keeps the chosen channel");
    await click(driver, 'input[name="notify_popup"]');
    await until("the pop-up switched off", async () => (await call(driver, "ui_preferences_load", {})).notify_popup === false);
    await typeInto(driver, 'input[name="revisionAuthor"]', "  Ada Test <ada@example.com>  ");
    await click(driver, '[data-action="save-revision-author"]');
    await until("the author stored", async () => (await call(driver, "revision_author_get", {})) === "Ada Test <ada@example.com>");
    expect((await driver.findElement(By.css('input[name="revisionAuthor"]')).getAttribute("value")) === "Ada Test <ada@example.com>", "the field shows the author as stored");
    await shot("4-preferences");

    // Importing skills.
    const library = path.join(scratch, "library");
    const good = skillFolder(library, "tidy-imports", "把 import 按字母排好。\n");
    const empty = skillFolder(library, "empty-skill", "");
    const notSkill = path.join(library, "notes");
    fs.mkdirSync(notSkill);
    fs.writeFileSync(path.join(notSkill, "README.txt"), "只是一份笔记。\n");
    await settingsTab(driver, "skills");
    await typeInto(driver, 'input[name="skillImportPath"]', notSkill);
    await click(driver, '[data-action="inspect-skill"]');
    await until("the inspection's refusal", () => shown(driver, '[data-testid="skill-inspect-error"]'));
    const inspectRefusal = await textOf(driver, '[data-testid="skill-inspect-error"]');
    expect(inspectRefusal === "所选目录内没有 SKILL.md", `a folder without a SKILL.md is refused with the shell's reason (${inspectRefusal})`);
    await typeInto(driver, 'input[name="skillImportPath"]', good);
    await click(driver, '[data-action="inspect-skill"]');
    await until("the skill found", () => shown(driver, '[data-testid="skill-candidate"][data-skill="tidy-imports"]'));
    await click(driver, '[data-action="import-skill"]');
    await until("the skill listed", () => shown(driver, '.provider-row[data-skill="tidy-imports"][data-scope="global"]'));
    expect((await textOf(driver, '[data-testid="skill-import-outcome"]')) === "已导入：tidy-imports", "the import is confirmed");
    expect((await call(driver, "skills_overview", {})).skills.some((s) => s.name === "tidy-imports"), "the program has the skill");
    await typeInto(driver, 'input[name="skillImportPath"]', empty);
    await click(driver, '[data-action="inspect-skill"]');
    await until("the empty skill found", () => shown(driver, '[data-testid="skill-candidate"][data-skill="empty-skill"]'));
    await click(driver, '[data-action="import-skill"]');
    await until("the import's refusal", async () => (await textOf(driver, '[data-testid="skill-import-outcome"]')).includes("SKILL.md 没有正文"));
    expect(!(await shown(driver, '.provider-list .provider-row[data-skill="empty-skill"]')), "a refused skill is not listed");
    await shot("5-skills");
  } finally {
    await endDrivenTest({ driver, driverProcess, outDir, peer: { close() {} }, folders: [scratch] });
  }
}

run("app settings test", main);
