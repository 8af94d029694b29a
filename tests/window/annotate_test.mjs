// The annotation overlay's editing as a user works it, in the real window through
// WebKitWebDriver: a loopback dev server's page (which loads the overlay a second time itself)
// is shown through the preview proxy in an 800x600 iframe. The pointer hovers and clicks, keys go
// into the editor's fields; the test checks the DOM the overlay changes and the messages it posts:
// the hover tooltip, the live preview and its undoing (the page's own inline style and children
// kept), an automatic change comment, a batch with Enter adding, ids and nth-child paths, an edit
// through a pin that posts no count, a delete, pins following scrolls and hidden elements, the
// editor's placement (and again after a resize), the page's input blocked and its scrolling
// locked, the guide, a restored annotation with changes, and delete all waiting for the panel's
// answer.
//
//   node annotate_test.mjs --kelvane build/app/kelvane --driver /usr/bin/WebKitWebDriver \
//       --modules .cache/window-tests/node_modules --out build/annotate-test
//
// Every wait is on a condition with a time-out; nothing sleeps for a fixed time.
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { expect, option, until } from "./checks.mjs";
import { endDrivenTest, freshHome, pageHelpers, run, screenshot, startDriver, startWindowManager } from "./desktop.mjs";
import { kFrameId, openPreviewFrame, serveDevPage } from "./preview_frame.mjs";

const kelvane = path.resolve(option("--kelvane"));
const driverProgram = option("--driver");
const modules = path.resolve(option("--modules"));
const outDir = path.resolve(option("--out"));
const { Key } = createRequire(path.join(modules, "..", "package.json"))("selenium-webdriver");

const kWidth = 800;
const kHeight = 600;
// A page taller than the frame under a page-sized wrapper; the card has inline colour of its own
// and child elements, two paragraphs share an id, and the page loads the overlay once more.
const kPage = `<!doctype html><html><head><meta charset="utf-8"><title>Annotate</title>
<style>html,body{margin:0} body{height:2000px;font-family:Arial}
#wrap{position:absolute;left:0;top:0;width:800px;height:2000px}
#card{position:absolute;left:40px;top:80px;width:200px;height:80px;font-size:16px}
#list{position:absolute;left:300px;top:80px;width:200px;margin:0;padding:0;list-style:none}
#list li{height:30px}
.dup{position:absolute;top:200px;width:100px;height:30px;margin:0}
#corner{position:absolute;left:700px;top:540px;width:80px;height:40px}
#tall{position:absolute;left:600px;top:5px;width:100px;height:590px}
#pagebutton{position:absolute;left:40px;top:300px;width:100px;height:30px}</style></head>
<body><div id="wrap">
<div id="card" style="color: rgb(255, 0, 0);"><span>Hello</span> <b>world</b></div>
<ul id="list"><li>one</li><li>two</li></ul>
<p id="dup" class="dup" style="left:40px">A</p><p id="dup" class="dup" style="left:200px">B</p>
<div id="corner">corner</div><div id="tall"></div>
<button id="pagebutton">page</button></div>
<script>window.pageEvents = [];
for (const type of ["mousedown", "mouseup", "pointerdown", "pointerup", "dblclick", "contextmenu", "click"])
  document.getElementById("pagebutton").addEventListener(type, () => pageEvents.push(type));</script>
<script src="/__kelvane__/annotate.js"></script>
</body></html>`;

