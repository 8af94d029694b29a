// The provider settings in the real window, driven through WebKitWebDriver against a loopback
// model service that speaks the OpenAI-compatible and the Anthropic protocols.
//
// The program starts in a fresh HOME (under the output folder) with a project handed to it on the
// command line and no provider. A new session shows the first-run notice and the composer leads to
// the settings; there a provider is added through the form (its faults shown inline first), tested
// (the connection's message is shown), saved with its key stored in full, then disabled and
// enabled again. A second provider on the Anthropic protocol is added and tested, the two are
// reordered, and the first one's stored key is shown on request and hidden again. The session's
// header then picks the first provider's model, a permission mode and a reasoning effort, and a
// prompt typed into the composer streams the model's reply; a second prompt with the other
// provider's model carries the effort to the model. Last, the interface preferences: a dark theme
// and a larger text size chosen in the settings change the page at once, and the program started
// again opens with them. A screenshot of each step is kept in the output folder.
//
//   node settings_test.mjs --kelvane build/app/kelvane --driver /usr/bin/WebKitWebDriver \
//       --modules .cache/window-tests/node_modules --out build/settings-test
import fs from "node:fs";
import path from "node:path";
import { expect, option, until } from "./checks.mjs";
import { freshHome, isRunning, pageHelpers, programPid, run, screenshot, startDriver, startWindowManager, endDrivenTest } from "./desktop.mjs";
import { startFakeModel, text } from "./fake_model.mjs";

const kelvane = path.resolve(option("--kelvane"));
const driverProgram = option("--driver");
const modules = path.resolve(option("--modules"));
const outDir = path.resolve(option("--out"));
const { By, Key, call, click, enterText, textsOf, typeInto } = pageHelpers(modules);

const valueOf = (driver, selector) => driver.findElement(By.css(selector)).getAttribute("value");
const typeOf = (driver, selector) => driver.findElement(By.css(selector)).getAttribute("type");
// What the page shows of the interface preferences: the theme on the root element, the page's
// background colour, and the zoom the text size stands for.
const looks = (driver) =>
  driver.executeScript(`const root = document.documentElement;
    return { theme: root.dataset.theme, background: getComputedStyle(root).backgroundColor,
             zoom: getComputedStyle(root).getPropertyValue("--ui-zoom").trim() };`);
