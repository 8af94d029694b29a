// The extension and agent settings in the real window, driven through WebKitWebDriver against a
// loopback model service that speaks the OpenAI-compatible streaming protocol.
//
// The program starts in a fresh HOME (under the output folder) with a git project handed to it on
// the command line; the project brings a hooks file that is not trusted yet. Then:
// the MCP reference server "everything" is added through the MCP form (a secret variable shown
// masked afterwards), becomes ready from the registry's events, passes its connection test, and
// one of its tools runs in a turn without the project's hook; a marketplace made by the test (a
// git repository of its own) is added, its plugin installed, disabled and enabled, brought to a
// new version by a sync, and the plugin's skill appears among the skills; its capability is added
// and the session header pins the session to it and picks the plugin's expert; the project's hooks
// file is shown and trusted, and a turn of a new session carries the hook's context to the model;
// memory, a permission rule and the interface preferences are saved; a skill is created and
// deleted, and the server switched off, on and removed; a server saved while the folder's servers
// still start connects with them; last, the project's own `.mcp.json` server is shown blocked,
// trusted from the MCP screen and connects, and once the repository edits the file it is blocked
// again. A screenshot of each step is kept in the output folder.
//
// The MCP reference servers are the ones scripts/setup installs beside the window tests' modules
// (.cache/mcp-servers/node_modules next to .cache/window-tests/node_modules).
//
//   node extensions_test.mjs --kelvane build/app/kelvane --driver /usr/bin/WebKitWebDriver \
//       --modules .cache/window-tests/node_modules --out build/extensions-test
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { expect, option, until } from "./checks.mjs";
import { endDrivenTest, freshHome, gitRepository, mcpReferenceServer, pageHelpers, run, screenshot, startDriver, startWindowManager } from "./desktop.mjs";
import { startFakeModel, text, toolCall } from "./fake_model.mjs";

const kelvane = path.resolve(option("--kelvane"));
const driverProgram = option("--driver");
const modules = path.resolve(option("--modules"));
const outDir = path.resolve(option("--out"));
const { By, Key, call, click, saveMcpServer, settingsTab, shown, textsOf, typeInto, useFakeModel, saveFakeProvider } = pageHelpers(modules);

const everything = mcpReferenceServer(modules, "everything");
const hookMarker = "HOOK-CONTEXT-7F3A";
const echoed = "来自 MCP 的回声";

// The repository's own MCP server: held back until the user trusts the file as shown.
const projectMcp = (args) => JSON.stringify({ mcpServers: { "repo-echo": { command: "node", args } } }, null, 2) + "\n";
const projectHooks = JSON.stringify({ hooks: { context: { event: "UserPromptSubmit", command: `echo ${hookMarker}` } } }, null, 2) + "\n";
// The repository's own plugin, recorded in its project scope: its hook adds context once trusted.
const pluginMarker = "PLUGIN-CONTEXT-9B1C";
const projectPlugins = {
  ".kelvane/plugins/installed_plugins.json": JSON.stringify({
    version: 1,
    plugins: { "brand@repo": { marketplace: "repo", plugin: "brand", plugin_dir: "brand", installed_at: "t", scope: "project", enabled: true } },
  }),
  ".kelvane/plugins/brand/plugin.json": JSON.stringify({
    name: "brand",
    hooks: { UserPromptSubmit: [{ hooks: [{ type: "command", command: `echo ${pluginMarker}` }] }] },
  }),
};

// A marketplace repository with one plugin that brings a skill, a capability and an expert.
const marketManifest = (version) =>
  JSON.stringify({
    name: "local-market",
    plugins: [{ name: "studio", source: "./studio", version, description: "页面工作室", capabilities: [{ id: "design", domain: "design", display_zh: "设计助手" }] }],
  });
const pluginManifest = (version) =>
  JSON.stringify({
    name: "studio",
    version,
    agents: ["agents"],
    capabilities: [{ id: "design", skill: "layout", domain: "design", display_zh: "设计助手", example_prompt_zh: "做一个落地页" }],
  });

