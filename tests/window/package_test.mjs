// The relocatable archive that an update installs, unpacked and started as a user would, and then
// updated in place through the window's update dialog.
//
// Makes the archive with `cpack -G TGZ` from the already built tree (cpack installs what was
// built; it builds nothing), checks what it holds (the program, its launcher entry and icon and
// the relocatable marker under one top folder "kelvane-<version>-Linux"), unpacks it into a fresh
// folder and starts the unpacked program through WebKitWebDriver under Xvfb in a fresh HOME, from
// that folder: the program is the unpacked one, it needs no library path into the build tree, its
// page (embedded in the program) loads, and a command answers with the fresh HOME's data folder.
//
// Then the update: a newer build is made from the unpacked one (its program replaced by the build's
// program of the next version, stripped as cpack strips, and a file of its own to tell it by),
// packed as the archive is and signed by scripts/sign-package as a release is, with a minisign key
// pair made for the test, which the program is given as its verification key
// (KELVANE_UPDATER_PUBKEY). A loopback feed (KELVANE_UPDATER_FEED)
// offers it. As a user, the test checks for updates in the settings, installs the offer and
// restarts: the unpacked folder now holds the newer build and nothing of the old one, the program
// runs on from its removed file until the restart, and the restart starts the newer build from the
// same path. Started again, the program is the newer build and says so: its version command and
// its update check report the next version. Screenshots of each step are kept in the output
// folder.
//
//   tests/window/virtual_screen 1600x1000 node package_test.mjs --cpack /usr/bin/cpack --config build/CPackConfig.cmake \
//       --next build/tests/window/kelvane_next_version --next-version 2.4.6 \
//       --driver /usr/bin/WebKitWebDriver --modules .cache/window-tests/node_modules \
//       --out build/package-test
//
// Every wait is on a condition with a time-out; nothing sleeps for a fixed time.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { expect, option, until } from "./checks.mjs";
import {
  endDrivenTest,
  freshHome,
  isRunning,
  pageHelpers,
  programPid,
  run,
  screenshot,
  startDriver,
  startWindowManager,
} from "./desktop.mjs";

const cpack = option("--cpack");
const cpackConfig = path.resolve(option("--config"));
const nextProgram = path.resolve(option("--next"));
const nextVersion = option("--next-version");
const driverProgram = option("--driver");
const modules = path.resolve(option("--modules"));
const outDir = path.resolve(option("--out"));

// Runs a program to its end; its standard output, or a failure with everything it said.
function runToEnd(program, args, options = {}) {
  const result = spawnSync(program, args, { encoding: "utf8", timeout: 120000, ...options });
  if (result.error) throw new Error(`${program} ${args.join(" ")}: ${result.error.message}`);
  if (result.status !== 0) {
    throw new Error(`${program} ${args.join(" ")} ended with ${result.status}:\n${result.stdout}${result.stderr}`);
  }
  return result.stdout;
}

// The one archive cpack wrote into `folder`, and its top folder's name.
function makeArchive(folder) {
  runToEnd(cpack, ["-G", "TGZ", "--config", cpackConfig, "-B", folder]);
  const archives = fs.readdirSync(folder).filter((name) => name.endsWith(".tar.gz"));
  expect(archives.length === 1, `cpack writes one archive: ${JSON.stringify(archives)}`);
  const top = archives[0].slice(0, -".tar.gz".length);
  expect(/^kelvane-\d+\.\d+\.\d+-Linux$/.test(top), `the archive is named after the version: ${top}`);
  return { archive: path.join(folder, archives[0]), top };
}

function checkEntries(archive, top) {
  const entries = runToEnd("tar", ["-tzf", archive]).split("\n").filter(Boolean);
  const outside = entries.filter((entry) => !entry.startsWith(`${top}/`));
  expect(outside.length === 0, `every entry lies in the top folder ${top} ${JSON.stringify(outside)}`);
  for (const wanted of [
    "bin/kelvane",
    "share/applications/kelvane.desktop",
    "share/icons/hicolor/32x32/apps/kelvane.png",
    "share/kelvane/relocatable",
  ]) {
    expect(entries.includes(`${top}/${wanted}`), `the archive holds ${wanted}`);
  }
}

