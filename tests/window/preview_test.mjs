// The preview as the panel uses it, in the real window, driven through WebKitWebDriver.
//
// Run under virtual_screen: starts openbox, a loopback dev server and WebKitWebDriver, which starts
// `kelvane --automation` in a fresh HOME. The page asks `preview_proxy_url` for the dev server's
// address and shows it in an iframe; the proxied page reports its title (one that would end a
// script element if it were pasted in as it is), and the annotation overlay answers the panel's
// messages: switched on, a restored list, a flush, a reset, a message of another source ignored,
// a comment written on a picked element and sent with Enter, and a pause with "×". Then `screenshot_preview_region` takes a picture of the iframe's region, whose size
// and colours are checked and which is kept in the output folder as preview.png, and
// `screenshot_region` puts one on the clipboard.
//
//   node preview_test.mjs --kelvane build/app/kelvane --driver /usr/bin/WebKitWebDriver \
//       --modules .cache/window-tests/node_modules --out build/preview-test
//
// Every wait is on a condition with a time-out; nothing sleeps for a fixed time.
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import { expect, option, until } from "./checks.mjs";
import { freshHome, pageHelpers, run, screenshot, startDriver, startWindowManager, endDrivenTest } from "./desktop.mjs";
import { createRequire } from "node:module";
import { openPreviewFrame, serveDevPage } from "./preview_frame.mjs";

const kelvane = path.resolve(option("--kelvane"));
const driverProgram = option("--driver");
const modules = path.resolve(option("--modules"));
const outDir = path.resolve(option("--out"));
const { Key } = createRequire(path.join(modules, "..", "package.json"))("selenium-webdriver");

const kTitle = "Shop </script> 'A'";
// A page whose left half is red and right half blue, under a title that would end a script.
const kPage = `<!doctype html><html><head><meta charset="utf-8"><title>${kTitle}</title>
<style>html,body{margin:0;height:100%} #hero{position:fixed;left:0;top:0;width:50%;height:100%;background:#ff0000}
#side{position:fixed;right:0;top:0;width:50%;height:100%;background:#0000ff}</style></head>
<body><div id="hero"></div><div id="side"></div></body></html>`;

