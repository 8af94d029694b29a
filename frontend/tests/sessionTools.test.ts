import { describe, expect, it } from "vitest";
import type { DisplayMessage } from "../src/ipc/types";
import { conversationMarkdown, exportFileName } from "../src/state/exportChat";
import { gaugeAdvice, kCompactHelpsFrom } from "../src/state/compact";
import { session } from "./fixtures";

describe("the Markdown export", () => {
  it("fences a tool's output so that backticks inside it cannot close the block", () => {
    const messages: DisplayMessage[] = [
      { role: "user", content: "show the file" },
      {
        role: "assistant",
        content: "Here it is.",
        reasoning: "",
        toolCalls: [{ id: "c1", name: "read_file", arguments: "{}", output: "```\n# not a heading\n````", pendingApproval: false, outputIsSummary: false }],
      },
    ];
    const markdown = conversationMarkdown(session, messages);
    expect(markdown).toContain("`````\n```\n# not a heading\n````\n`````");
  });

  it("names the file after the session, without what a path would trip on", () => {
    for (const [name, format, expected] of [
      ["a/b: c?", "markdown", "a_b_ c_.md"],
      ["  ", "json", "conversation.json"],
    ] as const) {
      expect(exportFileName({ ...session, name }, format)).toBe(expected);
    }
  });
});

describe("the context gauge", () => {
  it("offers a compaction from half of the window on", () => {
    const window = 1000;
    for (const [sent, helps, percent] of [
      [window * kCompactHelpsFrom - 1, false, 50],
      [window * kCompactHelpsFrom, true, 50],
      [window * 2, true, 100],
    ] as const) {
      expect(gaugeAdvice({ sent, window })).toEqual({ helps, percent });
    }
    expect(gaugeAdvice(null)).toEqual({ helps: false, percent: null });
  });
});
