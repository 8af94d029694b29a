// The settings page's own views in the real window, driven through WebKitWebDriver: usage
// statistics, chat bots, the agent-assets inventory, diagnostics and updates.
//
// The program starts in a fresh HOME (under the output folder) with a project handed to it on the
// command line, a loopback model on the Anthropic protocol (which reports the turn's tokens) and
// its update feed pointed at a loopback server (KELVANE_UPDATER_FEED). After one scripted turn the
// usage view charts the turn's tokens under its model, and the day's turn beside its tool calls. In
// the chat bots a Telegram bot is added and listed with its state, given a token and a sender on
// its allow-list, and connects to the Telegram Bot API emulator telegram-test-api on loopback
// (KELVANE_TELEGRAM_API; the package is installed by scripts/setup into .cache/telegram-test-api,
// beside .cache/window-tests); a message from the emulator's client activates the bot, the next
// runs a turn on the loopback model whose answer arrives in the emulator's chat and whose session
// the sidebar lists at once, and the bot is stopped. The agent-assets scan lists the tools and a profile that cannot be written shows why. A
// diagnostics bundle is exported and found on disk (and said not to be shown when no opener can
// start), and the update check offers the loopback feed's
// version, whose package does not verify and is refused; the dialog keeps the focus, and Escape
// closes it alone. With the feed stopped, a check on the English page says that the update server
// could not be reached. A screenshot of each view is kept.
//
//   node settings_pages_test.mjs --kelvane build/app/kelvane --driver /usr/bin/WebKitWebDriver \
//       --modules .cache/window-tests/node_modules --out build/settings-pages-test
import fs from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";
import path from "node:path";
import { expect, option, until } from "./checks.mjs";
import { endDrivenTest, freshHome, pageHelpers, run, screenshot, startDriver, startWindowManager } from "./desktop.mjs";
import { startFakeModel, text } from "./fake_model.mjs";

const kelvane = path.resolve(option("--kelvane"));
const driverProgram = option("--driver");
const modules = path.resolve(option("--modules"));
const outDir = path.resolve(option("--out"));
const { By, Key, attribute, call, click, shown, textsOf, typeInto } = pageHelpers(modules);

const platform = process.arch === "arm64" ? "linux-aarch64" : "linux-x86_64";

