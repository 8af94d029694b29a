// One working session through every area of the product, in the real window driven through
// WebKitWebDriver, on a fresh HOME, against a loopback model service that speaks the
// OpenAI-compatible streaming protocol.
//
// The project is a git repository whose origin is a bare repository beside it, with a dev script,
// a Python file with an unused import and a hooks file that logs every shell command; a stand-in
// `gh` is first on PATH and bash is the user's shell. Then:
// 1. the folder chosen in the native dialog becomes a project and gets a session on the loopback
//    model; the MCP reference server "everything" is added in the settings and becomes ready; the
//    project's hooks file is shown and trusted in the hooks settings;
// 2. one turn calls the server's echo tool, lists a file's symbols, asks the real language server
//    (pylsp) for a file's diagnostics, runs a shell command (the trusted hook logs it) and
//    rewrites a file;
// 3. a terminal runs a typed command; the dev server is started from the bar and its page shown
//    in the preview pane, then stopped;
// 4. the program is quit through its menu and started again with the same HOME: the session, its
//    conversation, the MCP server and the hooks trust are all still there;
// 5. a review of the changes reports a finding on the changed line; the changes are committed on
//    a new branch, pushed to the origin and offered as a pull request through gh;
// 6. the session is handed off from the continuity view to a new session, whose first turn
//    carries the brief; a turn of it is killed by SIGKILL half-way through its stream; started
//    again, the database still holds everything stored before the kill and both sessions show
//    their conversations.
// A screenshot of each step is kept in the output folder.
//
//   tests/window/virtual_screen 1600x1000 node product_road_test.mjs \
//       --kelvane build/app/kelvane --driver /usr/bin/WebKitWebDriver \
//       --modules .cache/window-tests/node_modules --out build/product-road-test
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { expect, fileText, option, until } from "./checks.mjs";
import {
  chooseInFolderDialog,
  freshHome,
  git,
  gitRepository,
  mcpReferenceServer,
  pageHelpers,
  programLaunches,
  publishedRepository,
  queryDatabase,
  quitFromMenu,
  removeTestFolders,
  run,
  startWindowManager,
} from "./desktop.mjs";
import { chosen, startFakeModel, text, toolCall } from "./fake_model.mjs";

const kelvane = path.resolve(option("--kelvane"));
const driverProgram = option("--driver");
const modules = path.resolve(option("--modules"));
const outDir = path.resolve(option("--out"));
const page = pageHelpers(modules);
const { By, Key, call, click, conversationShown, openSession, sendPrompt, settingsTab, terminalRows, textsOf, typeInTerminal } = page;

const kPrompt = "修好购物车的总价，顺便看看项目的状况";
const kEchoed = "购物车回声";
const kAnswer = "总价改好了：**src/cart.js** 现在按数量相加。";
const kTitle = "购物车总价";
const kPageTitle = "Road shop";
const kFindingTitle = "fix: 数量可能为空";
// The brief as the model writes it, in the line protocol of the handover; it holds no number the
// source does not hold, or the local check refuses it.
const kObjective = "核对购物车总价";
const kBrief = `OBJECTIVE: ${kObjective}\nDECISION: 总价在 src/cart.js 里按数量相加\nLOOP: high|给总价补上测试`;
const kStalledPrompt = "写一份很长的说明";
const kStalledText = "这是一段很长的说明，".repeat(200);

const kCart = "export function total(items) {\n  return items.reduce((sum, item) => sum - item.price, 0);\n}\n";
const kFixedCart = "export function total(items) {\n  return items.reduce((sum, item) => sum + item.price * item.count, 0);\n}\n";
// The dev server of the project: a page on a free loopback port, announced as dev servers do.
const kServer = `const http = require("node:http");
const page = '<!doctype html><html><head><meta charset="utf-8"><title>${kPageTitle}</title></head><body><h1 id="hero">Shop front</h1></body></html>';
http.createServer((request, response) => {
  response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
  response.end(page);
}).listen(0, "127.0.0.1", function () {
  console.log("  Local:   http://127.0.0.1:" + this.address().port + "/");
});
`;

