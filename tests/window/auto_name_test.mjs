// A new session named by the model after its first reply, in the real window, driven through
// WebKitWebDriver against one loopback model service that speaks the OpenAI-compatible streaming
// protocol for both the session's own provider and the hosted model service.
//
// The program starts in a fresh HOME whose debug settings choose the hosted service's test
// deployment, and KELVANE_SORBEL_TEST_ORIGIN points that deployment at the loopback service; a key
// of the hosted service is saved through the shell with the naming model. A new session of the
// project handed over at launch answers its first prompt on the loopback provider; the hosted
// model is then asked for the session's title, and the sidebar and the session's header show it;
// a second reply keeps it. A screenshot of each step is kept in the output folder.
//
//   node auto_name_test.mjs --kelvane build/app/kelvane --driver /usr/bin/WebKitWebDriver \
//       --modules .cache/window-tests/node_modules --out build/auto-name-test
import fs from "node:fs";
import path from "node:path";
import { expect, option, until } from "./checks.mjs";
import { endDrivenTest, freshHome, gitRepository, pageHelpers, run, screenshot, startDriver, startWindowManager } from "./desktop.mjs";
import { startFakeModel, text } from "./fake_model.mjs";

const kelvane = path.resolve(option("--kelvane"));
const driverProgram = option("--driver");
const modules = path.resolve(option("--modules"));
const outDir = path.resolve(option("--out"));
const { call, fakeModelSession, sendPrompt, textsOf } = pageHelpers(modules);

const kPrompt = "帮我把购物车的说明整理一下";
const kTitle = "整理购物车说明";
const kNamer = "你是会话标题生成器";

const isNaming = (body) => (body.messages ?? []).some((m) => m.role === "system" && String(m.content).startsWith(kNamer));

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const { scratch, home, env } = freshHome("scratch-", outDir);
  const project = path.join(scratch, "shop");
  gitRepository(project, { "README.md": "# shop\n" });
  const config = path.join(home, ".config", "kelvane");
  fs.mkdirSync(config, { recursive: true });
  fs.writeFileSync(path.join(config, "debug.json"), JSON.stringify({ sorbel_env: "test" }));
  const model = await startFakeModel([text("说明整理好了。"), text("又看了一遍。")], {
    routes: [{ match: isNaming, script: [text(kTitle)] }],
  });
  env.KELVANE_SORBEL_TEST_ORIGIN = model.root;
  await startWindowManager(scratch, env);
  const { driver, driverProcess } = await startDriver({ kelvane, driverProgram, modules, env, args: ["--open", project] });
  const shot = (name) => screenshot(driver, path.join(outDir, `${name}.png`));
  const namings = () => model.requests.filter(isNaming);
  try {
    const session = await fakeModelSession(driver, project, "shop", model.url);
    await call(driver, "sorbel_save", { apiKey: "sk-pro-window-test-0001", enabledModels: ["deepseek-v4-flash"] });
    const listed = `.project [data-session-id="${session.id}"] .session-name`;

    await sendPrompt(driver, kPrompt);
    await until("the reply", async () => (await textsOf(driver, ".message.assistant .markdown")).some((t) => t.includes("整理好了")));
    await until("the model's title in the sidebar", async () => (await textsOf(driver, listed))[0] === kTitle);
    expect((await textsOf(driver, '[data-testid="session-title"]'))[0] === kTitle, "the open session's header shows the model's title");
    expect((await call(driver, "session_load", { workingDir: project, sessionId: session.id })).name === kTitle, "the title is stored");
    const [asked] = namings();
    expect(
      namings().length === 1 && asked.model === "deepseek-v4-flash" && JSON.stringify(asked.messages).includes(kPrompt),
      `the hosted model was asked once, with the first prompt (${JSON.stringify(asked)})`,
    );
    await shot("1-named");

    await sendPrompt(driver, "再看一遍");
    await until("the second reply", async () => (await textsOf(driver, ".message.assistant .markdown")).some((t) => t.includes("又看了一遍")));
    await until("the turn's end", async () => (await textsOf(driver, ".turn-running")).length === 0);
    expect((await textsOf(driver, listed))[0] === kTitle && namings().length === 1, "a later reply keeps the title");
    await shot("2-second-reply");
  } finally {
    await endDrivenTest({ driver, driverProcess, outDir, peer: model, folders: [scratch] });
  }
}

run("auto name test", main);
