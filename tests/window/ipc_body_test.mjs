// Every kind of request body a page can post to the IPC scheme, through the real window.
//
// Run under virtual_screen: starts openbox, a loopback web server for a frame of another origin and
// WebKitWebDriver, which starts `kelvane --automation` in a fresh HOME. Then three tables, each
// case answered without the program going down:
//   1. the application's own page posts each body kind without the invoke key: refused, and
//      nothing of the body is read;
//   2. a frame of another origin posts a Blob with a guessed key: refused and logged;
//   3. the page's bridge sends each body kind with the key: bytes and JSON arrive and are read,
//      form data is refused by the bridge, and a body over the shell's cap is refused by the
//      shell.
// After every case the program still answers a call.
//
//   node ipc_body_test.mjs --kelvane build/app/kelvane --driver /usr/bin/WebKitWebDriver \
//       --modules .cache/window-tests/node_modules --out build/ipc-body-test
//
// Every wait is on a condition with a time-out; nothing sleeps for a fixed time.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { expect, option, until } from "./checks.mjs";
import { freshHome, run, startDriver, startWindowManager, endDrivenTest } from "./desktop.mjs";

const kelvane = path.resolve(option("--kelvane"));
const driverProgram = option("--driver");
const modules = path.resolve(option("--modules"));
const outDir = path.resolve(option("--out"));

// The shell reads at most this much of one call's body (gtk_platform.cpp).
const kMaxBodyBytes = 256 * 1024 * 1024;

// The bodies a page can give fetch, made in the page: each a function of no arguments.
const kBodies = `{
  blob: () => new Blob(['{"line":"from a blob"}'], { type: "application/json" }),
  file: () => new File(["file bytes"], "dropped.txt", { type: "text/plain" }),
  formData: () => { const form = new FormData(); form.append("line", "text"); return form; },
  formDataWithFile: () => {
    const form = new FormData();
    form.append("file", new File(["x"], "a.txt"));
    return form;
  },
  arrayBuffer: () => new TextEncoder().encode('{"line":"bytes"}').buffer,
  typedArray: () => new TextEncoder().encode("typed"),
  stream: () => new ReadableStream({
    start(controller) { controller.enqueue(new TextEncoder().encode("streamed")); controller.close(); },
  }),
  empty: () => undefined,
  emptyBytes: () => new ArrayBuffer(0),
  searchParams: () => new URLSearchParams("line=text"),
}`;

