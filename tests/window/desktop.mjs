// What the window tests share to run the program: child processes whose output is kept for the
// report of a failure, a free loopback port, the window manager and WebKitWebDriver in a fresh
// HOME, git repositories, the native folder dialog and the application menu worked as a user
// works them, and screenshots taken once the page has painted.
//
//   const { scratch, env } = freshHome("scratch-", outDir);
//   await startWindowManager(scratch, env);
//   const { driver, driverProcess } = await startDriver({ kelvane, driverProgram, modules, env });
//   const pid = await programPid(driverProcess);
//   quitFromMenu(env);  // the program runs its exit sequence and ends
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { progress, until } from "./checks.mjs";
import { windowPicture } from "./x_picture.mjs";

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

// The entry script of the MCP reference server `name` ("everything", "memory", ...), as
// scripts/setup installs them into .cache/mcp-servers beside the window tests' `modules`.
export function mcpReferenceServer(modules, name) {
  return path.join(modules, "..", "..", "mcp-servers", "node_modules", "@modelcontextprotocol", `server-${name}`, "dist", "index.js");
}

// A new folder the agent may not write to without asking. Writes into the system's temporary
// folders pass without a question, so when `base` lies in one (a checkout under /tmp), the folder
// goes to /var/tmp or the user's home instead. The caller removes it.
export function folderOutsideTemp(prefix, base) {
  const temps = [...new Set([os.tmpdir(), "/tmp"].filter(fs.existsSync).map((p) => fs.realpathSync(p)))];
  const inTemp = (folder) => {
    const real = fs.realpathSync(folder);
    return temps.some((temp) => real === temp || real.startsWith(temp + path.sep));
  };
  const root = [base, "/var/tmp", os.homedir()].find((folder) => fs.existsSync(folder) && !inTemp(folder));
  if (!root) throw new Error(`no folder outside ${temps.join(" and ")} to write into`);
  return fs.mkdtempSync(path.join(root, prefix));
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
  // The built-in plugin marketplaces live on the network: marked as set up already, the program
  // does not try to clone them at start-up, and no test reaches the network.
  const appData = path.join(home, ".config", "kelvane");
  fs.mkdirSync(appData, { recursive: true });
  fs.writeFileSync(path.join(appData, ".plugin_bootstrap_v2"), "");
  // A terminal's bash, login shell or not, gets a short prompt: Debian's shows the folder, and
  // under a deep checkout a command line would no longer fit one row of the screen.
  for (const file of [".bashrc", ".bash_profile"]) fs.writeFileSync(path.join(home, file), "PS1='$ '\n");
  // A runtime folder of its own: the program keeps its dev servers' pidfile there, and at start-up
  // stops the servers the file names, which would be another window test's running beside it.
  const runtime = path.join(scratch, "runtime");
  fs.mkdirSync(runtime, { mode: 0o700 });
  const env = { ...process.env, HOME: home, SHELL: shell, XDG_RUNTIME_DIR: runtime };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  // The program's data would go there instead of the fresh HOME.
  delete env.VINTREL_HOME;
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
  const session = new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities(capabilities)
    .build();
  // A program that ends before its session begins (a fatal error at start-up) leaves the driver
  // waiting for it for good: the wait ends with the program instead, and says why. A failure of
  // the session itself reaches the test through the same wait.
  session.catch(() => {});
  let begun = false;
  const programEnded = until("the WebDriver session, or the program's end before it", () => begun || programGone(driverProcess), Infinity);
  const driver = await Promise.race([
    Promise.resolve(session).finally(() => (begun = true)),
    programEnded.then(() => {
      if (!begun) throw new Error(`the program ended before its WebDriver session began:\n${driverProcess.log}`);
    }),
  ]);
  watchCommands(driver);
  return { driver, driverProcess };
}

// Whether the program the driver started has ended: it was seen among the driver's children and
// is gone, or it said that it failed.
function programGone(driverProcess) {
  const running = driverChildren(driverProcess.pid).length > 0;
  if (running) driverProcess.programSeen = true;
  return (driverProcess.programSeen && !running) || driverProcess.log.includes("fatal error at ");
}

// The programs named "kelvane" that the driver started.
function driverChildren(driverPid) {
  return childPids(driverPid).filter((pid) => procText(pid, "comm") === "kelvane");
}

