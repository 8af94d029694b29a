import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { emptyConversation } from "../src/chat/reducer";
import { setTransport } from "../src/ipc/client";
import type { PreparedAttachment } from "../src/ipc/types";
import { selected } from "../src/state/app";
import { dropAttachments, fileNameHeader, pickAttachments, sortPrepared, withAttachedFiles } from "../src/state/attachments";
import { clearNotices, notices } from "../src/state/notices";
import { Composer } from "../src/ui/Composer";
import { session } from "./fixtures";

const doc = (relative_path: string, is_dir = false): PreparedAttachment => ({
  kind: "doc",
  relative_path,
  absolute_path: `/tmp/p/${relative_path}`,
  file_name: relative_path.slice(relative_path.lastIndexOf("/") + 1),
  size: is_dir ? 0 : 10,
  is_dir,
});

describe("attached files in the message", () => {
  it.each([
    ["a message with one file", "看看这个", ["attachments/report.pdf"], "看看这个\n\n附件：attachments/report.pdf"],
    ["files alone", "  ", ["attachments/a.txt", "src/lib"], "附件：attachments/a.txt, src/lib"],
    ["no files", "只有文字", [], "只有文字"],
  ])("%s", (_, text, paths, sent) => {
    expect(withAttachedFiles(text, paths.map((path) => ({ path, name: path, isDir: false })))).toBe(sent);
  });

  it("keeps images inline and names the other files", () => {
    const sorted = sortPrepared([{ kind: "image", media_type: "image/png", data: "iVBO", file_name: "a.png" }, doc("src/lib", true)]);
    expect(sorted).toEqual({ images: [{ mediaType: "image/png", data: "iVBO" }], files: [{ path: "src/lib", name: "lib", isDir: true }] });
  });

  it.each([
    ["report.pdf", "cmVwb3J0LnBkZg=="],
    ["截图.png", "5oiq5Zu+LnBuZw=="],
  ])("carries the name %s as UTF-8 in base64", (name, header) => {
    expect(fileNameHeader(name)).toBe(header);
  });
});

let answers: Record<string, (args: unknown) => unknown> = {};
let calls: { command: string; args: unknown; headers?: Record<string, string> }[] = [];

beforeAll(() =>
  setTransport({
    invoke: async (command, args, options) => {
      calls.push({ command, args, headers: options?.headers });
      const answer = answers[command];
      return answer ? answer(args) : null;
    },
    listen: () => () => {},
  }),
);

afterEach(() => {
  act(() => render(null, document.body));
  selected.set(null);
  clearNotices();
  answers = {};
  calls = [];
});

describe("attaching", () => {
  it("stages a dropped file from its bytes, then prepares it for the project", async () => {
    answers.stage_dropped_attachment = () => "/tmp/kelvane-drops/1f2e_report.pdf";
    answers.prepare_attachment = () => doc("attachments/1f2e_report.pdf");
    const added = await dropAttachments([new File(["%PDF-1.4"], "report.pdf", { type: "application/pdf" })], "/tmp/p");
    expect(calls[0].command).toBe("stage_dropped_attachment");
    expect(calls[0].headers).toEqual({ "x-kelvane-file-name": "cmVwb3J0LnBkZg==" });
    expect(new TextDecoder().decode(calls[0].args as Uint8Array)).toBe("%PDF-1.4");
    expect(calls[1]).toMatchObject({ command: "prepare_attachment", args: { sourcePath: "/tmp/kelvane-drops/1f2e_report.pdf", projectPath: "/tmp/p" } });
    // The file keeps the name it was dropped with; the path is where the shell put it.
    expect(added.files).toEqual([{ path: "attachments/1f2e_report.pdf", name: "report.pdf", isDir: false }]);
  });

  it("prepares nothing when the picker is cancelled", async () => {
    answers.attachment_pick_paths = () => null;
    expect(await pickAttachments("/tmp/p")).toEqual({ images: [], files: [] });
    expect(calls.map((c) => c.command)).toEqual(["attachment_pick_paths"]);
  });

  it("keeps the files prepared when one of them is refused, and says why", async () => {
    answers.attachment_pick_paths = () => ["/a/big.png", "/a/notes.txt"];
    answers.prepare_attachment = (args) => {
      if ((args as { sourcePath: string }).sourcePath === "/a/big.png") throw "图片超过 4MB";
      return doc("attachments/notes.txt");
    };
    const added = await pickAttachments("/tmp/p");
    expect(added.files.map((f) => f.path)).toEqual(["attachments/notes.txt"]);
    expect(notices.get().at(-1)?.text).toBe("图片超过 4MB");
  });

  it("sends the picked files' paths with the message", async () => {
    selected.set({ session, conversation: emptyConversation, loading: false, busy: false, rewindable: [] });
    answers.attachment_pick_paths = () => ["/home/u/report.pdf"];
    answers.prepare_attachment = () => doc("attachments/report.pdf");
    act(() => render(h(Composer, { ready: true, busy: false, conversation: emptyConversation }), document.body));
    await act(async () => {
      (document.querySelector('[data-action="attach"]') as HTMLButtonElement).click();
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    expect(document.querySelector('.composer-file[data-path="attachments/report.pdf"]')).not.toBeNull();
    expect(calls.find((c) => c.command === "prepare_attachment")?.args).toEqual({ sourcePath: "/home/u/report.pdf", projectPath: "/tmp/p" });
    await act(async () => {
      (document.querySelector('[data-action="send"]') as HTMLButtonElement).click();
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    expect(calls.find((c) => c.command === "session_register_user_message")?.args).toMatchObject({ content: "附件：attachments/report.pdf" });
    expect(document.querySelector(".composer-file")).toBeNull();
  });
});