// A frame of another origin: it posts a Blob with a guessed key and reports what happened.
const kFramePage = `<!doctype html><meta charset="utf-8"><script>
fetch("ipc://localhost/app_data_path", {
  method: "POST",
  headers: { "Content-Type": "application/json", "x-kelvane-invoke-key": "0".repeat(64) },
  body: new Blob(['{"line":"from the frame"}'], { type: "application/json" })
}).then((response) => "answered " + response.status, () => "failed")
  .then((call) => parent.postMessage({ call }, "*"));
</script>`;

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const { scratch, home, env } = freshHome("kelvane-ipc-body-");
  await startWindowManager(scratch, env);
  const server = http.createServer((request, response) => {
    response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    response.end(kFramePage);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const frameUrl = `http://127.0.0.1:${server.address().port}/frame.html`;
  const dataDir = path.join(home, ".config", "kelvane");

  const { driver, driverProcess } = await startDriver({ kelvane, driverProgram, modules, env });
  const stillAnswers = async (after) => {
    const alive = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      window.__KELVANE__.invoke("app_data_path", {}).then((path) => done(path), () => done(null));`);
    expect(alive === dataDir, `the program still answers after ${after}`);
  };
  try {
    await until("the page and its bridge", () =>
      driver.executeScript(
        "return document.readyState === 'complete' && typeof window.__KELVANE__ === 'object';",
      ),
    );

    // 1. The page's own origin, without the key: every body is refused unread.
    const refused = JSON.stringify("Command app_data_path not allowed by ACL");
    const withoutKey = [
      { kind: "blob", answer: `answered 400 ${refused}` },
      { kind: "file", answer: `answered 400 ${refused}` },
      { kind: "formData", answer: `answered 400 ${refused}` },
      { kind: "formDataWithFile", answer: `answered 400 ${refused}` },
      { kind: "arrayBuffer", answer: `answered 400 ${refused}` },
      { kind: "typedArray", answer: `answered 400 ${refused}` },
      { kind: "searchParams", answer: `answered 400 ${refused}` },
      { kind: "empty", answer: `answered 400 ${refused}` },
      // WebKit itself does not upload streams; the shell never sees the call.
      { kind: "stream", answer: /^failed NotSupportedError/ },
    ];
    for (const c of withoutKey) {
      const answer = await driver.executeAsyncScript(
        `
        const done = arguments[arguments.length - 1];
        const body = (${kBodies})[arguments[0]]();
        const init = { method: "POST", body };
        if (body instanceof ReadableStream) init.duplex = "half";
        fetch("ipc://localhost/app_data_path", init).then(
          (response) => response.text().then((text) => done("answered " + response.status + " " + text)),
          (error) => done("failed " + error));`,
        c.kind,
      );
      const matches = c.answer instanceof RegExp ? c.answer.test(answer) : answer === c.answer;
      expect(matches, `the ${c.kind} body without the key is answered: ${answer}`);
      await stillAnswers(`the ${c.kind} body without the key`);
    }

    // 2. A frame of another origin posting a Blob.
    const frame = await driver.executeAsyncScript(
      `
      const done = arguments[arguments.length - 1];
      window.addEventListener("message", (event) => done(event.data), { once: true });
      const frame = document.createElement("iframe");
      frame.src = arguments[0];
      document.body.append(frame);`,
      frameUrl,
    );
    expect(frame.call === "failed", `the frame's Blob call gets no answer it can read: ${frame.call}`);
    await until("the shell's refusal of the frame's call", () =>
      /\[ipc\] refused `app_data_path`.*http:\/\/127\.0\.0\.1.*not the application's/.test(
        driverProcess.log,
      ),
    );
    expect(true, "the shell refused the frame's Blob call: the page is not the application's");
    await stillAnswers("the frame's Blob call");

    // 3. Through the bridge, with the key.
    const bytesPayload =
      "invalid args `line` for command `webview_error_log`: command webview_error_log expected a " +
      "value for key line but the IPC call used a bytes payload";
    const withKey = [
      // A command without arguments: the body is read, and the call answers.
      { kind: "blob", command: "app_data_path", ok: true, value: dataDir },
      { kind: "file", command: "app_data_path", ok: true, value: dataDir },
      { kind: "arrayBuffer", command: "app_data_path", ok: true, value: dataDir },
      { kind: "typedArray", command: "app_data_path", ok: true, value: dataDir },
      { kind: "stream", command: "app_data_path", ok: true, value: dataDir },
      { kind: "empty", command: "app_data_path", ok: true, value: dataDir },
      { kind: "emptyBytes", command: "app_data_path", ok: true, value: dataDir },
      // A command that reads an argument: a Blob of JSON text arrives as bytes, not as JSON.
      { kind: "blob", command: "webview_error_log", ok: false, value: bytesPayload },
      {
        kind: "formData",
        command: "app_data_path",
        ok: false,
        value: "the arguments of a call are a JSON value or bytes, not form data",
      },
      {
        kind: "formDataWithFile",
        command: "app_data_path",
        ok: false,
        value: "the arguments of a call are a JSON value or bytes, not form data",
      },
    ];
    for (const c of withKey) {
      const answer = await driver.executeAsyncScript(
        `
        const done = arguments[arguments.length - 1];
        const body = (${kBodies})[arguments[0]]();
        window.__KELVANE__.invoke(arguments[1], body).then(
          (value) => done({ ok: true, value }), (value) => done({ ok: false, value }));`,
        c.kind,
        c.command,
      );
      expect(
        answer.ok === c.ok && answer.value === c.value,
        `the ${c.kind} body with the key to ${c.command} is answered: ${JSON.stringify(answer)}`,
      );
      await stillAnswers(`the ${c.kind} body with the key`);
    }

    // One byte over the cap: the shell stops reading and refuses the call.
    const tooLarge = await driver.executeAsyncScript(
      `
      const done = arguments[arguments.length - 1];
      const body = new Blob([new Uint8Array(arguments[0] + 1)]);
      window.__KELVANE__.invoke("app_data_path", body).then(
        (value) => done({ ok: true, value }), (value) => done({ ok: false, value }));`,
      kMaxBodyBytes,
    );
    expect(
      !tooLarge.ok && tooLarge.value === "the call's body is too large",
      `a body over the cap is refused: ${JSON.stringify(tooLarge)}`,
    );
    await stillAnswers("a body over the cap");
  } finally {
    await endDrivenTest({ driver, driverProcess, outDir, peer: server, folders: [scratch] });
  }
}

run("ipc body test", main);