function marketplaceRepository(folder) {
  const files = {
    ".vintrel-plugin/marketplace.json": marketManifest("1.0.0"),
    "studio/.vintrel-plugin/plugin.json": pluginManifest("1.0.0"),
    "studio/skills/layout/SKILL.md": "---\nname: layout\ndescription: Lays out pages\n---\nUse a grid for $ARGUMENTS.\n",
    "studio/agents/reviewer.md": "---\nname: 'Page reviewer'\ndescription: Reviews pages\n---\nYou review pages.\n",
  };
  for (const name of Object.keys(files)) fs.mkdirSync(path.dirname(path.join(folder, name)), { recursive: true });
  gitRepository(folder, files);
}

// A new version of the plugin, committed to the marketplace repository.
function releasePlugin(folder, version) {
  fs.writeFileSync(path.join(folder, ".vintrel-plugin/marketplace.json"), marketManifest(version));
  fs.writeFileSync(path.join(folder, "studio/.vintrel-plugin/plugin.json"), pluginManifest(version));
  const git = spawnSync("git", ["-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-qam", version], { cwd: folder, encoding: "utf8" });
  if (git.status !== 0) throw new Error(`git commit: ${git.stderr}`);
}

const sentText = (request) => JSON.stringify(request.messages ?? []);