// The WebDriver commands sent and not yet answered, by the time each was sent.
const commandsInFlight = new Map();

function watchCommands(driver) {
  const executor = driver.getExecutor();
  const execute = executor.execute.bind(executor);
  executor.execute = async (command) => {
    const token = {};
    commandsInFlight.set(token, { name: command.getName(), since: Date.now() });
    try {
      return await execute(command);
    } finally {
      commandsInFlight.delete(token);
    }
  };
}

// The program that WebKitWebDriver started for its session: the driver's child named "kelvane".
export async function programPid(driverProcess) {
  return Number(await until("the program started by the driver", () => driverChildren(driverProcess.pid)[0]));
}

// The program launched again and again in one HOME, each launch one WebDriver session whose
// program is the driver's child. `launch(name)` starts it and waits for its page; `ended(what)`
// waits for the program to end (after a quit or a kill) and closes that session; `close()` closes
// the session still open. Each session's driver log is kept in `outDir` as driver-<name>.log, and
// `current.shot(step)` keeps a screenshot there as <step>.png.
export function programLaunches({ kelvane, driverProgram, modules, env, outDir }) {
  let desktop = null;
  const keepLog = () => fs.writeFileSync(path.join(outDir, `driver-${desktop.name}.log`), desktop.driverProcess.log);
  return {
    get current() {
      return desktop;
    },
    async launch(name, args = []) {
      desktop = await startDriver({ kelvane, driverProgram, modules, env, args });
      desktop.pid = await programPid(desktop.driverProcess);
      desktop.name = name;
      desktop.shot = (step) => screenshot(desktop.driver, path.join(outDir, `${step}.png`));
      await until("the front end", () => desktop.driver.executeScript("return !!document.querySelector('#app .sidebar');"));
      return desktop.driver;
    },
    async ended(what) {
      await until(what, () => !isRunning(desktop.pid));
      await desktop.driver.quit().catch(() => {});
      keepLog();
      desktop.driverProcess.kill("SIGTERM");
    },
    async close() {
      if (!desktop) return;
      await desktop.driver.quit().catch(() => {});
      keepLog();
    },
  };
}

export const isRunning = (pid) => {
  try {
    // A zombie has ended: only its parent has not reaped it yet.
    return !/^\S+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, "utf8"));
  } catch {
    return false;
  }
};

// One git command in `folder` under a test identity; its output, trimmed.
export function git(folder, ...args) {
  const result = spawnSync("git", ["-c", "user.name=t", "-c", "user.email=t@example.com", ...args], { cwd: folder, encoding: "utf8" });
  if (result.status !== 0) throw new Error(`git ${args.join(" ")}: ${result.stderr}`);
  return result.stdout.trim();
}

// A git repository in `folder` holding `files` (name to content, in folders of their own when
// the name says so) in one commit.
export function gitRepository(folder, files) {
  fs.mkdirSync(folder, { recursive: true });
  for (const [name, content] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(folder, name)), { recursive: true });
    fs.writeFileSync(path.join(folder, name), content);
  }
  git(folder, "init", "-q");
  git(folder, "add", ".");
  git(folder, "commit", "-qm", "start");
}

// A `gh` in `folder` that answers as an installed, signed-in one, opens every pull request at
// https://example.com/todo-app/pull/1 and keeps each call's arguments in `log`, a line each.
function fakeGh(folder, log) {
  fs.mkdirSync(folder, { recursive: true });
  const script = `#!/bin/sh
printf '%s\\n' "$*" >> '${log}'
case "$1" in
  --version) echo "gh version 2.63.0"; exit 0 ;;
  auth) exit 0 ;;
  pr) echo "https://example.com/todo-app/pull/1"; exit 0 ;;
esac
exit 1
`;
  fs.writeFileSync(path.join(folder, "gh"), script, { mode: 0o755 });
}

