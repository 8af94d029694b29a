// What the window tests share: their command-line options, waits on a condition with a time-out
// (never a fixed sleep) and the "ok - ..." lines of passed checks.
//
//   import { expect, fileText, option, until } from "./checks.mjs";
//   await until("the page", () => loaded());
//   await until("the restored file", () => fileText(file) === "a 1\n");
import fs from "node:fs";

export const kWait = 30000;
const kPoll = 50;

export function option(name) {
  const at = process.argv.indexOf(name);
  if (at < 0 || at + 1 >= process.argv.length) throw new Error(`missing ${name}`);
  return process.argv[at + 1];
}

// What the test waits for now, for the report of a test that hangs (see run() in desktop.mjs).
export const progress = { wait: null, since: 0 };

export async function until(what, check, timeout = kWait) {
  const deadline = Date.now() + timeout;
  const outer = { wait: progress.wait, since: progress.since };
  Object.assign(progress, { wait: what, since: Date.now() });
  try {
    return await poll(what, check, deadline);
  } finally {
    Object.assign(progress, outer);
  }
}

async function poll(what, check, deadline) {
  for (;;) {
    // A page that changes while the driver looks can hand it an element that is gone before it
    // is read, or, while it is loaded anew, a script result the driver cannot read or a script
    // that the unload ended: that look tells nothing, and the next one is taken.
    const value = await Promise.resolve()
      .then(check)
      .catch((error) => {
        if (error?.name === "StaleElementReferenceError") return undefined;
        const unreadable = /Could not parse (script result|element info)/;
        if (error?.name === "WebDriverError" && unreadable.test(error.message)) {
          return undefined;
        }
        if (error?.name === "NoSuchFrameError" && /before the unload event/.test(error.message)) {
          return undefined;
        }
        throw error;
      });
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, kPoll));
  }
}

// The text of `file`, or null while there is none: git's checkout replaces a file by removing it
// and writing it anew, so a wait that reads a file being restored may find it gone for a moment.
export function fileText(file) {
  try {
    return fs.readFileSync(file, "utf8");
  } catch (error) {
    if (error?.code === "ENOENT") return null;
    throw error;
  }
}

export function expect(condition, message) {
  if (!condition) throw new Error(message);
  console.log(`ok - ${message}`);
}
