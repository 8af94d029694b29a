import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { setLanguage, type Language } from "../src/i18n";
import type { SessionContinuityCandidate } from "../src/ipc/types";
import { selected } from "../src/state/app";
import { chooseCandidate, continueHere, continuity, emptyContinuity, filterCandidates, handOff, loadCandidates, previewContinuation, progressReducer, startContinuity, type Progress } from "../src/state/continuity";
import { providersConfig } from "../src/state/providers";
import { view } from "../src/state/settings";
import { ContinuityView } from "../src/ui/ContinuityView";
import { fakeShell, session } from "./fixtures";

// The shell as these tests play it, one for the whole file (it is the page's one transport).
const shell = fakeShell();

const candidate = (id: string, change: Partial<SessionContinuityCandidate> = {}): SessionContinuityCandidate => ({
  id,
  sourceRef: { tool: "claude", source_path: `/h/.claude/projects/p/${id}.jsonl`, session_id: id, role: "main" },
  toolLabel: "Claude Code",
  title: null,
  projectHint: "shop",
  updatedMs: 1,
  wireLines: 4,
  wireBytes: 100,
  riskBadges: [],
  displayTitle: `修复购物车 ${id}`,
  displayTitleSource: "firstPrompt",
  model: null,
  provider: null,
  ...change,
});

describe("the progress of a generation", () => {
  interface Case {
    name: string;
    events: unknown[];
    expect: Record<string, Progress>;
  }
  const cases: Case[] = [
    { name: "collecting starts it", events: [{ candidateId: "c1", stage: "collecting", text: "" }], expect: { c1: { stage: "collecting", text: "" } } },
    {
      name: "generating adds each streamed piece",
      events: [
        { candidateId: "c1", stage: "collecting", text: "" },
        { candidateId: "c1", stage: "generating", text: "OBJECTIVE: " },
        { candidateId: "c1", stage: "generating", text: "修复" },
      ],
      expect: { c1: { stage: "generating", text: "OBJECTIVE: 修复" } },
    },
    {
      name: "retrying starts the text anew",
      events: [
        { candidateId: "c1", stage: "generating", text: "x" },
        { candidateId: "c1", stage: "retrying", text: "" },
      ],
      expect: { c1: { stage: "retrying", text: "" } },
    },
    {
      name: "each candidate has its own",
      events: [
        { candidateId: "c1", stage: "generating", text: "a" },
        { candidateId: "c2", stage: "generating", text: "b" },
      ],
      expect: { c1: { stage: "generating", text: "a" }, c2: { stage: "generating", text: "b" } },
    },
    { name: "malformed events change nothing", events: [null, "x", { candidateId: 1, stage: "collecting" }, { candidateId: "c1", stage: "done" }], expect: {} },
  ];
  for (const c of cases) {
    it(c.name, () => expect(c.events.reduce(progressReducer, {})).toEqual(c.expect));
  }
});

describe("filtering the candidates", () => {
  const list = [candidate("a", { displayTitle: "修复购物车", projectHint: "shop" }), candidate("b", { displayTitle: "写文档", toolLabel: "Ruroz", projectHint: null })];
  const cases: [string, string, string[]][] = [
    ["no words: all", "  ", ["a", "b"]],
    ["by title", "购物车", ["a"]],
    ["by tool, any case", "ruroz", ["b"]],
    ["every word must match", "shop 文档", []],
  ];
  for (const [name, query, ids] of cases) {
    it(name, () => expect(filterCandidates(list, query).map((c) => c.id)).toEqual(ids));
  }
});

