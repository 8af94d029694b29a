// The hosted model service set up with a key of the user's own, in the real window, driven
// through WebKitWebDriver against the loopback stand-in of the account and model service
// (fake_account.mjs).
//
// The user signs in, then on the account page tests a key the service refuses (its reason is
// shown beside the key) and one it accepts, fetches that key's models, leaves one out and saves:
// the pro slot lists the chosen model and the program keeps the key with it. The slot's models
// are chosen again from a fresh list, binding an empty key is refused where the user asked, the
// service's addresses are shown, and the model catalogue is browsed. A screenshot of each step is
// kept in the output folder.
//
//   node model_service_test.mjs --kelvane build/app/kelvane --driver /usr/bin/WebKitWebDriver \
//       --modules .cache/window-tests/node_modules --out build/model-service-test
import fs from "node:fs";
import path from "node:path";
import { expect, option, until } from "./checks.mjs";
import { endDrivenTest, freshHome, pageHelpers, run, screenshot, startDriver, startWindowManager } from "./desktop.mjs";
import { kRejectedKeyPrefix, startFakeAccount } from "./fake_account.mjs";

const kelvane = path.resolve(option("--kelvane"));
const driverProgram = option("--driver");
const modules = path.resolve(option("--modules"));
const outDir = path.resolve(option("--out"));
const { call, click, shown, textsOf, typeInto } = pageHelpers(modules);

const textOf = async (driver, selector) => (await textsOf(driver, selector)).join("|");
const kProKey = "sk-pro-window-test-0002";

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const { scratch, home, env } = freshHome("scratch-", outDir);
  const config = path.join(home, ".config", "kelvane");
  fs.mkdirSync(config, { recursive: true });
  fs.writeFileSync(path.join(config, "debug.json"), JSON.stringify({ sorbel_env: "test" }));
  const service = await startFakeAccount();
  env.KELVANE_SORBEL_TEST_ORIGIN = service.origin;
  await startWindowManager(scratch, env);
  const { driver, driverProcess } = await startDriver({ kelvane, driverProgram, modules, env });
  const shot = (name) => screenshot(driver, path.join(outDir, `${name}.png`));
  try {
    await click(driver, '[data-action="settings"]');
    await click(driver, '[data-action="sign-in"]');
    await until("the pending login", () => shown(driver, '[data-testid="login-pending"]'));
    service.completeLogin();
    await until("the signed-in account", () => shown(driver, '[data-testid="account-signed-in"]'));
    await until("the service's addresses", async () => (await textOf(driver, '[data-testid="sorbel-base-urls"]')).includes(`${service.origin}/v1`));

    // A key the service refuses, then one it takes.
    await typeInto(driver, 'input[name="sorbelKey"]', `${kRejectedKeyPrefix}0001`);
    await click(driver, '[data-action="test-sorbel-key"]');
    await until("the refused key", () => shown(driver, '[data-testid="sorbel-key-test"][data-ok="false"]'));
    expect((await textOf(driver, '[data-testid="sorbel-key-test"]')).length > 0, "the service's reason is shown beside the key");
    expect((await call(driver, "sorbel_status", {})).pros.every((p) => !p.bound), "a tested key is not stored");
    await shot("1-key-refused");
    await typeInto(driver, 'input[name="sorbelKey"]', kProKey);
    await click(driver, '[data-action="test-sorbel-key"]');
    await until("the accepted key", () => shown(driver, '[data-testid="sorbel-key-test"][data-ok="true"]'));
    await click(driver, '[data-action="fetch-sorbel-models"]');
    await until("the key's models", async () => (await textsOf(driver, '[data-testid="sorbel-key-models"] .slot-model')).length === 2);
    const offered = await driver.executeScript('return [...document.querySelectorAll(\'[data-testid="sorbel-key-models"] .slot-model\')].map((e) => e.dataset.model);');
    expect(offered.join(",") === "glm-4.6,deepseek-v3.2", `the chat models are offered, the embedding model is not (${offered})`);
    await click(driver, '[data-testid="sorbel-key-models"] [data-model="deepseek-v3.2"] input');
    await shot("2-models-chosen");
    await click(driver, '[data-action="save-sorbel-key"]');
    await until("the pro slot", () => shown(driver, '[data-slot="pro:pro"] [data-model="glm-4.6"]'));
    const saved = (await call(driver, "sorbel_status", {})).pros[0];
    expect(saved.bound && saved.enabled_models.join(",") === "glm-4.6", `the program keeps the key with the chosen model (${saved.enabled_models})`);
    expect(!(await shown(driver, '[data-slot="pro:pro"] [data-model="deepseek-v3.2"]')), "the model left out is not listed");
    expect(!(await textOf(driver, '[data-testid="account-settings"]')).includes(kProKey), "the key itself is not shown once saved");

    // The slot's models chosen again.
    await click(driver, '[data-slot="pro:pro"] [data-action="choose-models"]');
    await until("the fresh list", () => shown(driver, '[data-choice-model="deepseek-v3.2"]'));
    await click(driver, '[data-choice-model="deepseek-v3.2"] input');
    await click(driver, '[data-action="save-model-choice"]');
    await until("both models enabled", async () => (await call(driver, "sorbel_status", {})).pros[0].enabled_models.length === 2);
    await until("both models listed", () => shown(driver, '[data-slot="pro:pro"] [data-model="deepseek-v3.2"]'));
    await shot("3-slot-models");

    // An empty key is refused where the user asked.
    await typeInto(driver, 'input[name="sorbelKey"]', "   ");
    await click(driver, '[data-action="bind-sorbel-key"]');
    await until("the refusal", async () => (await textOf(driver, '[data-testid="sorbel-key-error"]')) === "API Key 不能为空");
    expect((await call(driver, "sorbel_status", {})).pros[0].enabled_models.length === 2, "a refused binding changes nothing");

    // The catalogue.
    await click(driver, '[data-action="browse-catalogue"]');
    await until("the catalogue", () => shown(driver, '[data-catalogue-model="glm-4.6"]'));
    expect((await textOf(driver, '[data-catalogue-model="glm-4.6"]')).includes("代码"), "a model's tags are shown");
    expect((await textOf(driver, '[data-catalogue-model="glm-4.6"]')).includes("200000"), "its context length is shown");
    expect(service.requests.includes("GET /v1/open/model/model_list"), "the catalogue comes from the service");
    await shot("4-catalogue");
  } finally {
    await endDrivenTest({ driver, driverProcess, outDir, peer: service, folders: [scratch] });
  }
}

run("model service test", main);
