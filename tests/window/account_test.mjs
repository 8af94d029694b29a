// The account settings in the real window, driven through WebKitWebDriver against a loopback
// stand-in for the account service and the Sorbel model service (fake_account.mjs).
//
// The program starts in a fresh HOME whose debug settings choose the test deployment, and
// KELVANE_SORBEL_TEST_ORIGIN points that deployment at the stand-in. In the settings the user
// signs in: the view waits while the login is pending until the stand-in completes it as the
// browser would. The free slot then lists the plan's chat models, the coding plan, its
// subscription, the wallet, the token plan and the personal key are shown; a model is hidden, read
// back from the program, and the telemetry switch, held off by the environment, shows it off and
// says why. The user signs out, signs in
// again, and once the service no longer accepts the login, a refresh of the free slot's models
// (or a load of the view's still under way, whichever meets it first) signs the view out. On the English page, a service answering 500, a cut-off reply or
// nothing at all is explained in English. A screenshot of each step is kept in the output folder.
//
//   node account_test.mjs --kelvane build/app/kelvane --driver /usr/bin/WebKitWebDriver \
//       --modules .cache/window-tests/node_modules --out build/account-test
import fs from "node:fs";
import path from "node:path";
import { expect, option, until } from "./checks.mjs";
import { endDrivenTest, freshHome, pageHelpers, run, screenshot, startDriver, startWindowManager } from "./desktop.mjs";
import { startFakeAccount } from "./fake_account.mjs";

const kelvane = path.resolve(option("--kelvane"));
const driverProgram = option("--driver");
const modules = path.resolve(option("--modules"));
const outDir = path.resolve(option("--out"));
const { By, call, click, textsOf } = pageHelpers(modules);