describe("an empty candidate list", () => {
  afterEach(() => {
    act(() => render(null, document.body));
    continuity.set(emptyContinuity);
    setLanguage("zh");
  });
  const found = [candidate("a", { displayTitle: "修复购物车" })];
  // The sessions found, the filter typed, and what the list says in each language.
  const cases: [string, SessionContinuityCandidate[], string, Record<Language, string>][] = [
    ["none found", [], "", { zh: "本机没有找到其他代理的会话", en: "No sessions of other agents were found on this machine" }],
    ["none found, with a filter", [], "购物车", { zh: "本机没有找到其他代理的会话", en: "No sessions of other agents were found on this machine" }],
    ["a filter that matches none of those found", found, "发票", { zh: "没有与筛选条件相符的会话", en: "No session matches the filter" }],
  ];
  for (const [name, candidates, query, says] of cases) {
    for (const language of ["zh", "en"] as const) {
      it(`says why: ${name} (${language})`, () => {
        setLanguage(language);
        continuity.set({ ...emptyContinuity, candidates, query });
        act(() => render(h(ContinuityView, {}), document.body));
        expect(document.querySelector('[data-testid="continuity-empty"]')?.textContent).toBe(says[language]);
      });
    }
  }
});

describe("continuing a session here", () => {
  startContinuity();
  afterEach(() => {
    shell.reset();
    continuity.set(emptyContinuity);
    selected.set(null);
    view.set("chat");
    providersConfig.set(null);
  });
  it("starts with the default model and opens the new session with its first turn", async () => {
    providersConfig.set({ default_provider: "local", providers: { local: { models: [{ model: "fake-model" }] } } } as never);
    continuity.set({ ...emptyContinuity, candidates: [candidate("c1")] });
    view.set("continuity");
    shell.answers.session_continuity_tail_preview = () => ({ candidateId: "c1", titlePreview: null, segments: [{ role: "user", text: "修复购物车" }], truncatedHead: false, totalMessages: 1 });
    shell.answers.session_continuity_start = () => {
      shell.emit("session-continuity://progress", { candidateId: "c1", stage: "generating", text: "OBJECTIVE" });
      expect(continuity.get().working).toBe("continue");
      return { sessionId: "s1", artifactId: "a", opened: true, workingDir: "/tmp/p", isGeneral: false };
    };
    shell.answers.session_load = () => session;
    shell.answers.session_load_messages = () => [{ role: "assistant", content: "已从 Claude Code 会话接力。", reasoning: "", toolCalls: [] }];
    await chooseCandidate("c1");
    expect(continuity.get().tail?.segments).toHaveLength(1);
    expect(await continueHere()).toBe(true);
    const start = shell.calls.find((c) => c.command === "session_continuity_start");
    expect(start?.args).toEqual({ sourceRef: candidate("c1").sourceRef, modelHint: "fake-model", providerHint: "local" });
    expect(continuity.get().progress.c1).toEqual({ stage: "generating", text: "OBJECTIVE" });
    expect(continuity.get().working).toBeNull();
    expect(view.get()).toBe("chat");
    expect(selected.get()?.session.id).toBe("s1");
    expect(selected.get()?.conversation.items[0]?.kind).toBe("assistant");
  });
  it("refused: the view stays, with nothing at work", async () => {
    continuity.set({ ...emptyContinuity, candidates: [candidate("c1")], chosen: "c1" });
    view.set("continuity");
    shell.answers.session_continuity_start = () => {
      throw "请先绑定 Sorbel API Key 后再生成接手状态";
    };
    expect(await continueHere()).toBe(false);
    expect(view.get()).toBe("continuity");
    expect(continuity.get().working).toBeNull();
    expect(shell.calls.find((c) => c.command === "session_continuity_start")?.args).toEqual({ sourceRef: candidate("c1").sourceRef });
  });
});

