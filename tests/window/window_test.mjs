// The desktop window end to end, driven through WebKitWebDriver.
//
// Run under virtual_screen (a screen larger than the window): starts openbox, a loopback web server for
// the frame of another origin and WebKitWebDriver, which starts `kelvane --automation` in a fresh
// HOME deeper than a Unix socket's name can reach. Then, in this order: the window is 1280x800 and
// cannot be made smaller than 960x600; the page calls a command over the IPC scheme; a frame of
// another origin cannot reach the bridge and its call is refused by the shell; the window carries
// the product's icon; closing the window through the window manager hides it and the process
// lives; a second launch with an open link shows it again and the page receives the
// "open-workspace" event. A screenshot of the window, taken from the screen, is kept in the output
// folder.
//
//   node window_test.mjs --kelvane build/app/kelvane --driver /usr/bin/WebKitWebDriver \
//       --modules .cache/window-tests/node_modules --out build/window-test
//
// Every wait is on a condition with a time-out; nothing sleeps for a fixed time.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import zlib from "node:zlib";
import { expect, kWait, option, until } from "./checks.mjs";
import { freshHome, run, screenshot, startDriver, startWindowManager, endDrivenTest } from "./desktop.mjs";

const kelvane = path.resolve(option("--kelvane"));
const driverProgram = option("--driver");
const modules = path.resolve(option("--modules"));
const outDir = path.resolve(option("--out"));

// The page of another origin: it tries the bridge of its parent and a call of its own with a
// guessed key, and reports what happened.
const kFramePage = `<!doctype html><meta charset="utf-8"><p>a frame of another origin</p><script>
const result = { own: typeof window.__KELVANE__ };
try { result.parent = typeof window.parent.__KELVANE__; } catch (error) { result.parent = "blocked"; }
fetch("ipc://localhost/app_data_path", {
  method: "POST",
  headers: { "Content-Type": "application/json", "x-kelvane-invoke-key": "0".repeat(64) },
  body: "{}"
}).then((response) => response.text().then((text) => { result.call = "answered " + response.status + " " + text; }),
        () => { result.call = "failed"; })
  .finally(() => parent.postMessage(result, "*"));
</script>`;