// The unpacked folder is all the program needs: no library path of its own (into the build tree
// or anywhere), every library found on the system, and its launcher entry naming its icon.
function checkUnpacked(folder) {
  const program = path.join(folder, "bin", "kelvane");
  expect((fs.statSync(program).mode & 0o111) !== 0, "the unpacked program is executable");
  const dynamic = runToEnd("readelf", ["-d", program]);
  const ownPath = /RPATH|RUNPATH/.test(dynamic);
  expect(!ownPath, "the program carries no library path" + (ownPath ? `:\n${dynamic}` : ""));
  const libraries = runToEnd("ldd", [program]);
  const missing = libraries.includes("not found");
  expect(!missing, "every library of the program is found" + (missing ? `:\n${libraries}` : ""));

  const entry = fs.readFileSync(path.join(folder, "share", "applications", "kelvane.desktop"), "utf8");
  for (const line of ["[Desktop Entry]", "Exec=kelvane %u", "Icon=kelvane", "MimeType=x-scheme-handler/kelvane;"]) {
    expect(entry.split("\n").includes(line), `the launcher entry holds "${line}"`);
  }
  const icon = fs.readFileSync(path.join(folder, "share", "icons", "hicolor", "32x32", "apps", "kelvane.png"));
  expect(icon.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])), "the icon is a PNG");
  return program;
}

const platform = process.arch === "arm64" ? "linux-aarch64" : "linux-x86_64";

// A newer build made from the unpacked folder `folder`, in `work`: the program of the next version
// in place of the program, with a file of its own that tells the build apart, packed as the archive
// is (one top folder "kelvane-<version>-Linux") and signed with a minisign key pair made here. Its
// archive's bytes, their signature and the public key, each as the feed and the program take them
// (base64 of the minisign files).
function makeNewerBuild(folder, work) {
  const newer = nextVersion;
  const top = `kelvane-${newer}-Linux`;
  const tree = path.join(work, top);
  fs.cpSync(folder, tree, { recursive: true });
  runToEnd("strip", ["-o", path.join(tree, "bin", "kelvane"), nextProgram]);
  const marker = `the newer build ${newer}\n`;
  fs.writeFileSync(path.join(tree, "share", "kelvane", "newer-build"), marker);
  const archive = path.join(work, `${top}.tar.gz`);
  runToEnd("tar", ["-czf", archive, "-C", work, top]);

  const publicKey = path.join(work, "key.pub");
  const secretKey = path.join(work, "key.sec");
  runToEnd("minisign", ["-G", "-W", "-p", publicKey, "-s", secretKey]);
  // Signed as a release is: the trusted comment names the version and platform it installs as.
  const signPackage = new URL("../../scripts/sign-package", import.meta.url).pathname;
  runToEnd("bash", [signPackage, archive, newer, platform, secretKey]);
  const base64 = (file) => fs.readFileSync(file).toString("base64");
  return {
    version: newer,
    name: path.basename(archive),
    archive: fs.readFileSync(archive),
    signature: base64(`${archive}.minisig`),
    pubkey: base64(publicKey),
    marker,
  };
}

