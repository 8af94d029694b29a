// The orderly exit of the real program on a signal, under Xvfb.
//
// Starts `kelvane` in a fresh HOME whose application data folder holds a launch sentinel, waits
// until the program catches the signal (its handler is installed with the first window), sends
// it, and checks that the process ends with status 0, that "exit.log" holds "退出开始" and then
// "清理结束 dev=true agents=true 耗时=Nms", and that the sentinel is gone. SIGTERM and SIGHUP are
// both a request to quit without an exit code.
//
//   tests/window/virtual_screen 1600x1000 node exit_test.mjs --kelvane build/app/kelvane
//
// Every wait is on a condition with a time-out; nothing sleeps for a fixed time.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { expect, kWait, option, until } from "./checks.mjs";
import { freshHome } from "./desktop.mjs";

const kelvane = path.resolve(option("--kelvane"));

// Whether the process has a handler for `signal` (the SigCgt mask of /proc/PID/status).
function catches(pid, signal) {
  let status;
  try {
    status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  } catch {
    return false;
  }
  const line = status.split("\n").find((text) => text.startsWith("SigCgt:"));
  if (!line) return false;
  const mask = BigInt(`0x${line.split(/\s+/)[1]}`);
  return ((mask >> BigInt(os.constants.signals[signal] - 1)) & 1n) === 1n;
}

async function exitOn(signal) {
  const { scratch, home, env } = freshHome("kelvane-exit-");
  try {
    const appDir = path.join(home, ".config", "kelvane");
    const sentinel = path.join(appDir, "launch.sentinel");
    fs.writeFileSync(sentinel, "an earlier launch");

    const child = spawn(kelvane, [], { env, stdio: ["ignore", "pipe", "pipe"] });
    let log = "";
    child.stdout.on("data", (chunk) => (log += chunk));
    child.stderr.on("data", (chunk) => (log += chunk));
    const ended = new Promise((resolve) => child.on("exit", (code, by) => resolve({ code, by })));
    try {
      await until(`the program to catch ${signal}`, () => catches(child.pid, signal));
      child.kill(signal);
      let timer;
      const { code, by } = await Promise.race([
        ended,
        new Promise((_, reject) => {
          timer = setTimeout(() => reject(new Error("no exit")), kWait);
        }),
      ]).finally(() => clearTimeout(timer));
      expect(code === 0 && by === null, `${signal}: the program ends with status 0 (${code} ${by})`);
    } catch (error) {
      child.kill("SIGKILL");
      throw new Error(`${error.message}\n--- kelvane\n${log}`);
    }

    const lines = fs.readFileSync(path.join(appDir, "logs", "exit.log"), "utf8").split("\n");
    const stamp = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{3}|\\.\\d{6}|\\.\\d{9})?\\+00:00";
    expect(
      lines.length === 3 &&
        new RegExp(`^${stamp} 退出开始$`).test(lines[0]) &&
        new RegExp(`^${stamp} 清理结束 dev=true agents=true 耗时=\\d+ms$`).test(lines[1]) &&
        lines[2] === "",
      `${signal}: exit.log holds the start and the clean-up line: ${JSON.stringify(lines)}`,
    );
    expect(!fs.existsSync(sentinel), `${signal}: the launch sentinel is removed`);
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}

async function main() {
  for (const signal of ["SIGTERM", "SIGHUP"]) await exitOn(signal);
}

main()
  .then(() => console.log("exit test passed"))
  .catch((error) => {
    console.error(`exit test failed: ${error.stack || error}`);
    process.exitCode = 1;
  });
