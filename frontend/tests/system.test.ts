import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { setTransport } from "../src/ipc/client";
import { agentAssets, generateProfile, loadAgentAssets, scanAgentAssets, toolsInOrder, type AgentAssetsSnapshot, type ToolAssets } from "../src/state/agentAssets";
import { diagnostics, exportDiagnostics, readBundle } from "../src/state/diagnostics";

// The shell answers each command from `answers` (a function gets the arguments), or refuses it
// with the text in `refusals`; a command in `held` waits until the test releases it.
let answers: Record<string, unknown> = {};
let refusals: Record<string, string> = {};
let held: Record<string, () => void> = {};
let holding = new Set<string>();
let calls: { command: string; args: unknown }[] = [];

beforeAll(() =>
  setTransport({
    invoke: async (command, args) => {
      calls.push({ command, args });
      if (holding.has(command)) await new Promise<void>((resolve) => (held[command] = resolve));
      if (command in refusals) throw refusals[command];
      const answer = answers[command];
      return typeof answer === "function" ? answer(args) : (answer ?? null);
    },
    listen: () => () => {},
  }),
);

afterEach(() => {
  answers = {};
  refusals = {};
  held = {};
  holding = new Set();
  calls = [];
  diagnostics.set({ phase: "idle" });
  agentAssets.set({ snapshot: null, profile: null, scanning: false, generating: false, scanError: null, profileError: null });
});

const bundle = { bundle_id: "b1", bytes: 2048, path: "/home/u/Documents/kelvane-desktop/日志导出/kelvane-logs-1.zip", revealed: false };

describe("exportDiagnostics", () => {
  it("shows the export running, then where the bundle went", async () => {
    holding.add("diagnostics_export_bundle");
    answers.diagnostics_export_bundle = bundle;
    const running = exportDiagnostics();
    expect(diagnostics.get().phase).toBe("exporting");
    // A second click while it runs starts nothing.
    await exportDiagnostics();
    expect(calls).toHaveLength(1);
    held.diagnostics_export_bundle();
    await running;
    expect(diagnostics.get()).toEqual({ phase: "done", bundle });
  });

  it("shows the shell's error text", async () => {
    refusals.diagnostics_export_bundle = "已有导出任务在进行中";
    await exportDiagnostics();
    expect(diagnostics.get()).toEqual({ phase: "failed", error: "已有导出任务在进行中" });
  });
});

describe("readBundle", () => {
  const cases: { name: string; value: unknown; ok: boolean }[] = [
    { name: "the shell's answer", value: bundle, ok: true },
    { name: "null", value: null, ok: false },
    { name: "no path", value: { bundle_id: "b", bytes: 1 }, ok: false },
    { name: "bytes as text", value: { ...bundle, bytes: "2048" }, ok: false },
  ];
  for (const c of cases) it(c.name, () => expect(readBundle(c.value) !== null).toBe(c.ok));
});

const tool = (name: string, installed: boolean): ToolAssets => {
  const stat = { files: 1, bytes: 1, lines: 1, line_unknown_files: 0 };
  return { tool: name, display_name: name, home_dir: `/h/.${name}`, installed, inventory: { sessions: stat, skills: stat, commands: stat, configs: stat }, session_note: null };
};
const snapshot: AgentAssetsSnapshot = {
  scanned_at_ms: 1,
  cancelled: false,
  tools: [tool("a", false), tool("b", true), tool("c", false), tool("d", true)],
  facts: [{ id: "f1", text: "共 3 个会话" }],
  asset_refs: [],
};

describe("the agent assets", () => {
  it("lists the installed tools first, each group in scan order", () => {
    expect(toolsInOrder(snapshot).map((t) => t.tool)).toEqual(["b", "d", "a", "c"]);
  });

  it("reads the cached snapshot and profile", async () => {
    answers.agent_assets_load_cache = { snapshot, profile: { markdown: "# 画像", model: "m", generated_at_ms: 5 } };
    await loadAgentAssets();
    expect(agentAssets.get().snapshot).toEqual(snapshot);
    expect(agentAssets.get().profile).toEqual({ markdown: "# 画像", model: "m", note: null, generated_at_ms: 5 });
  });

  it("keeps a scan that finished before the cache answered", async () => {
    holding.add("agent_assets_load_cache");
    answers.agent_assets_load_cache = { snapshot: { ...snapshot, scanned_at_ms: 0 }, profile: null };
    answers.agent_assets_scan = snapshot;
    const cache = loadAgentAssets();
    await scanAgentAssets();
    held.agent_assets_load_cache();
    await cache;
    expect(agentAssets.get().snapshot?.scanned_at_ms).toBe(1);
  });

  it("sends the snapshot and the user's words, and shows the profile", async () => {
    answers.agent_assets_scan = snapshot;
    answers.agent_assets_generate_profile = { markdown: "**小步提交**", model: "deepseek-v4-flash", note: "免费额度" };
    await scanAgentAssets();
    await generateProfile("先写测试");
    const sent = calls.find((c) => c.command === "agent_assets_generate_profile")!.args as { statsJson: string; preference?: string };
    expect(JSON.parse(sent.statsJson)).toEqual(snapshot);
    expect(sent.preference).toBe("先写测试");
    expect(agentAssets.get().profile).toMatchObject({ markdown: "**小步提交**", model: "deepseek-v4-flash", note: "免费额度" });
  });

  it("leaves a blank preference out", async () => {
    agentAssets.set({ ...agentAssets.get(), snapshot });
    answers.agent_assets_generate_profile = { markdown: "x", model: "m", note: null };
    await generateProfile("  ");
    expect(calls[0].args).toEqual({ statsJson: JSON.stringify(snapshot) });
  });

  it("shows the error text of a failed generation and keeps the profile shown before", async () => {
    const before = { markdown: "旧画像", model: "m", note: null, generated_at_ms: 1 };
    agentAssets.set({ ...agentAssets.get(), snapshot, profile: before });
    refusals.agent_assets_generate_profile = "命令 agent_assets_generate_profile 在此版本中不可用";
    await generateProfile("");
    expect(agentAssets.get().profileError).toBe("命令 agent_assets_generate_profile 在此版本中不可用");
    expect(agentAssets.get().profile).toEqual(before);
    expect(agentAssets.get().generating).toBe(false);
  });

  it("shows a refused scan", async () => {
    refusals.agent_assets_scan = "扫描失败";
    await scanAgentAssets();
    expect(agentAssets.get()).toMatchObject({ scanning: false, scanError: "扫描失败" });
  });
});