const shownOnce = async (driver, selector) => (await driver.findElements(By.css(selector))).length === 1;
const textOf = async (driver, selector) => (await textsOf(driver, selector)).join("|");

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
    await until("the signed-out account", () => shownOnce(driver, '[data-testid="account-signed-out"]'));
    await click(driver, '[data-action="sign-in"]');
    await until("the pending login", () => shownOnce(driver, '[data-testid="login-pending"]'));
    await until("a poll of the login", () => service.polls() >= 1);
    expect((await textOf(driver, '[data-testid="login-pending"]')).includes("正在等待浏览器完成登录"), "the view waits for the browser");
    const href = await driver.findElement(By.css('[data-testid="login-pending"] a')).getAttribute("href");
    expect(/sid=[0-9a-f-]{36}/.test(href), "the login page's address carries the login session");
    await shot("1-login-pending");

    service.completeLogin();
    await until("the signed-in account", () => shownOnce(driver, '[data-testid="account-signed-in"]'));
    expect((await textOf(driver, '[data-testid="account-user"]')).includes("Ada 测试"), "the view names the user");
    await until("the free slot's models", async () => (await textsOf(driver, '[data-slot="free"] .slot-model')).length === 2);
    const freeModels = await driver.executeScript('return [...document.querySelectorAll(\'[data-slot="free"] .slot-model\')].map((e) => e.dataset.model);');
    expect(freeModels.join(",") === "glm-4.6,deepseek-v3.2", "the free slot lists the plan's chat models");
    expect((await textOf(driver, '[data-slot="free"] .slot-model')).includes("200000 tokens"), "the service's context window is shown");
    expect((await textOf(driver, '[data-testid="coding-plan"]')).includes("Coding Plan Lite"), "the coding plan is shown");
    expect((await textOf(driver, '[data-testid="coding-plan"]')).includes("25%"), "the plan's usage is shown");
    expect((await textOf(driver, '[data-testid="plan-subscriptions"]')).includes("生效中"), "the plan's subscription is shown");
    expect((await textOf(driver, '[data-testid="wallet"]')).includes("88.5"), "the wallet's balance is shown");
    expect((await textOf(driver, '[data-testid="token-plan"]')).includes("Token Pro"), "the token plan is shown");
    expect((await textOf(driver, '[data-testid="account-team"]')).includes("未加入团队"), "an account without a team says so");
    expect((await textOf(driver, ".account-keys")).includes("我的余额密钥"), "the personal key is listed");
    await shot("2-signed-in");

    await click(driver, '[data-slot="free"] [data-model="deepseek-v3.2"] [data-action="toggle-model"]');
    await until("the model hidden in the program", async () => (await call(driver, "sorbel_status", {})).free.disabled_models.includes("deepseek-v3.2"));
    expect(true, "a model of the free slot is hidden through the settings");
    // The tests run with KELVANE_TELEMETRY=0, which keeps the export off whatever the switch says:
    // the switch shows it off, cannot be turned on, and says why.
    expect(process.env.KELVANE_TELEMETRY === "0", "the test runs with the export held off");
    expect((await call(driver, "ui_preferences_load", {})).telemetry_enabled === true, "the interface preference itself is on");
    const telemetrySwitch = await driver.findElement(By.css('[data-action="toggle-telemetry"]'));
    expect(!(await telemetrySwitch.isSelected()), "the telemetry switch shows the export off");
    expect(!(await telemetrySwitch.isEnabled()), "the telemetry switch cannot be switched");
    expect((await textOf(driver, '[data-testid="telemetry-held"]')).includes("KELVANE_TELEMETRY"), "the settings name the variable that holds it off");
    await shot("3-model-hidden");

    await click(driver, '[data-action="sign-out"]');
    await until("the signed-out view", () => shownOnce(driver, '[data-testid="account-signed-out"]'));
    expect((await call(driver, "auth_status", {})).logged_in === false, "signing out ends the program's login");
    expect((await textsOf(driver, '[data-testid="session-expired"]')).length === 0, "a sign-out is not an expiry");
    await shot("4-signed-out");

    await click(driver, '[data-action="sign-in"]');
    await until("signed in again", () => shownOnce(driver, '[data-testid="account-signed-in"]'));
    await until("the free slot after signing in again", () => shownOnce(driver, '[data-slot="free"] [data-action="refresh-models"]'));
    await shot("5-signed-in-again");

    // On the English page a service that fails is explained in English.
    await click(driver, '[data-action="language"]');
    await until("English", async () => (await textsOf(driver, '[data-action="sign-out"]'))[0] === "Sign out");
    for (const [mode, words] of [
      [500, "The service returned an error (500)"],
      ["malformed", "The service's answer is not valid JSON"],
      ["drop", "Cannot connect to the service"],
    ]) {
      service.failWith(mode);
      await driver.actions().sendKeys("\uE00C").perform();
      await until("the settings closed", async () => (await driver.findElements(By.css('[data-testid="account-settings"]'))).length === 0);
      await click(driver, '[data-action="settings"]');
      await until(`the coding plan after a ${mode} answer`, async () => (await textOf(driver, '[data-testid="coding-plan"]')).includes(words));
      expect(!/[\u3000-\u9fff\uff00-\uffef]/.test(await textOf(driver, '[data-testid="coding-plan"]')), `the ${mode} failure has no Chinese`);
    }
    await shot("5b-english-failure");
    service.failWith(null);
    await click(driver, '[data-action="language"]');
    await until("Chinese again", async () => (await textsOf(driver, '[data-action="sign-out"]'))[0] === "退出登录");
    await driver.actions().sendKeys("\uE00C").perform();
    await until("the settings closed", async () => (await driver.findElements(By.css('[data-testid="account-settings"]'))).length === 0);
    await click(driver, '[data-action="settings"]');
    await until("the free slot once the service answers", () => shownOnce(driver, '[data-slot="free"] [data-action="refresh-models"]'));
    service.expireLogin();
    // A load the view still has under way may meet the expiry before the refresh does; it signs
    // the view out the same way, and the refresh is gone by then.
    await until("the refresh clicked, or the view signed out", async () => {
      if (await shownOnce(driver, '[data-testid="session-expired"]')) return true;
      const [refresh] = await driver.findElements(By.css('[data-slot="free"] [data-action="refresh-models"]'));
      if (!refresh) return false;
      await refresh.click();
      return true;
    });
    await until("the expired sign-in", () => shownOnce(driver, '[data-testid="session-expired"]'));
    expect((await textOf(driver, '[data-testid="session-expired"]')) === "登录已过期，请重新登录", "the view says the sign-in expired");
    expect(await shownOnce(driver, '[data-action="sign-in"]'), "the view offers to sign in again");
    expect((await call(driver, "auth_status", {})).logged_in === false, "the program has dropped the expired login");
    expect((await call(driver, "sorbel_status", {})).free.bound === false, "the free slot is emptied");
    await shot("6-expired");
  } finally {
    await endDrivenTest({ driver, driverProcess, outDir, peer: service, folders: [scratch] });
  }
}

run("account test", main);