describe("previews and handoff packages", () => {
  afterEach(() => {
    shell.reset();
    continuity.set(emptyContinuity);
  });
  const preview = { candidateId: "c1", sourceRef: candidate("c1").sourceRef, modelLabel: "m", summary: "修复购物车", nextSteps: ["推送分支"], unresolvedItems: [], riskNotes: [], evidenceSummary: {} };
  it("a preview is kept for the candidate it was made for", async () => {
    continuity.set({ ...emptyContinuity, candidates: [candidate("c1")], chosen: "c1" });
    shell.answers.session_continuity_preview = () => preview;
    await previewContinuation();
    expect(continuity.get().preview?.summary).toBe("修复购物车");
    expect(continuity.get().working).toBeNull();
  });
  it("a package is shown with the candidate it was written for, not with one chosen meanwhile", async () => {
    continuity.set({ ...emptyContinuity, candidates: [candidate("c1"), candidate("c2")], chosen: "c1" });
    shell.answers["plugin:dialog|open"] = () => "/out";
    shell.answers.session_continuity_tail_preview = () => ({ candidateId: "c2", titlePreview: null, segments: [], truncatedHead: false, totalMessages: 0 });
    shell.answers.session_handoff_generate = async () => {
      await chooseCandidate("c2");
      return { path: "/out/handoff-c1", model: "m", note: null };
    };
    await handOff();
    act(() => render(h(ContinuityView, {}), document.body));
    expect(document.querySelector('[data-testid="continuity-detail"]')?.getAttribute("data-candidate-id")).toBe("c2");
    expect(document.querySelector('[data-testid="handoff-result"]')).toBeNull();
    act(() => render(null, document.body));
  });
  it("sessions named without a title of their own take the titles made from their first prompts", async () => {
    const listed = [candidate("c1", { displayTitle: "shop · 3 天前", displayTitleSource: "projectTime" }), candidate("c2", { title: "修复购物车", displayTitleSource: "title" })];
    shell.answers.session_continuity_candidates = () => listed;
    shell.answers.session_continuity_display_titles = () => [{ candidateId: "c1", displayTitle: "把结算页改成两步", displayTitleSource: "firstPrompt" }];
    await loadCandidates();
    await new Promise((resolve) => setTimeout(resolve, 0));
    const asked = shell.calls.find((c) => c.command === "session_continuity_display_titles")?.args;
    expect(asked).toEqual({ requests: [listed[0]] });
    expect(continuity.get().candidates.map((c) => [c.displayTitle, c.displayTitleSource])).toEqual([
      ["把结算页改成两步", "firstPrompt"],
      ["修复购物车 c2", "title"],
    ]);
  });
  it("a session listed without its size is measured when chosen; one measured already is not asked again", async () => {
    continuity.set({ ...emptyContinuity, candidates: [candidate("c1", { wireLines: null, wireBytes: 0 }), candidate("c2")] });
    shell.answers.session_continuity_wire_stats = () => ({ wireLines: 12, wireBytes: 3400 });
    await chooseCandidate("c1");
    await chooseCandidate("c2");
    expect(shell.calls.filter((c) => c.command === "session_continuity_wire_stats").map((c) => c.args)).toEqual([{ sourceRef: candidate("c1").sourceRef }]);
    expect(continuity.get().candidates.map((c) => [c.wireLines, c.wireBytes])).toEqual([
      [12, 3400],
      [4, 100],
    ]);
  });
  const cases: [string, unknown, string[]][] = [
    ["a folder chosen: the package is written there", "/out", ["plugin:dialog|open", "session_handoff_generate"]],
    ["the dialog cancelled: nothing is written", null, ["plugin:dialog|open"]],
  ];
  for (const [name, chosen, calls] of cases) {
    it(name, async () => {
      continuity.set({ ...emptyContinuity, candidates: [candidate("c1")], chosen: "c1" });
      shell.answers["plugin:dialog|open"] = () => chosen;
      shell.answers.session_handoff_generate = () => ({ path: "/out/handoff-c1", model: "m", note: null });
      await handOff();
      expect(shell.calls.map((c) => c.command)).toEqual(calls);
      const generate = shell.calls.find((c) => c.command === "session_handoff_generate");
      if (generate) {
        expect(generate.args).toEqual({ sourceRef: candidate("c1").sourceRef, outDir: "/out" });
        expect(continuity.get().handoff?.path).toBe("/out/handoff-c1");
      } else {
        expect(continuity.get().handoff).toBeNull();
      }
    });
  }
});
