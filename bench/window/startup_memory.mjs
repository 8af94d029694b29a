// The desktop program's start-up time and resident memory, in the real window under Xvfb.
//
// Start: from asking WebKitWebDriver for a session (which starts `kelvane --automation`) to the
// first painted page of the front end (its sidebar rendered and two animation frames passed);
// the driver's own session set-up is inside this figure. Memory: the resident set of the program
// and of the WebKit processes it started (web content, network), summed, with one idle session
// open, and the highest sample while a turn streams from a loopback model. Every run measures
// all three; the medians and ranges are printed. Given `--reference`, another build of the
// program (an earlier commit's) runs in turns with this one, and both are printed with their
// ratios.
//
//   xvfb-run -a -s "-screen 0 1600x1000x24" node bench/window/startup_memory.mjs \
//       --kelvane build/app/kelvane --driver /usr/bin/WebKitWebDriver \
//       --modules .cache/window-tests/node_modules [--runs 5] [--reference old/kelvane]
import fs from "node:fs";
import path from "node:path";
import { until } from "../../tests/window/checks.mjs";
import { children, freshHome, pageHelpers, startDriver, startWindowManager } from "../../tests/window/desktop.mjs";
import { startFakeModel, text } from "../../tests/window/fake_model.mjs";

const arg = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at >= 0 ? process.argv[at + 1] : fallback;
};
const kelvane = path.resolve(arg("--kelvane"));
const reference = arg("--reference") && path.resolve(arg("--reference"));
const driverProgram = arg("--driver", "/usr/bin/WebKitWebDriver");
const modules = path.resolve(arg("--modules", ".cache/window-tests/node_modules"));
const runs = Number(arg("--runs", "5"));
const { By, Key, call, click, saveFakeProvider, textsOf, useFakeModel } = pageHelpers(modules);

// Every process below `root`, by the parent links of /proc.
function descendants(root) {
  const parents = new Map();
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {
      // gone meanwhile
    }
  }
  const found = [];
  const walk = (pid) => {
    for (const [child, parent] of parents) {
      if (parent === pid) {
        found.push(child);
        walk(child);
      }
    }
  };
  walk(root);
  return found;
}

function rssKiB(pid) {
  try {
    const line = fs.readFileSync(`/proc/${pid}/status`, "utf8").split("\n").find((l) => l.startsWith("VmRSS:"));
    return line ? Number(line.split(/\s+/)[1]) : 0;
  } catch {
    return 0;
  }
}

function programName(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "";
  }
}

// The program and its WebKit processes (the driver itself left out), in MiB by program name.
function applicationRss(driverPid) {
  const byName = {};
  for (const pid of descendants(driverPid)) {
    const name = programName(pid);
    if (name === "WebKitWebDriver") continue;
    byName[name] = (byName[name] ?? 0) + rssKiB(pid) / 1024;
  }
  return byName;
}

const total = (byName) => Object.values(byName).reduce((sum, mib) => sum + mib, 0);
const breakdown = (byName) =>
  Object.entries(byName)
    .map(([name, mib]) => `${name} ${mib.toFixed(1)}`)
    .join(", ");

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function once(kelvane) {
  const { scratch, env } = freshHome("kelvane-bench-", path.resolve("build/bench-scratch"));
  const project = path.join(scratch, "project");
  fs.mkdirSync(project);
  await startWindowManager(scratch, env);
  const model = await startFakeModel([text("流式输出的一段回答。".repeat(200), { pieceLength: 8, delayMs: 20 })]);
  const began = performance.now();
  const { driver, driverProcess } = await startDriver({ kelvane, driverProgram, modules, env, args: ["--open", project] });
  const result = {};
  try {
    await until("the first page", () => driver.executeScript("return !!document.querySelector('#app .sidebar');"));
    await driver.executeAsyncScript(
      "const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));",
    );
    result.startMs = performance.now() - began;
    await until("the project", async () => (await textsOf(driver, ".project-name")).length > 0);
    await saveFakeProvider(driver, model.url);
    await driver.navigate().refresh();
    await until("the page with the provider", () => driver.executeScript("return !!document.querySelector('#app .sidebar');"));
    await click(driver, '.project [data-action="new-session"]');
    await until("the session", async () => (await driver.findElements(By.css(".composer textarea"))).length > 0);
    const [session] = await call(driver, "session_list", { workingDir: project });
    await useFakeModel(driver, project, session.id);
    await new Promise((resolve) => setTimeout(resolve, 2000));
    result.idleMiB = applicationRss(driverProcess.pid);
    await (await driver.findElement(By.css(".composer textarea"))).sendKeys("go", Key.ENTER);
    let peak = {};
    await until("the end of the streamed turn", async () => {
      const now = applicationRss(driverProcess.pid);
      if (total(now) > total(peak)) peak = now;
      return (await driver.findElements(By.css(".turn-running"))).length === 0 &&
        (await textsOf(driver, ".message.assistant")).length > 0;
    }, 60000);
    result.streamingPeakMiB = peak;
  } finally {
    await driver.quit().catch(() => {});
    model.close();
    for (const child of children.splice(0)) child.kill("SIGTERM");
    // The program may still be writing its last files into the scratch folder as it ends.
    fs.rmSync(scratch, { recursive: true, force: true, maxRetries: 10 });
  }
  return result;
}

const range = (values, digits) => {
  const sorted = [...values].sort((a, b) => a - b);
  return `median ${median(values).toFixed(digits)}, range ${sorted[0].toFixed(digits)}-${sorted.at(-1).toFixed(digits)}`;
};

// The figures of one program's runs, and the breakdown of its median idle run.
function summary(results) {
  const starts = results.map((r) => r.startMs);
  const idle = results.map((r) => total(r.idleMiB));
  const peaks = results.map((r) => total(r.streamingPeakMiB));
  const middle = results.find((r) => total(r.idleMiB) === median(idle));
  return { starts, idle, peaks, middle };
}

function print(name, { starts, idle, peaks, middle }) {
  console.log(`${name}: start to first painted page: ${range(starts, 0)} ms over ${starts.length} runs (${starts.map((s) => s.toFixed(0)).join(", ")})`);
  console.log(`${name}: resident memory, program and its WebKit processes, idle session: ${range(idle, 1)} MiB (${idle.map((m) => m.toFixed(0)).join(", ")}); median run: ${breakdown(middle.idleMiB)}`);
  console.log(`${name}:   streaming peak: ${range(peaks, 1)} MiB`);
}

const programs = reference ? [["reference", reference], ["this build", kelvane]] : [["this build", kelvane]];
const results = new Map(programs.map(([name]) => [name, []]));
for (let run = 0; run < runs; run++) {
  for (const [name, program] of programs) results.get(name).push(await once(program));
}
const summaries = new Map([...results].map(([name, list]) => [name, summary(list)]));
for (const [name] of programs) print(name, summaries.get(name));
if (reference) {
  const ours = summaries.get("this build");
  const theirs = summaries.get("reference");
  console.log(`ratio of the medians, this build to the reference: start ${(median(ours.starts) / median(theirs.starts)).toFixed(2)}, idle memory ${(median(ours.idle) / median(theirs.idle)).toFixed(2)}, streaming peak ${(median(ours.peaks) / median(theirs.peaks)).toFixed(2)}`);
}
