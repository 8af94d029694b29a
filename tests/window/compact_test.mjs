// Compacting a conversation on request in the real window, driven through WebKitWebDriver against
// a loopback model service that also writes the summary.
//
// The program starts in a fresh HOME (under the output folder) with a git project handed to it on
// the command line. Four turns with long prompts answer; the context gauge shows how full the
// context is, first that a compaction is not needed yet, then that it would help. Then "压缩" asks the agent to compact: the model is asked for a
// summary of the conversation, the notice says the conversation was compacted, and the next turn
// sends the summary in place of the turns it replaced. A screenshot of each step is kept in the
// output folder.
//
//   node compact_test.mjs --kelvane build/app/kelvane --driver /usr/bin/WebKitWebDriver \
//       --modules .cache/window-tests/node_modules --out build/compact-test
import fs from "node:fs";
import path from "node:path";
import { expect, option, until } from "./checks.mjs";
import { freshHome, gitRepository, pageHelpers, run, screenshot, startDriver, startWindowManager, endDrivenTest } from "./desktop.mjs";
import { startFakeModel, text } from "./fake_model.mjs";

const kelvane = path.resolve(option("--kelvane"));
const driverProgram = option("--driver");
const modules = path.resolve(option("--modules"));
const outDir = path.resolve(option("--out"));
const { By, call, fakeModelSession, sendPrompt, textsOf } = pageHelpers(modules);

const isSummary = (body) => JSON.stringify(body.messages ?? []).includes("anchored context summarization") || String(body.system ?? "").includes("anchored context summarization");
const kSummary = "SUMMARY-OF-THE-EARLY-TURNS: the user asked three questions about app.txt.";

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const { scratch, env } = freshHome("scratch-", outDir);
  const project = path.join(scratch, "todo-app");
  gitRepository(project, { "app.txt": "version 1\n" });
  await startWindowManager(scratch, env);
  const model = await startFakeModel([text("第一个回答。"), text("第二个回答。"), text("第三个回答。"), text("第四个回答。"), text("压缩之后的回答。")], {
    routes: [{ match: isSummary, script: [text(kSummary)] }],
  });
  const { driver, driverProcess } = await startDriver({ kelvane, driverProgram, modules, env, args: ["--open", project] });
  const shot = (name) => screenshot(driver, path.join(outDir, `${name}.png`));
  const attribute = async (selector, name) => {
    const found = await driver.findElements(By.css(selector));
    return found.length ? found[0].getAttribute(name) : null;
  };
  const turn = async (prompt, reply) => {
    await sendPrompt(driver, prompt);
    await until(`the reply "${reply}"`, async () => (await textsOf(driver, ".message.assistant .markdown")).includes(reply));
    await until("the turn's end", async () => (await driver.findElements(By.css('[data-action="stop"]'))).length === 0);
  };
  try {
    await fakeModelSession(driver, project, "todo-app", model.url);
    // A window that four long prompts fill to a half, with more than the recent turns a
    // compaction keeps, and still below the automatic compaction.
    await call(driver, "providers_save", {
      config: {
        default_provider: "fake",
        providers: {
          fake: { type: "openai", model: "fake-model", api_key: "sk-test", base_url: model.url, models: [{ model: "fake-model", context_window: 100000 }] },
        },
      },
    });
    const long = (n) => Array.from({ length: 5000 }, (_, i) => `line${n}-${i}`).join(" ");
    await turn(`First question about app.txt ${long(1)}`, "第一个回答。");
    await turn(`Second question about app.txt ${long(2)}`, "第二个回答。");
    // The first request knows no window yet; the second's figures are the first the gauge shows.
    const early = await attribute('[data-testid="context-gauge"]', "data-percent");
    expect((await attribute('[data-testid="context-gauge"]', "data-helps")) === "false", `a context ${early}% full is not worth compacting`);
    const roomy = await attribute('[data-testid="context-gauge"]', "title");
    expect(roomy === `上下文已用 ${early}%，暂时不必压缩`, `the gauge says a compaction is not needed yet: ${roomy}`);
    await shot("1-gauge-roomy");
    await turn(`Third question about app.txt ${long(3)}`, "第三个回答。");
    await turn(`Fourth question about app.txt ${long(4)}`, "第四个回答。");
    const percent = await attribute('[data-testid="context-gauge"]', "data-percent");
    expect(Number(percent) > Number(early), `the gauge follows the context as it fills: ${early}% then ${percent}%`);
    expect((await attribute('[data-testid="context-gauge"]', "data-helps")) === "true", `a context ${percent}% full is worth compacting`);
    const hint = await attribute('[data-testid="context-gauge"]', "title");
    expect(hint === `上下文已用 ${percent}%，压缩对话可以腾出空间`, `the gauge says a compaction helps now: ${hint}`);
    await shot("2-gauge-helps");

    await driver.findElement(By.css('[data-action="compact"]')).click();
    await until("the compaction's notice", async () => (await textsOf(driver, ".toast")).some((t) => t === "对话已压缩" || t.startsWith("压缩失败")));
    const notice = (await textsOf(driver, ".toast")).find((t) => t === "对话已压缩" || t.startsWith("压缩失败"));
    expect(notice === "对话已压缩", `the notice says the conversation was compacted: ${notice}`);
    const summaries = model.requests.filter(isSummary);
    expect(summaries.length === 1, `the model was asked for one summary: ${summaries.length}`);
    expect(JSON.stringify(summaries[0]).includes("Second question about app.txt"), "the summary request holds the conversation");
    expect((await attribute('[data-action="compact"]', "disabled")) === null, "the button is offered again once the compaction ended");
    await shot("3-compacted");

    await turn("A question after the compaction", "压缩之后的回答。");
    const next = model.requests.filter((r) => !isSummary(r)).at(-1);
    const sent = JSON.stringify(next.messages);
    expect(sent.includes("SUMMARY-OF-THE-EARLY-TURNS"), "the next turn sends the summary");
    const kept = ["First", "Second", "Third", "Fourth"].filter((n) => sent.includes(`${n} question about app.txt`));
    // The first prompt stays as the task's anchor, the newest turn as it was.
    expect(JSON.stringify(kept) === JSON.stringify(["First", "Fourth"]), `the next turn no longer sends the turns the summary replaced: ${kept}`);
    await shot("4-after");
  } finally {
    await endDrivenTest({ driver, driverProcess, outDir, peer: model, folders: [scratch] });
  }
}

run("compact test", main);