// The repository `project` set up as a user's working copy: its origin a bare repository at
// `origin` holding the default branch, the user's own identity, and a stand-in gh (`fakeGh`) in
// <scratch>/bin first on `env`'s PATH, logging to <scratch>/gh.log. The default branch's name
// and the gh log's path.
export function publishedRepository({ project, origin, scratch, env }) {
  git(scratch, "init", "-q", "--bare", origin);
  git(project, "remote", "add", "origin", origin);
  // The identity a user's repository has; the commits are made by the program itself.
  git(project, "config", "user.name", "Test User");
  git(project, "config", "user.email", "test@example.com");
  const defaultBranch = git(project, "rev-parse", "--abbrev-ref", "HEAD");
  git(project, "push", "-q", "origin", defaultBranch);
  const ghLog = path.join(scratch, "gh.log");
  fakeGh(path.join(scratch, "bin"), ghLog);
  env.PATH = `${path.join(scratch, "bin")}:${env.PATH}`;
  return { defaultBranch, ghLog };
}

// The rows `sql` selects from the application database, read as the sqlite3 program prints them
// (JSON mode), without writing to it.
export function queryDatabase(database, sql) {
  // The program writes beside the read: the read waits for its lock like the program's own do.
  const result = spawnSync("sqlite3", ["-json", "-cmd", ".timeout 5000", `file:${database}?mode=ro`, sql], { encoding: "utf8" });
  if (result.status !== 0) throw new Error(`sqlite3 ${sql}: ${result.stderr}`);
  return result.stdout.trim() ? JSON.parse(result.stdout) : [];
}

function xdotool(env, args) {
  return spawnSync("xdotool", args, { env, encoding: "utf8", timeout: 15000 });
}

// The native dialog shows nothing a test can wait on between keys (its location entry opens and
// completes the typed path on its own time), so each step is given a moment to settle.
const settle = () => new Promise((resolve) => setTimeout(resolve, 400));

// The user picks `folder` in the native folder dialog: its location typed in, then "Select".
// Nothing may ask the page anything meanwhile: a WebDriver command raises the page's window
// above the dialog, and the keys would go there. When the entry's completion garbled the typed
// path, the program answers with a message over the dialog that no such folder is there: that is
// closed and the entry made again.
export async function chooseInFolderDialog(env, title, folder) {
  const window = folderDialog(env, title);
  const open = () => xdotool(env, ["search", "--onlyvisible", "--name", title]).status === 0;
  for (let attempt = 0; attempt < 5 && open(); attempt++) {
    await enterInFolderDialog(env, window, folder, attempt);
    await dialogAnswer(env, window, () => !open() && "closed");
  }
  if (open()) throw new Error("the folder dialog did not take the folder");
}

// How long a try at a native dialog may take to be answered, on a loaded machine.
const kDialogWait = 20000;

// What a try at the native dialog `window` came to: what `answer` says once it says anything, or
// "message" once a window put up over the dialog has the focus (the program's word that no such
// folder is there, when the entry's completion garbled the typed path; the next try closes it).
// Nothing else ends the wait. Null when nothing came of the try.
function dialogAnswer(env, window, answer) {
  const answered = () => {
    const found = answer();
    if (found) return found;
    const active = xdotool(env, ["getactivewindow"]).stdout.trim();
    if (active === "" || active === window) return false;
    const over = spawnSync("xprop", ["-id", active, "WM_TRANSIENT_FOR"], { env, encoding: "utf8" });
    const owner = /window id # (0x[0-9a-f]+)/i.exec(over.stdout ?? "");
    return owner && Number(owner[1]) === Number(window) ? "message" : false;
  };
  return until("the dialog's answer", answered, kDialogWait).catch(() => null);
}

// The folder dialog titled `title`, once it is shown: its window id.
export function folderDialog(env, title) {
  const found = xdotool(env, ["search", "--sync", "--onlyvisible", "--name", title]);
  if (found.status !== 0) throw new Error(`no dialog "${title}": ${found.stderr}`);
  return found.stdout.trim().split("\n")[0];
}

// One try at the folder dialog: its location typed in, then "Select". A message over the dialog
// left from the try before is closed first.
async function enterInFolderDialog(env, window, folder, attempt) {
  const active = xdotool(env, ["getactivewindow"]).stdout.trim();
  if (attempt > 0 && active && active !== window) {
    xdotool(env, ["key", "Escape"]);
    await settle();
  }
  xdotool(env, ["windowactivate", "--sync", window]);
  xdotool(env, ["key", "--window", window, "ctrl+l"]);
  await settle();
  xdotool(env, ["key", "ctrl+a"]);
  xdotool(env, ["type", "--delay", "20", folder]);
  await settle();
  xdotool(env, ["key", "alt+s"]);
}

