import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import type { DisplayMessage } from "../src/ipc/types";
import { setTransport } from "../src/ipc/client";
import { setLanguage, type Language } from "../src/i18n";
import { confirmRewind, forkSession, reloadConversation, restoreChoice, rewindConflict, rewindTo, selected, selectSession, turnFiles } from "../src/state/app";
import { editing } from "../src/state/editResend";
import { clearNotices, notices } from "../src/state/notices";
import { useSignal } from "../src/state/signal";
import { Conversation, RestoreFilesDialog, RewindConflictDialog } from "../src/ui/Conversation";
import { answerOf, session } from "./fixtures";

// The shell answers the commands in `answers` (null for the others) and refuses those in
// `refusals` with their value; each call is kept with its arguments.
let answers: Record<string, (args: Record<string, unknown>) => unknown> = {};
let refusals: Record<string, unknown> = {};
let calls: { command: string; args: Record<string, unknown> }[] = [];
const argsOf = (command: string) => calls.filter((c) => c.command === command).map((c) => c.args);

beforeAll(() => {
  // The page's own scrolling to the conversation's end, which the test's document lacks.
  HTMLElement.prototype.scrollIntoView = () => {};
  setTransport({
    invoke: async (command, args) => {
      calls.push({ command, args: args as Record<string, unknown> });
      if (command in refusals) throw refusals[command];
      return answerOf(answers, command)?.(args as Record<string, unknown>) ?? null;
    },
    listen: () => () => {},
  });
});

afterEach(() => {
  act(() => render(null, document.body));
  selected.set(null);
  turnFiles.set(null);
  restoreChoice.set(null);
  rewindConflict.set(null);
  clearNotices();
  setLanguage("zh");
  answers = {};
  refusals = {};
  calls = [];
});

const reply = (content: string): DisplayMessage => ({ role: "assistant", content, reasoning: "", toolCalls: [], status: "completed" }) as DisplayMessage;
// Two turns: the first changed two files (and wrote the AI-content label of one), the second none.
const stored: DisplayMessage[] = [
  { role: "user", content: "改一下 a 和 logo", clientMessageId: "m1" },
  reply("改好了"),
  { role: "user", content: "说明一下", clientMessageId: "m2" },
  reply("这是说明"),
];
const points = {
  points: [
    {
      prompt_number: 1,
      files: [
        { path: ".kelvane/aigc/src/a.ts.kelvane-aigc.json", additions: 11, deletions: 0, binary: false },
        { path: "src/a.ts", additions: 3, deletions: 1, binary: false },
        { path: "logo.png", additions: 0, deletions: 0, binary: true },
      ],
    },
    { prompt_number: 2, files: [] },
  ],
};