// The update feed: a manifest offering 99.0.0, and a package whose signature is not the
// compiled-in key's. The paths asked for are kept.
async function startFeed() {
  const asked = [];
  const server = http.createServer((request, response) => {
    asked.push(request.url);
    const base = `http://127.0.0.1:${server.address().port}`;
    if (request.url.startsWith("/latest.json")) {
      response.writeHead(200, { "Content-Type": "application/json" });
      response.end(JSON.stringify({
        version: "99.0.0",
        notes: "本地更新源的版本",
        pub_date: "2026-12-01T00:00:00Z",
        platforms: { [platform]: { url: `${base}/kelvane.tar.gz`, signature: Buffer.from("not a signature").toString("base64") } },
      }));
    } else if (request.url.startsWith("/kelvane.tar.gz")) {
      response.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": "4096" });
      response.end(Buffer.alloc(4096, 7));
    } else {
      response.writeHead(404);
      response.end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/latest.json`,
    asked,
    // Stops the feed: its port then refuses connections. Closing twice is harmless.
    close: () => {
      if (!server.listening) return;
      server.closeAllConnections();
      server.close();
    },
  };
}

// The Telegram Bot API emulator on an ephemeral loopback port, with its client user's messages to
// a bot and the bot's messages into a chat.
async function startTelegram() {
  const packages = path.join(modules, "..", "..", "telegram-test-api", "node_modules");
  if (!fs.existsSync(path.join(packages, "telegram-test-api"))) throw new Error(`telegram-test-api is not installed in ${packages} (run scripts/setup)`);
  const TelegramServer = createRequire(path.join(packages, "index.js"))("telegram-test-api");
  const server = new TelegramServer({ host: "127.0.0.1", port: 1 });
  // The emulator reads a port of 0 as its default; the listening port is taken from the socket.
  server.config.port = 0;
  await server.start();
  const url = `http://127.0.0.1:${server.server.address().port}`;
  const post = async (route, body) => {
    const answer = await fetch(`${url}/${route}`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
    if (answer.status !== 200) throw new Error(`the emulator refused ${route}: ${answer.status} ${await answer.text()}`);
    return answer.json();
  };
  return {
    url,
    say: (token, chat, text) =>
      post("sendMessage", { botToken: token, from: { id: chat, first_name: "Ann", is_bot: false }, chat: { id: chat, type: "private" }, date: 1, text }),
    botMessages: async (token, chat) => ((await post("getUpdates", { token, chatId: chat })).result ?? []).map((sent) => sent.message.text),
    close: () => server.stop(),
  };
}

const section = (driver, name) => click(driver, `.settings-tabs [data-tab="${name}"]`);
const botRow = '[data-testid="bot-list"] .bot-row';

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const { scratch, home, env } = freshHome("scratch-", outDir);
  const project = path.join(scratch, "shop");
  fs.mkdirSync(project);
  fs.writeFileSync(path.join(project, "README.md"), "shop\n");
  await startWindowManager(scratch, env);
  const botQuestion = "机器人今天做了什么";
  const sentText = (request) => JSON.stringify(request.messages ?? []);
  const model = await startFakeModel([text("统计一下今天的工作。")], {
    routes: [{ match: (body) => sentText(body).includes(botQuestion), script: [text("机器人的回答：都做完了。")] }],
  });
  const feed = await startFeed();
  const telegram = await startTelegram();
  const { driver, driverProcess } = await startDriver({
    kelvane,
    driverProgram,
    modules,
    env: { ...env, KELVANE_UPDATER_FEED: feed.url, KELVANE_TELEGRAM_API: telegram.url },
    args: ["--open", project],
  });
  const shot = (name) => screenshot(driver, path.join(outDir, `${name}.png`));
  const peer = { close: () => (model.close(), feed.close(), telegram.close()) };
  try {
    await until("the project handed over at launch", async () => (await textsOf(driver, ".project-name")).includes("shop"));
    await call(driver, "providers_save", {
      config: {
        default_provider: "anth",
        providers: { anth: { type: "claude", model: "fake-claude", api_key: "sk-test", base_url: model.root, models: [{ model: "fake-claude" }] } },
      },
    });
    await click(driver, '.project [data-action="new-session"]');
    await until("the new session", async () => (await textsOf(driver, ".session-title"))[0] === "新会话");
    const [session] = await call(driver, "session_list", { workingDir: project });
    await call(driver, "session_update_settings", { workingDir: project, sessionId: session.id, provider: "anth", model: "fake-claude" });
    await driver.findElement(By.css(".composer textarea")).sendKeys("今天做了什么", Key.ENTER);
    await until("the streamed reply", async () => (await textsOf(driver, ".message.assistant .markdown")).some((t) => t.includes("统计")));
    await until("the turn's end", async () => (await textsOf(driver, ".turn-running")).length === 0);

    // Usage statistics: the turn's tokens (12 in, 5 out) under its model.
    await click(driver, '[data-action="settings"]');
    await section(driver, "usage");
    await until("the usage figures", () => shown(driver, '[data-testid="usage-figures"]'));
    await until("the turn counted", async () => (await call(driver, "usage_stats_get", { rangeDays: 7 })).tokens > 0);
    await click(driver, '[data-range="30"]');
    await click(driver, '[data-range="7"]');
    await until("the drawn chart", async () => (await attribute(driver, '[data-testid="usage-chart"]', "data-drawn")) === "true");
    const snapshot = await call(driver, "usage_stats_get", { rangeDays: 7 });
    expect(snapshot.tokens === 17 && snapshot.top_model?.model === "fake-claude", "the turn's tokens count under its model");
    const figures = await textsOf(driver, ".usage-figure .usage-value");
    expect(figures[0] === "17" && figures[5].startsWith("fake-claude"), "the view shows the tokens and the most used model");
    const legend = await textsOf(driver, '[data-testid="usage-chart"] .u-legend .u-label');
    expect(legend.includes("fake-claude"), "the chart has a series for the model");
    expect((await driver.findElements(By.css('[data-testid="usage-chart"] canvas'))).length === 1, "uPlot draws the chart on a canvas");
    // The turns and tool calls per day: the one turn today, without tool calls.
    expect(JSON.stringify(snapshot.daily_activity.map((day) => [day.turns, day.tool_calls])) === "[[1,0]]", `the day's turn is counted (${JSON.stringify(snapshot.daily_activity)})`);
    await until("the drawn activity chart", async () => (await attribute(driver, '[data-testid="usage-activity-chart"]', "data-drawn")) === "true");
    const activity = await textsOf(driver, '[data-testid="usage-activity-chart"] .u-legend .u-label');
    expect(activity.includes("轮次") && activity.includes("工具调用"), `the activity chart has the turns and the tool calls (${activity})`);
    await shot("1-usage");

    // Chat bots: a Telegram bot added, listed with its state, configured, then stopped.
    await section(driver, "bots");
    await until("BotFather's QR code", async () =>
      driver.executeScript('const img = document.querySelector(\'[data-testid="botfather-qr"]\'); return !!img && img.complete && img.naturalWidth > 0;'),
    );
    expect(true, "the QR code of BotFather shows as an image");
    expect((await textsOf(driver, botRow)).length === 0, "no bot at first");
    // "+ Add bot" opens the new bot's form; nothing is stored until it is saved.
    await click(driver, '[data-action="add-bot"]');
    await until("the new bot's form", async () => (await driver.findElements(By.css('[data-testid="bot-new"] input[name="name"]'))).length === 1);
    expect((await call(driver, "telegram_bots_list", {})).length === 0 && (await textsOf(driver, botRow)).length === 0, "opening the form stores no bot");
    await shot("2-bot-form");
    await click(driver, '[data-testid="bot-new"] [data-action="cancel-bot"]');
    await until("the form closed", async () => (await driver.findElements(By.css('[data-testid="bot-new"]'))).length === 0);
    expect((await call(driver, "telegram_bots_list", {})).length === 0, "a cancelled form stores no bot");
    await click(driver, '[data-action="add-bot"]');
    await typeInto(driver, '[data-testid="bot-new"] input[name="name"]', "值班机器人");
    await click(driver, '[data-testid="bot-new"] [data-action="save-bot"]');
    await until("the new bot listed", async () => (await textsOf(driver, botRow)).length === 1);
    expect((await textsOf(driver, `${botRow} .bot-name`))[0] === "值班机器人", "the saved bot has the name typed in its form");
    expect((await attribute(driver, botRow, "data-bot-state")) === "disconnected", "a new bot without a token is not connected");
    expect((await textsOf(driver, `${botRow} .bot-state`))[0] === "未连接" && (await textsOf(driver, `${botRow} .badge`)).includes("未配置"), "its line says so");
    await shot("2-bot-added");
    await click(driver, `${botRow} [data-action="edit-bot"]`);
    await typeInto(driver, '.bot-editor input[name="token"]', "123456:window-test");
    await typeInto(driver, '.bot-editor textarea[name="allowed_senders"]', "4242");
    await click(driver, '[data-action="save-bot"]');
    await until("the bot configured", async () => !(await textsOf(driver, `${botRow} .badge`)).includes("未配置"));
    const [stored] = await call(driver, "telegram_bots_list", {});
    expect(stored.has_token && stored.configured && stored.allowed_senders.join() === "4242", "the token and the allow-list are stored");
    expect(!JSON.stringify(stored).includes("window-test"), "the listed bot carries no token");
    expect((await textsOf(driver, `${botRow} .muted.small`)).some((t) => t.includes("1")), "the line counts the allowed sender");
    const state = await attribute(driver, botRow, "data-bot-state");
    expect(["connecting", "connected", "reconnecting", "error"].includes(state), `a configured bot is started (${state})`);
    // The started bot connects to the emulator, which a refresh of the list shows.
    await until("the bot connected", async () => {
      await click(driver, '[data-action="refresh-bots"]');
      return (await attribute(driver, botRow, "data-bot-state")) === "connected";
    });
    expect((await textsOf(driver, `${botRow} [data-testid="bot-error"]`)).length === 0, "a connected bot shows no error");
    // The first message from an allowed sender activates the bot; the next runs a turn whose
    // answer arrives in the chat.
    const token = "123456:window-test";
    await telegram.say(token, 4242, "你好");
    await until("the activation message", async () => (await telegram.botMessages(token, 4242)).some((t) => t.startsWith("Telegram Bot 已激活。")));
    await telegram.say(token, 4242, botQuestion);
    await until("the turn's answer in the chat", async () => (await telegram.botMessages(token, 4242)).includes("机器人的回答：都做完了。"));
    expect(model.requests.some((request) => sentText(request).includes(botQuestion)), "the bot's turn asked the loopback model");
    // The session the chat created is listed among the chats beside the settings, unasked.
    await until("the bot's session in the sidebar", async () => (await textsOf(driver, ".group-sessions.general .session-name")).includes(botQuestion));
    await shot("3-bot-configured");
    await click(driver, `${botRow} [data-action="toggle-bot"]`);
    await until("the bot stopped", async () => (await textsOf(driver, `${botRow} .badge`)).includes("已停用"));
    expect((await call(driver, "telegram_bots_list", {}))[0].enabled === false, "stopping a bot stores it disabled");
    // WeChat and Feishu/Lark bind by a QR code. The running program knows only the real services,
    // so the window binds a bot deleted behind the page's back: the shell refuses before any
    // request leaves the machine, and the binding shows its text.
    for (const channel of ["wechat", "feishu"]) {
      await click(driver, `[data-channel="${channel}"]`);
      await click(driver, '[data-action="add-bot"]');
      await typeInto(driver, '[data-testid="bot-new"] input[name="name"]', `${channel} bot`);
      await click(driver, '[data-testid="bot-new"] [data-action="save-bot"]');
      await until(`the ${channel} bot listed`, async () => (await textsOf(driver, botRow)).length === 1);
      const [added] = await call(driver, `${channel}_bots_list`, {});
      await call(driver, `${channel}_bot_delete`, { id: added.id });
      await click(driver, `${botRow} [data-action="bind-bot"]`);
      await until(`the ${channel} binding refused`, async () => (await textsOf(driver, '[data-testid="bot-binding-state"]'))[0] === "bot 不存在");
      expect((await attribute(driver, '[data-testid="bot-binding"]', "data-phase")) === "error", `the ${channel} binding ends in its error`);
      await click(driver, '[data-action="close-binding"]');
      await click(driver, '[data-action="refresh-bots"]');
      await until(`the ${channel} list read again`, async () => (await textsOf(driver, botRow)).length === 0);
    }

    // The agent-assets inventory and a profile that cannot be written.
    await section(driver, "assets");
    await click(driver, '[data-action="scan-assets"]');
    await until("the scanned tools", async () => (await driver.findElements(By.css('[data-testid="assets-tools"] tbody tr'))).length > 0);
    await click(driver, '[data-action="generate-profile"]');
    await until("the profile's refusal", () => shown(driver, '[data-testid="profile-error"]'));
    const refusal = (await textsOf(driver, '[data-testid="profile-error"]'))[0];
    expect(refusal.startsWith("生成画像失败：") && refusal.length > "生成画像失败：".length, `the failed profile shows the shell's text (${refusal})`);
    await shot("4-assets");

    // Diagnostics: the bundle written where the answer says.
    await section(driver, "system");
    await click(driver, '[data-action="export-diagnostics"]');
    await until("the exported bundle", async () => (await attribute(driver, '[data-testid="diagnostics-status"]', "data-phase")) === "done", 60000);
    const bundle = (await textsOf(driver, '[data-testid="diagnostics-path"]'))[0];
    expect(bundle.startsWith(home) && bundle.endsWith(".zip") && fs.statSync(bundle).size > 0, `the bundle is written (${bundle})`);
    expect(fs.readFileSync(bundle).subarray(0, 2).toString() === "PK", "the bundle is a zip archive");
    // There is no session bus here, so the bundle's folder is shown by xdg-open; where that cannot
    // start, the page says so instead of leaving the user waiting for a file manager.
    if (process.env.PATH.split(":").some((folder) => fs.existsSync(path.join(folder, "xdg-open")))) {
      console.log("skipped: xdg-open is installed, so the bundle's folder can be shown");
    } else {
      const status = (await textsOf(driver, '[data-testid="diagnostics-status"]'))[0];
      expect(status.includes("无法在文件管理器中显示，请按上面的路径打开。"), `the bundle that could not be shown says so (${status})`);
    }
    await shot("5-diagnostics");

    // Updates: the loopback feed's version offered; its package refused.
    await click(driver, '[data-action="check-update"]');
    await until("the offer", async () => (await attribute(driver, '[data-testid="update-dialog"]', "data-phase")) === "offered");
    expect(feed.asked.some((p) => p.startsWith("/latest.json?")), "the check asks the loopback feed");
    const offer = (await textsOf(driver, '[data-testid="update-status"]'))[0];
    expect(offer.includes("99.0.0") && offer.includes("2.4.5"), `the dialog offers the feed's version (${offer})`);
    await shot("6-update-offered");
    // The dialog holds the keyboard: the focus is in it and Tab goes round its own buttons.
    const focused = () => driver.executeScript("const e = document.activeElement; return e.closest('[data-testid=\"update-dialog\"]') ? e.dataset.action ?? 'dialog' : null;");
    const rounds = [await focused()];
    for (let i = 0; i < 3; i++) {
      await driver.actions().sendKeys(Key.TAB).perform();
      rounds.push(await focused());
    }
    expect(rounds.join() === "dialog,close-update,install-update,close-update", `the focus stays in the dialog (${rounds})`);
    await click(driver, '[data-action="install-update"]');
    await until("the refused package", async () => (await attribute(driver, '[data-testid="update-dialog"]', "data-phase")) === "failed");
    expect(feed.asked.includes("/kelvane.tar.gz"), "the package is downloaded from the feed's address");
    await shot("7-update-refused");
    // Escape closes the dialog and leaves the settings open behind it, focus back on the check.
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await until("the dialog closed", async () => (await driver.findElements(By.css('[data-testid="update-dialog"]'))).length === 0);
    expect(await shown(driver, '[data-testid="settings"]'), "Escape closes the dialog only");
    expect((await driver.executeScript("return document.activeElement.dataset.action")) === "check-update", "the focus goes back to the check");

    // Without the feed, the check says on the English page that the server could not be reached,
    // not that an update failed.
    feed.close();
    await click(driver, '[data-action="language"]');
    await until("English", async () => (await textsOf(driver, '[data-action="check-update"]'))[0] === "Check for updates");
    await click(driver, '[data-action="check-update"]');
    await until("the failed check", async () => (await attribute(driver, '[data-testid="update-dialog"]', "data-phase")) === "failed");
    const unreachable = (await textsOf(driver, '[data-testid="update-status"]'))[0];
    expect(unreachable.includes("The update server could not be reached"), `the check without a feed says the server could not be reached (${unreachable})`);
    expect(!unreachable.includes("The update failed"), `a failed check is not called a failed update (${unreachable})`);
    await shot("8-update-unreachable");
  } finally {
    await endDrivenTest({ driver, driverProcess, outDir, peer, folders: [scratch] });
  }
}

run("settings pages test", main);
