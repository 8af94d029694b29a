// What the window tests share: their command-line options, waits on a condition with a time-out
// (never a fixed sleep) and the "ok - ..." lines of passed checks.
//
//   import { expect, option, until } from "./checks.mjs";
//   await until("the page", () => loaded());
import fs from "node:fs";

export const kWait = 30000;
const kPoll = 50;

export function option(name) {
  const at = process.argv.indexOf(name);
  if (at < 0 || at + 1 >= process.argv.length) throw new Error(`missing ${name}`);
  return process.argv[at + 1];
}

export async function until(what, check, timeout = kWait) {
  const deadline = Date.now() + timeout;
  for (;;) {
    // A page that changes while the driver looks can hand it an element that is gone before it
    // is read, or, while it is loaded anew, a script result the driver cannot read: that look
    // tells nothing, and the next one is taken.
    const value = await Promise.resolve()
      .then(check)
      .catch((error) => {
        if (error?.name === "StaleElementReferenceError") return undefined;
        const unreadable = /Could not parse (script result|element info)/;
        if (error?.name === "WebDriverError" && unreadable.test(error.message)) {
          return undefined;
        }
        throw error;
      });
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, kPoll));
  }
}

export function expect(condition, message) {
  if (!condition) throw new Error(message);
  console.log(`ok - ${message}`);
}

// A file's text, or null while it is not there: a file the program writes back (a restore goes
// through git, which removes a file before it writes it anew) is briefly missing, and a wait
// that reads it then must look again rather than fail.
export function contentOf(file) {
  try {
    return fs.readFileSync(file, "utf8");
  } catch (error) {
    if (error?.code === "ENOENT") return null;
    throw error;
  }
}