// The user types the whole path `file` into the native save dialog titled `title` (its name
// field takes a path) and presses "Save". Nothing may ask the page anything meanwhile, as for
// `chooseInFolderDialog`.
export async function chooseInSaveDialog(env, title, file) {
  const window = folderDialog(env, title);
  const open = () => xdotool(env, ["search", "--onlyvisible", "--name", title]).status === 0;
  for (let attempt = 0; attempt < 5 && open(); attempt++) {
    xdotool(env, ["windowactivate", "--sync", window]);
    await settle();
    // The chooser selects the suggested name without its extension: the whole field is taken.
    xdotool(env, ["key", "End", "shift+Home", "BackSpace"]);
    xdotool(env, ["type", "--delay", "20", file]);
    await settle();
    xdotool(env, ["key", "alt+s"]);
    await dialogAnswer(env, window, () => !open() && "closed");
  }
  if (open()) throw new Error("the save dialog did not take the file");
}

// The user types `folder` into the native folder dialog and presses "Select", as
// `chooseInFolderDialog` does. "refused" when the dialog answers with its window titled `refusal`
// (which the user closes, and then cancels the dialog), "taken" when it closed with the folder.
export async function tryInFolderDialog(env, title, folder, refusal) {
  const window = folderDialog(env, title);
  const shown = (name) => xdotool(env, ["search", "--onlyvisible", "--name", name]);
  const open = (name) => shown(name).status === 0;
  for (let attempt = 0; attempt < 5; attempt++) {
    await enterInFolderDialog(env, window, folder, attempt);
    // Whatever garbled the path, the answer is the refusal: nothing but the answer ends the wait.
    const answer = () => (open(refusal) ? "refused" : !open(title) && "taken");
    const outcome = await until("the dialog's answer", answer, kDialogWait).catch(() => null);
    if (outcome === "taken") return outcome;
    if (outcome !== "refused") continue;
    xdotool(env, ["windowactivate", "--sync", shown(refusal).stdout.trim().split("\n")[0]]);
    xdotool(env, ["key", "Return"]);
    await until("the refusal to close", () => !open(refusal));
    xdotool(env, ["windowactivate", "--sync", window]);
    xdotool(env, ["key", "alt+c"]);
    await until("the dialog to close", () => !open(title));
    return outcome;
  }
  throw new Error("the folder dialog answered nothing");
}

// The user opens the window's menu "Kelvane" and chooses its last item, "退出 Kelvane". The menu
// bar's first entry lies at the top left of the window's contents.
export async function quitFromMenu(env) {
  const found = xdotool(env, ["search", "--sync", "--onlyvisible", "--name", "^Kelvane$"]);
  if (found.status !== 0) throw new Error(`no window "Kelvane": ${found.stderr}`);
  const window = found.stdout.trim().split("\n")[0];
  xdotool(env, ["windowactivate", "--sync", window]);
  xdotool(env, ["mousemove", "--window", window, "--sync", "24", "10"]);
  xdotool(env, ["click", "1"]);
  await settle();
  // With no item chosen yet, Up chooses the menu's last one.
  xdotool(env, ["key", "Up"]);
  xdotool(env, ["key", "Return"]);
}

// The user presses `keys` (xdotool's names: "ctrl+v", "Escape", ...) one after the other on the
// program's window, as a keyboard does: through the window's own key handling to the control that
// has the focus.
export function pressKeys(env, ...keys) {
  const found = xdotool(env, ["search", "--sync", "--onlyvisible", "--name", "^Kelvane$"]);
  if (found.status !== 0) throw new Error(`no window "Kelvane": ${found.stderr}`);
  const window = found.stdout.trim().split("\n")[0];
  xdotool(env, ["windowactivate", "--sync", window]);
  for (const key of keys) {
    const pressed = xdotool(env, ["key", "--clearmodifiers", key]);
    if (pressed.status !== 0) throw new Error(`xdotool key ${key}: ${pressed.stderr}`);
  }
}

