// The main road end to end in the real window, driven through WebKitWebDriver against a loopback
// model service that speaks the OpenAI-compatible streaming protocol, in one git repository.
//
// The program starts in a fresh HOME under the output folder. Then:
// 1. a provider is added in the settings, a folder chosen in the native dialog becomes a project
//    and a new session picks the provider's model and the manual permission mode; a turn reads a
//    file, edits it after its approval card is approved and runs an approved command; the file
//    is changed on disk and the session is listed;
// 2. the program is quit through its menu, runs its exit sequence and ends; started again with
//    the same HOME, it lists the session and shows its conversation as before; rewinding the turn
//    restores the file;
// 3. a turn whose model stream stalls half-way is ended by SIGKILL; started again, the program
//    loads the session, shows the turn's streamed text as the partial reply of a turn that was
//    cut off, keeps the interrupted prompt on record, and the database holds every message
//    stored before the kill.
// A screenshot of each step is kept in the output folder.
//
// The HOME and the repository lie in the output folder, or in the folder given by --scratch: the
// code snapshots that rewind restores files from are only taken on a file system with 2 GiB free.
//
//   node road_test.mjs --kelvane build/app/kelvane --driver /usr/bin/WebKitWebDriver \
//       --modules .cache/window-tests/node_modules --out build/road-test [--scratch /dev/shm/road]
import fs from "node:fs";
import path from "node:path";
import { expect, option, until } from "./checks.mjs";
import {
  chooseInFolderDialog,
  freshHome,
  gitRepository,
  pageHelpers,
  programLaunches,
  queryDatabase as query,
  quitFromMenu,
  removeTestFolders,
  run,
  startWindowManager,
} from "./desktop.mjs";
import { startFakeModel, text, toolCall } from "./fake_model.mjs";

const kelvane = path.resolve(option("--kelvane"));
const driverProgram = option("--driver");
const modules = path.resolve(option("--modules"));
const outDir = path.resolve(option("--out"));
const scratchDir = process.argv.includes("--scratch") ? path.resolve(option("--scratch")) : outDir;
const { By, call, click, conversationShown, enterText, openSession, sendPrompt, textsOf, typeInto } = pageHelpers(modules);

const kFirstPrompt = "把 app.txt 的版本改成 2，然后看看 git 状态";
const kSecondPrompt = "读一下 README.md";
const kStalledPrompt = "写一份很长的说明";
const kStalledText = "这是一段很长的说明，".repeat(200);
const kAfterKillPrompt = "继续";
const kAfterKillAnswer = "好的，接着来。";

// Waits for the approval card of `tool`, runs `meanwhile` (checks of what holds before the
// answer) and approves the call once.
async function approve(driver, tool, meanwhile = async () => {}) {
  const card = `.tool-card.status-awaiting_approval[data-tool="${tool}"] [data-action="approve"]`;
  await until(`the approval card of ${tool}`, async () => (await driver.findElements(By.css(card))).length > 0);
  await meanwhile();
  await click(driver, card);
}

