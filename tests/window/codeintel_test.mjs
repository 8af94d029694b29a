// The code tools as a user meets them in the real window, driven through WebKitWebDriver against
// a loopback model service that scripts the agent's tool calls.
//
// A project named with a blank and Chinese, in Python and TypeScript, is handed to the program at
// launch; one turn calls the code tools on it and the cards of their answers are opened:
// 1. the callers of a name defined twice in one file (a decorated Python function and the function
//    inside it) stand under the definition they call, the decorated one;
// 2. the references of a name used more than 200 times are listed to the cap, and the card says
//    that there may be more, in Chinese and, after the switch, in English;
// 3. the symbols of a file too long for one answer: the card says that the middle was cut out
//    and counts the symbols as the tool did;
// 4. with the real language servers that the set-up installs (the test fails without them): a
//    TypeScript error whose message takes several lines is shown whole, with its source, and a
//    Python syntax error is shown as an error.
// A screenshot of the cards is kept in the output folder.
//
//   node codeintel_test.mjs --kelvane build/app/kelvane --driver /usr/bin/WebKitWebDriver \
//       --modules .cache/window-tests/node_modules --out build/codeintel-test
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { expect, option, until } from "./checks.mjs";
import { endDrivenTest, freshHome, gitRepository, pageHelpers, run, screenshot, startDriver, startWindowManager } from "./desktop.mjs";
import { startFakeModel, text, toolCall } from "./fake_model.mjs";

const kelvane = path.resolve(option("--kelvane"));
const driverProgram = option("--driver");
const modules = path.resolve(option("--modules"));
const outDir = path.resolve(option("--out"));
const page = pageHelpers(modules);
const { By, click, textsOf } = page;

const kPython = "src/购物 车.py";
const kTypeScript = "web/f.ts";
const files = {
  [kPython]: `import functools\n\ndef log(fn):\n    @functools.wraps(fn)\n    def inner(*a):\n        return fn(*a)\n    return inner\n\n@log\ndef total(items):\n    return sum(price(i) for i in items)\n\ndef price(item):\n    return item["price"]\n\ndef checkout(items):\n    return total(items)\n`,
  "src/broken.py": "def oops(:\n    pass\n",
  "web/package.json": '{"name":"web","version":"1.0.0"}\n',
  "web/tsconfig.json": '{"compilerOptions":{"strict":true,"target":"es2020"}}\n',
  // A function type that does not fit: TypeScript explains it over three lines.
  [kTypeScript]: "export const f: (a: number) => string = (a: string) => a.length;\n",
  // More symbols than an answer may hold: the agent's loop cuts the middle out of the answer.
  "src/many.py": Array.from({ length: 20000 }, (_, i) => `def f${i}():\n    return ${i}\n`).join(""),
  "notes.txt": Array.from({ length: 250 }, (_, i) => `the price of item ${i}`).join("\n") + "\n",
};