// What the overlay shows, read inside the frame.
const kReadOverlay = `
  const part = (name) => document.querySelector('[data-kelvane-annotate="' + name + '"]');
  const all = (name) => [...document.querySelectorAll('[data-kelvane-annotate="' + name + '"]')];
  const box = (el) => { const r = el.getBoundingClientRect(); return { x: r.left, y: r.top, w: r.width, h: r.height }; };
  const shown = (el) => el.style.display !== "none" && getComputedStyle(el).display !== "none";
  const panel = part("panel");
  const fields = {};
  for (const field of document.querySelectorAll('[data-kelvane-annotate^="field-"]'))
    fields[field.getAttribute("data-kelvane-annotate").slice(6)] = field.value;
  const card = document.getElementById("card");
  return {
    roots: document.querySelectorAll("#kelvane-annotate-root").length,
    shield: shown(part("shield")),
    panel: shown(panel) ? box(panel) : null,
    focused: document.activeElement && document.activeElement.getAttribute("data-kelvane-annotate"),
    hint: part("hint").textContent,
    comment: part("comment").value,
    fields,
    picker: part("picker-textColor").value,
    primary: all("primary").map((b) => ({ text: b.textContent, title: b.title, disabled: b.disabled })),
    adds: all("add").filter(shown).length,
    deletes: shown(part("delete-row")),
    badge: part("badge").textContent,
    selection: shown(part("selection")) ? box(part("selection")) : null,
    highlight: shown(part("highlight")) ? box(part("highlight")) : null,
    tooltip: shown(part("tooltip")) ? { x: box(part("tooltip")).x, y: box(part("tooltip")).y, lines: [...part("tooltip").children].map((l) => l.textContent) } : null,
    pins: all("pin").map((p) => ({ text: p.textContent, shown: shown(p) && shown(part("markers")), x: box(p).x + box(p).w / 2, y: box(p).y + box(p).h / 2 })),
    topbar: shown(part("topbar")) ? { title: part("title").textContent, send: part("send").textContent, disabled: part("send").disabled } : null,
    guide: shown(part("guide")),
    overflow: [document.documentElement.style.overflow, document.body.style.overflow],
    card: { color: card.style.color, fontSize: card.style.fontSize, children: card.children.length, text: card.textContent },
    pageEvents: window.pageEvents.slice(),
  };`;

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const { scratch, env } = freshHome("kelvane-annotate-");
  await startWindowManager(scratch, env);
  const { server, devUrl } = await serveDevPage(kPage);

  const { driver, driverProcess } = await startDriver({ kelvane, driverProgram, modules, env });
  const { call } = pageHelpers(modules);
  try {
    const preview = await openPreviewFrame(driver, call, devUrl, { width: kWidth, height: kHeight });
    const { ofType, send, inFrame, hoverAt, clickAt, waitFor } = preview;
    await until("the page's title", async () => (await ofType("page-title")).some((m) => m.title === "Annotate"));
    const overlay = () => driver.executeScript(kReadOverlay);
    const part = (name) => driver.findElement({ css: `[data-kelvane-annotate="${name}"]` });
    // Keys go where the user's click put the focus: the field is clicked first, which also
    // gives the frame the window's focus.
    const type = async (name, ...keys) => {
      const field = await part(name);
      await field.click();
      await field.sendKeys(...keys);
    };
    const replace = async (name, value) => {
      await (await part(name)).clear();
      await type(name, value);
    };
    // Input reaches the page on its own time: each step waits for what it brings about.
    const settled = (what, check) =>
      until(what, async () => {
        const o = await overlay();
        return check(o) && o;
      });
    const openAt = async (x, y) => {
      await clickAt(x, y);
      return settled(`the editor opened at ${x},${y}`, (o) => o.panel);
    };
    const escape = async () => {
      await type("comment", Key.ESCAPE);
      return settled("the editor closed", (o) => !o.panel);
    };
    // Control+Enter in the comment, the modifier pressed and released as a user does.
    const controlEnter = async () => {
      await (await part("comment")).click();
      await driver.actions().keyDown(Key.CONTROL).sendKeys(Key.ENTER).keyUp(Key.CONTROL).perform();
    };
    const near = (a, b) => Math.abs(a - b) <= 1;
    const counts = () => ofType("annotate-count");

    await send({ source: "kelvane-parent", type: "annotate-set", enabled: true, showGuide: true });
    await waitFor("the count when switched on", "annotate-count", 1);
    await inFrame(async () => {
      const first = await overlay();
      expect(first.roots === 1, "the script loaded twice installs one overlay");
      expect(first.shield && first.guide && !first.topbar, "the shield and the guide are shown, no top bar yet");

      // The tooltip below the element, or above it near the bottom, and kept off the right edge.
      const tooltips = [
        { name: "card", at: [140, 120], box: [40, 80, 200, 80], tip: [40, 168], first: "div · 200×80", colour: "颜色 rgb(255, 0, 0)" },
        { name: "corner", at: [740, 560], box: [700, 540, 80, 40], tip: [510, 460], first: "div · 80×40" },
      ];
      for (const c of tooltips) {
        await hoverAt(...c.at);
        const seen = await until(`the highlight on ${c.name}`, async () => {
          const o = await overlay();
          return o.highlight && near(o.highlight.x, c.box[0]) && near(o.highlight.y, c.box[1]) && o;
        });
        expect(near(seen.highlight.w, c.box[2]) && near(seen.highlight.h, c.box[3]), `${c.name}: highlighted ${JSON.stringify(seen.highlight)}`);
        const tip = seen.tooltip;
        expect(tip && near(tip.x, c.tip[0]) && near(tip.y, c.tip[1]) && tip.lines[0] === c.first &&
          (!c.colour || tip.lines[1] === c.colour) && tip.lines[2] === "字体 16px Arial",
          `${c.name}: the tooltip ${JSON.stringify(tip)}`);
      }

      // The card's editor: the form read from the element, Enter would send.
      const opened = await openAt(140, 120);
      expect(opened.panel && opened.focused === "comment" && !opened.guide, "a click opens the editor on the card, the comment focused, the guide gone");
      expect(opened.fields.text === "Hello world" && opened.fields.textColor === "rgb(255, 0, 0)" && opened.picker === "#ff0000" &&
        opened.fields.fontSize === "16" && opened.fields.width === "200" && opened.fields.height === "80" &&
        opened.fields.opacity === "1" && opened.fields.paddingLeft === "0" && opened.fields.marginTop === "0",
        `the form shows the card's values: ${JSON.stringify(opened.fields)} ${opened.picker}`);
      expect(opened.hint === "回车发送，Ctrl+回车 添加并继续批注" && opened.adds === 2 && !opened.deletes && opened.badge === "1",
        `a new draft without a batch: ${opened.hint}, ${opened.adds} add buttons, badge ${opened.badge}`);
      expect(opened.primary.every((b) => b.text.endsWith("发送") && b.title === "发送（↵）" && b.disabled),
        `the primary button sends and waits for a change: ${JSON.stringify(opened.primary)}`);
      expect(opened.overflow.every((v) => v === "hidden") && opened.selection && near(opened.selection.x, 40),
        "the page's scrolling is locked and the card selected");
      // Control held turns the primary action into add, released it sends again.
      await driver.actions().keyDown(Key.CONTROL).perform();
      const held = (await settled("Control held", (o) => o.primary[0].text !== "↑ 发送")).primary[0];
      await driver.actions().keyUp(Key.CONTROL).perform();
      const released = (await settled("Control released", (o) => o.primary[0].text !== "✓ 添加")).primary[0];
      expect(held.text === "✓ 添加" && held.title === "添加（↵）" && released.text === "↑ 发送",
        `Control switches the primary action: ${held.text}, then ${released.text}`);
    });
    const seen = await ofType("annotate-guide-seen");
    expect(seen.length === 1, "opening the editor dismissed the guide once");

    await inFrame(async () => {
      // The live preview in the expanded form, then Escape: the page gets its own inline colour
      // and children back.
      expect(near((await overlay()).panel.w, 320), "the compact panel");
      await (await part("expand")).click();
      expect(near((await settled("the expanded panel", (o) => o.panel.w > 320)).panel.w, 400), "the expanded panel");
      await replace("field-textColor", "rgb(0, 128, 0)");
      await replace("field-fontSize", "20");
      const live = await settled("the live preview", (o) => o.card.fontSize === "20px");
      expect(live.card.color === "rgb(0, 128, 0)" && live.card.fontSize === "20px" && live.picker === "#008000" &&
        live.primary.every((b) => !b.disabled), `the card shows the draft: ${JSON.stringify(live.card)} ${live.picker}`);
      const escaped = await escape();
      expect(!escaped.panel && escaped.card.color === "rgb(255, 0, 0)" && escaped.card.fontSize === "" && escaped.card.children === 2 &&
        escaped.overflow.every((v) => v === ""), `Escape undoes the preview and unlocks: ${JSON.stringify(escaped.card)} ${escaped.overflow}`);

      // A changed text replaces the card's children while it is shown; cancel brings them back.
      await openAt(140, 120);
      await replace("field-text", "Bye");
      await settled("the draft text shown", (o) => o.card.text === "Bye");
      await (await part("cancel")).click();
      const cancelled = await settled("the editor cancelled", (o) => !o.panel);
      expect(!cancelled.panel && cancelled.card.children === 2 && cancelled.card.text === "Hello world", `cancel gives the children back: ${JSON.stringify(cancelled.card)}`);
    });

    // Only a colour changed and no comment typed: Control+Enter adds it with an automatic comment
    // and keeps the preview.
    await inFrame(async () => {
      const expanded = await openAt(140, 120);
      expect(expanded.panel && expanded.panel.w === 400, `the expanded choice is kept for the next element: ${JSON.stringify(expanded.panel)}`);
      await replace("field-textColor", "rgb(0, 0, 255)");
      await settled("the blue draft", (o) => o.card.color === "rgb(0, 0, 255)");
      await (await part("expand")).click();
      await settled("the panel collapsed", (o) => o.panel.w === 320);
      await controlEnter();
    });
    await waitFor("the added annotation", "annotate-count", 2);
    let added = (await counts())[1];
    expect(added.count === 1 && added.items[0].comment === "color: rgb(255, 0, 0) -> rgb(0, 0, 255)" && added.items[0].selector === "#card",
      `the automatic comment: ${added.items[0].comment} on ${added.items[0].selector}`);
    const changes = added.items[0].changes;
    expect(changes.textColor === "rgb(0, 0, 255)" && changes.originalTextColor === "rgb(255, 0, 0)" && changes.fontSize === "16" &&
      changes.originalMarginLeft === "0" && changes.comment === added.items[0].comment && Object.keys(changes).length === 41,
      `the changes hold every key and its original: ${Object.keys(changes).length} keys`);
    await inFrame(async () => {
      const kept = await settled("the card's pin", (o) => !o.panel && o.pins.length === 1 && o.pins[0].shown);
      expect(!kept.panel && kept.card.color === "rgb(0, 0, 255)", "adding closes the editor and keeps the preview");
      expect(near(kept.pins[0].x, 240) && near(kept.pins[0].y, 80) && kept.pins[0].text === "1", `the pin sits on the card's top-right corner: ${JSON.stringify(kept.pins)}`);
      expect(kept.topbar && kept.topbar.send === "发送（1）" && !kept.topbar.disabled && kept.topbar.title === `正在批注 · ${new URL(preview.iframeUrl).host}`,
        `the top bar: ${JSON.stringify(kept.topbar)}`);

      // With a batch, Enter adds: an element without an id gets nth-child steps up to its list,
      // one with a shared id gets the id.
      for (const c of [{ at: [400, 125], comment: "second", pins: 2 }, { at: [250, 215], comment: "the other", pins: 3 }]) {
        const batch = await openAt(...c.at);
        expect(batch.hint === "回车添加，写完后点顶部「发送」一起提交" && batch.adds === 0 && batch.primary[0].text.endsWith("添加") &&
          batch.primary[0].title === "添加（↵）", `a batch is active: ${batch.hint} ${JSON.stringify(batch.primary[0])}`);
        await type("comment", c.comment, Key.ENTER);
        await settled(`the annotation "${c.comment}" added`, (o) => !o.panel && o.pins.length === c.pins);
      }
    });
    await waitFor("the batch of three", "annotate-count", 4);
    added = (await counts())[3];
    expect(JSON.stringify(added.items.map((i) => [i.number, i.selector])) === JSON.stringify([[1, "#card"], [2, "#list > li:nth-child(2)"], [3, "#dup"]]),
      `numbers and paths: ${JSON.stringify(added.items.map((i) => i.selector))}`);
    expect((await ofType("annotate-batch-submit")).length === 0, "Enter in a batch sent nothing");

    // Under a veil over the whole frame a click picks the smallest element below the pointer.
    await inFrame(async () => {
      await driver.executeScript("const v = document.createElement('div'); v.id = 'veil'; v.style.cssText = 'position:fixed;inset:0;z-index:5'; document.body.append(v);");
      const picked = await openAt(400, 125);
      expect(picked.selection && near(picked.selection.x, 300) && near(picked.selection.y, 110) && near(picked.selection.h, 30) && picked.badge === "2",
        `the list's second item is picked through the veil: ${JSON.stringify(picked.selection)}`);
      await escape();
      await driver.executeScript("document.getElementById('veil').remove()");
    });

    // The card's pin opens its annotation; the edit posts no count.
    await inFrame(async () => {
      const pins = (await settled("every pin shown", (o) => o.pins.length === 3 && o.pins.every((p) => p.shown))).pins;
      const editing = await openAt(pins[0].x, pins[0].y);
      expect(editing.hint === "回车保存修改" && editing.deletes && editing.badge === "1" && editing.fields.textColor === "rgb(0, 0, 255)" &&
        editing.comment === "color: rgb(255, 0, 0) -> rgb(0, 0, 255)", `the annotation's editor: ${editing.hint} ${editing.comment}`);
      await replace("comment", "make it blue");
      await type("comment", Key.ENTER);
      await settled("the edit saved", (o) => !o.panel);
    });
    await inFrame(async () => (await part("send")).click());
    await waitFor("the sent batch", "annotate-batch-submit", 1);
    const submitted = (await ofType("annotate-batch-submit"))[0];
    expect((await counts()).length === 4 && submitted.items.length === 3 && submitted.items[0].comment === "make it blue" &&
      submitted.items.every((i) => !("id" in i)), `the edit posted no count and the batch has it: ${submitted.items[0].comment}`);

    // The second paragraph's pin, then its delete button.
    await inFrame(async () => {
      const pins = (await settled("every pin shown", (o) => o.pins.length === 3 && o.pins.every((p) => p.shown))).pins;
      await openAt(pins[2].x, pins[2].y);
      await (await part("delete")).click();
    });
    await waitFor("the count after the delete", "annotate-count", 5);
    expect((await counts())[4].count === 2, "deleting leaves two annotations");

    // Pins follow the page: hidden when their element scrolls away or is hidden, back afterwards.
    const pinSteps = [
      { what: "scrolled down", script: "window.scrollTo(0, 400)", shown: [false, false] },
      { what: "scrolled back", script: "window.scrollTo(0, 0)", shown: [true, true] },
      { what: "the list hidden", script: "document.getElementById('list').style.visibility = 'hidden'", shown: [true, false] },
      { what: "the list shown", script: "document.getElementById('list').removeAttribute('style')", shown: [true, true] },
      {
        what: "the card covered",
        script: "const c = document.createElement('div'); c.id = 'cover'; c.style.cssText = 'position:absolute;left:30px;top:70px;width:220px;height:100px;background:#fff'; document.body.append(c);",
        shown: [false, true],
      },
      { what: "the card uncovered", script: "document.getElementById('cover').remove()", shown: [true, true] },
    ];
    await inFrame(async () => {
      for (const step of pinSteps) {
        await driver.executeScript(step.script);
        await until(`the pins when ${step.what}`, async () =>
          JSON.stringify((await overlay()).pins.map((p) => p.shown)) === JSON.stringify(step.shown));
        expect(true, `pins when ${step.what}: ${step.shown}`);
      }
      await driver.executeScript("window.scrollTo(0, 400)");
      await until("the pins hidden", async () => (await overlay()).pins.every((p) => !p.shown));
    });
    await inFrame(async () => (await part("close")).click());
    await waitFor("the pause", "annotate-pause", 1);
    const paused = (await ofType("annotate-pause"))[0];
    expect(paused.items[0].rect.y === 80 && paused.items[0].rect.x === 40, `a scrolled-away element keeps its last rect: ${JSON.stringify(paused.items[0].rect)}`);

    // Off, the page takes input again; on, its presses are blocked and an open editor stops its
    // scrolling except inside the property list.
    await inFrame(async () => {
      await driver.executeScript("window.scrollTo(0, 0)");
      const off = await overlay();
      expect(!off.shield && !off.topbar && off.pins.every((p) => !p.shown), "off: no shield, bar or pins");
    });
    const pressTypes = ["mousedown", "mouseup", "pointerdown", "pointerup", "dblclick", "contextmenu"];
    const press = () => driver.executeScript(`
      const button = document.getElementById("pagebutton");
      window.pageEvents.length = 0;
      for (const type of arguments[0]) button.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true }));
      return window.pageEvents.slice();`, pressTypes);
    await inFrame(async () => {
      expect(JSON.stringify(await press()) === JSON.stringify(pressTypes), "off: the page gets its presses");
    });
    await send({ source: "kelvane-parent", type: "annotate-set", enabled: true, showGuide: false });
    await waitFor("the count when switched on again", "annotate-count", 6);
    await inFrame(async () => {
      expect((await press()).length === 0, "on: the page's presses are blocked");
      await openAt(90, 315);
      const wheel = await driver.executeScript(`
        const spin = (target) => { const e = new WheelEvent("wheel", { bubbles: true, cancelable: true, deltaY: 100 }); target.dispatchEvent(e); return e.defaultPrevented; };
        return [spin(document.getElementById("corner")), spin(document.querySelector('[data-kelvane-annotate="props"]'))];`);
      const o = await overlay();
      expect(o.panel && o.pageEvents.length === 0, "a click on the page button opens the editor and the button gets nothing");
      expect(wheel[0] && !wheel[1], `the wheel is stopped on the page, not in the property list: ${wheel}`);
      await escape();
    });

    // Placement: below the element, above it near the bottom, pushed up when neither fits, and
    // the expanded panel of 68 % of the height.
    await inFrame(async () => {
      const placements = [
        { name: "the button", at: [90, 315], expanded: false, left: 40, top: () => 340 },
        { name: "the corner", at: [740, 560], expanded: false, left: 468, top: (h) => 530 - h },
        { name: "the tall block", at: [650, 300], expanded: false, left: 468, top: (h) => 588 - h },
        { name: "the button, expanded", at: [90, 315], expanded: true, left: 40, top: () => 180, height: 408, width: 400 },
      ];
      for (const c of placements) {
        await openAt(...c.at);
        if (c.expanded) await (await part("expand")).click();
        const o = await settled(`${c.name}: the panel`, (v) => v.panel.w === (c.width || 320));
        const want = { left: c.left, top: c.top(o.panel.h), width: c.width || 320, height: c.height || o.panel.h };
        expect(near(o.panel.x, want.left) && near(o.panel.y, want.top) && near(o.panel.w, want.width) && near(o.panel.h, want.height),
          `${c.name}: the panel at ${JSON.stringify(o.panel)}, wanted ${JSON.stringify(want)}`);
        if (c.expanded) await (await part("expand")).click();
        await escape();
      }
    });
    await screenshot(driver, path.join(outDir, "annotate.png"));

    // A resized frame with an open expanded editor: the height is 68 % of the new height and the
    // panel placed again.
    const resizeFrame = (height) =>
      driver.executeScript("document.getElementById(arguments[0]).style.height = arguments[1] + 'px';", kFrameId, height);
    await inFrame(async () => {
      await openAt(90, 315);
      await (await part("expand")).click();
      await settled("the expanded panel", (o) => o.panel.h === 408);
    });
    await resizeFrame(500);
    await inFrame(async () => {
      const resized = await settled("the panel after the resize", (o) => o.panel.h !== 408);
      expect(near(resized.panel.h, 340) && near(resized.panel.y, 148), `the panel in a 500 px frame: ${JSON.stringify(resized.panel)}`);
      await (await part("expand")).click();
      await escape();
    });
    await resizeFrame(kHeight);

    // A restored annotation with changes opens with its new values shown on the element over its
    // stored originals; while its editor is open the hover highlights other elements only.
    await send({
      source: "kelvane-parent",
      type: "annotate-restore",
      items: [{ comment: "green", label: "div", selector: "#card", changes: { comment: "green", textColor: "rgb(0, 128, 0)", originalTextColor: "rgb(1, 2, 3)" } }],
    });
    await inFrame(async () => {
      await settled("the restored pin", (o) => o.pins.length === 1 && o.pins[0].shown);
      const restored = await openAt(140, 120);
      expect(restored.hint === "回车保存修改" && restored.comment === "green" && restored.fields.textColor === "rgb(0, 128, 0)" &&
        restored.card.color === "rgb(0, 128, 0)" && restored.fields.fontSize === "16",
        `the restored annotation's editor: ${restored.fields.textColor} on a card of ${restored.card.color}`);
      const hovers = [
        { name: "the corner", at: [740, 560], highlighted: true },
        { name: "the selected card", at: [150, 130], highlighted: false },
      ];
      for (const c of hovers) {
        await hoverAt(...c.at);
        await settled(`the hover over ${c.name}`, (o) => !!o.highlight === c.highlighted);
        expect(true, `hovering ${c.name}: highlighted ${c.highlighted}`);
      }
      const closed = await escape();
      expect(closed.card.color === "rgb(255, 0, 0)", `Escape gives the page its own colour: ${closed.card.color}`);
    });

    // Deleting all asks the panel first; only its answer empties the list.
    const before = (await counts()).length;
    await inFrame(async () => (await part("delete-all")).click());
    await waitFor("the request to delete all", "annotate-discard-request", 1);
    expect((await counts()).length === before, "nothing is deleted before the panel answers");
    await send({ source: "kelvane-parent", type: "annotate-discard" });
    await waitFor("the count after the discard", "annotate-count", before + 1);
    expect((await counts())[before].count === 0, "the panel's answer empties the list");
    await inFrame(async () => {
      const empty = await overlay();
      expect(empty.pins.length === 0 && !empty.topbar && empty.shield, "no pins and no top bar; the mode stays on");
    });
  } finally {
    await endDrivenTest({ driver, driverProcess, outDir, peer: server, folders: [scratch] });
  }
}

run("annotate_test", main);