// Below this, the program takes no code snapshot and the rewind cannot restore the file.
const kSnapshotFloorBytes = 2 ** 31;

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  fs.mkdirSync(scratchDir, { recursive: true });
  const room = fs.statfsSync(scratchDir);
  const free = room.bavail * room.bsize;
  if (free <= kSnapshotFloorBytes) {
    throw new Error(`${scratchDir} has ${Math.floor(free / 2 ** 20)} MiB free; code snapshots need 2 GiB (see --scratch)`);
  }
  const { scratch, home, env } = freshHome("scratch-", scratchDir);
  const appDir = path.join(home, ".config", "kelvane");
  const database = path.join(appDir, "kelvane.db");
  const project = path.join(scratch, "todo-app");
  const appFile = path.join(project, "app.txt");
  gitRepository(project, { "app.txt": "version 1\n", "README.md": "# Todo\n\n待办清单。\n" });
  await startWindowManager(scratch, env);
  const model = await startFakeModel([
    toolCall("call_read", "read_file", { file_path: appFile }),
    toolCall("call_edit", "edit_file", { file_path: appFile, old_string: "version 1", new_string: "version 2" }),
    toolCall("call_status", "bash", { command: "git status --short" }),
    text("改好了：**app.txt** 现在是版本 2，`git status` 显示它已修改。"),
    toolCall("call_readme", "read_file", { file_path: path.join(project, "README.md") }),
    text("README 说这是一个待办清单。"),
    text(kStalledText, { pieceLength: 40, stall: true }),
    text(kAfterKillAnswer),
  ]);
  const launches = programLaunches({ kelvane, driverProgram, modules, env, outDir });
  const { launch, ended } = launches;
  const desktop = () => launches.current;
  try {
    // 1. The first launch: provider, project, session and a turn with two approvals.
    let driver = await launch("1");
    await click(driver, '[data-action="settings"]');
    // The service's addresses arrive after the screen is drawn and push the button down: a click
    // aimed before they are shown may land beside it.
    await until("the service's addresses", async () => (await textsOf(driver, '[data-testid="sorbel-base-urls"]')).length === 1);
    await click(driver, '[data-action="add-provider"]');
    await click(driver, '[data-preset=""]');
    await typeInto(driver, '.provider-editor input[name="id"]', "local");
    await enterText(driver, await driver.findElement(By.css('.provider-editor input[name="displayName"]')), "本地模型");
    await typeInto(driver, '.provider-editor input[name="baseUrl"]', model.url);
    await typeInto(driver, '.provider-editor input[name="apiKey"]', "sk-road-test");
    await typeInto(driver, '.provider-editor input[name="model-0"]', "fake-model");
    await click(driver, '[data-action="save-provider"]');
    await until("the saved provider", async () => (await textsOf(driver, '[data-provider-id="local"] .provider-name')).length === 1);
    await click(driver, '[data-action="back"]');

    await click(driver, '[data-action="open-folder"]');
    await chooseInFolderDialog(env, "选择要作为项目打开的文件夹", project);
    await until("the project in the sidebar", async () => (await textsOf(driver, ".project-name")).includes("todo-app"));
    await click(driver, '.project [data-action="new-session"]');
    await until("the new session", async () => (await textsOf(driver, ".session-title"))[0] === "新会话");
    const choice = '[data-testid="model-picker"] option[data-provider="local"][data-model="fake-model"]';
    await click(driver, choice);
    await click(driver, '[data-testid="mode-picker"] option[value="manual"]');
    await until("the session's settings", async () => {
      const [now] = await call(driver, "session_list", { workingDir: project });
      return now && now.provider === "local" && now.permission_mode === "manual";
    });
    const [session] = await call(driver, "session_list", { workingDir: project });
    expect(true, "a provider added in the settings serves a new session of the chosen project");

    await sendPrompt(driver, kFirstPrompt);
    await approve(driver, "edit_file", async () => {
      expect(fs.readFileSync(appFile, "utf8") === "version 1\n", "the file is unchanged while its edit waits for approval");
      await desktop().shot("1-edit-approval");
    });
    await approve(driver, "bash");
    await until("the turn's answer", async () => (await textsOf(driver, ".message.assistant .markdown")).some((t) => t.includes("现在是版本 2")));
    await until("the turn's end", async () => (await driver.findElements(By.css(".turn-running"))).length === 0);
    expect(fs.readFileSync(appFile, "utf8") === "version 2\n", "the approved edit changed the file on disk");
    const statusSent = model.requests[3].messages.find((m) => m.role === "tool" && m.tool_call_id === "call_status");
    expect(statusSent && String(statusSent.content).includes("M app.txt"), "the approved command ran in the project");
    const cards = await textsOf(driver, ".tool-card .tool-name");
    expect(JSON.stringify(cards) === JSON.stringify(["read_file", "edit_file", "bash"]), `the turn shows its three tool cards: ${cards}`);
    await until("the session in the sidebar", async () => (await driver.findElements(By.css(`.project [data-session-id="${session.id}"]`))).length === 1);
    expect(true, "the session is listed under its project");
    const before = await conversationShown(driver);
    const listedBefore = await textsOf(driver, ".project .session-name");
    await desktop().shot("2-turn-done");

    // 2. Quit through the menu, start again, the same conversation, then rewind.
    const exitLog = path.join(appDir, "logs", "exit.log");
    await quitFromMenu(env);
    await ended("the program to end after its quit item");
    const exitLines = fs.readFileSync(exitLog, "utf8").trim().split("\n");
    expect(
      exitLines.length === 2 && exitLines[0].endsWith(" 退出开始") && / 清理结束 dev=true agents=true 耗时=\d+ms$/.test(exitLines[1]),
      `the quit ran the exit sequence to its end: ${JSON.stringify(exitLines)}`,
    );
    expect(!fs.existsSync(path.join(appDir, "launch.sentinel")), "the orderly exit removed the launch sentinel");

    driver = await launch("2");
    await until("the session listed again", async () => (await driver.findElements(By.css(`.project [data-session-id="${session.id}"]`))).length === 1);
    const listedAfter = await textsOf(driver, ".project .session-name");
    expect(JSON.stringify(listedAfter) === JSON.stringify(listedBefore), `the session is listed as before: ${listedAfter}`);
    await openSession(driver, session.id);
    await until("the conversation's cards", async () => (await textsOf(driver, ".tool-card")).length === 3);
    const after = await conversationShown(driver);
    expect(JSON.stringify(after) === JSON.stringify(before), `the conversation comes back as it was shown: ${JSON.stringify(before)} vs ${JSON.stringify(after)}`);
    await desktop().shot("3-after-restart");

    const firstUser = await driver.findElement(By.css(".message.user"));
    await driver.actions().move({ origin: firstUser }).perform();
    await click(driver, '.message.user [data-action="rewind"]');
    await click(driver, '.message.user [data-scope="conversation_and_code"]');
    await until("the rewound conversation", async () => (await textsOf(driver, ".message.user")).length === 0);
    expect(fs.readFileSync(appFile, "utf8") === "version 1\n", "rewinding the turn restores the file");
    await until("the rewound prompt in the composer", async () =>
      (await driver.executeScript("return document.querySelector('.composer textarea')?.value;")) === kFirstPrompt,
    );
    await desktop().shot("4-rewound");

    // 3. A finished turn, then one killed in the middle of its stream.
    await sendPrompt(driver, kSecondPrompt);
    await until("the second turn's answer", async () => (await textsOf(driver, ".message.assistant .markdown")).some((t) => t.includes("待办清单")));
    await until("the second turn's end", async () => (await driver.findElements(By.css(".turn-running"))).length === 0);
    await sendPrompt(driver, kStalledPrompt);
    await until("the stalled stream", () => model.stalled);
    // The streamed text reaches the database in snapshots, the first once 1500 characters came.
    const runningText = () => query(database, `SELECT text FROM running_turn_text WHERE session_id = '${session.id}'`)[0]?.text ?? "";
    const storedBody = () => JSON.parse(query(database, `SELECT body FROM sessions WHERE id = '${session.id}'`)[0].body).messages;
    await until("the streamed text stored", () => runningText().length >= 1500);
    const storedMessages = storedBody();
    const textBefore = runningText();
    expect(
      storedMessages.some((m) => JSON.stringify(m).includes(kStalledPrompt)),
      `the stalled turn's prompt is stored before the kill (${storedMessages.length} messages, ${textBefore.length} characters of its reply)`,
    );
    await desktop().shot("5-stalled");
    process.kill(desktop().pid, "SIGKILL");
    await ended("the killed program to end");
    // A snapshot may have landed between the read and the kill; none can come after it.
    const storedText = runningText();
    expect(storedText.startsWith(textBefore), `the reply's stored text survives the kill (${storedText.length} characters)`);

    driver = await launch("3");
    await openSession(driver, session.id);
    await until("the interrupted turn's text", async () => (await textsOf(driver, ".message.assistant .markdown")).some((t) => t.includes(storedText.slice(0, 60))));
    const users = await textsOf(driver, ".message.user .user-text");
    expect(JSON.stringify(users) === JSON.stringify([kSecondPrompt, kStalledPrompt]), `both prompts are shown after the kill: ${users}`);
    const lastShown = await driver.executeScript(`
      const last = [...document.querySelectorAll(".message")].pop();
      return { assistant: last.classList.contains("assistant"), text: last.querySelector(".markdown")?.textContent.trim(),
               cutOff: !!last.querySelector(".turn-interrupted"), atWork: !!last.querySelector(".turn-running") };`);
    expect(
      lastShown.assistant && lastShown.text === storedText.trim() && lastShown.cutOff && !lastShown.atWork,
      "the interrupted turn shows the text stored before the kill as a partial reply that was cut off",
    );
    // The turn in flight at the kill stays on record, with its prompt, for the restart to offer.
    const inflight = query(database, `SELECT user_text FROM inflight_turn WHERE session_id = '${session.id}'`);
    expect(inflight.length === 1 && inflight[0].user_text === kStalledPrompt, `the turn in flight at the kill is on record: ${JSON.stringify(inflight)}`);
    const reloaded = storedBody();
    expect(
      JSON.stringify(reloaded.slice(0, storedMessages.length)) === JSON.stringify(storedMessages),
      `every message stored before the kill is still stored (${storedMessages.length} before, ${reloaded.length} after)`,
    );
    await desktop().shot("6-after-kill");

    // The session goes on: a new turn runs to its end.
    await sendPrompt(driver, kAfterKillPrompt);
    await until("the answer after the kill", async () => (await textsOf(driver, ".message.assistant .markdown")).some((t) => t === kAfterKillAnswer));
    await until("the turn's end after the kill", async () => (await driver.findElements(By.css(".turn-running"))).length === 0);
    expect(true, "a turn after the kill runs to its end");
    await desktop().shot("7-next-turn");
  } catch (error) {
    if (desktop()) await desktop().shot("failure").catch(() => {});
    throw error;
  } finally {
    await launches.close();
    model.close();
    await removeTestFolders([scratch]);
  }
}

run("road test", main);