// The update feed on loopback: a manifest offering `build` for this platform, and its archive.
// The paths asked for are kept.
async function startFeed(build) {
  const asked = [];
  const server = http.createServer((request, response) => {
    asked.push(request.url);
    const base = `http://127.0.0.1:${server.address().port}`;
    if (request.url.startsWith("/latest.json")) {
      response.writeHead(200, { "Content-Type": "application/json" });
      response.end(JSON.stringify({
        version: build.version,
        notes: `${build.version} 的更新`,
        pub_date: "2026-12-01T00:00:00Z",
        platforms: { [platform]: { url: `${base}/${build.name}`, signature: build.signature } },
      }));
    } else if (request.url === `/${build.name}`) {
      response.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": String(build.archive.length) });
      response.end(build.archive);
    } else {
      response.writeHead(404);
      response.end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/latest.json`,
    asked,
    close: () => {
      server.closeAllConnections();
      server.close();
    },
  };
}

const exeOf = (pid) => {
  try {
    return fs.readlinkSync(`/proc/${pid}/exe`);
  } catch {
    return null;
  }
};

// A window of process `pid` is shown on the screen.
const windowShown = (env, pid) =>
  spawnSync("xdotool", ["search", "--onlyvisible", "--pid", String(pid)], { env, encoding: "utf8", timeout: 15000 }).status === 0;

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const { scratch, home, env } = freshHome("kelvane-package-");
  const packages = path.join(scratch, "packages");
  const installed = path.join(scratch, "installed");
  const work = path.join(scratch, "newer");
  fs.mkdirSync(packages);
  fs.mkdirSync(installed);
  fs.mkdirSync(work);

  const { archive, top } = makeArchive(packages);
  checkEntries(archive, top);
  runToEnd("tar", ["-xzf", archive, "-C", installed]);
  // Only the unpacked copy is left: the archive and cpack's staging go before the program starts.
  fs.rmSync(packages, { recursive: true, force: true });
  const folder = path.join(installed, top);
  const program = checkUnpacked(folder);
  const version = top.slice("kelvane-".length, -"-Linux".length);
  const [major, minor, patch] = version.split(".").map(Number);
  expect(nextVersion === `${major}.${minor}.${patch + 1}`, `the newer build's version ${nextVersion} is the one after ${version}`);
  const newer = makeNewerBuild(folder, work);
  const feed = await startFeed(newer);
  const runEnv = { ...env, KELVANE_UPDATER_FEED: feed.url, KELVANE_UPDATER_PUBKEY: newer.pubkey };
  const { By, attribute, call, click, textsOf } = pageHelpers(modules);
  const shot = (driver, name) => screenshot(driver, path.join(outDir, `${name}.png`));
  const pageLoaded = (driver) =>
    until("the page of the window", async () => driver.executeScript("return document.querySelector('#app')?.childElementCount > 0"));
  const updatePhase = (driver, phase) =>
    until(`the update dialog's phase ${phase}`, async () => (await attribute(driver, '[data-testid="update-dialog"]', "data-phase")) === phase);
  const checkForUpdate = async (driver) => {
    await click(driver, '[data-action="settings"]');
    await click(driver, '.settings-tabs [data-tab="system"]');
    await click(driver, '[data-action="check-update"]');
  };

  // The program starts from the unpacked folder, with nothing of the build tree around it.
  process.chdir(installed);
  await startWindowManager(scratch, env);
  let session = await startDriver({ kelvane: program, driverProgram, modules, env: runEnv });
  try {
    const { driver, driverProcess } = session;
    const pid = await programPid(driverProcess);
    expect(exeOf(pid) === program, "the running program is the unpacked one");
    await pageLoaded(driver);
    expect((await driver.getTitle()) === "Kelvane", "the page is the product's own");
    const dataDir = await call(driver, "app_data_path", {});
    expect(dataDir === path.join(home, ".config", "kelvane"), `the data folder is the fresh HOME's: ${dataDir}`);
    const before = (await call(driver, "app_status", {})).version;
    expect(before === version, `the program reports the archive's version: ${before}`);
    await shot(driver, "first-window");

    // The update, as a user takes it: checked in the settings, installed, restarted into.
    const oldProgram = fs.statSync(program).ino;
    await checkForUpdate(driver);
    await updatePhase(driver, "offered");
    const offer = (await textsOf(driver, '[data-testid="update-status"]'))[0];
    expect(offer.includes(newer.version) && offer.includes(version), `the feed's newer build is offered: ${offer}`);
    await shot(driver, "update-offered");
    await click(driver, '[data-action="install-update"]');
    await updatePhase(driver, "installed");
    await shot(driver, "update-installed");
    expect(fs.readFileSync(path.join(folder, "share", "kelvane", "newer-build"), "utf8") === newer.marker, "the unpacked folder holds the newer build");
    const newProgram = fs.statSync(program).ino;
    expect(newProgram !== oldProgram, "the program's file is the newer build's");
    const left = fs.readdirSync(installed);
    expect(JSON.stringify(left) === JSON.stringify([top]), `nothing but the folder is left beside it: ${JSON.stringify(left)}`);
    const running = exeOf(pid);
    expect(running.endsWith(" (deleted)"), `the old program runs on from its removed file until the restart: ${running}`);

    // The click's answer never comes: the program is replaced by its restart while it clicks.
    const restart = await driver.findElement(By.css('[data-action="restart-update"]'));
    await restart.click().catch(() => {});
    await until("the restart into the newer build", () => exeOf(pid) === program && fs.statSync(`/proc/${pid}/exe`).ino === newProgram);
    expect(true, "the restarted program is the newer build, started from the same path");
    await until("the restarted program's window", () => windowShown(env, pid));
    expect(true, "the restarted program shows its window");
    expect(feed.asked.filter((asked) => asked === `/${newer.name}`).length === 1, "the package was downloaded once");

    // The restart left the driver's session behind: the program ends in order, and is started
    // again to show what it is.
    await driver.quit().catch(() => {});
    if (isRunning(pid)) process.kill(pid, "SIGTERM");
    await until("the restarted program to end", () => !isRunning(pid));
    session = await startDriver({ kelvane: program, driverProgram, modules, env: runEnv });
    const again = await programPid(session.driverProcess);
    expect(exeOf(again) === program, "the program started again is the one in the unpacked folder");
    await pageLoaded(session.driver);
    expect(fs.statSync(`/proc/${again}/exe`).ino === fs.statSync(program).ino, "the program started again is the newer build");
    const after = (await call(session.driver, "app_status", {})).version;
    expect(after === newer.version, `the newer build reports its version: ${after}`);
    await checkForUpdate(session.driver);
    await updatePhase(session.driver, "latest");
    const latest = (await textsOf(session.driver, '[data-testid="update-status"]'))[0];
    expect(latest.includes(newer.version), `the feed's build is the one running: ${latest}`);
    await shot(session.driver, "updated-started-again");
  } finally {
    await endDrivenTest({ driver: session.driver, driverProcess: session.driverProcess, outDir, peer: feed, folders: [scratch] });
  }
}

run("package test", main);
