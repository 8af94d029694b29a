// What the preview's window tests share: the panel's side of the overlay's message channel, a
// proxied page shown in an iframe of the window's page, and the user's pointer inside it.
//
//   const preview = await openPreviewFrame(driver, call, devUrl, { width: 800, height: 600 });
//   await preview.send({ source: "kelvane-parent", type: "annotate-set", enabled: true });
//   await preview.inFrame(() => preview.clickAt(100, 150));
import http from "node:http";
import { until } from "./checks.mjs";

export const kFrameId = "kelvane-preview-test";

// A loopback dev server that answers every request with the HTML page `page`.
export async function serveDevPage(page) {
  const server = http.createServer((request, response) => {
    response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    response.end(page);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { server, devUrl: `http://127.0.0.1:${server.address().port}/` };
}

// Once the window's page and its bridge are up, asks `preview_proxy_url` for the dev server's
// proxied address and shows it in an iframe at the page's top left; every message the overlay
// posts is kept in `window.__preview`.
export async function openPreviewFrame(driver, call, devUrl, { width, height }) {
  await until("the page and its bridge", () =>
    driver.executeScript("return document.readyState === 'complete' && typeof window.__KELVANE__ === 'object';"),
  );
  const iframeUrl = await call(driver, "preview_proxy_url", { url: devUrl });
  await driver.executeScript(
    `window.__preview = [];
     window.addEventListener("message", (event) => {
       if (event.data && event.data.source === "kelvane-preview") window.__preview.push(event.data);
     });
     const frame = document.createElement("iframe");
     frame.id = arguments[1];
     frame.style.cssText = "position:fixed;left:0;top:0;width:" + arguments[2] + "px;height:" +
       arguments[3] + "px;border:0;z-index:2147483647";
     frame.src = arguments[0];
     document.body.append(frame);`,
    iframeUrl, kFrameId, width, height,
  );
  const messages = () => driver.executeScript("return window.__preview;");
  const ofType = async (type) => (await messages()).filter((m) => m.type === type);
  const send = (message) =>
    driver.executeScript(
      "document.getElementById(arguments[1]).contentWindow.postMessage(arguments[0], '*');",
      message, kFrameId,
    );
  const frame = async () => driver.executeScript("return document.getElementById(arguments[0]);", kFrameId);
  // Runs `steps` with the driver looking into the frame, and back on the page afterwards.
  const inFrame = async (steps) => {
    await driver.switchTo().frame(await frame());
    try {
      return await steps();
    } finally {
      await driver.switchTo().defaultContent();
    }
  };
  // The pointer at a point of the frame's viewport, given by its offset from the centre of the
  // overlay's shield, which covers that viewport while annotation mode is on.
  const pointerTo = async (x, y) => {
    const shield = await driver.findElement({ css: '[data-kelvane-annotate="shield"]' });
    return driver.actions().move({ origin: shield, x: Math.round(x - width / 2), y: Math.round(y - height / 2) });
  };
  const hoverAt = async (x, y) => (await pointerTo(x, y)).perform();
  const clickAt = async (x, y) => (await pointerTo(x, y)).click().perform();
  const waitFor = (what, type, count) => until(what, async () => (await ofType(type)).length >= count);
  return { iframeUrl, messages, ofType, send, inFrame, hoverAt, clickAt, waitFor };
}
