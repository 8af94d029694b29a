import { afterEach, describe, expect, it } from "vitest";
import { setTransport, type Transport } from "../src/ipc/client";
import type { PermissionRules } from "../src/ipc/types";
import {
  blankMcpForm,
  connectionsFromStatuses,
  connectionsOf,
  mcpFormFromView,
  mcpRecord,
  parsePairs,
  validateMcpForm,
  withConnection,
  type McpErrors,
  type McpForm,
  type McpServerView,
} from "../src/settings/mcpForm";
import { withoutPrefixRule, withPrefixRule } from "../src/state/agentSettings";
import { installPlugin, pluginJobs, withJob } from "../src/state/extensions";

const stdio: McpForm = { ...blankMcpForm(), name: "everything", command: "node", args: "index.js\nstdio" };

describe("validateMcpForm", () => {
  const cases: [string, Partial<McpForm>, McpErrors, string[]?][] = [
    ["a complete stdio form", {}, {}],
    ["a blank name", { name: " " }, { name: "mcpErrorName" }],
    ["a name with a dot", { name: "a.b" }, { name: "mcpErrorNameDot" }],
    ["a name already used", {}, { name: "errorIdTaken" }, ["everything"]],
    ["an edited server keeps its name", { isNew: false }, {}, ["everything"]],
    ["stdio without a command", { command: "  " }, { command: "mcpErrorCommand" }],
    ["http without a URL", { type: "sse" }, { url: "mcpErrorUrl" }],
    ["http with a URL", { type: "sse", url: "http://127.0.0.1:9/mcp" }, {}],
    ["a variable line without =", { env: "TOKEN" }, { env: "mcpErrorEnv" }],
    ["a header line without a colon", { type: "sse", url: "https://x.test/mcp", headers: "Bearer x" }, { headers: "mcpErrorHeaders" }],
    ["headers of a stdio server are not read", { headers: "junk" }, {}],
    ["a zero time-out", { timeout: "0" }, { timeout: "mcpErrorTimeout" }],
    ["a time-out that is no number", { timeout: "soon" }, { timeout: "mcpErrorTimeout" }],
  ];
  it.each(cases)("%s", (_, change, errors, taken = []) => {
    expect(validateMcpForm({ ...stdio, ...change }, taken)).toEqual(errors);
  });
});

describe("the server record", () => {
  it("is what the form says, one argument and one variable a line", () => {
    const record = mcpRecord({ ...stdio, name: " everything ", env: "A=1\n\n B = x=y ", timeout: "1.5", autoApprove: "echo, add ,", enabled: false });
    expect(record).toEqual({
      name: "everything",
      type: "stdio",
      disabled: true,
      command: "node",
      args: ["index.js", "stdio"],
      url: null,
      env: { A: "1", B: "x=y" },
      headers: {},
      timeoutMs: 1500,
      trust: false,
      autoApprove: ["echo", "add"],
    });
  });

  it("sends a masked value back as the shell showed it", () => {
    const shown: McpServerView = {
      name: "remote",
      type: "sse",
      enabled: true,
      command: null,
      args: [],
      url: "https://x.test/mcp",
      env: { TOKEN: "••••••••" },
      headers: { Authorization: "••••••••" },
      timeoutMs: 30000,
      trust: true,
      autoApprove: ["search"],
    };
    const form = mcpFormFromView(shown);
    expect(form.isNew).toBe(false);
    expect(validateMcpForm(form, ["remote"])).toEqual({});
    const { disabled, ...rest } = mcpRecord(form);
    expect(disabled).toBe(false);
    const { enabled, ...view } = shown;
    expect(enabled).toBe(true);
    expect(rest).toEqual(view);
  });

  it("reads pairs at their first separator only", () => {
    expect(parsePairs("Authorization: Bearer a:b", ":")).toEqual({ Authorization: "Bearer a:b" });
    expect(parsePairs("=x", "=")).toBeNull();
    expect(parsePairs("", "=")).toEqual({});
  });
});

describe("MCP connections", () => {
  it("keeps the latest word on each server in each folder", () => {
    const read = connectionsFromStatuses([
      { name: "b", status: "connecting", working_dir: "/p" },
      { name: "a", status: "failed", error: "exit 1", working_dir: "/p" },
      { name: "a", status: "connected", working_dir: "/o" },
    ]);
    const after = withConnection(read, { server: "a", state: "connected", error: null, workingDir: "/p" });
    expect(connectionsOf(after, "a").map((c) => [c.workingDir, c.state, c.error])).toEqual([
      ["/o", "connected", null],
      ["/p", "connected", null],
    ]);
    expect(connectionsOf(after, "b").map((c) => c.state)).toEqual(["connecting"]);
    expect(connectionsOf(read, "a")[1].error).toBe("exit 1");
  });
});

describe("plugin jobs", () => {
  afterEach(() => {
    setTransport(null);
    pluginJobs.set({});
  });

  it("adds and ends a job of one key", () => {
    const one = withJob({}, "p@m", "installing");
    expect(one).toEqual({ "p@m": "installing" });
    expect(withJob(one, "p@m", null)).toEqual({});
  });

  it("shows an install while it runs, runs it once however often it is asked, and ends it", async () => {
    const calls: string[] = [];
    let finish: () => void = () => {};
    const transport: Transport = {
      invoke: (command) => {
        calls.push(command);
        if (command === "plugins_install") return new Promise((resolve) => (finish = () => resolve({})));
        if (command === "plugins_market_list") return Promise.resolve({ marketplaces: [], plugins: [], git_hint: null });
        if (command === "capabilities_market_list") return Promise.resolve({ capabilities: [] });
        return Promise.resolve({ global_dir: "/g", project_dir: null, skills: [] });
      },
      listen: () => () => {},
    };
    setTransport(transport);
    const first = installPlugin("studio", "local");
    const second = installPlugin("studio", "local");
    expect(pluginJobs.get()).toEqual({ "studio@local": "installing" });
    expect(await second).toBe(false);
    finish();
    expect(await first).toBe(true);
    expect(pluginJobs.get()).toEqual({});
    expect(calls.filter((c) => c === "plugins_install")).toHaveLength(1);
    expect(calls).toContain("plugins_market_list");
  });
});

describe("prefix rules", () => {
  const rules: PermissionRules = { safe_commands_enabled: true, safe_commands: ["ls"], prefix_rules: [{ prefix: "npm test", created_at: 1 }] };
  const cases: [string, string, string[]][] = [
    ["a new prefix", " git status ", ["npm test", "git status"]],
    ["a blank prefix", "  ", ["npm test"]],
    ["a prefix already there", "npm test", ["npm test"]],
  ];
  it.each(cases)("adds %s", (_, prefix, expected) => {
    expect(withPrefixRule(rules, prefix, 9).prefix_rules.map((r) => r.prefix)).toEqual(expected);
  });
  it("removes one", () => {
    expect(withoutPrefixRule(rules, "npm test").prefix_rules).toEqual([]);
  });
});
