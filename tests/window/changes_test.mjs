// The changes panel and quick open in the real window, driven through WebKitWebDriver, on a real
// git repository whose origin is a bare repository beside it, with a stand-in `gh` first on PATH
// that reports itself installed and signed in and records what it is asked.
//
// A turn against the loopback model edits a file of the project; the changes panel shows it with
// its diff side by side and unified; the pull-request button is off on the default branch with the
// reason shown; the file is staged, a branch is created, the change is committed and pushed, and
// the pull request is then offered and opened through gh; a diff taller than the view leaves the
// commit button uncovered; a branch switch refused for an edit in the way can be asked again; one
// of two changed segments of a file is reverted on its own; one of two hunks of a file is staged
// and unstaged on its own. Quick open (Ctrl+P) finds a file by a fuzzy query and opens its
// preview, edits and saves it, puts the file into the prompt, and the folder browser walks into a
// folder. A file dropped on the composer is attached to the next message beside it. A screenshot
// of each step is kept in the output folder.
//
//   node changes_test.mjs --kelvane build/app/kelvane --driver /usr/bin/WebKitWebDriver \
//       --modules .cache/window-tests/node_modules --out build/changes-test
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { expect, fileText, option, until } from "./checks.mjs";
import { endDrivenTest, freshHome, git, gitRepository, pageHelpers, publishedRepository, run, screenshot, startDriver, startWindowManager } from "./desktop.mjs";
import { startFakeModel, text, toolCall } from "./fake_model.mjs";