// The conversation with its dialogs, as the page shows them for the open session.
function Page() {
  const current = useSignal(selected);
  const files = useSignal(turnFiles);
  if (!current) return null;
  return h("div", null, [
    h(Conversation, {
      state: current.conversation,
      loading: current.loading,
      rewindable: current.rewindable,
      earlier: current.earlier ?? 0,
      changedFiles: files?.byPrompt ?? {},
    }),
    h(RestoreFilesDialog, null),
    h(RewindConflictDialog, null),
  ]);
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
async function openPage(): Promise<void> {
  answers.session_load_messages = () => stored;
  answers.session_rewind_points = () => points;
  await selectSession(session);
  act(() => render(h(Page, null), document.body));
}
const userMessages = () => [...document.querySelectorAll<HTMLElement>(".message.user")];
async function clickIn(root: ParentNode, selector: string): Promise<void> {
  const target = root.querySelector<HTMLElement>(selector);
  expect(target, selector).not.toBeNull();
  await act(() => target!.click());
  await settle();
}
const menuEntries = async (message: HTMLElement) => {
  await clickIn(message, '[data-action="message-menu"]');
  return [...message.querySelectorAll<HTMLElement>('[role="menuitem"]')].map((b) => b.dataset.action);
};
const lastNotice = () => notices.get().at(-1)?.text ?? null;

describe("forking from a message", () => {
  const fork = { ...session, id: "s2", name: "会话 (2) · 03-04 10:15" };
  it("forks the session up to the message picked, by its display index, and opens the fork", async () => {
    await openPage();
    answers.session_fork = () => fork;
    answers.workspace_recent = () => [];
    answers.session_list_general = () => [];
    answers.session_load_messages = () => stored.slice(0, 1);
    await clickIn(userMessages()[0], '[data-action="message-menu"]');
    await clickIn(userMessages()[0], '[data-action="fork-from-here"]');
    await act(async () => void (await settle()));
    // The display index of the message, not its prompt number.
    expect(argsOf("session_fork")).toEqual([{ sessionId: "s1", mode: "same", messageIndex: 0 }]);
    expect(selected.get()?.session.id).toBe("s2");
    expect(selected.get()?.conversation.items.length).toBe(1);
    expect(lastNotice()).toBeNull();
  });
  it("a whole fork sends no index", async () => {
    answers.session_fork = () => fork;
    await forkSession(session);
    expect(argsOf("session_fork")).toEqual([{ sessionId: "s1", mode: "same" }]);
  });
});

describe("restoring chosen files of a turn", () => {
  it("is offered only on a turn that changed files", async () => {
    await openPage();
    const [first, second] = userMessages();
    expect(await menuEntries(first)).toEqual(["edit-resend", "fork-from-here", "restore-files", "delete-turn"]);
    expect(await menuEntries(second)).toEqual(["edit-resend", "fork-from-here", "delete-turn"]);
  });

  it("lists the turn's files without their labels, restores the checked ones and says how many", async () => {
    await openPage();
    await clickIn(userMessages()[0], '[data-action="message-menu"]');
    await clickIn(userMessages()[0], '[data-action="restore-files"]');
    const dialog = document.querySelector<HTMLElement>('[data-testid="restore-files-dialog"]')!;
    expect([...dialog.querySelectorAll("li")].map((li) => li.textContent)).toEqual(["src/a.ts+3 −1", "logo.png二进制"]);
    const boxes = [...dialog.querySelectorAll<HTMLInputElement>('input[type="checkbox"]')];
    expect(boxes.map((b) => b.checked)).toEqual([true, true]);
    await act(() => boxes[1].click());
    answers.session_rewind_files = (args) => ({ restored_prompt: null, restored_files: args.paths });
    await clickIn(dialog, '[data-action="restore"]');
    expect(argsOf("session_rewind_files")).toEqual([
      { workingDir: session.working_dir, sessionId: "s1", promptNumber: 1, paths: ["src/a.ts"], conflictConfirmed: false },
    ]);
    expect(document.querySelector('[data-testid="restore-files-dialog"]')).toBeNull();
    expect(lastNotice()).toBe("已回退：已恢复 1 个文件");
    // The conversation is left as it was.
    expect(argsOf("session_load_messages_tail").length).toBe(1);
    expect(userMessages().length).toBe(2);
  });

  it("with no file checked, nothing can be restored", async () => {
    await openPage();
    await clickIn(userMessages()[0], '[data-action="message-menu"]');
    await clickIn(userMessages()[0], '[data-action="restore-files"]');
    const dialog = document.querySelector<HTMLElement>('[data-testid="restore-files-dialog"]')!;
    for (const box of dialog.querySelectorAll<HTMLInputElement>('input[type="checkbox"]')) await act(() => box.click());
    expect(dialog.querySelector<HTMLButtonElement>('[data-action="restore"]')!.disabled).toBe(true);
  });

  it("a file changed outside the session asks first, then the same files are restored", async () => {
    await openPage();
    await clickIn(userMessages()[0], '[data-action="message-menu"]');
    await clickIn(userMessages()[0], '[data-action="restore-files"]');
    refusals.session_rewind_files = { code: "conflicts", paths: ["src/a.ts"] };
    await clickIn(document, '[data-testid="restore-files-dialog"] [data-action="restore"]');
    expect(rewindConflict.get()).toEqual({ userIndex: 0, files: ["src/a.ts", "logo.png"], paths: ["src/a.ts"] });
    expect([...document.querySelectorAll(".conflict-files li")].map((li) => li.textContent)).toEqual(["src/a.ts"]);
    delete refusals.session_rewind_files;
    answers.session_rewind_files = (args) => ({ restored_prompt: null, restored_files: args.paths });
    await confirmRewind();
    expect(argsOf("session_rewind_files").at(-1)).toMatchObject({ paths: ["src/a.ts", "logo.png"], conflictConfirmed: true });
    expect(rewindConflict.get()).toBeNull();
    expect(lastNotice()).toBe("已回退：已恢复 2 个文件");
  });

  it("while a turn runs, nothing is restored and the user is told why", async () => {
    await openPage();
    await clickIn(userMessages()[0], '[data-action="message-menu"]');
    await clickIn(userMessages()[0], '[data-action="restore-files"]');
    act(() => selected.set({ ...selected.get()!, busy: true }));
    await clickIn(document, '[data-testid="restore-files-dialog"] [data-action="restore"]');
    expect(argsOf("session_rewind_files")).toEqual([]);
    expect(lastNotice()).toBe("当前任务正在运行，请先停止后再回退");
  });

  it("a refusal other than a conflict is told, and no confirmation is left", async () => {
    await openPage();
    refusals.session_rewind_files = { code: "unavailable", message: "未找到第 1 轮的回退点" };
    await clickIn(userMessages()[0], '[data-action="message-menu"]');
    await clickIn(userMessages()[0], '[data-action="restore-files"]');
    await clickIn(document, '[data-testid="restore-files-dialog"] [data-action="restore"]');
    expect(rewindConflict.get()).toBeNull();
    expect(lastNotice()).toBe("未找到第 1 轮的回退点");
  });
});

describe("the message menu's texts in each language", () => {
  const cases: [Language, string[], string][] = [
    ["zh", ["编辑并重新发送", "从这里复制会话", "恢复文件…", "删除此轮"], "恢复这一轮改动的文件"],
    ["en", ["Edit and resend", "Fork from here", "Restore files…", "Delete turn"], "Restore files changed in this turn"],
  ];
  it.each(cases)("%s", async (language, entries, title) => {
    setLanguage(language);
    await openPage();
    const first = userMessages()[0];
    await clickIn(first, '[data-action="message-menu"]');
    expect([...first.querySelectorAll('[role="menuitem"]')].map((b) => b.textContent)).toEqual(entries);
    await clickIn(first, '[data-action="restore-files"]');
    expect(document.querySelector("#restore-files-title")?.textContent).toBe(title);
  });
});

describe("a long session", () => {
  // 260 messages: 130 turns, each a prompt and its reply; every turn can be rewound.
  const turns = 130;
  const long: DisplayMessage[] = Array.from({ length: turns }, (_, i) => [
    { role: "user", content: `第 ${i + 1} 个问题`, clientMessageId: `m${i + 1}` } as DisplayMessage,
    reply(`第 ${i + 1} 个回答`),
  ]).flat();
  const everyPoint = { points: Array.from({ length: turns }, (_, i) => ({ prompt_number: i + 1, files: [] })) };
  async function openLong(): Promise<void> {
    answers.session_load_messages = () => long;
    answers.session_rewind_points = () => everyPoint;
    await selectSession(session);
    act(() => render(h(Page, null), document.body));
  }

  it("opens with its newest messages, and the rest when asked", async () => {
    await openLong();
    expect(argsOf("session_load_messages_tail")).toEqual([{ workingDir: session.working_dir, sessionId: "s1", limit: 200 }]);
    expect(argsOf("session_load_messages")).toEqual([]);
    expect(userMessages().length).toBe(100);
    expect(userMessages()[0].textContent).toContain("第 31 个问题");
    const earlier = document.querySelector<HTMLElement>('[data-action="show-earlier"]');
    expect(earlier?.textContent).toBe("显示更早的 60 条消息");

    await clickIn(document, '[data-action="show-earlier"]');
    expect(argsOf("session_load_messages").length).toBe(1);
    expect(userMessages().length).toBe(turns);
    expect(document.querySelector('[data-action="show-earlier"]')).toBeNull();
    // A reload keeps the whole conversation the user asked for.
    await reloadConversation("s1");
    expect(argsOf("session_load_messages").length).toBe(2);
    expect(userMessages().length).toBe(turns);
  });

  // Prompts are numbered from the conversation's start: with its start not shown, the first prompt
  // shown is the 31st, not the first, and nothing may act on it by a number counted from there.
  it("acts on no turn by its place until the earlier messages are shown", async () => {
    await openLong();
    const first = userMessages()[0];
    expect(first.querySelector('[data-action="rewind"]')).toBeNull();
    for (const action of ["fork-from-here", "edit-resend", "delete-turn"]) {
      clearNotices();
      await clickIn(first, '[data-action="message-menu"]');
      await clickIn(first, `[data-action="${action}"]`);
      expect(lastNotice(), action).toBe("请先显示更早的消息，再回退、编辑、删除或从这里分叉");
    }
    await rewindTo(0, "conversation_and_code");
    expect(calls.filter((c) => ["session_fork", "session_truncate_for_edit", "session_delete_turn", "session_rewind"].includes(c.command))).toEqual([]);
    expect(editing.get()).toBeNull();

    await clickIn(document, '[data-action="show-earlier"]');
    expect(userMessages()[30].querySelector('[data-action="rewind"]')).not.toBeNull();
    answers.session_fork = () => ({ ...session, id: "s2" });
    answers.workspace_recent = () => [];
    answers.session_list_general = () => [];
    await clickIn(userMessages()[30], '[data-action="message-menu"]');
    await clickIn(userMessages()[30], '[data-action="fork-from-here"]');
    expect(argsOf("session_fork")).toEqual([{ sessionId: "s1", mode: "same", messageIndex: 60 }]);
  });
});