function wmctrl(args) {
  return spawnSync("wmctrl", args, { encoding: "utf8", timeout: 5000 });
}

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  // A home folder as deep as a user's may be: the program's single-instance socket lies deeper
  // than a Unix socket's name can reach (107 bytes), and the program starts, and hands the second
  // launch below over, all the same.
  const { scratch, home, env } = freshHome(`kelvane-window-${"deep-".repeat(16)}`);
  const socket = path.join(home, ".config", "kelvane", "single-instance.sock");
  expect(socket.length > 107, `the program's socket lies ${socket.length} bytes deep`);
  const project = path.join(scratch, "project");
  fs.mkdirSync(project);
  await startWindowManager(scratch, env);

  const server = http.createServer((request, response) => {
    response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    response.end(kFramePage);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const frameUrl = `http://127.0.0.1:${server.address().port}/frame.html`;

  const { driver, driverProcess } = await startDriver({ kelvane, driverProgram, modules, env });
  try {
    await until("the page and its bridge", () =>
      driver.executeScript(
        "return document.readyState === 'complete' && typeof window.__KELVANE__ === 'object';",
      ),
    );

    const rect = await driver.manage().window().getRect();
    const inner = await driver.executeScript("return [window.innerWidth, window.innerHeight];");
    console.log(`window rect ${JSON.stringify(rect)}, page ${inner.join("x")}`);
    expect(inner[0] === 1280 && inner[1] === 800, "the window is 1280x800");
    await driver.manage().window().setRect({ width: 400, height: 300 });
    const shrunk = await until("the window to settle after the resize", async () => {
      const size = await driver.executeScript("return [window.innerWidth, window.innerHeight];");
      return size[0] !== 1280 || size[1] !== 800 ? size : null;
    }, 5000).catch(() => driver.executeScript("return [window.innerWidth, window.innerHeight];"));
    console.log(`after asking for 400x300 the page is ${shrunk.join("x")}`);
    expect(shrunk[0] >= 960 && shrunk[1] >= 600, "the window stays at least 960x600");
    // The window holds the menu bar above the page: its own height is the page's and the bar's.
    expect(rect.height > 800, `the menu bar stands above the page (${rect.height - 800} px)`);
    await driver.manage().window().setRect({ width: rect.width, height: rect.height });
    await until("the page back at 1280x800", async () => {
      const size = await driver.executeScript("return [window.innerWidth, window.innerHeight];");
      return size[0] === 1280 && size[1] === 800;
    });

    const answer = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      window.__KELVANE__.invoke("app_data_path", {}).then(
        (result) => done({ ok: true, result }), (error) => done({ ok: false, error: String(error) }));`);
    expect(
      answer.ok && answer.result === path.join(home, ".config", "kelvane"),
      `the page called app_data_path over the IPC scheme: ${JSON.stringify(answer)}`,
    );
    const unknown = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      window.__KELVANE__.invoke("no_such_command", {}).then(
        (result) => done({ ok: true, result }), (error) => done({ ok: false, error }));`);
    expect(
      !unknown.ok && unknown.error === "Command no_such_command not found",
      `an unknown command is refused with the shell's text: ${JSON.stringify(unknown)}`,
    );

    const frame = await driver.executeAsyncScript(
      `
      const done = arguments[arguments.length - 1];
      window.addEventListener("message", (event) => done(event.data), { once: true });
      const frame = document.createElement("iframe");
      frame.src = arguments[0];
      document.body.append(frame);`,
      frameUrl,
    );
    console.log(`the frame of another origin saw ${JSON.stringify(frame)}`);
    expect(frame.own === "undefined", "the frame of another origin has no bridge");
    expect(frame.parent === "blocked", "the frame of another origin cannot reach its parent's bridge");
    expect(frame.call === "failed", "the frame's call gets no answer it can read");
    await until("the shell's refusal of the frame's call", () =>
      /\[ipc\] refused `app_data_path`.*http:\/\/127\.0\.0\.1/.test(driverProcess.log),
    );
    expect(true, "the shell refused the frame's call: the page is not the application's");

    await driver.executeScript(`
      window.__opened = [];
      window.__KELVANE__.listen("open-workspace", (event) => window.__opened.push(event.payload));`);
    const listed = () => (wmctrl(["-l"]).stdout || "").includes("Kelvane");
    await until("the window listed by the window manager", listed);
    const windowId = (wmctrl(["-l"]).stdout || "")
      .split("\n")
      .find((line) => line.includes("Kelvane"))
      .split(/\s+/)[0];
    const icon = spawnSync("xprop", ["-id", windowId, "_NET_WM_ICON"], {
      encoding: "utf8",
      timeout: 5000,
    });
    expect(
      /Icon \(32 x 32\)/.test(icon.stdout || ""),
      `the window shows the product's 32-pixel icon (${(icon.stdout || icon.stderr || "").split("\n")[0]})`,
    );
    const closed = wmctrl(["-c", "Kelvane"]);
    expect(closed.status === 0, "the window manager was asked to close the window");
    await until("the window to be hidden", async () =>
      (await driver.executeScript("return document.visibilityState;")) === "hidden" && !listed(),
    );
    expect(true, "closing the window hides it");
    const alive = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      window.__KELVANE__.invoke("app_data_path", {}).then(() => done(true), () => done(false));`);
    expect(alive, "the process lives on and still answers calls");

    const link = `kelvane://open?path=${encodeURIComponent(project)}`;
    const second = spawnSync(kelvane, [link], { env, encoding: "utf8", timeout: kWait });
    expect(second.status === 0, `a second launch hands over and ends (${second.stderr.trim()})`);
    const opened = await until("the open-workspace event", () =>
      driver.executeScript("return window.__opened.length > 0 ? window.__opened : null;"),
    );
    expect(
      opened.length === 1 && opened[0].path === fs.realpathSync(project),
      `the page received open-workspace ${JSON.stringify(opened)}`,
    );
    await until("the window to be shown again", async () =>
      (await driver.executeScript("return document.visibilityState;")) === "visible" && listed(),
    );
    expect(true, "the second launch showed the window again");

    // The picture is the window's: as wide as its page, taller by the menu bar, and not one
    // colour (the page's text and sidebar show).
    const picture = path.join(outDir, "window.png");
    await screenshot(driver, picture);
    const png = fs.readFileSync(picture);
    const [innerWidth, innerHeight] = await driver.executeScript("return [window.innerWidth, window.innerHeight];");
    const [width, height] = [png.readUInt32BE(16), png.readUInt32BE(20)];
    expect(
      png.subarray(1, 4).toString() === "PNG" && width === innerWidth && height > innerHeight,
      `the screenshot is a PNG of the window, ${width}x${height} for a page of ${innerWidth}x${innerHeight}`,
    );
    // The pictures are written with one IDAT chunk right after the header, each row unfiltered;
    // samples of a picture of one colour (nothing painted) give a handful of values at most.
    const rows = zlib.inflateSync(png.subarray(41, 41 + png.readUInt32BE(33)));
    const colours = new Set();
    for (let at = 1; at < rows.length && colours.size <= 16; at += 3 * 97) {
      if (at % (width * 3 + 1) !== 0) colours.add(rows.readUIntBE(at, 3));
    }
    expect(colours.size > 16, `the screenshot shows the painted page (${colours.size} colours sampled)`);
  } finally {
    await endDrivenTest({ driver, driverProcess, outDir, peer: server, folders: [scratch] });
  }
}

run("window test", main);
