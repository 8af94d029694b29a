import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { setTransport } from "../src/ipc/client";
import type { FileSearchResult, ProjectFileRef, ProjectSearchOutcome, TreeGitStatuses, WorkspaceInfo } from "../src/ipc/types";
import { projects, selected } from "../src/state/app";
import {
  applyFirstBatch,
  browse,
  closeQuickOpen,
  gitMarks,
  highlightLanguage,
  openPreview,
  parentPath,
  previewKind,
  quickOpen,
  quickOpenForPage,
  searchFiles,
} from "../src/state/files";
import { clearNotices, notices } from "../src/state/notices";
import { loadMarkdown } from "../src/ui/Markdown";
import { QuickOpen } from "../src/ui/QuickOpen";

const project: WorkspaceInfo = {
  id: "p1",
  path: "/work/app",
  name: "app",
  display_name: null,
  last_opened_at: 1,
  available: true,
  folders: [
    { id: "f1", path: "/work/app", name: "app", available: true, is_primary: true },
    { id: "f2", path: "/work/lib", name: "lib", available: true, is_primary: false },
  ],
};

const hit = (relative_path: string, folder_id = "f1"): ProjectFileRef => ({ folder_id, folder_name: folder_id === "f1" ? "app" : "lib", relative_path, type: "file" });

describe("how a file is previewed", () => {
  const cases: [string, "image" | "pdf" | "text", string | null][] = [
    ["src/main.ts", "text", "typescript"],
    ["README.md", "text", "markdown"],
    ["logo.PNG", "image", null],
    ["docs/guide.pdf", "pdf", null],
    [".gitignore", "text", null],
    ["Makefile", "text", null],
  ];
  it.each(cases)("%s as %s", (path, kind, language) => {
    expect(previewKind(path)).toBe(kind);
    expect(highlightLanguage(path)).toBe(language);
  });

  it.each([
    ["src/ui/App.tsx", "src/ui"],
    ["src", ""],
    ["src/ui/", "src"],
    ["", ""],
  ])("the folder above %s is %s", (path, parent) => {
    expect(parentPath(path)).toBe(parent);
  });
});

// Searches wait in `held` until the test answers them, so that answers can come in any order.
let held: { args: Record<string, unknown>; answer: (outcome: ProjectSearchOutcome) => void }[] = [];
let answers: Record<string, (args: Record<string, unknown>) => unknown> = {};
let calls: { command: string; args: Record<string, unknown> }[] = [];

beforeAll(() =>
  setTransport({
    invoke: (command, args) => {
      calls.push({ command, args: args as Record<string, unknown> });
      if (command === "workspace_search_project_files") {
        return new Promise((resolve) => held.push({ args: args as Record<string, unknown>, answer: resolve }));
      }
      return Promise.resolve(answers[command]?.(args as Record<string, unknown>) ?? null);
    },
    listen: () => () => {},
  }),
);

afterEach(() => {
  act(() => render(null, document.body));
  closeQuickOpen();
  projects.set([]);
  selected.set(null);
  clearNotices();
  held = [];
  answers = {};
  calls = [];
});

const outcome = (generation: number, results: ProjectFileRef[], cancelled = false): ProjectSearchOutcome => ({ results, unavailable_folders: [], generation, cancelled });

const open = () => {
  projects.set([project]);
  quickOpenForPage();
};