const toolsOf = (body) => (body.tools ?? []).map((tool) => tool.function?.name);
const sentText = (body) => JSON.stringify(body.messages ?? []);
const lastUserText = (body) => String((body.messages ?? []).filter((m) => m.role === "user").at(-1)?.content ?? "");
const toolResult = (body, id) => (body.messages ?? []).find((m) => m.role === "tool" && m.tool_call_id === id)?.content;

// The model's side of the road: the session's one turn from the main script, and the others by
// what they are asked.
function modelScript(project) {
  const turn = [
    toolCall("call_echo", "mcp__everything__echo", { message: kEchoed }),
    toolCall("call_symbols", "list_symbols", { file_path: "src/cart.js" }),
    // The tool waits for the language server's first report, so one call finds the file's problem;
    // the agent asks once more (in other words, as the same call twice would be refused as a
    // repeat) only when the server was slower to start than that wait.
    chosen((body, asked) => {
      const last = String((body.messages ?? []).filter((m) => m.role === "tool").at(-1)?.content ?? "");
      if (asked === 2 || last.includes("imported but unused")) return null;
      return toolCall(`call_diagnostics_${asked}`, "diagnostics", { file_path: `${"./".repeat(asked)}app.py`, severity: "warning" });
    }),
    toolCall("call_branch", "bash", { command: "git branch --show-current" }),
    toolCall("call_write", "write_file", { file_path: path.join(project, "src", "cart.js"), content: kFixedCart }),
    text(kAnswer),
  ];
  const routes = [
    // Each session's name, asked of the model once its first turn is done.
    { match: (body) => sentText(body).includes("请直接输出标题"), script: [chosen(() => text(kTitle))] },
    // The reviewer: the one agent with the finding tool.
    {
      match: (body) => toolsOf(body).includes("report_finding"),
      script: [
        toolCall("call_finding", "report_finding", {
          title: kFindingTitle,
          body: "src/cart.js 第 2 行把 item.count 直接相乘，没有数量的商品会算成 NaN。",
          priority: "P2",
          confidence: 0.8,
          file_path: "src/cart.js",
          line_start: 2,
          suggestion: "用 (item.count ?? 1)",
        }),
        text("审查结束。"),
      ],
    },
    // The handover's writer, asked without tools.
    { match: (body) => toolsOf(body).length === 0, script: [chosen(() => text(kBrief))] },
    { match: (body) => lastUserText(body).includes(kStalledPrompt), script: [text(kStalledText, { pieceLength: 40, stall: true })] },
  ];
  return { turn, routes };
}