// The user opens the window's menu bar's first menu with a click, goes `right` menus further
// along it with the arrow key, and clicks the item at `y` pixels from the top of that menu's
// window (its items lie at fixed heights). GTK shows every menu in a window of its own, named
// after the program; each step waits for the menu it goes to, and then gives it a moment to
// take the pointer and keyboard, as `quitFromMenu` does. `picture`, when given, is a file the
// open menu's picture is kept in.
export async function clickInMenuBar(env, right, y, picture = null) {
  const windows = (name) => {
    const found = xdotool(env, ["search", "--onlyvisible", "--name", name]);
    return found.status === 0 ? found.stdout.trim().split("\n") : [];
  };
  // The search ignores case: the program's window is among these, and the menus it opens.
  const shown = () => windows("^kelvane$");
  const before = new Set(shown());
  const opened = async (what, seen) => until(what, () => shown().find((id) => !seen.has(id)));
  const [main] = windows("^Kelvane$");
  xdotool(env, ["windowactivate", "--sync", main]);
  xdotool(env, ["mousemove", "--window", main, "--sync", "24", "10"]);
  xdotool(env, ["click", "1"]);
  let menu = await opened("the menu bar's first menu", before);
  for (let step = 0; step < right; step++) {
    await settle();
    xdotool(env, ["key", "Right"]);
    menu = await opened(`the menu ${step + 2} of the menu bar`, new Set([...before, menu]));
  }
  await settle();
  if (picture) fs.writeFileSync(picture, windowPicture(menu, env));
  xdotool(env, ["mousemove", "--window", menu, "--sync", "40", String(y)]);
  xdotool(env, ["click", "1"]);
  await until("the menu to close", () => !shown().includes(menu));
}