// The pixels of an 8-bit RGB or RGBA PNG: its width, height and a reader of one pixel.
function decodePng(bytes) {
  expect(bytes.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])), "the answer is a PNG");
  let at = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const data = [];
  while (at < bytes.length) {
    const length = bytes.readUInt32BE(at);
    const type = bytes.toString("latin1", at + 4, at + 8);
    const body = bytes.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      expect(body[8] === 8, "8 bits a channel");
      channels = body[9] === 6 ? 4 : 3;
    } else if (type === "IDAT") {
      data.push(body);
    }
    at += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? pixels[y * stride + x - channels] : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? pixels[(y - 1) * stride + x - channels] : 0;
      const p = a + b - c;
      const paeth = Math.abs(p - a) <= Math.abs(p - b) && Math.abs(p - a) <= Math.abs(p - c) ? a : Math.abs(p - b) <= Math.abs(p - c) ? b : c;
      const predictor = [0, a, b, (a + b) >> 1, paeth][filter];
      pixels[y * stride + x] = (line[x] + predictor) & 0xff;
    }
  }
  const pixel = (x, y) => [...pixels.subarray((y * width + x) * channels, (y * width + x) * channels + 3)];
  return { width, height, pixel };
}

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const { scratch, env } = freshHome("kelvane-preview-");
  await startWindowManager(scratch, env);
  const { server, devUrl } = await serveDevPage(kPage);

  const { driver, driverProcess } = await startDriver({ kelvane, driverProgram, modules, env });
  const { call } = pageHelpers(modules);
  try {
    const { iframeUrl, messages, ofType, send, inFrame, clickAt } = await openPreviewFrame(driver, call, devUrl, {
      width: 400,
      height: 300,
    });
    const counts = () => ofType("annotate-count");
    expect(/^http:\/\/127\.0\.0\.1:\d+\/$/.test(iframeUrl), `the proxied address: ${iframeUrl}`);
    expect((await call(driver, "preview_proxy_url", { url: devUrl.slice(0, -1) })) === iframeUrl,
      "the same dev server keeps its proxy");

    await until("the proxied page's title", async () =>
      (await messages()).some((m) => m.type === "page-title" && m.title === kTitle),
    );
    expect(true, "the page reported its title whole, through the injected hook and the overlay");
    const ready = (await messages())[0];
    expect(ready.type === "overlay-ready" && /^[0-9a-f]{32}$/.test(ready.nonce),
      `the overlay speaks first, with its nonce: ${JSON.stringify(ready)}`);

    await send({ source: "kelvane-parent", type: "annotate-set", enabled: true, showGuide: false });
    await until("the count when annotation is switched on", async () => (await counts()).length === 1);
    expect((await counts())[0].count === 0, "nothing annotated yet");

    await send({ source: "someone-else", type: "annotate-restore", items: [{ selector: "#side" }] });
    await send({
      source: "kelvane-parent",
      type: "annotate-restore",
      items: [{ id: "ann-1", comment: "make it blue", label: "div", selector: "#hero", number: 7 }],
    });
    await until("the restored list", async () => (await counts()).length === 2);
    const restored = (await counts())[1];
    expect(restored.count === 1, `one annotation, the other source ignored: ${JSON.stringify(restored)}`);
    const item = restored.items[0];
    expect(item.id === "ann-1" && item.number === 1 && item.selector === "#hero", "renumbered from 1");
    expect(Math.round(item.rect.w) === 200 && Math.round(item.rect.h) === 300, `measured anew: ${JSON.stringify(item.rect)}`);

    await send({ source: "kelvane-parent", type: "annotate-restore", items: [] });
    await send({ source: "kelvane-parent", type: "annotate-flush" });
    await until("the batch", async () => (await messages()).some((m) => m.type === "annotate-batch-submit"));
    const batch = (await messages()).find((m) => m.type === "annotate-batch-submit");
    expect(batch.items.length === 1 && !("id" in batch.items[0]) && batch.items[0].comment === "make it blue",
      `an empty restore kept the list, and the batch has it without ids: ${JSON.stringify(batch)}`);
    await send({ source: "kelvane-parent", type: "annotate-reset" });
    await until("the list emptied", async () => (await counts()).length === 3);
    expect((await counts())[2].count === 0, "reset empties the list");

    // The user picks the red half, writes a comment and presses Enter: with no batch, it is sent.
    // The overlay acts on the user's own input only (a page's synthetic events are not trusted),
    // so the pointer and the keys are the driver's.
    const synthetic = await inFrame(() => driver.executeScript(`
      document.querySelector('[data-kelvane-annotate="shield"]')
        .dispatchEvent(new MouseEvent("click", { bubbles: true, clientX: 100, clientY: 150 }));
      return document.querySelector('[data-kelvane-annotate="panel"]').style.display !== "none";`));
    expect(!synthetic, "a click the page makes up opens no editor");
    const editor = await inFrame(async () => {
      await clickAt(100, 150);
      const state = await driver.executeScript(`
        return {
          opened: document.querySelector('[data-kelvane-annotate="panel"]').style.display !== "none",
          hint: document.querySelector('[data-kelvane-annotate="hint"]').textContent,
        };`);
      if (state.opened) {
        await (await driver.findElement({ css: '[data-kelvane-annotate="comment"]' })).sendKeys("bigger", Key.ENTER);
      }
      return state;
    });
    expect(editor.opened, `a click on the page opens the editor: ${JSON.stringify(editor)}`);
    expect(editor.hint.startsWith("回车发送，"), `Enter sends while no batch is active: ${editor.hint}`);
    await until("the sent comment", async () =>
      (await messages()).filter((m) => m.type === "annotate-batch-submit").length === 2,
    );
    const sent = (await messages()).filter((m) => m.type === "annotate-batch-submit")[1];
    expect(sent.items.length === 1 && sent.items[0].comment === "bigger" && sent.items[0].selector === "#hero",
      `the picked element and its comment: ${JSON.stringify(sent.items)}`);
    expect(sent.nonce === ready.nonce, "the batch carries the overlay's nonce");

    // "×" pauses: the mode goes off and the panel gets the list.
    await inFrame(async () => (await driver.findElement({ css: '[aria-label="退出批注模式"]' })).click());
    await until("the pause", async () => (await messages()).some((m) => m.type === "annotate-pause"));
    const paused = (await messages()).find((m) => m.type === "annotate-pause");
    expect(paused.count === 1 && paused.items[0].comment === "bigger", `paused with the list: ${JSON.stringify(paused)}`);

    await screenshot(driver, path.join(outDir, "window.png"));
    const shot = Buffer.from(await call(driver, "screenshot_preview_region", { x: 0, y: 0, w: 400, h: 300 }), "base64");
    fs.writeFileSync(path.join(outDir, "preview.png"), shot);
    console.log(`screenshot: ${path.join(outDir, "preview.png")}`);
    const png = decodePng(shot);
    expect(png.width === 400 && png.height === 300, `the picture is the region's size: ${png.width}x${png.height}`);
    const left = png.pixel(100, 150);
    const right = png.pixel(300, 150);
    expect(left[0] > 200 && left[2] < 60, `the left half is red: ${left}`);
    expect(right[2] > 200 && right[0] < 60, `the right half is blue: ${right}`);

    const refused = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      window.__KELVANE__.invoke("screenshot_preview_region", { x: 0, y: 0, w: 0, h: 10 }).then(
        (result) => done({ ok: true, result }), (error) => done({ ok: false, error }));`);
    expect(!refused.ok && refused.error === "无效的截图区域", `an empty region: ${JSON.stringify(refused)}`);
    expect((await call(driver, "screenshot_region", { x: 0, y: 0, w: 40, h: 30 })) === null,
      "a region goes to the clipboard");
  } finally {
    await endDrivenTest({ driver, driverProcess, outDir, peer: server, folders: [scratch] });
  }
}

run("preview_test", main);