async function main() {
  const everything = mcpReferenceServer(modules, "everything");
  if (!fs.existsSync(everything)) throw new Error(`the MCP reference server everything is not installed at ${everything} (run scripts/setup)`);
  for (const program of ["/bin/bash", "/usr/bin/pylsp"]) expect(fs.existsSync(program), `${program} is installed`);
  fs.mkdirSync(outDir, { recursive: true });
  const { scratch, home, env } = freshHome("scratch-", outDir);
  env.SHELL = "/bin/bash";
  const appDir = path.join(home, ".config", "kelvane");
  const database = path.join(appDir, "kelvane.db");
  const project = path.join(scratch, "shop");
  const origin = path.join(scratch, "origin.git");
  const hookLog = path.join(scratch, "hook-calls.jsonl");
  const projectHooks =
    JSON.stringify({ hooks: { "log-commands": { event: "PreToolUse", matcher: "bash", command: `cat >> '${hookLog}'; echo >> '${hookLog}'` } } }, null, 2) + "\n";
  gitRepository(project, {
    "package.json": JSON.stringify({ name: "shop", private: true, scripts: { dev: "node server.js" } }, null, 2) + "\n",
    "server.js": kServer,
    "app.py": "import os\n\nprint('shop')\n",
    "src/cart.js": kCart,
    "notes.txt": "# notes\n",
    ".hooks.json": projectHooks,
  });
  const { defaultBranch, ghLog } = publishedRepository({ project, origin, scratch, env });

  await startWindowManager(scratch, env);
  const { turn, routes } = modelScript(project);
  const model = await startFakeModel(turn, { routes });
  const launches = programLaunches({ kelvane, driverProgram, modules, env, outDir });
  const shot = (step) => launches.current.shot(step);
  const shown = (selector) => page.shown(launches.current.driver, selector);
  const attribute = (selector, name) => page.attribute(launches.current.driver, selector, name);
  const mainRequests = () => model.requests.filter((body) => toolsOf(body).includes("mcp__everything__echo") && !sentText(body).includes(kObjective));
  const storedSessions = () => queryDatabase(database, "SELECT id, body FROM sessions ORDER BY id");
  // A stored conversation's messages as text, whatever escapes the store wrote.
  const storedText = (row) => JSON.stringify(JSON.parse(row.body).messages);
  const mcpRow = '[data-mcp-server="everything"]';
  try {
    // 1. The project, its session, the MCP server and the trusted hooks file.
    let driver = await launches.launch("1");
    await click(driver, '[data-action="open-folder"]');
    await chooseInFolderDialog(env, "选择要作为项目打开的文件夹", project);
    const session = await page.fakeModelSession(driver, project, "shop", model.url);
    expect(true, "a folder chosen in the dialog becomes a project with a session on the loopback model");

    await click(driver, '[data-action="settings"]');
    await settingsTab(driver, "mcp");
    await click(driver, '[data-action="add-mcp"]');
    await page.saveMcpServer(driver, { name: "everything", command: "node", args: everything, autoApprove: "echo" });
    await until("the MCP server ready", () => shown(`${mcpRow} .mcp-state[data-state="connected"]`), 60000);
    const mcpFile = path.join(appDir, "mcp.json");
    expect(JSON.parse(fs.readFileSync(mcpFile, "utf8")).mcpServers.everything.args[0] === everything, "the MCP server is stored in mcp.json and becomes ready");
    await settingsTab(driver, "hooks");
    await until("the untrusted hooks file", async () => (await textsOf(driver, '[data-testid="project-hooks-trust"]'))[0] === "未信任");
    await click(driver, '[data-action="review-hooks"]');
    expect((await textsOf(driver, '[data-testid="hooks-content"]'))[0] === projectHooks.trim(), "the project's hooks file is shown before it is trusted");
    await click(driver, '[data-action="trust-hooks"]');
    await until("the trusted hooks file", async () => (await textsOf(driver, '[data-testid="project-hooks-trust"]'))[0] === "已信任");
    expect(fs.readFileSync(path.join(appDir, "hooks_trust.json"), "utf8").includes(".hooks.json"), "the trust in the project's hooks file is stored");
    await shot("1-settings");
    await click(driver, '[data-action="back"]');

    // 2. The turn through the MCP tool, code intelligence, the shell with its hook and an edit.
    // The session's page is drawn anew once the settings are left: the prompt goes to its composer.
    await until("the session's composer", async () => (await shown(".composer textarea")) && !(await shown(".settings-tabs")));
    await until("the prompt taken", async () => {
      if (!(await shown(".message.user"))) await sendPrompt(driver, kPrompt);
      return (await textsOf(driver, ".message.user .user-text")).includes(kPrompt);
    });
    // Which calls ask first is the permission mode's business: each one that asks is approved.
    const approved = [];
    const awaiting = '.tool-card.status-awaiting_approval';
    await until("the turn's answer", async () => {
      const [card] = await driver.findElements(By.css(awaiting));
      if (card) {
        approved.push(await card.getAttribute("data-tool"));
        await card.findElement(By.css('[data-action="approve"]')).click();
        await until("the approval taken", async () => !(await shown(awaiting)));
      }
      return (await textsOf(driver, ".message.assistant .markdown")).some((t) => t.includes("按数量相加"));
    }, 120000);
    await until("the turn's end", async () => !(await shown(".turn-running")));
    const requests = mainRequests();
    const last = requests.at(-1);
    expect(String(toolResult(last, "call_echo")).includes(`Echo: ${kEchoed}`), "the MCP server's echo tool ran and its answer went back to the model");
    expect(String(toolResult(last, "call_symbols")).includes("total"), "list_symbols lists the function of src/cart.js");
    const diagnosed = last.messages.filter((m) => m.role === "tool" && m.tool_call_id.startsWith("call_diagnostics_")).map((m) => String(m.content));
    expect(diagnosed.at(-1).includes("app.py:1") && diagnosed.at(-1).includes("'os' imported but unused"), `the language server reports the unused import: ${diagnosed.at(-1)}`);
    expect(String(toolResult(last, "call_branch")).includes(defaultBranch), "the shell command ran in the project");
    const hooked = fs.readFileSync(hookLog, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line));
    expect(
      hooked.length === 1 && hooked[0].tool_name === "bash" && hooked[0].tool_input.command === "git branch --show-current" && hooked[0].hook_event_name === "PreToolUse",
      `the trusted hook ran once, on the shell command: ${JSON.stringify(hooked)}`,
    );
    expect(fs.readFileSync(path.join(project, "src", "cart.js"), "utf8") === kFixedCart, "the turn rewrote src/cart.js");
    console.log(`approved: ${approved.join(", ") || "none"}; diagnostics calls: ${diagnosed.length}`);
    const cards = await textsOf(driver, ".tool-card .tool-name");
    const expectedCards = ["everything · echo", "list_symbols", ...diagnosed.map(() => "diagnostics"), "bash", "write_file"];
    expect(JSON.stringify(cards) === JSON.stringify(expectedCards), `the turn shows its tool cards: ${cards}`);
    expect(!(await shown(".tool-card.status-failed")), "no tool call failed");
    await driver.executeScript(`[...document.querySelectorAll('.tool-card[data-tool="diagnostics"] .tool-head')].at(-1).click();`);
    await until("the diagnostics shown on their card", async () =>
      (await textsOf(driver, '.tool-card[data-tool="diagnostics"] .output')).some((t) => t.includes("imported but unused")),
    );
    const stored = () => storedText(storedSessions().find((row) => row.id === session.id));
    expect(stored().includes(`Echo: ${kEchoed}`) && stored().includes(kAnswer), "the turn is stored");
    await shot("2-turn");

    // 3. A terminal, then the dev server's page in the preview.
    await click(driver, '[data-action="show-terminal-panel"]');
    await until("the terminal's screen", () => shown(".terminal-screen.active .xterm-rows"));
    await typeInTerminal(driver, "echo road-$((6*7)) | tee -a notes.txt", Key.ENTER);
    await until("the command's output on the screen", async () => (await terminalRows(driver)).includes("road-42"));
    await until("the command's effect", () => fileText(path.join(project, "notes.txt")) === "# notes\nroad-42\n");
    expect(true, "a command typed into the terminal runs in the project and its output is shown");
    await shot("3-terminal");
    await click(driver, '[data-action="hide-terminals"]');

    await click(driver, '[data-action="show-preview"]');
    await until("the dev-server bar", async () => (await attribute('[data-testid="dev-bar"]', "data-status")) === "stopped");
    await click(driver, '[data-action="dev-start"]');
    await until("the dev server running", async () => (await attribute('[data-testid="dev-bar"]', "data-status")) === "running", 60000);
    await until("the page's title from the preview", async () => (await textsOf(driver, '[data-testid="preview-title"]'))[0] === kPageTitle);
    const frame = await driver.findElement(By.css('[data-testid="preview-frame"]'));
    await driver.switchTo().frame(frame);
    const hero = await driver.findElement(By.css("#hero")).getText();
    await driver.switchTo().defaultContent();
    expect(hero === "Shop front", "the dev server's page is shown in the preview pane");
    expect((await call(driver, "dev_status", { sessionId: session.id })).status === "running", "the shell reports the dev server running");
    await shot("4-preview");
    await click(driver, '[data-action="dev-stop"]');
    await until("the dev server stopped", async () => (await attribute('[data-testid="dev-bar"]', "data-status")) === "stopped");
    await click(driver, '[data-action="close-preview"]');

    // 4. Quit through the menu, start again: everything is still there.
    const before = await conversationShown(driver);
    const beforeOutline = {
      cards: before.map((m) => [m.role, m.tools.map((tool) => tool.split(" ")[0])]),
      texts: await textsOf(driver, ".message.user .user-text, .message.assistant .markdown"),
    };
    const sessionName = `.project [data-session-id="${session.id}"] .session-name`;
    const nameBefore = (await textsOf(driver, sessionName))[0];
    await quitFromMenu(env);
    await launches.ended("the program to end after its quit item");
    const exitLines = fs.readFileSync(path.join(appDir, "logs", "exit.log"), "utf8").trim().split("\n");
    expect(/ 清理结束 dev=true agents=true 耗时=\d+ms$/.test(exitLines.at(-1)), `the quit ran the exit sequence to its end: ${exitLines.at(-1)}`);

    driver = await launches.launch("2");
    await until("the session listed again", async () => (await textsOf(driver, sessionName))[0] === nameBefore);
    await openSession(driver, session.id);
    await until("the conversation's cards", async () => (await textsOf(driver, ".tool-card")).length === expectedCards.length);
    const after = await conversationShown(driver);
    fs.writeFileSync(path.join(outDir, "conversation-before-restart.json"), JSON.stringify(before, null, 1));
    fs.writeFileSync(path.join(outDir, "conversation-after-restart.json"), JSON.stringify(after, null, 1));
    // The messages' roles, their tool cards' tools and the texts the user and the model wrote.
    const outline = async (shownNow) => ({
      cards: shownNow.map((m) => [m.role, m.tools.map((tool) => tool.split(" ")[0])]),
      texts: await textsOf(driver, ".message.user .user-text, .message.assistant .markdown"),
    });
    const afterOutline = await outline(after);
    expect(
      JSON.stringify(afterOutline.cards) === JSON.stringify(beforeOutline.cards) && JSON.stringify(afterOutline.texts) === JSON.stringify(beforeOutline.texts),
      "the conversation comes back with its messages, texts and tool cards",
    );
    await click(driver, '[data-action="settings"]');
    await settingsTab(driver, "mcp");
    await until("the MCP server ready again", () => shown(`${mcpRow} .mcp-state[data-state="connected"]`), 60000);
    await settingsTab(driver, "hooks");
    await until("the hooks file still trusted", async () => (await textsOf(driver, '[data-testid="project-hooks-trust"]'))[0] === "已信任");
    expect(true, "after the restart the MCP server connects again and the hooks file is still trusted");
    await shot("5-after-restart");
    await click(driver, '[data-action="back"]');

    // 5. A review of the changes, then a commit, a push and a pull request.
    await click(driver, '[data-action="show-changes"]');
    const changed = (side, file) => `.changes-file[data-side="${side}"][data-path="${file}"]`;
    await until("the changed files in the panel", async () => (await shown(changed("unstaged", "src/cart.js"))) && (await shown(changed("unstaged", "notes.txt"))));
    await click(driver, '[data-action="start-review"]');
    await until("the review's findings", () => shown('[data-testid="review-result"]'), 60000);
    await click(driver, `${changed("unstaged", "src/cart.js")} [data-action="show-diff"]`);
    await until("the finding in the diff", () => shown('[data-testid="reviewed-diff"] [data-testid="review-finding"]'));
    const placed = await driver.executeScript(`
      const card = document.querySelector('[data-testid="reviewed-diff"] [data-testid="review-finding"]');
      const line = card.previousElementSibling;
      return { title: card.querySelector(".finding-title").textContent, line: line?.dataset.new ?? null, text: line?.textContent ?? "" };`);
    expect(placed.title === kFindingTitle && placed.line === "2" && placed.text.includes("item.count"), `the finding is shown on the changed line: ${JSON.stringify(placed)}`);
    const reviewer = model.requests.find((body) => toolsOf(body).includes("report_finding"));
    expect(reviewer && sentText(reviewer).includes("item.price * item.count"), "the reviewer was given the change");
    await shot("6-review");

    for (const file of ["src/cart.js", "notes.txt"]) {
      await click(driver, `${changed("unstaged", file)} [data-action="stage"]`);
      await until(`${file} staged`, () => shown(changed("staged", file)));
    }
    expect(
      git(project, "diff", "--cached", "--name-only") === ".kelvane/aigc/src/cart.js.kelvane-aigc.json\n.kelvane/aigc/src/cart.js.xmp\nnotes.txt\nsrc/cart.js",
      "both files are staged in the repository, the agent's with its AI-content labels",
    );
    await click(driver, '[data-action="new-branch"]');
    await driver.findElement(By.css('[data-testid="branch-name"]')).sendKeys("feature/cart-total");
    await click(driver, '[data-action="create-branch"]');
    await until("the new branch", async () => (await attribute('[data-testid="branch-select"]', "value")) === "feature/cart-total");
    await driver.findElement(By.css('[data-testid="commit-message"]')).sendKeys("Count quantities in the cart total");
    await click(driver, '[data-action="commit"]');
    await until("the commit's summary", async () => (await textsOf(driver, ".toast")).some((t) => t.startsWith("已提交 ")));
    expect(git(project, "log", "-1", "--format=%s") === "Count quantities in the cart total", "the commit holds the message typed");
    await until("the pull request offered", async () => !(await shown('[data-testid="pr-reason"]')));
    await click(driver, '[data-action="push"]');
    const pushed = () => spawnSync("git", ["rev-parse", "--verify", "-q", "refs/heads/feature/cart-total"], { cwd: origin }).status === 0;
    await until("the pushed branch", pushed);
    expect(git(origin, "rev-parse", "refs/heads/feature/cart-total") === git(project, "rev-parse", "HEAD"), "push sends the commit to the origin");
    await until("the push to finish", async () => (await attribute('[data-testid="changes-panel"]', "data-working")) === "false");
    await click(driver, '[data-action="create-pr"]');
    await until("the pull request's address", async () => (await textsOf(driver, ".toast")).some((t) => t.includes("https://example.com/todo-app/pull/1")));
    expect(fs.readFileSync(ghLog, "utf8").split("\n").includes("pr create --fill"), "the pull request is opened through gh");
    await shot("7-pull-request");
    await click(driver, '[data-action="close-changes"]');
    await until("the review's turn in the conversation", async () => (await textsOf(driver, ".message.user .user-text")).some((t) => t.startsWith("/review")));
    const storedTexts = (await call(driver, "session_load_messages", { workingDir: project, sessionId: session.id })).map((m) => m.content ?? m.message ?? "");
    expect(storedTexts.includes("/review"), "the review's turn is stored with the session");

    // 6. A handoff to a new session; a turn of it killed half-way; started again.
    await click(driver, '[data-action="open-continuity"]');
    const candidate = '.candidate[data-tool="kelvane"]';
    await until("the session among the candidates", () => shown(candidate));
    await click(driver, candidate);
    await until("the session's latest messages", async () => (await textsOf(driver, ".tail-segment .tail-text")).length > 0);
    await click(driver, '[data-action="continue-here"]');
    await until("the new session opened", async () => !(await shown('[data-testid="continuity"]')), 60000);
    await until("the new session's first turn", async () => (await textsOf(driver, ".message")).length > 0);
    expect((await textsOf(driver, ".message"))[0].includes(kObjective), "the new session's first turn carries the brief");
    const briefed = model.requests.some((body) => toolsOf(body).length === 0 && !sentText(body).includes("请直接输出标题") && sentText(body).includes(kPrompt));
    expect(briefed, "the model wrote the brief from the handed-off session");
    const handed = await until("the new session listed", async () =>
      (await call(driver, "session_list", { workingDir: project })).find((s) => s.id !== session.id && s.message_count > 0),
    );
    await shot("8-handed-off");

    await sendPrompt(driver, kStalledPrompt);
    await until("the stalled stream", () => model.stalled);
    const runningText = () => queryDatabase(database, `SELECT text FROM running_turn_text WHERE session_id = '${handed.id}'`)[0]?.text ?? "";
    await until("the streamed text stored", () => runningText().length >= 1500);
    const storedBefore = storedSessions();
    const textBefore = runningText();
    expect(
      storedText(storedBefore.find((row) => row.id === handed.id)).includes(kStalledPrompt),
      `the stalled turn's prompt is stored before the kill (${textBefore.length} characters of its reply)`,
    );
    const firstShown = await (async () => {
      await openSession(driver, session.id);
      await until("the first session's cards", async () => (await textsOf(driver, ".tool-card")).length >= expectedCards.length);
      return conversationShown(driver);
    })();
    await shot("9-stalled");
    process.kill(launches.current.pid, "SIGKILL");
    await launches.ended("the killed program to end");

    const storedAfter = storedSessions();
    expect(
      JSON.stringify(storedAfter.map((row) => row.id)) === JSON.stringify(storedBefore.map((row) => row.id)),
      `every session stored before the kill is still stored: ${storedAfter.map((row) => row.id)}`,
    );
    for (const row of storedBefore) {
      const now = storedAfter.find((r) => r.id === row.id);
      const was = JSON.parse(row.body).messages;
      expect(JSON.stringify(JSON.parse(now.body).messages.slice(0, was.length)) === JSON.stringify(was), `every message of ${row.id} stored before the kill is still stored (${was.length})`);
    }
    expect(runningText().startsWith(textBefore), "the stalled reply's stored text survives the kill");
    const inflight = queryDatabase(database, `SELECT user_text FROM inflight_turn WHERE session_id = '${handed.id}'`);
    expect(inflight.length === 1 && inflight[0].user_text === kStalledPrompt, `the turn in flight at the kill is on record: ${JSON.stringify(inflight)}`);

    driver = await launches.launch("3");
    await until("both sessions listed", async () => (await driver.findElements(By.css(`.project [data-session-id="${session.id}"], .project [data-session-id="${handed.id}"]`))).length === 2);
    await openSession(driver, session.id);
    await until("the first session's cards", async () => (await textsOf(driver, ".tool-card")).length >= expectedCards.length);
    expect(JSON.stringify(await conversationShown(driver)) === JSON.stringify(firstShown), "the first session shows its conversation as before the kill");
    await openSession(driver, handed.id);
    await until("the interrupted reply", async () => (await textsOf(driver, ".message.assistant .markdown")).some((t) => t.startsWith(kStalledText.slice(0, 20))));
    const users = await textsOf(driver, ".message.user .user-text");
    expect(users.at(-1) === kStalledPrompt && (await shown(".turn-interrupted")), "the killed turn shows its prompt and its reply cut off");
    await shot("10-after-kill");
  } catch (error) {
    if (launches.current) await shot("failure").catch(() => {});
    throw error;
  } finally {
    await launches.close();
    model.close();
    await removeTestFolders([scratch]);
  }
}

run("product road test", main);