const kelvane = path.resolve(option("--kelvane"));
const driverProgram = option("--driver");
const modules = path.resolve(option("--modules"));
const outDir = path.resolve(option("--out"));
const page = pageHelpers(modules);
const { By, Key, click, fakeModelSession, textsOf } = page;
// A file whose name is far wider than the changes panel.
const kLongName = `a-diff-taller-than-the-view-${"with-a-name-wider-than-the-changes-panel-".repeat(3)}end.txt`;

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const { scratch, env } = freshHome("scratch-", outDir);
  const project = path.join(scratch, "todo-app");
  const origin = path.join(scratch, "origin.git");
  gitRepository(project, {
    "app.txt": "version 1\nkept line\n",
    "README.md": "# todo\n\nline a\nline b\nline c\nline d\nline e\n",
    [kLongName]: Array.from({ length: 200 }, (_, i) => `row ${i}\n`).join(""),
  });
  fs.mkdirSync(path.join(project, "src", "parser"), { recursive: true });
  fs.writeFileSync(path.join(project, "src", "parser", "tokenizer.ts"), "export const tokens = ['a', 'b'];\n");
  fs.writeFileSync(path.join(project, "src", "parser", "ast.ts"), "export type Node = { kind: string };\n");
  git(project, "add", ".");
  git(project, "commit", "-qm", "parser");
  const { defaultBranch, ghLog } = publishedRepository({ project, origin, scratch, env });

  await startWindowManager(scratch, env);
  const model = await startFakeModel([
    toolCall("call_edit", "write_file", { file_path: path.join(project, "app.txt"), content: "version 2\nkept line\n" }),
    text("app.txt 已更新。"),
  ]);
  const { driver, driverProcess } = await startDriver({ kelvane, driverProgram, modules, env, args: ["--open", project] });
  const shot = (name) => screenshot(driver, path.join(outDir, `${name}.png`));
  const shown = (selector) => page.shown(driver, selector);
  const attribute = (selector, name) => page.attribute(driver, selector, name);
  const unstagedApp = '.changes-file[data-side="unstaged"][data-path="app.txt"]';
  const stagedApp = '.changes-file[data-side="staged"][data-path="app.txt"]';
  const refresh = async () => {
    await click(driver, '[data-action="refresh-changes"]');
    await until("the panel loaded", async () => (await attribute('[data-testid="changes-panel"]', "data-loading")) === "false");
  };
  const branchShown = () => attribute('[data-testid="branch-select"]', "value");
  const chooseBranch = (name) => click(driver, `[data-testid="branch-select"] option[value="${name}"]`);
  try {
    await fakeModelSession(driver, project, "todo-app", model.url);

    const composer = await driver.findElement(By.css(".composer textarea"));
    await composer.sendKeys("Update app.txt", Key.ENTER);
    await until("the turn's end", async () => (await textsOf(driver, ".message.assistant .markdown")).some((t) => t.includes("已更新")));
    await until("the turn to finish", async () => !(await shown(".turn-running")));
    expect(fs.readFileSync(path.join(project, "app.txt"), "utf8") === "version 2\nkept line\n", "the turn edits the project's file");

    await click(driver, '[data-action="show-changes"]');
    await until("the edited file in the changes panel", () => shown(unstagedApp));
    expect(true, "the file the turn edited is listed as not staged");
    await click(driver, `${unstagedApp} [data-action="show-diff"]`);
    await until("the side-by-side diff", () => shown('[data-testid="diff-view"][data-layout="side-by-side"] .d2h-files-diff'));
    const inserted = (await textsOf(driver, ".diff-body .d2h-ins")).join("\n");
    const deleted = (await textsOf(driver, ".diff-body .d2h-del")).join("\n");
    expect(inserted.includes("version 2") && deleted.includes("version 1"), "the diff shows the line taken out and the line put in");
    await until("the pull-request state", async () => (await attribute('[data-testid="pr-reason"]', "data-reason")) === "prOnDefaultBranch");
    expect(
      (await driver.findElement(By.css('[data-action="create-pr"]')).getAttribute("disabled")) !== null,
      "no pull request is offered on the default branch, and the reason is shown",
    );
    await shot("1-side-by-side");
    await click(driver, '[data-layout="line-by-line"]');
    await until("the unified diff", () => shown('[data-testid="diff-view"][data-layout="line-by-line"] .d2h-file-diff'));
    expect(true, "the diff can be shown unified");
    await shot("2-unified");

    await click(driver, `${unstagedApp} [data-action="stage"]`);
    await until("the staged file", () => shown(stagedApp));
    expect(
      git(project, "diff", "--cached", "--name-only") === ".kelvane/aigc/app.txt.kelvane-aigc.json\n.kelvane/aigc/app.txt.xmp\napp.txt",
      "staging from the panel stages the file in the repository, with the AI-content labels the turn wrote beside it",
    );

    await click(driver, '[data-action="new-branch"]');
    const branchName = await driver.findElement(By.css('[data-testid="branch-name"]'));
    await branchName.sendKeys("feature/changes");
    await click(driver, '[data-action="create-branch"]');
    await until("the new branch", async () => (await attribute('[data-testid="branch-select"]', "value")) === "feature/changes");
    expect(git(project, "rev-parse", "--abbrev-ref", "HEAD") === "feature/changes", "the branch is created and checked out");

    const message = await driver.findElement(By.css('[data-testid="commit-message"]'));
    await message.sendKeys("Update app.txt to version 2");
    await click(driver, '[data-action="commit"]');
    // The summary's notice closes by itself: it is looked for first.
    await until("the commit's summary", async () => (await textsOf(driver, ".toast")).some((t) => t.startsWith("已提交 ")));
    expect(true, "the commit's summary is shown");
    await until("the committed file gone from the panel", async () => !(await shown('.changes-section[data-side="staged"]')) && !(await shown(stagedApp)));
    expect(git(project, "log", "-1", "--format=%s") === "Update app.txt to version 2", "the commit holds the message typed");

    await until("the pull request offered", async () => !(await shown('[data-testid="pr-reason"]')));
    expect((await driver.findElement(By.css('[data-action="create-pr"]')).getAttribute("disabled")) === null, "a branch of its own offers a pull request");
    await shot("3-committed");
    await click(driver, '[data-action="push"]');
    await until("the pushed branch", () => spawnSync("git", ["rev-parse", "--verify", "-q", "refs/heads/feature/changes"], { cwd: origin }).status === 0);
    expect(git(origin, "rev-parse", "refs/heads/feature/changes") === git(project, "rev-parse", "HEAD"), "push sends the commit to origin");
    await until("the push to finish", async () => (await attribute('[data-testid="changes-panel"]', "data-working")) === "false");
    await click(driver, '[data-action="create-pr"]');
    await until("the pull request's address", async () => (await textsOf(driver, ".toast")).some((t) => t.includes("https://example.com/todo-app/pull/1")));
    expect(fs.readFileSync(ghLog, "utf8").split("\n").includes("pr create --fill"), "the pull request is opened through gh");
    await shot("4-pull-request");

    // A file whose name is wider than the panel keeps its line counts in view, its name cut short;
    // its diff, taller than the view, scrolls inside it and covers nothing of the commit box.
    fs.writeFileSync(path.join(project, kLongName), Array.from({ length: 200 }, (_, i) => `ROW ${i}\n`).join(""));
    await refresh();
    const longRow = `.changes-file[data-side="unstaged"][data-path="${kLongName}"]`;
    // The panel may still show the list from before the refresh.
    await until("the long file listed", () => shown(`${longRow} .line-counts`));
    const counts = await driver.executeScript(`
      const row = document.querySelector(arguments[0]);
      const name = row.querySelector(".changes-file-name").getBoundingClientRect();
      const counts = row.querySelector(".line-counts").getBoundingClientRect();
      return { text: row.querySelector(".line-counts").textContent, name: [name.left, name.right], counts: [counts.left, counts.right] };`, longRow);
    expect(
      counts.text === "+200-200" && counts.counts[0] > counts.name[0] && counts.counts[1] <= counts.name[1] + 0.5,
      `a long file name leaves its line counts in view: ${JSON.stringify(counts)}`,
    );
    await click(driver, `${longRow} [data-action="show-diff"]`);
    await until("the tall diff", () => shown(".diff-body .d2h-del"));
    const onTop = await driver.executeScript(`
      const button = document.querySelector('[data-action="commit"]');
      const box = button.getBoundingClientRect();
      return document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2) === button;`);
    expect(onTop, "beside a tall diff the commit button is what lies under its centre");
    git(project, "checkout", "--", kLongName);

    // A switch refused for an edit in the way leaves the branch box on the branch checked out,
    // and the same branch can be chosen again.
    fs.writeFileSync(path.join(project, "app.txt"), "an edit in the way\n");
    await refresh();
    await chooseBranch(defaultBranch);
    await until("the refusal", async () => (await textsOf(driver, ".toast")).some((t) => t.startsWith("切换分支失败")));
    await until("the box back on the branch", async () => (await branchShown()) === "feature/changes");
    expect(git(project, "rev-parse", "--abbrev-ref", "HEAD") === "feature/changes", "a refused switch stays on the branch, as the box shows");
    git(project, "checkout", "--", "app.txt");
    await refresh();
    await chooseBranch(defaultBranch);
    await until("the switch asked again", async () => git(project, "rev-parse", "--abbrev-ref", "HEAD") === defaultBranch && (await branchShown()) === defaultBranch);
    expect(true, "after a refused switch the same branch can be chosen again");

    // Two changes of one file outside the session; the first is reverted on its own.
    const readme = path.join(project, "README.md");
    fs.writeFileSync(readme, "# todo app\n\nline a\nline b\nline c\nline d\nline E\n");
    await click(driver, '[data-action="refresh-changes"]');
    await click(driver, '.changes-file[data-side="unstaged"][data-path="README.md"] [data-action="show-diff"]');
    await until("the file's two segments", async () => (await driver.findElements(By.css(".diff-segment"))).length === 2);
    await click(driver, '.diff-segment[data-line="1"] [data-action="revert-segment"]');
    await click(driver, '[data-testid="confirm-dialog"] [data-action="confirm"]');
    await until("the reverted segment", () => fileText(readme) === "# todo\n\nline a\nline b\nline c\nline d\nline E\n");
    expect(true, "reverting one segment puts back its lines and keeps the other change");
    await until("one segment left", async () => (await driver.findElements(By.css(".diff-segment"))).length === 1);

    // Two hunks of one file: the first is staged on its own, then taken out of the index again.
    const long = path.join(project, kLongName);
    const rows = fileText(long).split("\n");
    rows[10] = "ROW 10";
    rows[150] = "ROW 150";
    fs.writeFileSync(long, rows.join("\n"));
    await refresh();
    await click(driver, `.changes-file[data-side="unstaged"][data-path="${kLongName}"] [data-action="show-diff"]`);
    const hunks = '[data-testid="diff-hunks"] .diff-hunk';
    await until("the file's two hunks", async () => (await driver.findElements(By.css(hunks))).length === 2);
    // The first hunk, the one of row 10.
    await click(driver, `${hunks} [data-action="stage-hunk"]`);
    const stagedLong = `.changes-file[data-side="staged"][data-path="${kLongName}"]`;
    await until("the staged hunk", () => shown(stagedLong));
    const index = git(project, "diff", "--cached", "--unified=0", "--", kLongName);
    expect(index.includes("+ROW 10") && !index.includes("ROW 150"), `staging one hunk puts only its change into the index: ${index}`);
    expect(fileText(long) === rows.join("\n"), "staging a hunk leaves the file as it is");
    await click(driver, `${stagedLong} [data-action="show-diff"]`);
    await until("the staged hunk listed", async () => (await driver.findElements(By.css(`${hunks} [data-action="unstage-hunk"]`))).length === 1);
    await shot("5-hunk-staged");
    await click(driver, `${hunks} [data-action="unstage-hunk"]`);
    await until("the hunk out of the index", async () => !(await shown(stagedLong)));
    expect(git(project, "diff", "--cached", "--name-only") === "" && fileText(long) === rows.join("\n"), "unstaging the hunk empties the index and keeps the file's edits");
    git(project, "checkout", "--", kLongName);

    // Ctrl+P over the project: a fuzzy query finds the file, and its preview opens.
    await driver.actions().keyDown(Key.CONTROL).sendKeys("p").keyUp(Key.CONTROL).perform();
    await until("quick open", () => shown('[data-testid="quick-open-input"]'));
    await driver.findElement(By.css('[data-testid="quick-open-input"]')).sendKeys("tknz");
    await until("the fuzzy match", () => shown('.quick-row[data-path="src/parser/tokenizer.ts"]'));
    expect(true, "quick open finds src/parser/tokenizer.ts by the query tknz");
    await shot("6-quick-open");
    await click(driver, '.quick-row[data-path="src/parser/tokenizer.ts"]');
    await until("the preview", async () => (await textsOf(driver, '[data-testid="preview-text"]')).some((t) => t.includes("export const tokens")));
    expect(true, "choosing the result opens its preview");
    await shot("7-preview");

    // The previewed file edited and saved; a file gone meanwhile is refused, and not made again.
    const tokenizer = path.join(project, "src/parser/tokenizer.ts");
    const original = fileText(tokenizer);
    const editor = '[data-testid="preview-editor"]';
    await click(driver, '[data-action="edit-file"]');
    await until("the editor with the file's text", async () => (await driver.findElements(By.css(editor))).length === 1);
    expect((await driver.findElement(By.css(editor)).getAttribute("value")) === original, "the editor starts from the file's text");
    // Each key press on its own: a chord's Control would stay down for the keys after it.
    await driver.findElement(By.css(editor)).sendKeys(Key.chord(Key.CONTROL, "a"));
    await driver.findElement(By.css(editor)).sendKeys(Key.BACK_SPACE);
    await driver.findElement(By.css(editor)).sendKeys("export const tokens = [];", Key.ENTER);
    fs.rmSync(tokenizer);
    await click(driver, '[data-action="save-file"]');
    await until("the refusal", async () => (await textsOf(driver, '[data-testid="preview-save-error"]'))[0] === "目标不是可编辑的文件");
    expect(!fs.existsSync(tokenizer), "a save makes no file");
    fs.writeFileSync(tokenizer, original);
    await click(driver, '[data-action="save-file"]');
    await until("the saved text", () => fileText(tokenizer) === "export const tokens = [];\n");
    await until("the preview of the saved file", async () => (await textsOf(driver, '[data-testid="preview-text"]'))[0] === "export const tokens = [];");
    await shot("6-preview-saved");
    fs.writeFileSync(tokenizer, original);

    await click(driver, '[data-action="preview-back"]');
    // The file chosen goes into the prompt as a reference, and quick open makes way for the
    // composer.
    await click(driver, '.quick-row[data-path="src/parser/tokenizer.ts"]');
    await click(driver, '[data-testid="file-preview"] [data-action="add-to-prompt"]');
    await until("quick open closed", async () => !(await shown('[data-testid="quick-open"]')));
    await until("the file in the composer", () => shown('.composer-file[data-path="src/parser/tokenizer.ts"]'));
    expect(true, "quick open puts the chosen file into the prompt");
    await shot("6-in-prompt");
    // A tracked file changed and a new one that git does not track, beside a clean one.
    fs.writeFileSync(path.join(project, "src", "parser", "ast.ts"), "export type Node = { kind: string; text: string };\n");
    fs.writeFileSync(path.join(project, "src", "parser", "grammar.ts"), "export const rules = [];\n");
    await driver.actions().keyDown(Key.CONTROL).sendKeys("p").keyUp(Key.CONTROL).perform();
    await until("quick open again", () => shown('[data-testid="quick-open-input"]'));
    await driver.findElement(By.css('[data-testid="quick-open-input"]')).sendKeys(Key.chord(Key.CONTROL, "a"), Key.BACK_SPACE);
    await click(driver, ".folder-browser .quick-row[data-folder-id]");
    await click(driver, '.quick-row[data-entry="src"]');
    await until("the folder listed", () => shown('.quick-row[data-entry="src/parser"]'));
    expect(true, "the folder browser walks into a folder");
    const gitMark = (entry) => attribute(`.quick-row[data-entry="${entry}"]`, "data-git");
    await until("the folder holding changes marked", async () => (await gitMark("src/parser")) === "changed");
    await click(driver, '.quick-row[data-entry="src/parser"]');
    await until("the changed file marked", async () => (await gitMark("src/parser/ast.ts")) === "modified");
    expect(
      (await gitMark("src/parser/grammar.ts")) === "untracked" &&
        (await shown('.quick-row[data-entry="src/parser/tokenizer.ts"]')) &&
        (await gitMark("src/parser/tokenizer.ts")) === null,
      "the folder browser marks a changed and an untracked file, and not a clean one",
    );
    expect(
      (await attribute('.quick-row[data-entry="src/parser/ast.ts"] .git-mark', "title")) === "已修改" &&
        (await attribute('.quick-row[data-entry="src/parser/grammar.ts"] .git-mark', "title")) === "未跟踪",
      "each mark is named in the page's language",
    );
    await shot("7-git-marks");
    git(project, "checkout", "--", "src/parser/ast.ts");
    fs.rmSync(path.join(project, "src", "parser", "grammar.ts"));
    // The rows' icons are drawn by the page, not left to a font that may lack them.
    const icons = await driver.executeScript(`
      return [...document.querySelectorAll(".folder-browser .quick-row[data-entry]")].map((row) => {
        const icon = row.querySelector("svg.icon");
        return [row.dataset.type, !!icon && icon.getBoundingClientRect().width > 0, /\\p{Extended_Pictographic}/u.test(row.textContent)];
      });`);
    expect(icons.length > 0 && icons.every(([, drawn, glyph]) => drawn && !glyph), `each folder and file row has a drawn icon: ${JSON.stringify(icons)}`);
    await driver.findElement(By.css('[data-testid="quick-open-input"]')).sendKeys(Key.ESCAPE);
    await until("quick open closed", async () => !(await shown('[data-testid="quick-open"]')));

    // The project's own folder, without a session: an AI-content label that git does not track
    // is listed in the closed group of labels, and discarded after the question.
    fs.mkdirSync(path.join(project, ".kelvane", "aigc"), { recursive: true });
    fs.writeFileSync(path.join(project, ".kelvane", "aigc", "README.md.xmp"), "<x:xmpmeta/>\n");
    await click(driver, '.project [data-action="project-changes"]');
    await until("the project's panel", async () => (await textsOf(driver, ".changes-path"))[0] === project);
    const label = '.changes-file[data-side="unstaged"][data-path=".kelvane/aigc/README.md.xmp"]';
    await click(driver, '.changes-labels[data-side="unstaged"]');
    await until("the label left untracked", () => shown(label));
    expect(true, "a project's folder has a changes panel of its own");
    await click(driver, `${label} [data-action="discard"]`);
    await until("the question before discarding", () => shown('[data-testid="confirm-dialog"]'));
    await shot("8-discard");
    await click(driver, '[data-testid="confirm-dialog"] [data-action="confirm"]');
    await until("the discarded label", async () => !(await shown(label)));
    expect(!fs.existsSync(path.join(project, ".kelvane", "aigc", "README.md.xmp")), "discarding an untracked file after the question removes it");

    // A file dropped on the composer is staged from its bytes, copied into the project's
    // attachments folder and named in the message sent.
    await driver.executeScript(`
      const files = new DataTransfer();
      files.items.add(new File(["notes from the user\\n"], "notes.txt", { type: "text/plain" }));
      document.querySelector(".composer").dispatchEvent(new DragEvent("drop", { dataTransfer: files, bubbles: true, cancelable: true }));`);
    // The shell stages a drop under a name of its own, which the copy keeps.
    const attached = await until("the attached file", async () =>
      (await driver.executeScript(`return [...document.querySelectorAll(".composer-file")].map((e) => [e.dataset.path, e.textContent])`)).find(
        ([where, name]) => where.startsWith("attachments/") && where.endsWith("notes.txt") && name.includes("notes.txt"),
      ),
    );
    expect(fs.readFileSync(path.join(project, attached[0]), "utf8") === "notes from the user\n", "a dropped file is copied into the project");
    await click(driver, '[data-action="send"]');
    await until("the message with its attachment", () => model.requests.length === 3);
    const sent = model.requests[2].messages.filter((m) => m.role === "user").at(-1);
    expect(String(sent.content).includes(`附件：src/parser/tokenizer.ts, ${attached[0]}`), "the message names the file from quick open and the attached file");
    await shot("9-attached");
  } finally {
    await endDrivenTest({ driver, driverProcess, outDir, peer: model, folders: [scratch] });
  }
}

run("changes test", main);