// A picture of the program's window as the screen shows it, menu bar and page, once two
// animation frames have passed (the page has painted what it shows). The X server takes it, not
// the driver: once WebKit paints without accelerated compositing, as the program has it where no
// GPU renders (under Xvfb), the driver's screenshot command never answers. Each of the program's
// software switches alone leads there: the DMA-BUF renderer off, GDK's GL off, or the views'
// hardware acceleration policy "never".
export async function screenshot(driver, file) {
  await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    requestAnimationFrame(() => requestAnimationFrame(() => done(true)));`);
  const found = xdotool(process.env, ["search", "--onlyvisible", "--name", "^Kelvane$"]);
  if (found.status !== 0) throw new Error(`no window "Kelvane" to take a picture of: ${found.stderr}`);
  fs.writeFileSync(file, windowPicture(found.stdout.trim().split("\n")[0], process.env));
  console.log(`screenshot: ${file}`);
}

// The end of a driven test, whatever happened: the session closed, the loopback peer (when the
// test has one) stopped, the driver's log kept in the output folder and the test's folders removed.
export async function endDrivenTest({ driver, driverProcess, outDir, peer, folders }) {
  await driver.quit().catch(() => {});
  peer?.close();
  fs.writeFileSync(path.join(outDir, "driver.log"), driverProcess.log);
  await removeTestFolders(folders);
}

// The processes whose HOME lies in `folder`, other than the ones the test started itself (the
// window manager, the driver): the program, its web processes and what they started, which can
// still be writing there after the driver's session has ended.
function processesLivingIn(folder) {
  const home = `HOME=${folder}`;
  const own = new Set([process.pid, ...children.map((child) => child.pid)]);
  const pids = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry) || own.has(Number(entry))) continue;
    try {
      const environment = fs.readFileSync(`/proc/${entry}/environ`, "utf8").split("\0");
      if (environment.some((variable) => variable === home || variable.startsWith(`${home}/`))) pids.push(Number(entry));
    } catch {
      // Gone already, or not ours to read.
    }
  }
  return pids;
}

// Removes a test's folders once nothing of the test runs in them any more: a process still
// writing into a folder while it is removed makes the removal fail ("directory not empty").
// What has not ended on its own by the wait's end is killed.
export async function removeTestFolders(folders) {
  for (const folder of folders) {
    if (!fs.existsSync(folder)) continue;
    const gone = () => processesLivingIn(folder).length === 0;
    await until(`the processes living in ${folder} to end`, gone).catch(async () => {
      for (const pid of processesLivingIn(folder)) {
        try {
          process.kill(pid, "SIGKILL");
        } catch {
          // It ended meanwhile.
        }
      }
      await until(`the killed processes living in ${folder} to end`, gone);
    });
    fs.rmSync(folder, { recursive: true, force: true, maxRetries: 5 });
  }
}

// What a test that hangs was doing: the wait it was in, the WebDriver commands not answered and
// the state of every process it started, for the report that follows.
function hangReport(seconds) {
  const ago = (since) => `${Math.round((Date.now() - since) / 1000)} s`;
  const lines = [`still running after ${seconds} s`];
  if (progress.wait) lines.push(`waiting for ${progress.wait} (for ${ago(progress.since)})`);
  for (const { name, since } of commandsInFlight.values()) lines.push(`WebDriver command ${name} unanswered for ${ago(since)}`);
  for (const pid of children.flatMap((child) => [child.pid, ...descendants(child.pid)])) {
    const read = (file) => procText(pid, file) ?? "?";
    const state = read("stat").replace(/^.*\) /, "").split(" ")[0];
    lines.push(`process ${pid} ${read("comm")}: state ${state}, waiting in ${read("wchan")}`);
  }
  return lines.join("\n  ");
}

// Runs a test's main function and reports it; on a failure every child's output follows. A test
// still running shortly before its time limit (KELVANE_WINDOW_TEST_LIMIT, in seconds) fails with a
// report of what it was waiting for, instead of being killed without a word.
export function run(name, main) {
  const limit = Number(process.env.KELVANE_WINDOW_TEST_LIMIT);
  const guarded = !(limit > 0)
    ? main()
    : new Promise((resolve, reject) => {
        const seconds = Math.max(limit - 20, Math.ceil(limit * 0.9));
        const watchdog = setTimeout(() => reject(new Error(hangReport(seconds))), seconds * 1000);
        watchdog.unref();
        main().then(resolve, reject).finally(() => clearTimeout(watchdog));
      });
  guarded
    .then(() => console.log(`${name} passed`))
    .catch((error) => {
      console.error(`${name} failed: ${error.stack || error}`);
      for (const child of children) console.error(`--- ${child.logName}\n${child.log}`);
      process.exitCode = 1;
    })
    .finally(() => {
      // After a failure the driver's program is still running, and it holds the driver's output
      // open, which would keep this process waiting: it goes too, and this process ends once its
      // children have had time to go.
      const failed = process.exitCode === 1;
      const programs = failed ? children.flatMap((child) => descendants(child.pid)) : [];
      for (const child of children) child.kill("SIGTERM");
      if (!failed) return;
      setTimeout(() => {
        for (const pid of programs) {
          try {
            process.kill(pid, "SIGKILL");
          } catch {
            // already gone
          }
        }
        for (const child of children) child.kill("SIGKILL");
        process.exit();
      }, 5000).unref();
    });
}

// The processes below `pid`, children first.
function descendants(pid) {
  return childPids(pid).flatMap((child) => [child, ...descendants(child)]);
}

// The processes `pid` started; none once it has ended.
function childPids(pid) {
  return (procText(pid, `task/${pid}/children`) ?? "").split(" ").filter(Boolean).map(Number);
}

// The trimmed text of /proc/<pid>/<file>, or null when the process is gone or not ours to read.
function procText(pid, file) {
  try {
    return fs.readFileSync(`/proc/${pid}/${file}`, "utf8").trim();
  } catch {
    return null;
  }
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

  // The element may be drawn anew between finding and clicking it: then `until` finds it again.
  async function click(driver, selector) {
    await until(`${selector} to be shown and clicked`, async () => {
      const [element] = await driver.findElements(By.css(selector));
      if (!element) return false;
      await element.click();
      return true;
    });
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

  // A field of a form emptied and typed into.
  async function typeInto(driver, selector, value) {
    const input = await driver.findElement(By.css(selector));
    await input.clear();
    await input.sendKeys(value);
  }

  // The loopback model at `url` as the user's one provider, "fake", serving "fake-model".
  const saveFakeProvider = (driver, url) =>
    call(driver, "providers_save", {
      config: {
        default_provider: "fake",
        providers: { fake: { type: "openai", model: "fake-model", api_key: "sk-test", base_url: url, models: [{ model: "fake-model" }] } },
      },
    });

  // A session of the project set to the provider of `saveFakeProvider`.
  const useFakeModel = (driver, project, sessionId) =>
    call(driver, "session_update_settings", { workingDir: project, sessionId, provider: "fake", model: "fake-model" });

  // The project handed over at launch (named `projectName` in the sidebar) with a new session
  // on the loopback model at `url`; the session's record.
  async function fakeModelSession(driver, project, projectName, url) {
    await until("the project handed over at launch", async () => (await textsOf(driver, ".project-name")).includes(projectName));
    await saveFakeProvider(driver, url);
    await click(driver, '.project [data-action="new-session"]');
    await until("the new session", async () => (await textsOf(driver, ".session-title"))[0] === "新会话");
    const [session] = await call(driver, "session_list", { workingDir: project });
    await useFakeModel(driver, project, session.id);
    return session;
  }

  // The user types `prompt` into the composer and presses Enter. The composer is drawn anew when
  // the conversation is (after a rewind, say), so a box found just before may be gone: `until`
  // then looks again.
  async function sendPrompt(driver, prompt) {
    await until("the prompt sent", async () => {
      const box = await driver.findElement(By.css(".composer textarea"));
      await enterText(driver, box, prompt);
      await box.sendKeys(Key.ENTER);
      return true;
    });
  }

  // The session listed in the sidebar opened, once its stored conversation is shown.
  async function openSession(driver, sessionId) {
    await click(driver, `[data-session-id="${sessionId}"] .session-main`);
    await until("the stored conversation", async () => (await textsOf(driver, ".message")).length > 0);
  }

  // What the open conversation shows: each message's role and text, and each tool card's tool
  // and state.
  const conversationShown = (driver) =>
    driver.executeScript(`
      return [...document.querySelectorAll(".message")].map((m) => ({
        role: m.dataset.role || m.className,
        text: m.textContent.trim(),
        tools: [...m.querySelectorAll(".tool-card")].map((c) => c.dataset.tool + " " + c.className),
      }));`);

  // The settings page's tab `name` chosen, once it is shown as chosen.
  async function settingsTab(driver, name) {
    await click(driver, `.settings-tabs [data-tab="${name}"]`);
    await until(`the ${name} tab`, () => shown(driver, `.settings-tabs [data-tab="${name}"].on`));
  }

  // The MCP form, opened on the settings' MCP tab, filled in and saved: a server `name` started
  // as `command` with `args` (a line each), `env` lines and the tools it may run unasked.
  async function saveMcpServer(driver, { name, command, args, env = "", autoApprove = "" }) {
    await typeInto(driver, '.mcp-editor input[name="name"]', name);
    await typeInto(driver, '.mcp-editor input[name="command"]', command);
    await typeInto(driver, '.mcp-editor textarea[name="args"]', args);
    if (env) await typeInto(driver, '.mcp-editor textarea[name="env"]', env);
    if (autoApprove) await typeInto(driver, '.mcp-editor input[name="autoApprove"]', autoApprove);
    await click(driver, '[data-action="save-mcp"]');
  }

  // The rows of the active terminal's screen as its renderer draws them, and keys typed as a user
  // types them into that screen.
  const terminalRows = (driver) =>
    driver.executeScript(
      "return [...document.querySelectorAll('.terminal-screen.active .xterm-rows > div')].map((row) => row.textContent.replace(/\\s+$/, ''));",
    );
  async function typeInTerminal(driver, ...keys) {
    await driver.executeScript("document.querySelector('.terminal-screen.active .xterm-helper-textarea').focus();");
    await driver.actions().sendKeys(...keys).perform();
  }

  // Whether an element matches `selector`, and an attribute of the first one (null when none).
  const shown = async (driver, selector) => (await driver.findElements(By.css(selector))).length > 0;
  const attribute = async (driver, selector, name) => {
    const [element] = await driver.findElements(By.css(selector));
    return element ? element.getAttribute(name) : null;
  };

  return {
    By,
    Key,
    attribute,
    call,
    click,
    conversationShown,
    enterText,
    fakeModelSession,
    openSession,
    saveFakeProvider,
    saveMcpServer,
    sendPrompt,
    settingsTab,
    shown,
    terminalRows,
    textsOf,
    typeInTerminal,
    typeInto,
    useFakeModel,
  };
}