describe("quick open", () => {
  // The previews below are highlighted, not plain text shown while the highlighter loads.
  beforeAll(() => loadMarkdown());

  it("asks for a project first when none is open", () => {
    quickOpenForPage();
    expect(quickOpen.get()).toBeNull();
    expect(notices.get().at(-1)?.text).toBe("先打开一个项目");
  });

  it("searches with a generation one higher for every query", async () => {
    open();
    void searchFiles("ma");
    void searchFiles("mai");
    const [first, second] = held.map((h) => h.args);
    expect(first).toMatchObject({ projectId: "p1", query: "ma" });
    expect(second.generation).toBe((first.generation as number) + 1);
  });

  interface Case {
    name: string;
    // The order the two answers come back in, and whether the shell cancelled the older one.
    order: [number, number];
    olderCancelled: boolean;
  }
  const cases: Case[] = [
    { name: "the newer answer stands when the older one comes after it", order: [1, 0], olderCancelled: false },
    { name: "the newer answer stands when the older one comes first", order: [0, 1], olderCancelled: false },
    { name: "a cancelled older search changes nothing", order: [0, 1], olderCancelled: true },
  ];
  it.each(cases)("$name", async ({ order, olderCancelled }) => {
    open();
    const searches = [searchFiles("m"), searchFiles("main")];
    const answers = [
      () => held[0].answer(outcome(held[0].args.generation as number, olderCancelled ? [] : [hit("old.ts")], olderCancelled)),
      () => held[1].answer(outcome(held[1].args.generation as number, [hit("src/main.ts"), hit("main.rs", "f2")])),
    ];
    for (const index of order) {
      answers[index]();
      await searches[index];
    }
    expect(quickOpen.get()?.results.map((r) => r.relative_path)).toEqual(["src/main.ts", "main.rs"]);
    expect(quickOpen.get()?.searching).toBe(false);
  });

  it("clears the results when the box is emptied, and a late answer does not bring them back", async () => {
    open();
    const late = searchFiles("ma");
    await searchFiles("");
    held[0].answer(outcome(held[0].args.generation as number, [hit("main.ts")]));
    await late;
    expect(quickOpen.get()?.results).toEqual([]);
  });

  it("previews a result from its own folder", async () => {
    open();
    answers.workspace_read_file = (args) => ({ path: args.path, content: "fn main() {}\n", binary: false, tooLarge: false, isDir: false });
    await openPreview({ folderId: "f2", folderPath: "/work/lib", relativePath: "src/main.rs" });
    expect(calls.at(-1)).toEqual({ command: "workspace_read_file", args: { workingDir: "/work/lib", path: "src/main.rs" } });
    expect(quickOpen.get()?.preview?.content).toEqual({ kind: "text", path: "src/main.rs", content: "fn main() {}\n", language: "rust" });
  });

  it.each([
    ["a binary file", { binary: true, tooLarge: false }, "binary"],
    ["a file too large", { binary: false, tooLarge: true }, "too-large"],
  ])("says so for %s", async (_, flags, kind) => {
    open();
    answers.workspace_read_file = (args) => ({ path: args.path, content: "", isDir: false, ...flags });
    await openPreview({ folderId: "f1", folderPath: "/work/app", relativePath: "data.bin" });
    expect(quickOpen.get()?.preview?.content?.kind).toBe(kind);
  });

  it("previews an image as the shell read it", async () => {
    open();
    answers.workspace_read_image = () => ({ path: "logo.png", mediaType: "image/png", data: "iVBORw0K", size: 8 });
    await openPreview({ folderId: "f1", folderPath: "/work/app", relativePath: "logo.png" });
    expect(quickOpen.get()?.preview?.content).toEqual({ kind: "image", path: "logo.png", url: "data:image/png;base64,iVBORw0K" });
  });

  it("opens the previewed file in the editor by its project and folder, with the refusal beside it", async () => {
    open();
    answers.workspace_read_file = (args) => ({ path: args.path, content: "", binary: false, tooLarge: false, isDir: false });
    answers.workspace_open_targets = () => [];
    answers.desktop_config_load = () => ({ open_in_target_preferences: { global: "cursor" } });
    answers.workspace_open_project_path = () => {
      throw "该文件夹当前不可用";
    };
    await openPreview({ folderId: "f2", folderPath: "/work/lib", relativePath: "src/main.rs" });
    act(() => render(h(QuickOpen, {}), document.body));
    await act(async () => {
      (document.querySelector('[data-action="open-file-in-editor"]') as HTMLButtonElement).click();
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    const asked = calls.filter((c) => c.command === "workspace_open_project_path").map((c) => c.args);
    expect(asked).toEqual([{ projectId: "p1", folderId: "f2", path: "src/main.rs", target: "cursor" }]);
    expect(document.querySelector('[data-testid="open-in-error"]')?.textContent).toBe("该文件夹当前不可用");
  });

    it("browses a folder with its folders first", async () => {
    open();
    answers.workspace_list_project_dir = () => [
      { ...hit("src/z.ts"), type: "file" },
      { ...hit("src/ui"), type: "directory" },
      { ...hit("src/a.ts"), type: "file" },
    ];
    await browse("f1", "src");
    expect(calls.at(-1)).toEqual({ command: "workspace_list_project_dir", args: { projectId: "p1", folderId: "f1", path: "src" } });
    expect(quickOpen.get()?.browsing?.entries.map((e) => e.path)).toEqual(["src/ui", "src/a.ts", "src/z.ts"]);
  });

  it("searches and browses a general conversation's folder by its path, keeping the latest answer", async () => {
    selected.set({ session: { id: "g1", kind: "general", project_id: null, working_dir: "/docs/general/g1" } } as never);
    quickOpenForPage();
    expect(quickOpen.get()?.folder).toEqual({ path: "/docs/general/g1", name: "g1" });
    const pending: ((found: unknown) => void)[] = [];
    answers.workspace_search_files = () => new Promise((resolve) => pending.push(resolve));
    const older = searchFiles("no");
    const newer = searchFiles("notes");
    pending[1]([{ path: "notes/list.md", type: "file" }]);
    await newer;
    pending[0]([{ path: "old.md", type: "file" }]);
    await older;
    expect(calls.filter((c) => c.command === "workspace_search_files").map((c) => c.args)).toEqual([
      { workingDir: "/docs/general/g1", query: "no" },
      { workingDir: "/docs/general/g1", query: "notes" },
    ]);
    expect(quickOpen.get()?.results).toEqual([{ folder_id: "", folder_name: "g1", relative_path: "notes/list.md", type: "file" }]);
    answers.workspace_list_dir = () => [
      { path: "notes/b.md", type: "file" },
      { path: "notes/drafts", type: "directory" },
    ];
    await browse("", "notes");
    expect(calls.at(-1)).toEqual({ command: "workspace_list_dir", args: { workingDir: "/docs/general/g1", path: "notes" } });
    expect(quickOpen.get()?.browsing?.entries.map((e) => e.path)).toEqual(["notes/drafts", "notes/b.md"]);
  });

  it("opens the result the arrow keys chose", async () => {
    open();
    answers.workspace_read_file = (args) => ({ path: args.path, content: "", binary: false, tooLarge: false, isDir: false });
    act(() => render(h(QuickOpen, {}), document.body));
    const input = document.querySelector("[data-testid=quick-open-input]") as HTMLInputElement;
    act(() => {
      input.value = "m";
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => {
      held[0].answer(outcome(held[0].args.generation as number, [hit("a/main.ts"), hit("b/main.ts"), hit("c/main.ts")]));
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    const press = (key: string) => act(() => void input.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true })));
    const chosen = () => document.querySelector(".quick-row.active")?.getAttribute("data-path");
    expect(chosen()).toBe("a/main.ts");
    press("ArrowUp");
    expect(chosen()).toBe("c/main.ts");
    press("ArrowDown");
    press("ArrowDown");
    expect(chosen()).toBe("b/main.ts");
    await act(async () => {
      press("Enter");
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    expect(calls.at(-1)).toEqual({ command: "workspace_read_file", args: { workingDir: "/work/app", path: "b/main.ts" } });
  });

  interface BatchCase {
    name: string;
    // The batch against the search of "main" that is running, and whether it is shown.
    batch: (running: number) => { generation: number; project_id: string };
    shown: boolean;
  }
  const batchCases: BatchCase[] = [
    { name: "the running search's first batch is shown", batch: (running) => ({ generation: running, project_id: "p1" }), shown: true },
    { name: "an older search's batch is not", batch: (running) => ({ generation: running - 1, project_id: "p1" }), shown: false },
    { name: "another project's batch is not", batch: (running) => ({ generation: running, project_id: "p2" }), shown: false },
  ];
  it.each(batchCases)("$name", ({ batch, shown }) => {
    open();
    void searchFiles("m");
    void searchFiles("main");
    applyFirstBatch({ ...batch(held[1].args.generation as number), results: [hit("early/main.ts")] });
    expect(quickOpen.get()?.results.map((r) => r.relative_path)).toEqual(shown ? ["early/main.ts"] : []);
    expect(quickOpen.get()?.searching).toBe(true);
  });

  it("shows the first batch in its dialog until the answer replaces it, and a late batch changes nothing", async () => {
    open();
    act(() => render(h(QuickOpen, {}), document.body));
    const input = document.querySelector("[data-testid=quick-open-input]") as HTMLInputElement;
    act(() => {
      input.value = "main";
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    const generation = held[0].args.generation as number;
    const rows = () => [...document.querySelectorAll(".quick-results .quick-row")].map((r) => r.getAttribute("data-path"));
    act(() => applyFirstBatch({ generation, project_id: "p1", results: [hit("early/main.ts")] }));
    expect(rows()).toEqual(["early/main.ts"]);
    await act(async () => {
      held[0].answer(outcome(generation, [hit("src/main.ts"), hit("early/main.ts")]));
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    expect(rows()).toEqual(["src/main.ts", "early/main.ts"]);
    act(() => applyFirstBatch({ generation, project_id: "p1", results: [hit("late/main.ts")] }));
    expect(rows()).toEqual(["src/main.ts", "early/main.ts"]);
  });

  it("lists a folder the search found in the browser", async () => {
    open();
    answers.workspace_list_project_dir = () => [{ ...hit("子目录/内部.md"), type: "file" }];
    act(() => render(h(QuickOpen, {}), document.body));
    const input = document.querySelector("[data-testid=quick-open-input]") as HTMLInputElement;
    act(() => {
      input.value = "子目录";
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => {
      held[0].answer(outcome(held[0].args.generation as number, [{ ...hit("子目录"), type: "directory" }, hit("子目录/内部.md")]));
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    await act(async () => {
      (document.querySelector('.quick-row[data-path="子目录"]') as HTMLButtonElement).click();
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    expect(calls.at(-1)).toEqual({ command: "workspace_list_project_dir", args: { projectId: "p1", folderId: "f1", path: "子目录" } });
    expect(document.querySelector("[data-testid=folder-browser]")?.getAttribute("data-path")).toBe("子目录");
    expect(input.value).toBe("");
  });

  it("finds, opens and previews through its dialog", async () => {
    open();
    answers.workspace_read_file = () => ({ path: "src/main.ts", content: "const answer = 42;\n", binary: false, tooLarge: false, isDir: false });
    act(() => render(h(QuickOpen, {}), document.body));
    const input = document.querySelector("[data-testid=quick-open-input]") as HTMLInputElement;
    act(() => {
      input.value = "mn";
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => {
      held[0].answer(outcome(held[0].args.generation as number, [hit("src/main.ts")]));
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    expect([...document.querySelectorAll(".quick-results .quick-row")].map((r) => r.getAttribute("data-path"))).toEqual(["src/main.ts"]);
    await act(async () => {
      (document.querySelector('.quick-row[data-path="src/main.ts"]') as HTMLButtonElement).click();
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    expect(document.querySelector("[data-testid=file-preview]")?.getAttribute("data-path")).toBe("src/main.ts");
    expect(document.querySelector("[data-testid=preview-text] .hljs-keyword")?.textContent).toBe("const");
    // The search field that had the keyboard is gone with the list: Escape still closes.
    act(() => {
      (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    });
    expect(quickOpen.get()).toBeNull();
    expect(document.querySelector("[data-testid=quick-open]")).toBeNull();
  });
});

describe("git marks in the folder browser", () => {
  const file = (path: string): FileSearchResult => ({ path, type: "file" });
  const dir = (path: string): FileSearchResult => ({ path, type: "directory" });
  const repo: TreeGitStatuses = {
    repoRoot: "/work/app",
    entries: [
      { path: "src/a.ts", status: "modified" },
      { path: "src/build/", status: "ignored" },
      { path: "src/gen/", status: "untracked" },
      { path: "src/lib/debug.log", status: "ignored" },
      { path: "src/new.ts", status: "untracked" },
      { path: "src/staged.ts", status: "added" },
      { path: "src/ui/deep/App.tsx", status: "modified" },
    ],
  };
  const cases: [string, string, FileSearchResult[], Record<string, string>][] = [
    [
      "a folder of the repository's own folder",
      "/work/app",
      [dir("src/build"), dir("src/gen"), dir("src/lib"), dir("src/ui"), file("src/a.ts"), file("src/new.ts"), file("src/ok.ts"), file("src/staged.ts")],
      { "src/a.ts": "modified", "src/build": "ignored", "src/gen": "untracked", "src/new.ts": "untracked", "src/staged.ts": "added", "src/ui": "changed" },
    ],
    ["the top level", "/work/app/", [dir("docs"), dir("src"), file("README.md")], { src: "changed" }],
    ["inside an untracked folder", "/work/app", [dir("src/gen/sub"), file("src/gen/out.js")], { "src/gen/sub": "untracked", "src/gen/out.js": "untracked" }],
    ["a project folder below the repository's", "/work/app/src", [dir("ui"), file("a.ts"), file("ok.ts")], { ui: "changed", "a.ts": "modified" }],
    ["a folder beside the repository", "/work/application", [file("src/a.ts")], {}],
  ];
  it.each(cases)("marks %s", (_, folderPath, entries, marks) => {
    expect(gitMarks(repo, folderPath, entries)).toEqual(marks);
  });

  // jsdom lays nothing out: the browser's list is given the height a window would give it.
  const height = Object.getOwnPropertyDescriptor(Element.prototype, "clientHeight")!;
  beforeAll(() =>
    Object.defineProperty(HTMLElement.prototype, "clientHeight", {
      configurable: true,
      get(this: HTMLElement) {
        return this.classList.contains("virtual-list") ? 560 : height.get!.call(this);
      },
    }),
  );
  afterAll(() => Object.defineProperty(HTMLElement.prototype, "clientHeight", height));

  it("shows the marks of the folder listed last, in the page's language, and drops an older folder's answer", async () => {
    open();
    const pending: ((answer: TreeGitStatuses) => void)[] = [];
    answers.git_tree_statuses = () => new Promise((resolve) => pending.push(resolve));
    answers.workspace_list_project_dir = (args) => (args.folderId === "f1" ? [hit("a.ts")] : [hit("changed.rs", "f2"), hit("clean.rs", "f2")]);
    act(() => render(h(QuickOpen, {}), document.body));
    // The first folder is listed while git still reads its repository; the user goes on to the
    // second, whose answer comes first.
    let older: Promise<void> = Promise.resolve();
    await act(async () => {
      older = browse("f1");
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    expect(document.querySelector('.quick-row[data-entry="a.ts"]')).not.toBeNull();
    await act(async () => {
      const newer = browse("f2");
      pending[1]({ repoRoot: "/work/lib", entries: [{ path: "changed.rs", status: "modified" }] });
      await newer;
    });
    await act(async () => {
      pending[0]({ repoRoot: "/work/app", entries: [{ path: "a.ts", status: "untracked" }] });
      await older;
    });
    expect(calls.filter((c) => c.command === "git_tree_statuses").map((c) => c.args)).toEqual([{ workingDir: "/work/app" }, { workingDir: "/work/lib" }]);
    const rows = [...document.querySelectorAll(".folder-browser .quick-row[data-entry]")];
    expect(rows.map((row) => [row.getAttribute("data-entry"), row.getAttribute("data-git"), row.querySelector(".git-mark")?.getAttribute("title") ?? null])).toEqual([
      ["changed.rs", "modified", "已修改"],
      ["clean.rs", null, null],
    ]);
  });
});
