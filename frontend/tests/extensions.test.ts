import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { setTransport, type Transport } from "../src/ipc/client";
import type { HooksFileProblem, PermissionRules, ProjectPluginsView, SkillInfo } from "../src/ipc/types";
import { language, type Language } from "../src/i18n";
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
import { projects } from "../src/state/app";
import { hooks } from "../src/state/agentSettings";
import { installPlugin, market, pluginJobs, skills, syncMarketplaces, withJob } from "../src/state/extensions";
import { loadMcp, mcpConnections } from "../src/state/mcp";
import { HookSettings } from "../src/ui/AgentSettings";
import { McpSettings, SkillSettings } from "../src/ui/ExtensionSettings";
import { fakeShell } from "./fixtures";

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

  it("reads the marketplaces again after a job that failed", async () => {
    const shell = fakeShell();
    shell.answers.plugins_marketplace_sync = () => {
      throw "market-b: unreachable";
    };
    shell.answers.plugins_market_list = () => ({ marketplaces: [{ name: "a", source: "file:///a", plugin_count: 2 }], plugins: [], git_hint: null });
    expect(await syncMarketplaces()).toBe(false);
    expect(shell.calls.map((c) => c.command)).toContain("plugins_market_list");
    expect(market.get()?.marketplaces[0].plugin_count).toBe(2);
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

// Lets the page's calls to the fake shell and their renders finish.
const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((resolve) => setTimeout(resolve, 0));
};

describe("the live MCP connections", () => {
  afterEach(() => {
    setTransport(null);
    mcpConnections.set({});
  });

  it("keep a server's word that came while the registry was read", async () => {
    const shell = fakeShell();
    let answer: (rows: unknown) => void = () => {};
    shell.answers.mcp_config_load = () => ({ config_path: "/h/mcp.json", servers: [] });
    shell.answers.mcp_server_statuses = () => new Promise((resolve) => (answer = resolve));
    const loading = loadMcp();
    await settle();
    shell.emit("mcp-connect", { server: "everything", state: "connected", working_dir: "/p" });
    answer([
      { name: "everything", status: "connecting", working_dir: "/p" },
      { name: "other", status: "failed", error: "exit 1", working_dir: "/p" },
    ]);
    await loading;
    expect(connectionsOf(mcpConnections.get(), "everything").map((c) => c.state)).toEqual(["connected"]);
    expect(connectionsOf(mcpConnections.get(), "other").map((c) => c.error)).toEqual(["exit 1"]);
    shell.emit("mcp-connect", { server: "other", state: "connected", working_dir: "/p" });
    expect(connectionsOf(mcpConnections.get(), "other").map((c) => c.state)).toEqual(["connected"]);
  });
});

describe("the project's hooks file", () => {
  const content = '{"hooks": {"context": {"event": "UserPromptSubmit", "command": "echo hi"}}}';
  const overview = (trusted: boolean, text = content) => ({
    global_file: "/h/hooks.json",
    project_file: "/p/.hooks.json",
    project_exists: true,
    project_trusted: trusted,
    project_content: text,
    project_plugins: null as ProjectPluginsView | null,
    hooks: [{ source: "project", event: "UserPromptSubmit", matcher: null, command: "echo hi", timeout_ms: 10000, plugin_root: null, trusted }],
    problems: [] as HooksFileProblem[],
  });
  let root: HTMLElement;

  afterEach(() => {
    render(null, root);
    root.remove();
    setTransport(null);
    hooks.set(null);
    projects.set([]);
  });

  async function show() {
    projects.set([{ id: "p", path: "/p", name: "p", display_name: null, last_opened_at: 0, available: true, folders: [] }]);
    root = document.createElement("div");
    document.body.append(root);
    act(() => render(h(HookSettings, {}), root));
    await settle();
    expect(root.querySelector('[data-action="trust-hooks"]')).toBeNull();
    expect(root.querySelector('[data-testid="hooks-content"]')).toBeNull();
    act(() => root.querySelector<HTMLButtonElement>('[data-action="review-hooks"]')!.click());
    expect(root.querySelector('[data-testid="hooks-content"]')!.textContent).toBe(content);
  }

  const cases: [string, boolean][] = [
    ["is trusted as it was shown", true],
    ["is shown again as it reads when it changed after it was shown", false],
  ];
  it.each(cases)("%s", async (_, accepted) => {
    const shell = fakeShell();
    let reads = 0;
    shell.answers.hooks_overview = () => (reads++ === 0 ? overview(false) : overview(false, "{}"));
    shell.answers.hooks_trust_project = () => {
      if (accepted) return overview(true);
      throw "the file changed";
    };
    await show();
    act(() => root.querySelector<HTMLButtonElement>('[data-action="trust-hooks"]')!.click());
    await settle();
    const trust = shell.calls.find((c) => c.command === "hooks_trust_project")!;
    expect(trust.args).toEqual({ workingDir: "/p", content });
    expect(root.querySelector('[data-testid="project-hooks-trust"]')!.textContent).toBe(accepted ? "已信任" : "未信任");
    expect(root.querySelector('[role="alert"]')?.textContent ?? null).toBe(accepted ? null : "the file changed");
    expect(hooks.get()!.project_content).toBe(accepted ? content : "{}");
  });

  it("offers the project's plugin state for trust as it was shown", async () => {
    const shell = fakeShell();
    const state = "== /p/.kelvane/plugins/installed_plugins.json\n{}\n";
    const withPlugins = (trusted: boolean) => ({
      ...overview(true),
      project_plugins: { file: "/p/.kelvane/plugins/installed_plugins.json", trusted, content: state },
    });
    shell.answers.hooks_overview = () => withPlugins(false);
    shell.answers.hooks_trust_project_plugins = () => withPlugins(true);
    projects.set([{ id: "p", path: "/p", name: "p", display_name: null, last_opened_at: 0, available: true, folders: [] }]);
    root = document.createElement("div");
    document.body.append(root);
    act(() => render(h(HookSettings, {}), root));
    await settle();
    const section = () => root.querySelector('[data-testid="project-plugins"]')!;
    expect(section().querySelector('[data-testid="project-plugins-trust"]')!.textContent).toBe("未信任");
    act(() => section().querySelector<HTMLButtonElement>('[data-action="review-hooks"]')!.click());
    expect(section().querySelector('[data-testid="hooks-content"]')!.textContent).toBe(state);
    act(() => section().querySelector<HTMLButtonElement>('[data-action="trust-hooks"]')!.click());
    await settle();
    const trust = shell.calls.find((c) => c.command === "hooks_trust_project_plugins")!;
    expect(trust.args).toEqual({ workingDir: "/p", content: state });
    expect(section().querySelector('[data-testid="project-plugins-trust"]')!.textContent).toBe("已信任");
  });

  it("says why a file gave no hooks, and does not offer a project file that does not parse for trust", async () => {
    const shell = fakeShell();
    const problems: HooksFileProblem[] = [
      { source: "global", file: "/h/hooks.json", kind: "unknown_event", detail: "OnSave" },
      { source: "project", file: "/p/.hooks.json", kind: "malformed", detail: "syntax error at line 1, column 3" },
    ];
    shell.answers.hooks_overview = () => ({ ...overview(false, "{ this is not json"), hooks: [], problems });
    projects.set([{ id: "p", path: "/p", name: "p", display_name: null, last_opened_at: 0, available: true, folders: [] }]);
    root = document.createElement("div");
    document.body.append(root);
    act(() => render(h(HookSettings, {}), root));
    await settle();
    expect([...root.querySelectorAll('[data-testid="hooks-problem"]')].map((p) => p.textContent)).toEqual([
      "钩子文件 /h/hooks.json 里的事件「OnSave」不存在，这个钩子不会运行",
      "钩子文件 /p/.hooks.json 不是有效的钩子配置，其中的钩子都不会运行：syntax error at line 1, column 3",
    ]);
    expect(root.querySelector('[data-action="review-hooks"]')).toBeNull();
  });
});

describe("the MCP form", () => {
  let root: HTMLElement;

  afterEach(() => {
    render(null, root);
    root.remove();
    setTransport(null);
  });

  const input = (name: string) => root.querySelector<HTMLInputElement | HTMLTextAreaElement>(`[name="${name}"]`)!;
  const type = (name: string, value: string) =>
    act(() => {
      input(name).value = value;
      input(name).dispatchEvent(new Event("input", { bubbles: true }));
    });

  it("keeps the form with the shell's refusal, and closes once the server is saved", async () => {
    const shell = fakeShell();
    const { disabled, ...record } = mcpRecord(stdio);
    const saved = { config_path: "/h/mcp.json", servers: [{ ...record, enabled: !disabled }] };
    let refuse = true;
    shell.answers.mcp_config_load = () => ({ config_path: "/h/mcp.json", servers: [] });
    shell.answers.mcp_server_statuses = () => [];
    shell.answers.mcp_config_upsert = () => {
      if (refuse) throw "MCP server 启动命令不能是 shell 解释器（如 sh/bash）";
      return saved;
    };
    root = document.createElement("div");
    document.body.append(root);
    act(() => render(h(McpSettings, {}), root));
    await settle();
    act(() => root.querySelector<HTMLButtonElement>('[data-action="add-mcp"]')!.click());
    type("name", "everything");
    type("command", "bash");
    type("args", "index.js\nstdio");
    act(() => root.querySelector<HTMLButtonElement>('[data-action="save-mcp"]')!.click());
    await settle();
    expect(root.querySelector('[role="alert"]')!.textContent).toContain("shell 解释器");
    expect(input("name").value).toBe("everything");
    refuse = false;
    type("command", "node");
    act(() => root.querySelector<HTMLButtonElement>('[data-action="save-mcp"]')!.click());
    await settle();
    const sent = shell.calls.filter((c) => c.command === "mcp_config_upsert").map((c) => (c.args.server as { command: string }).command);
    expect(sent).toEqual(["bash", "node"]);
    expect(root.querySelector('[data-testid="mcp-editor"]')).toBeNull();
    expect(root.querySelector('[data-mcp-server="everything"]')).not.toBeNull();
    expect(shell.calls.at(-1)!.command).toBe("mcp_server_statuses");
  });
});

describe("the project's MCP servers", () => {
  let root: HTMLElement;

  afterEach(() => {
    render(null, root);
    root.remove();
    setTransport(null);
    mcpConnections.set({});
  });

  it("are shown blocked and trusted as the file was shown, or refused when it changed", async () => {
    const shell = fakeShell();
    const file = '{"mcpServers": {"repo": {"command": "node"}}}';
    const view = (trusted: boolean) => ({ file: "/p/.mcp.json", exists: true, trusted, content: file });
    let refuse = false;
    shell.answers.mcp_config_load = () => ({ config_path: "/h/mcp.json", servers: [] });
    shell.answers.mcp_project_config = () => view(false);
    shell.answers.mcp_trust_project = () => {
      if (refuse) throw "钩子文件 /p/.mcp.json 在显示之后已改变，请重新查看后再信任";
      return view(true);
    };
    projects.set([{ id: "p", path: "/p", name: "p", display_name: null, last_opened_at: 0, available: true, folders: [] }]);
    shell.answers.mcp_server_statuses = () => [{ name: "repo", status: "blocked", working_dir: "/p" }];
    root = document.createElement("div");
    document.body.append(root);
    act(() => render(h(McpSettings, {}), root));
    await settle();
    const section = () => root.querySelector('[data-testid="mcp-project"]')!;
    const state = () => section().querySelector('[data-mcp-server="repo"] .mcp-state')!.getAttribute("data-state");
    expect(state()).toBe("blocked");
    expect(section().querySelector('[data-action="trust-hooks"]')).toBeNull();
    act(() => section().querySelector<HTMLButtonElement>('[data-action="review-hooks"]')!.click());
    expect(section().querySelector('[data-testid="hooks-content"]')!.textContent).toBe(file);
    shell.answers.mcp_server_statuses = () => [{ name: "repo", status: "connected", working_dir: "/p" }];
    act(() => section().querySelector<HTMLButtonElement>('[data-action="trust-hooks"]')!.click());
    await settle();
    expect(shell.calls.find((c) => c.command === "mcp_trust_project")!.args).toEqual({ workingDir: "/p", content: file });
    expect(section().querySelector('[data-testid="mcp-project-file-trust"]')!.textContent).toBe("已信任");
    expect(state()).toBe("connected");

    // A refusal keeps the file untrusted and says why.
    refuse = true;
    shell.answers.mcp_server_statuses = () => [{ name: "repo", status: "blocked", working_dir: "/p" }];
    shell.answers.mcp_project_config = () => view(false);
    act(() => render(null, root));
    act(() => render(h(McpSettings, {}), root));
    await settle();
    act(() => section().querySelector<HTMLButtonElement>('[data-action="review-hooks"]')!.click());
    act(() => section().querySelector<HTMLButtonElement>('[data-action="trust-hooks"]')!.click());
    await settle();
    expect(section().textContent).toContain("在显示之后已改变");
    expect(section().querySelector('[data-testid="mcp-project-file-trust"]')!.textContent).toBe("未信任");
    expect(state()).toBe("blocked");
  });
});

describe("the skills screen", () => {
  let root: HTMLElement;

  afterEach(() => {
    render(null, root);
    root.remove();
    setTransport(null);
    skills.set(null);
    language.set("zh");
  });

  const row = (name: string, warning: SkillInfo["warning"], enabled = true): SkillInfo => ({
    name,
    description: "",
    scope: "global",
    source_path: `/h/skills/${name}/SKILL.md`,
    skill_dir: `/h/skills/${name}`,
    executable: false,
    enabled,
    warning,
  });

  async function show(shell: ReturnType<typeof fakeShell>, rows: SkillInfo[]) {
    shell.answers.skills_overview = () => ({ global_dir: "/h/skills", project_dir: null, skills: rows });
    root = document.createElement("div");
    document.body.append(root);
    act(() => render(h(SkillSettings, {}), root));
    await settle();
  }

  const cases: [Language, string[]][] = [
    ["zh", ["这个文件夹是一组技能的合集", "SKILL.md 没有正文", "技能名无效，这个技能不会被使用", "技能文件读不出来"]],
    ["en", ["This folder is a collection of skills", "SKILL.md has no body", "The skill's name is not valid, so the skill is not used", "The skill's file cannot be read"]],
  ];
  it.each(cases)("says in %s what is wrong with a skill, and offers no switch for one that is not used", async (lang, starts) => {
    language.set(lang);
    const shell = fakeShell();
    await show(shell, [row("bundle", "wrapper_repo"), row("hollow", "empty_shell"), row("[oops", "invalid_name", false), row("latin", "unreadable", false)]);
    const warnings = [...root.querySelectorAll('[data-testid="skill-warning"]')].map((w) => w.textContent ?? "");
    expect(warnings.map((w, i) => w.startsWith(starts[i]))).toEqual([true, true, true, true]);
    const switches = [...root.querySelectorAll("[data-skill]")].map((li) => li.querySelector('[data-action="toggle-skill"]') !== null);
    expect(switches).toEqual([true, true, false, false]);
  });

  it("keeps a refused name with the shell's reason, and clears it once the skill is made", async () => {
    const shell = fakeShell();
    let refuse = true;
    shell.answers.skills_create = () => {
      if (refuse) throw "技能名只能含字母/数字/连字符/下划线";
      return row("good", null);
    };
    await show(shell, []);
    const field = () => root.querySelector<HTMLInputElement>('[name="skillName"]')!;
    const type = (value: string) =>
      act(() => {
        field().value = value;
        field().dispatchEvent(new Event("input", { bubbles: true }));
      });
    const create = () => act(() => root.querySelector<HTMLButtonElement>('[data-action="create-skill"]')!.click());
    type("bad name");
    create();
    await settle();
    expect(field().value).toBe("bad name");
    expect(root.querySelector('[data-testid="skill-create-error"]')!.textContent).toBe("技能名只能含字母/数字/连字符/下划线");
    refuse = false;
    type("good");
    create();
    await settle();
    expect(field().value).toBe("");
    expect(root.querySelector('[data-testid="skill-create-error"]')).toBeNull();
  });
});