// The language servers the program may start: pylsp from the system, the TypeScript server from
// the npm folder that the set-up fills beside the window tests' one.
const serverBin = path.resolve(modules, "..", "..", "language-servers", "node_modules", ".bin");
const found = (program, env) => spawnSync("sh", ["-c", `command -v ${program}`], { env }).status === 0;

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const { scratch, env } = freshHome("scratch-", outDir);
  env.PATH = `${serverBin}:${env.PATH}`;
  const project = path.join(scratch, "代码 demo");
  gitRepository(project, files);
  for (const program of ["typescript-language-server", "pylsp"]) expect(found(program, env), `${program} is installed`);
  await startWindowManager(scratch, env);
  const calls = [
    toolCall("call_callers", "trace_callers", { symbol: "total" }),
    toolCall("call_references", "find_references", { symbol: "price" }),
    toolCall("call_symbols", "list_symbols", { file_path: "src/many.py" }),
    toolCall("call_ts", "diagnostics", { file_path: kTypeScript, severity: "all" }),
    toolCall("call_py", "diagnostics", { file_path: "src/broken.py" }),
  ];
  const model = await startFakeModel([...calls, text("看完了。")]);
  const desktop = await startDriver({ kelvane, driverProgram, modules, env, args: ["--open", project] });
  const driver = desktop.driver;
  try {
    await until("the front end", () => driver.executeScript("return !!document.querySelector('#app .sidebar');"));
    await page.fakeModelSession(driver, project, "代码 demo", model.url);
    await page.sendPrompt(driver, "看看代码");
    await until("the answer", async () => (await textsOf(driver, ".message.assistant .markdown")).includes("看完了。"), 120000);
    await until("the turn's end", async () => !(await page.shown(driver, ".turn-running")));
    for (const head of await driver.findElements(By.css(".tool-card .tool-head"))) await head.click();
    await until("the cards' answers", async () => (await driver.findElements(By.css(".tool-card .code-view"))).length === calls.length);

    // 1. Callers under the definition they call.
    const groups = await driver.executeScript(`
      return [...document.querySelectorAll('.tool-card[data-tool="trace_callers"] .code-group')].map((g) => ({
        root: [...g.querySelectorAll(".code-row.root span")].map((s) => s.textContent),
        reached: [...g.querySelectorAll(".code-row:not(.root) .code-name")].map((s) => s.textContent),
      }));`);
    const decorated = groups.find((g) => g.root.join(" ") === `total decorated_definition ${kPython}`);
    expect(decorated && decorated.reached.join() === "checkout", `checkout calls the decorated total: ${JSON.stringify(groups)}`);
    expect(groups.filter((g) => g.reached.includes("checkout")).length === 1, `checkout is listed under one definition only: ${JSON.stringify(groups)}`);

    // 2. References to the cap, and the cap said.
    const references = '.tool-card[data-tool="find_references"]';
    const places = await textsOf(driver, `${references} .reference .code-file`);
    expect(places.length === 200 && places.includes(`${kPython}:13`), `200 references with their places: ${places.slice(0, 3)}`);
    const capped = () => textsOf(driver, `${references} [data-testid="references-capped"]`);
    expect((await capped())[0] === "只列出了前 200 处，可能还有更多", `the cap is said: ${await capped()}`);

    // 3. A cut answer says so, and counts what the tool counted.
    const symbols = '.tool-card[data-tool="list_symbols"]';
    const [elided] = await textsOf(driver, `${symbols} [data-testid="output-elided"]`);
    expect(elided && /中间 \d+ 字节（共 \d+ 字节）已被省去/.test(elided), `the cut is said: ${elided}`);
    const [counted] = await textsOf(driver, `${symbols} .code-title`);
    expect(counted === "src/many.py 中的 20000 个符号", `the symbols are counted as the tool counted them: ${counted}`);

    // 4. The language servers' diagnostics, whole.
    const [row] = await driver.executeScript(`
      return [...document.querySelectorAll('.tool-card[data-tool="diagnostics"] .diagnostic')].filter((d) => d.textContent.includes("f.ts")).map((d) => ({
        severity: d.dataset.severity, message: d.querySelector(".diagnostic-message").textContent, source: d.querySelector(".code-kind")?.textContent ?? null }));`);
    expect(
      row && row.severity === "error" && row.message.split("\n").length >= 2 && /Types of parameters/.test(row.message) && row.source === "typescript",
      `the TypeScript error is shown with every line of its message: ${JSON.stringify(row)}`,
    );
    const errorPlaces = await textsOf(driver, '.tool-card[data-tool="diagnostics"] .diagnostic[data-severity="error"] .code-file');
    expect(errorPlaces.some((p) => p.startsWith("src/broken.py:1:")), `the Python syntax error is an error on its line: ${errorPlaces}`);
    const cards = await driver.findElements(By.css(".tool-card"));
    for (const [index, element] of cards.entries()) {
      await driver.executeScript("arguments[0].scrollIntoView({ block: 'start' });", element);
      await screenshot(driver, path.join(outDir, `${index + 1}-card.png`));
    }

    await click(driver, '[data-action="language"]');
    await until("the cap said in English", async () => (await capped())[0] === "Only the first 200 are listed; there may be more");
    expect(true, "the cap is said in English after the switch");
  } catch (error) {
    await screenshot(driver, path.join(outDir, "failure.png")).catch(() => {});
    throw error;
  } finally {
    await endDrivenTest({ driver, driverProcess: desktop.driverProcess, outDir, peer: model, folders: [scratch] });
  }
}

run("code intelligence test", main);