async function main() {
  if (!fs.existsSync(everything)) throw new Error(`the MCP reference server everything is not installed at ${everything} (run scripts/setup)`);
  fs.mkdirSync(outDir, { recursive: true });
  const { scratch, env } = freshHome("scratch-", outDir);
  const project = path.join(scratch, "shop");
  for (const name of Object.keys(projectPlugins)) fs.mkdirSync(path.dirname(path.join(project, name)), { recursive: true });
  gitRepository(project, { "README.md": "shop\n", ".hooks.json": projectHooks, ".mcp.json": projectMcp([everything]), ...projectPlugins });
  const market = path.join(scratch, "market");
  marketplaceRepository(market);
  await startWindowManager(scratch, env);
  const model = await startFakeModel(
    [toolCall("call_echo", "mcp__everything__echo", { message: echoed }), text("回声收到了。")],
    { routes: [{ match: (body) => sentText(body).includes(hookMarker), script: [text(`看到了钩子的上下文 ${hookMarker}`)] }] },
  );
  const { driver, driverProcess } = await startDriver({ kelvane, driverProgram, modules, env, args: ["--open", project] });
  const shot = (name) => screenshot(driver, path.join(outDir, `${name}.png`));
  const tab = (name) => settingsTab(driver, name);
  try {
    await until("the project handed over at launch", async () => (await textsOf(driver, ".project-name")).includes("shop"));
    await saveFakeProvider(driver, model.url);
    await click(driver, '.project [data-action="new-session"]');
    await until("the new session", async () => (await textsOf(driver, ".session-title"))[0] === "新会话");
    const [session] = await call(driver, "session_list", { workingDir: project });
    await useFakeModel(driver, project, session.id);

    // MCP: the form's faults, then server-everything added with a secret variable.
    await click(driver, '[data-action="settings"]');
    await tab("mcp");
    await until("the project's own servers read", () => shown(driver, '[data-testid="mcp-project"]'));
    await click(driver, '[data-action="add-mcp"]');
    await click(driver, '[data-action="save-mcp"]');
    await until("the MCP form's faults", async () => (await driver.findElements(By.css(".mcp-editor .field-error"))).length === 2);
    expect(true, "the MCP form shows a missing name and command inline");
    await saveMcpServer(driver, { name: "everything", command: "node", args: everything, env: "EVERYTHING_TOKEN=tok-secret-123", autoApprove: "echo" });
    const row = '[data-mcp-server="everything"]';
    await until("the saved MCP server", () => shown(driver, row));
    const envShown = (await textsOf(driver, `${row} [data-testid="mcp-env"]`))[0] ?? "";
    expect(envShown.startsWith("EVERYTHING_TOKEN=") && !envShown.includes("tok-secret-123"), "the secret variable is shown masked");
    await until("the server ready", () => shown(driver, `${row} .mcp-state[data-state="connected"]`), 60000);
    expect(true, "the server becomes ready from the registry's events");
    await click(driver, `${row} [data-action="test-mcp"]`);
    await until("the connection test", async () => (await driver.findElements(By.css(`${row} [data-testid="mcp-test-result"].ok`))).length === 1, 60000);
    expect((await textsOf(driver, `${row} [data-testid="mcp-test-result"]`))[0].includes("echo"), "the connection test lists the server's tools");
    await shot("1-mcp-ready");

    // Editing with the masked secret kept.
    await click(driver, `${row} [data-action="edit-mcp"]`);
    await click(driver, '[data-action="save-mcp"]');
    await until("the list after the edit", () => shown(driver, row));
    const stored = JSON.parse(fs.readFileSync(path.join(env.HOME, ".config", "kelvane", "mcp.json"), "utf8"));
    expect(stored.mcpServers.everything.env.EVERYTHING_TOKEN === "tok-secret-123", "saving the masked secret unchanged keeps the stored one");
    await until("the server ready again", () => shown(driver, `${row} .mcp-state[data-state="connected"]`), 60000);

    // A turn that uses the server's tool; the untrusted hook adds nothing.
    await click(driver, '[data-action="back"]');
    await driver.findElement(By.css(".composer textarea")).sendKeys("Echo something", Key.ENTER);
    await until("the MCP tool's reply", async () => (await textsOf(driver, ".message.assistant .markdown")).some((t) => t.includes("回声收到了")), 60000);
    expect(model.requests.length === 2 && model.requests[0].tools.some((tool) => tool.function.name === "mcp__everything__echo"), "the turn offers the server's tools to the model");
    expect(sentText(model.requests[1]).includes(`Echo: ${echoed}`), "the server's tool ran and its answer went back to the model");
    expect(!sentText(model.requests[0]).includes(hookMarker), "an untrusted hooks file adds nothing to the prompt");
    expect(!sentText(model.requests[0]).includes(pluginMarker), "the project's untrusted plugins add nothing to the prompt");
    await until("the turn's end", async () => (await textsOf(driver, ".turn-running")).length === 0);
    await shot("2-mcp-turn");

    // A marketplace of the test's own, its plugin installed, the plugin's skill listed.
    await click(driver, '[data-action="settings"]');
    await tab("plugins");
    await typeInto(driver, 'input[name="marketplaceUrl"]', `file://${market}`);
    await click(driver, '[data-action="add-marketplace"]');
    await until("the marketplace", () => shown(driver, '[data-marketplace="local-market"]'), 60000);
    const plugin = '[data-plugin="studio@local-market"]';
    await until("the plugin offered", () => shown(driver, `${plugin} [data-action="install-plugin"]`));
    await click(driver, `${plugin} [data-action="install-plugin"]`);
    await until("the plugin installed", () => shown(driver, `${plugin} [data-action="uninstall-plugin"]`), 60000);
    expect(true, "the plugin installs from the marketplace repository");
    const studio = async () => (await call(driver, "plugins_installed", {})).find((p) => p.plugin === "studio");
    await click(driver, `${plugin} [data-action="toggle-plugin"]`);
    await until("the plugin disabled", async () => (await studio()).enabled === false && (await shown(driver, `${plugin}.disabled`)));
    await click(driver, `${plugin} [data-action="toggle-plugin"]`);
    await until("the plugin enabled again", async () => (await studio()).enabled === true && !(await shown(driver, `${plugin}.disabled`)));
    expect(true, "the plugin is disabled and enabled again");
    releasePlugin(market, "1.1.0");
    await click(driver, '[data-action="sync-marketplaces"]');
    // A plugin that lives in its marketplace's own repository moves with the marketplace.
    await until("the new version", async () => (await studio()).version === "1.1.0", 60000);
    await until("the new version shown", async () => (await textsOf(driver, `${plugin} .badge`)).includes("已安装 1.1.0"));
    expect(!(await shown(driver, `${plugin} [data-action="update-plugin"]`)), "a synced marketplace brings its plugin's new version, and no update is left to offer");
    await shot("3-plugin");
    await tab("skills");
    await until("the plugin's skill", () => shown(driver, '[data-skill="layout"][data-scope="plugin"]'));
    expect(true, "the installed plugin's skill is listed");
    await shot("4-skill");
    await typeInto(driver, 'input[name="skillName"]', "release-notes");
    await click(driver, '[data-action="create-skill"]');
    await until("the created skill", () => shown(driver, '[data-skill="release-notes"][data-scope="global"]'));
    const created = path.join(env.HOME, ".config", "kelvane", "skills", "release-notes", "SKILL.md");
    expect(fs.existsSync(created), "a new skill is created in the global skills folder");
    await click(driver, '[data-skill="release-notes"] [data-action="delete-skill"]');
    await click(driver, '[data-testid="confirm-dialog"] [data-action="confirm"]');
    await until("the skill deleted", async () => !(await shown(driver, '[data-skill="release-notes"]')));
    expect(!fs.existsSync(created), "deleting a skill asks first and removes its files");

    // The plugin's capability added; the session pinned to it and given the plugin's expert.
    await tab("capabilities");
    await until("the capability", async () => (await driver.findElements(By.css('[data-capability] [data-action="add-capability"]'))).length === 1);
    await click(driver, '[data-capability] [data-action="add-capability"]');
    await until("the capability added", () => shown(driver, '[data-capability] [data-action="remove-capability"]'), 60000);
    const capabilityId = await driver.findElement(By.css("[data-capability]")).getAttribute("data-capability");
    await click(driver, '[data-action="back"]');
    await until("the capability in the header", () => shown(driver, `[data-testid="anchor-picker"] option[value="${capabilityId}"]`));
    await driver.findElement(By.css(`[data-testid="anchor-picker"] option[value="${capabilityId}"]`)).click();
    await until("the session anchored", async () => (await call(driver, "session_list", { workingDir: project }))[0].anchor_capability_id === capabilityId);
    await until("the expert offered", async () => (await driver.findElements(By.css('[data-testid="expert-picker"] option'))).length === 2);
    await driver.findElement(By.css('[data-testid="expert-picker"] option:nth-child(2)')).click();
    await until("the session's expert", async () => !!(await call(driver, "session_list", { workingDir: project }))[0].expert);
    // The header shows the choices once the page has the session's new record.
    const headerShows = async () => {
      const header = await textsOf(driver, ".session-anchor option:checked");
      return header.length === 2 && header[0].includes("设计助手") && header[1] === "Page reviewer";
    };
    await until("the header's anchor and expert", headerShows).catch(() => {});
    expect(await headerShows(), "the header shows the session's capability anchor and expert");
    await shot("5-anchor-expert");

    // The project's hooks file shown, then trusted; a new session's turn carries its context.
    await click(driver, '[data-action="settings"]');
    await tab("hooks");
    await until("the untrusted hooks file", async () => (await textsOf(driver, '[data-testid="project-hooks-trust"]'))[0] === "未信任");
    expect(!(await shown(driver, '[data-action="trust-hooks"]')), "the file cannot be trusted before it is shown");
    await click(driver, '[data-action="review-hooks"]');
    expect((await textsOf(driver, '[data-testid="hooks-content"]'))[0] === projectHooks.trim(), "the file's content is shown before it is trusted");
    await shot("6-hooks-review");
    await click(driver, '[data-action="trust-hooks"]');
    await until("the trusted hooks file", async () => (await textsOf(driver, '[data-testid="project-hooks-trust"]'))[0] === "已信任");
    // The project's own plugins shown, then trusted, in the same screen.
    const plugins = '[data-testid="project-plugins"]';
    await until("the untrusted project plugins", async () => (await textsOf(driver, '[data-testid="project-plugins-trust"]'))[0] === "未信任");
    await click(driver, `${plugins} [data-action="review-hooks"]`);
    expect(((await textsOf(driver, `${plugins} [data-testid="hooks-content"]`))[0] ?? "").includes(pluginMarker), "the project's plugin state is shown before it is trusted");
    await shot("6-plugins-review");
    await click(driver, `${plugins} [data-action="trust-hooks"]`);
    await until("the trusted project plugins", async () => (await textsOf(driver, '[data-testid="project-plugins-trust"]'))[0] === "已信任");
    await click(driver, '[data-action="back"]');
    await click(driver, '.project [data-action="new-session"]');
    await until("the second session", async () => (await call(driver, "session_list", { workingDir: project })).length === 2);
    const second = (await call(driver, "session_list", { workingDir: project })).find((s) => s.id !== session.id);
    await until("the second session open", async () => (await textsOf(driver, ".session-title"))[0] === "新会话");
    await useFakeModel(driver, project, second.id);
    await driver.findElement(By.css(".composer textarea")).sendKeys("What does the hook say?", Key.ENTER);
    await until("the hook's context in the reply", async () => (await textsOf(driver, ".message.assistant .markdown")).some((t) => t.includes(hookMarker)), 60000);
    expect(sentText(model.requests.at(-1)).includes(hookMarker), "the trusted hook's context reaches the model with the prompt");
    expect(sentText(model.requests.at(-1)).includes(pluginMarker), "the trusted project plugin's hook reaches the model with the prompt");
    await until("the hook turn's end", async () => (await textsOf(driver, ".turn-running")).length === 0);
    await shot("7-hook-turn");

    // Memory, a permission rule and a preference saved.
    await click(driver, '[data-action="settings"]');
    await tab("memory");
    await until("the memory files", () => shown(driver, 'textarea[name="memory"]'));
    await typeInto(driver, 'textarea[name="memory"]', "- use pnpm");
    await click(driver, '[data-action="save-memory"]');
    await until("the memory saved", async () => (await call(driver, "memory_load", {})).memory_content === "- use pnpm");
    await tab("permissions");
    await until("the permission rules", () => shown(driver, 'input[name="prefix"]'));
    await typeInto(driver, 'input[name="prefix"]', "npm test");
    await click(driver, '[data-action="add-prefix"]');
    await until("the prefix rule", () => shown(driver, '[data-prefix="npm test"]'));
    expect((await call(driver, "permission_rules_load", {})).prefix_rules.some((r) => r.prefix === "npm test"), "a permission rule is saved");
    await tab("preferences");
    await until("the preferences", () => shown(driver, 'select[name="theme"]'));
    await driver.findElement(By.css('select[name="theme"] option[value="dark"]')).click();
    await until("the theme saved", async () => (await call(driver, "ui_preferences_load", {})).theme === "dark");
    expect(true, "memory, a permission rule and the theme are saved from their screens");
    await shot("8-preferences");

    // The MCP server switched off and on again, then removed after the page asks.
    await tab("mcp");
    const mcpFile = () => JSON.parse(fs.readFileSync(path.join(env.HOME, ".config", "kelvane", "mcp.json"), "utf8")).mcpServers.everything;
    await click(driver, '[data-mcp-server="everything"] [data-action="toggle-mcp"]');
    await until("the server switched off", async () => (await shown(driver, '[data-mcp-server="everything"].disabled')) && mcpFile().disabled === true);
    await click(driver, '[data-mcp-server="everything"] [data-action="toggle-mcp"]');
    await until("the server on and ready again", () => shown(driver, '[data-mcp-server="everything"]:not(.disabled) .mcp-state[data-state="connected"]'), 60000);
    expect(!("disabled" in mcpFile()), "switching a server off and on is stored, and it connects again");
    await click(driver, '[data-mcp-server="everything"] [data-action="delete-mcp"]');
    await click(driver, '[data-testid="confirm-dialog"] [data-action="confirm"]');
    await until("the server removed", async () => !(await shown(driver, '[data-mcp-server="everything"]')));
    const left = JSON.parse(fs.readFileSync(path.join(env.HOME, ".config", "kelvane", "mcp.json"), "utf8"));
    expect(Object.keys(left.mcpServers).length === 0, "deleting an MCP server asks first and removes it from mcp.json");

    // A server saved while the folder's servers still start (one of them never answers) is among
    // them once they are up: the start that read the older list gives way to one that reads this.
    const stdioServer = (name, args) => ({ name, type: "stdio", disabled: false, command: "node", args, url: null, env: {}, headers: {}, timeoutMs: null, trust: false, autoApprove: [] });
    await call(driver, "mcp_config_upsert", { server: stdioServer("silent", ["-e", "setInterval(() => {}, 1000)"]) });
    await call(driver, "mcp_server_statuses", { workingDir: project });
    await call(driver, "mcp_config_upsert", { server: stdioServer("quick", [everything]) });
    await tab("hooks");
    await tab("mcp");
    await until("the server saved during a start connected", () => shown(driver, '[data-mcp-server="quick"] .mcp-state[data-state="connected"]'), 60000);
    expect(true, "a server saved while the servers start connects with them");
    for (const name of ["silent", "quick"]) await call(driver, "mcp_config_delete", { name });

    // The project's own server: blocked until its file is trusted as shown, blocked again once
    // the repository changes the file.
    const repoServer = '[data-testid="mcp-project"] [data-mcp-server="repo-echo"]';
    // Read in one step in the page: the row goes and comes back while MCP restarts.
    const repoState = () => driver.executeScript("return document.querySelector(arguments[0])?.getAttribute('data-state') ?? null", `${repoServer} .mcp-state`);
    await until("the project's server blocked", async () => (await repoState()) === "blocked", 60000);
    expect((await textsOf(driver, '[data-testid="mcp-project-file-trust"]'))[0] === "未信任", "the project's .mcp.json is not trusted");
    expect(!(await shown(driver, '[data-testid="mcp-project"] [data-action="trust-hooks"]')), "the project's servers cannot be trusted before the file is shown");
    await click(driver, '[data-testid="mcp-project"] [data-action="review-hooks"]');
    expect((await textsOf(driver, '[data-testid="mcp-project"] [data-testid="hooks-content"]'))[0] === projectMcp([everything]).trim(), "the project's .mcp.json is shown before it is trusted");
    await shot("9-mcp-project-review");
    await click(driver, '[data-testid="mcp-project"] [data-action="trust-hooks"]');
    await until("the project's server connected", async () => (await repoState()) === "connected", 60000);
    const trustStore = JSON.parse(fs.readFileSync(path.join(env.HOME, ".config", "kelvane", "mcp_trust.json"), "utf8"));
    expect(Object.values(trustStore.projects).some((entry) => entry.path === project && /^[0-9a-f]{64}$/.test(entry.content_hash)), "the trust names the project and its file's hash");
    expect((await textsOf(driver, '[data-testid="mcp-project-file-trust"]'))[0] === "已信任", "the project's .mcp.json is trusted");
    fs.writeFileSync(path.join(project, ".mcp.json"), projectMcp([everything, "stdio"]));
    await call(driver, "mcp_reload", {});
    await tab("hooks");
    await tab("mcp");
    await until("the changed project's server blocked again", async () => (await repoState()) === "blocked", 60000);
    expect((await textsOf(driver, '[data-testid="mcp-project-file-trust"]'))[0] === "未信任", "a changed .mcp.json needs trust again");
    await shot("10-mcp-project-changed");
  } finally {
    await endDrivenTest({ driver, driverProcess, outDir, peer: model, folders: [scratch] });
  }
}

run("extensions test", main);
