// What the window tests share to run the program: child processes whose output is kept for the
// report of a failure, a free loopback port, the window manager and WebKitWebDriver in a fresh
// HOME, and screenshots taken once the page has painted.
//
//   const desktop = await openDesktop({ kelvane, driverProgram, modules });
//   ... desktop.driver ...
//   await desktop.close();
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { until } from "./checks.mjs";

export const children = [];

export function start(program, args, env, logName) {
  const child = spawn(program, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  child.log = "";
  const keep = (chunk) => {
    child.log += chunk.toString();
  };
  child.stdout.on("data", keep);
  child.stderr.on("data", keep);
  child.logName = logName;
  children.push(child);
  return child;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A scratch folder with an empty HOME and a login shell that prints no variable, so that nothing
// of the machine's profile takes part; the environment the program runs in. It lies in the
// system's temporary folder unless `base` names another.
export function freshHome(prefix, base = os.tmpdir()) {
  fs.mkdirSync(base, { recursive: true });
  const scratch = fs.mkdtempSync(path.join(base, prefix));
  const home = path.join(scratch, "home");
  fs.mkdirSync(home);
  const shell = path.join(scratch, "shell.sh");
  fs.writeFileSync(shell, "#!/bin/sh\nprintf '__KELVANE_ENV_START__\\n__KELVANE_ENV_END__'\n", {
    mode: 0o700,
  });
  const env = { ...process.env, HOME: home, SHELL: shell };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  return { scratch, home, env };
}

export async function startWindowManager(scratch, env) {
  const ready = path.join(scratch, "openbox-ready");
  start("openbox", ["--startup", `touch ${ready}`], env, "openbox");
  await until("the window manager", () => fs.existsSync(ready));
}

// WebKitWebDriver, and through it the program with its automation switched on.
export async function startDriver({ kelvane, driverProgram, modules, env, args = [] }) {
  const require = createRequire(path.join(modules, "..", "package.json"));
  const { Builder, Capabilities } = require("selenium-webdriver");
  const port = await freePort();
  const driverProcess = start(driverProgram, [`--port=${port}`], env, "WebKitWebDriver");
  await until("WebKitWebDriver", async () => {
    try {
      return (await fetch(`http://127.0.0.1:${port}/status`)).ok;
    } catch {
      return false;
    }
  });
  const capabilities = new Capabilities({
    browserName: "Kelvane",
    "webkitgtk:browserOptions": { binary: kelvane, args: ["--automation", ...args] },
  });
  const driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities(capabilities)
    .build();
  return { driver, driverProcess };
}

// Two animation frames: the page has painted what it shows before the picture is taken.
export async function screenshot(driver, file) {
  await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    requestAnimationFrame(() => requestAnimationFrame(() => done(true)));`);
  fs.writeFileSync(file, Buffer.from(await driver.takeScreenshot(), "base64"));
  console.log(`screenshot: ${file}`);
}

// Runs a test's main function and reports it; on a failure every child's output follows.
export function run(name, main) {
  main()
    .then(() => console.log(`${name} passed`))
    .catch((error) => {
      console.error(`${name} failed: ${error.stack || error}`);
      for (const child of children) console.error(`--- ${child.logName}\n${child.log}`);
      process.exitCode = 1;
    })
    .finally(() => {
      for (const child of children) child.kill("SIGTERM");
    });
}

// What the tests do on the page: call the shell through the page's bridge, read texts, click once
// an element is shown, and enter text as an input method does.
export function pageHelpers(modules) {
  const require = createRequire(path.join(modules, "..", "package.json"));
  const { By, Key } = require("selenium-webdriver");

  // One command of the shell, called by the page's own bridge.
  async function call(driver, command, args) {
    const answer = await driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.__KELVANE__.invoke(arguments[0], arguments[1]).then(
         (result) => done({ ok: true, result }), (error) => done({ ok: false, error }));`,
      command,
      args,
    );
    if (!answer.ok) throw new Error(`${command} failed: ${JSON.stringify(answer.error)}`);
    return answer.result;
  }

  const textsOf = (driver, selector) =>
    driver.executeScript(
      "return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim());",
      selector,
    );

  async function click(driver, selector) {
    await until(`${selector} to be shown`, async () => (await driver.findElements(By.css(selector))).length > 0);
    await driver.findElement(By.css(selector)).click();
  }

  // Chinese text reaches an input through an input method, not as key presses; the driver's keys
  // cannot type it, so the value is set as the input method would and the page hears the input.
  async function enterText(driver, input, value) {
    await driver.executeScript(
      `const input = arguments[0];
       input.focus();
       input.value = arguments[1];
       input.dispatchEvent(new InputEvent("input", { bubbles: true, data: arguments[1] }));`,
      input,
      value,
    );
  }


  return { By, Key, call, click, enterText, textsOf };
}
