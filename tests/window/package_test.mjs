// The relocatable archive that an update installs, unpacked and started as a user would.
//
// Makes the archive with `cpack -G TGZ` from the already built tree (cpack installs what was
// built; it builds nothing), checks what it holds (the program, its launcher entry and icon under
// one top folder "kelvane-<version>-Linux"), unpacks it into a fresh folder and starts the
// unpacked program through WebKitWebDriver under Xvfb in a fresh HOME, from that folder: the
// program is the unpacked one, it needs no library path into the build tree, its page (embedded
// in the program) loads, and a command answers with the fresh HOME's data folder. A screenshot of
// the first window is kept in the output folder.
//
//   xvfb-run -a node package_test.mjs --cpack /usr/bin/cpack --config build/CPackConfig.cmake \
//       --driver /usr/bin/WebKitWebDriver --modules .cache/window-tests/node_modules \
//       --out build/package-test
//
// Every wait is on a condition with a time-out; nothing sleeps for a fixed time.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { expect, option, until } from "./checks.mjs";
import {
  endDrivenTest,
  freshHome,
  pageHelpers,
  programPid,
  run,
  screenshot,
  startDriver,
  startWindowManager,
} from "./desktop.mjs";

const cpack = option("--cpack");
const cpackConfig = path.resolve(option("--config"));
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

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const { scratch, home, env } = freshHome("kelvane-package-");
  const packages = path.join(scratch, "packages");
  const installed = path.join(scratch, "installed");
  fs.mkdirSync(packages);
  fs.mkdirSync(installed);

  const { archive, top } = makeArchive(packages);
  checkEntries(archive, top);
  runToEnd("tar", ["-xzf", archive, "-C", installed]);
  // Only the unpacked copy is left: the archive and cpack's staging go before the program starts.
  fs.rmSync(packages, { recursive: true, force: true });
  const program = checkUnpacked(path.join(installed, top));

  // The program starts from the unpacked folder, with nothing of the build tree around it.
  process.chdir(installed);
  await startWindowManager(scratch, env);
  const { driver, driverProcess } = await startDriver({ kelvane: program, driverProgram, modules, env });
  const { call } = pageHelpers(modules);
  try {
    const pid = await programPid(driverProcess);
    expect(fs.readlinkSync(`/proc/${pid}/exe`) === program, "the running program is the unpacked one");
    await until("the page of the first window", async () =>
      driver.executeScript("return document.querySelector('#app')?.childElementCount > 0"),
    );
    expect((await driver.getTitle()) === "Kelvane", "the page is the product's own");
    const dataDir = await call(driver, "app_data_path", {});
    expect(dataDir === path.join(home, ".config", "kelvane"), `the data folder is the fresh HOME's: ${dataDir}`);
    await screenshot(driver, path.join(outDir, "first-window.png"));
  } finally {
    await endDrivenTest({ driver, driverProcess, outDir, peer: { close() {} }, folders: [scratch] });
  }
}

run("package test", main);