const rowIds = (driver) =>
  driver.executeScript('return [...document.querySelectorAll(".provider-row")].map((row) => row.dataset.providerId);');

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const { scratch, env } = freshHome("scratch-", outDir);
  const project = path.join(scratch, "shop");
  fs.mkdirSync(project);
  fs.writeFileSync(path.join(project, "README.md"), "shop\n");
  await startWindowManager(scratch, env);
  const model = await startFakeModel([text("你好，我是本地的模型。"), text("这是 Anthropic 协议的回答。")]);
  let { driver, driverProcess } = await startDriver({ kelvane, driverProgram, modules, env, args: ["--open", project] });
  const shot = (name) => screenshot(driver, path.join(outDir, `${name}.png`));
  try {
    await until("the project handed over at launch", async () => (await textsOf(driver, ".project-name")).includes("shop"));
    await click(driver, '.project [data-action="new-session"]');
    await until("the first-run notice", async () => (await textsOf(driver, '[data-testid="first-run"]')).length === 1);
    expect((await textsOf(driver, '[data-testid="first-run"]'))[0].includes("还没有配置模型服务"), "a session without a provider says so");
    await shot("1-first-run");

    const composer = await driver.findElement(By.css(".composer textarea"));
    await composer.sendKeys("hello", Key.ENTER);
    await until("the settings opened by the composer", async () => (await driver.findElements(By.css('[data-testid="settings"]'))).length === 1);
    expect((await textsOf(driver, ".message.user")).length === 0 && model.requests.length === 0, "the composer sends nothing without a provider");
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await until("the conversation again", async () => (await driver.findElements(By.css('[data-testid="settings"]'))).length === 0);
    expect(true, "Escape leaves the settings");

    await click(driver, '[data-action="settings"]');
    // The service's addresses arrive after the screen is drawn and push the button down: a click
    // aimed before they are shown may land beside it.
    await until("the service's addresses", async () => (await textsOf(driver, '[data-testid="sorbel-base-urls"]')).length === 1);
    await click(driver, '[data-action="add-provider"]');
    await click(driver, '[data-preset=""]');
    await typeInto(driver, '.provider-editor input[name="id"]', "local");
    await typeInto(driver, '.provider-editor input[name="baseUrl"]', "127.0.0.1/v1");
    await click(driver, '[data-action="save-provider"]');
    await until("the form's faults", async () => (await driver.findElements(By.css(".field-error"))).length === 2);
    const faults = await textsOf(driver, ".field-error");
    expect(faults.some((f) => f.includes("http")) && faults.some((f) => f.includes("模型")), "the form shows its faults inline");
    await shot("2-form-faults");

    await enterText(driver, await driver.findElement(By.css('.provider-editor input[name="displayName"]')), "本地模型");
    await typeInto(driver, '.provider-editor input[name="baseUrl"]', model.url);
    await typeInto(driver, '.provider-editor input[name="apiKey"]', "sk-local-secret-1234");
    await typeInto(driver, '.provider-editor input[name="model-0"]', "fake-model");
    await click(driver, '[data-action="test"]');
    await until("the test's message", async () => (await textsOf(driver, '[data-testid="test-result"]')).length === 1);
    const outcome = await driver.findElement(By.css('[data-testid="test-result"]'));
    expect((await outcome.getAttribute("class")).includes("ok") && (await outcome.getText()).length > 0, "the connection test shows its message");
    expect(model.listed.includes("Bearer sk-local-secret-1234"), "the test sends the key typed in the form");
    await shot("3-tested");

    await click(driver, '[data-action="save-provider"]');
    await until("the saved provider", async () => (await textsOf(driver, '[data-provider-id="local"] .provider-name')).length === 1);
    expect((await textsOf(driver, '[data-provider-id="local"] .provider-name'))[0].includes("本地模型"), "the list shows the saved provider");
    expect((await call(driver, "provider_reveal_key", { name: "local" })) === "sk-local-secret-1234", "the key is stored in full");

    await click(driver, '[data-provider-id="local"] [data-action="edit"]');
    const masked = await valueOf(driver, '.provider-editor input[name="apiKey"]');
    expect(masked !== "sk-local-secret-1234" && masked.includes("•"), "the form shows the stored key masked");
    await click(driver, '[data-action="save-provider"]');
    await until("the list again", async () => (await driver.findElements(By.css('[data-provider-id="local"]'))).length === 1);
    const kept = await call(driver, "provider_reveal_key", { name: "local" });
    expect(kept === "sk-local-secret-1234", "saving the masked key unchanged keeps the stored key");
    await shot("4-saved");

    await click(driver, '[data-provider-id="local"] [data-action="toggle-disabled"]');
    await until("the disabled provider", async () => (await driver.findElements(By.css('[data-provider-id="local"].disabled'))).length === 1);
    expect((await call(driver, "providers_get", {})).providers.local.disabled === true, "disabling a provider saves it disabled");
    await click(driver, '[data-provider-id="local"] [data-action="toggle-disabled"]');
    await until("the enabled provider", async () => (await driver.findElements(By.css('[data-provider-id="local"].disabled'))).length === 0);
    expect(!(await call(driver, "providers_get", {})).providers.local.disabled, "enabling it again saves it enabled");

    await click(driver, '[data-action="add-provider"]');
    await click(driver, '[data-preset=""]');
    await typeInto(driver, '.provider-editor input[name="id"]', "anth");
    await driver.findElement(By.css('.provider-editor select[name="type"] option[value="anthropic"]')).click();
    await typeInto(driver, '.provider-editor input[name="baseUrl"]', model.root);
    await typeInto(driver, '.provider-editor input[name="apiKey"]', "sk-ant-local-5678");
    await typeInto(driver, '.provider-editor input[name="model-0"]', "fake-claude");
    await click(driver, '[data-action="test"]');
    await until("the second test's message", async () => (await textsOf(driver, '[data-testid="test-result"]')).length === 1);
    const second = await driver.findElement(By.css('[data-testid="test-result"]'));
    expect((await second.getAttribute("class")).includes("ok"), "the Anthropic provider passes its connection test");
    await click(driver, '[data-action="save-provider"]');
    await until("two providers", async () => (await rowIds(driver)).length === 2);
    expect((await call(driver, "providers_get", {})).providers.anth.type === "claude", "the second provider is saved on the Anthropic protocol");

    expect((await rowIds(driver)).join() === "anth,local", "providers never ordered are listed by id");
    expect(!(await driver.findElement(By.css('[data-provider-id="anth"] [data-action="move-up"]')).isEnabled()), "the first provider cannot move up");
    const upLabel = await driver.findElement(By.css('[data-provider-id="local"] [data-action="move-up"]')).getAttribute("aria-label");
    expect(upLabel === "上移「本地模型」", "the move button names its provider");
    await click(driver, '[data-provider-id="local"] [data-action="move-up"]');
    await until("the new order", async () => (await rowIds(driver)).join() === "local,anth");
    const ordered = (await call(driver, "providers_get", {})).providers;
    expect(ordered.local.order === 0 && ordered.anth.order === 1, "moving a provider up stores the order shown");
    await shot("5-reordered");

    await click(driver, '[data-provider-id="local"] [data-action="edit"]');
    const key = '.provider-editor input[name="apiKey"]';
    await click(driver, '[data-action="reveal-key"]');
    await until("the stored key shown", async () => (await valueOf(driver, key)) === "sk-local-secret-1234");
    expect((await typeOf(driver, key)) === "text", "the stored key is shown in the clear on request");
    await shot("6-key-shown");
    await click(driver, '[data-action="reveal-key"]');
    await until("the key hidden", async () => (await valueOf(driver, key)).includes("•"));
    expect((await typeOf(driver, key)) === "password", "hiding the key shows the masked key again");
    await click(driver, '[data-action="reveal-key"]');
    await until("the stored key shown again", async () => (await valueOf(driver, key)) === "sk-local-secret-1234");
    await click(driver, '[data-action="save-provider"]');
    await until("the list after the save", async () => (await rowIds(driver)).length === 2);
    expect((await call(driver, "provider_reveal_key", { name: "local" })) === "sk-local-secret-1234", "saving while the key is shown keeps the stored key");

    await click(driver, '[data-action="back"]');
    await until("the notice gone", async () => (await driver.findElements(By.css('[data-testid="first-run"]'))).length === 0);
    const choice = '[data-testid="model-picker"] option[data-provider="local"][data-model="fake-model"]';
    await until("the model in the picker", async () => (await driver.findElements(By.css(choice))).length === 1);
    await driver.findElement(By.css(choice)).click();
    await driver.findElement(By.css('[data-testid="mode-picker"] option[value="auto"]')).click();
    await until("the permission mode stored", async () => (await call(driver, "session_list", { workingDir: project }))[0].permission_mode === "auto");
    await driver.findElement(By.css('[data-testid="effort-picker"] option[value="high"]')).click();
    await until("the session's settings", async () => {
      const [now] = await call(driver, "session_list", { workingDir: project });
      return now.provider === "local" && now.model === "fake-model" && now.permission_mode === "auto" && now.reasoning_effort === "high";
    });
    expect(true, "the header's pickers change the session's provider, model, permission mode and reasoning effort");
    const shown = await textsOf(driver, '.session-settings option:checked');
    expect(shown.join("|") === "本地模型 / fake-model|高|完全自动", "the header shows the current choice");

    const box = await driver.findElement(By.css(".composer textarea"));
    await box.sendKeys("Say hello", Key.ENTER);
    await until("the streamed reply", async () => (await textsOf(driver, ".message.assistant .markdown")).some((t) => t.includes("本地的模型")));
    expect(model.requests.length === 1 && model.requests[0].model === "fake-model", "the prompt goes to the chosen model");
    expect(!("reasoning_effort" in model.requests[0]), "an own OpenAI-compatible provider is sent no reasoning effort");
    await until("the turn's end", async () => (await textsOf(driver, ".turn-running")).length === 0);
    await shot("7-reply");

    await driver.findElement(By.css('[data-testid="model-picker"] option[data-provider="anth"][data-model="fake-claude"]')).click();
    await until("the other provider's model", async () => (await call(driver, "session_list", { workingDir: project }))[0].provider === "anth");
    await driver.findElement(By.css(".composer textarea")).sendKeys("Think hard", Key.ENTER);
    await until("the second reply", async () => (await textsOf(driver, ".message.assistant .markdown")).some((t) => t.includes("Anthropic 协议")));
    expect(model.paths[1] === "/v1/messages" && model.requests[1].model === "fake-claude", "the second prompt goes to the Anthropic provider");
    expect(JSON.stringify(model.requests[1].output_config) === '{"effort":"high"}', "the Anthropic request carries the session's reasoning effort");
    await until("the second turn's end", async () => (await textsOf(driver, ".turn-running")).length === 0);
    await shot("8-effort-reply");

    const before = await looks(driver);
    expect(before.theme === "light" && before.zoom === "1", `the page starts light at its own size: ${JSON.stringify(before)}`);
    await click(driver, '[data-action="settings"]');
    await click(driver, '.settings-tabs [data-tab="preferences"]');
    await until("the preferences", async () => (await driver.findElements(By.css('select[name="theme"]'))).length === 1);
    await driver.findElement(By.css('select[name="theme"] option[value="dark"]')).click();
    await driver.findElement(By.css('select[name="interface_text_size"] option[value="large"]')).click();
    const dark = await until("the dark theme and the larger text", async () => {
      const now = await looks(driver);
      return now.theme === "dark" && now.zoom === "1.1" && now.background !== before.background && now;
    });
    expect(true, `the chosen theme and text size change the page at once: ${JSON.stringify(dark)}`);
    await shot("9-dark-theme");

    const pid = await programPid(driverProcess);
    process.kill(pid, "SIGKILL");
    await until("the program to end", () => !isRunning(pid));
    await driver.quit().catch(() => {});
    fs.writeFileSync(path.join(outDir, "driver-1.log"), driverProcess.log);
    driverProcess.kill("SIGTERM");
    ({ driver, driverProcess } = await startDriver({ kelvane, driverProgram, modules, env, args: ["--open", project] }));
    await until("the project after the restart", async () => (await textsOf(driver, ".project-name")).includes("shop"));
    const again = await until("the stored preferences applied", async () => {
      const now = await looks(driver);
      return now.theme === "dark" && now.zoom === "1.1" && now;
    });
    expect(again.background === dark.background, `the program started again opens with the dark theme and the larger text: ${JSON.stringify(again)}`);
    await shot("10-dark-after-restart");
  } finally {
    await endDrivenTest({ driver, driverProcess, outDir, peer: model, folders: [scratch] });
  }
}

run("settings test", main);
