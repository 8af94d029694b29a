// The settings, project and hosted-service state beyond the conversation, against a fake shell:
// what each action sends, and where a refusal is kept.
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { WorkspaceInfo } from "../src/ipc/types";
import { changeDebugConfig, debugConfig, loadDebugConfig, resetAppData, saveWebSearchKey, settingErrors, webSearch } from "../src/state/appSettings";
import { defaultOpenTarget, openFolderIn, openInFailure } from "../src/state/openIn";
import { editRelocationPath, findMovedFolder, openRelocation, orderedProjects, projectDialog, relocateFolder } from "../src/state/projects";
import { fetchKeyModels, editKey, keyForm } from "../src/state/sorbelSetup";
import { capabilityPlan, previewCapability } from "../src/state/extensions";
import { avatarImage, loadAvatar } from "../src/state/account";
import { fakeShell, type FakeShell } from "./fixtures";

let shell: FakeShell;

const project = (id: string, sortOrder: number | null = null): WorkspaceInfo =>
  ({ id, path: `/work/${id}`, name: id, display_name: null, last_opened_at: 1, available: true, folders: [], sort_order: sortOrder, revision: 3 }) as WorkspaceInfo;

const stored = {
  sign_enabled: true,
  sorbel_env: "prod",
  telemetry_env: "prod",
  telemetry_sign: true,
  updater_channel: "release",
  installed_updater_channel: null,
  channel_reinstall_pending: false,
  channel_switch_app_version: null,
  vintrel_market_enabled: false,
};

beforeAll(() => {
  shell = fakeShell();
});

beforeEach(() => {
  shell.reset();
  settingErrors.set({});
  openInFailure.set(null);
  capabilityPlan.set(null);
});

describe("the application settings", () => {
  it("send all six debug settings, the changed one new and the others as read", async () => {
    shell.answers.debug_config_get = () => stored;
    shell.answers.app_build_channel = () => "release";
    shell.answers.debug_config_set = (args) => ({ ...stored, updater_channel: args.updaterChannel, channel_reinstall_pending: true });
    await loadDebugConfig();
    const cases = [
      { change: { updater_channel: "beta" }, sent: { updaterChannel: "beta", vintrelMarketEnabled: false } },
      { change: { vintrel_market_enabled: true }, sent: { updaterChannel: "beta", vintrelMarketEnabled: true } },
    ];
    for (const c of cases) {
      shell.calls.length = 0;
      await changeDebugConfig(c.change);
      expect(shell.calls[0]).toEqual({
        command: "debug_config_set",
        args: { signEnabled: true, sorbelEnv: "prod", telemetryEnv: "prod", telemetrySign: true, ...c.sent },
      });
    }
    expect(debugConfig.get()?.channel_reinstall_pending).toBe(true);
  });

  it("clears the web search's key for an empty field, and keeps a refusal beside it", async () => {
    shell.answers.web_search_config_set = () => ({ api_key_masked: null, configured: false });
    await saveWebSearchKey("   ");
    expect(shell.calls.at(-1)).toEqual({ command: "web_search_config_set", args: {} });
    shell.answers.web_search_config_set = () => {
      throw "config.toml 解析失败";
    };
    expect(await saveWebSearchKey("tvly-1")).toBe(false);
    expect(settingErrors.get().webSearch).toBe("config.toml 解析失败");
    expect(webSearch.get()?.configured).toBe(false);
  });

  it("shows a failed clearing of the data beside its control, and nothing when the user cancelled", async () => {
    const cases = [
      { refusal: "用户已取消", shown: undefined },
      { refusal: "Cancelled by the user", shown: undefined },
      { refusal: "清除数据失败：Permission denied", shown: "清除数据失败：Permission denied" },
    ];
    for (const c of cases) {
      shell.answers.reset_app_data = () => {
        throw c.refusal;
      };
      await resetAppData();
      expect(shell.calls.at(-1)?.command).toBe("reset_app_data");
      expect(settingErrors.get().reset ?? undefined, c.refusal).toBe(c.shown);
    }
  });
});

describe("a capability's preview", () => {
  const plan = {
    capability_id: "docs/pdf",
    provider_marketplace: "docs",
    provider_plugin: "pdf-tools",
    dependencies: [{ kind: "provider", marketplace: "docs", plugin: "pdf-tools", capability: "pdf", optional: false, status: "pending_install" }],
    errors: [],
  };

  it("shows the plan or the refusal of the capability asked, and closes when asked again", async () => {
    shell.answers.capability_resolve = (args) => {
      if (args.id === "docs/pdf") return plan;
      throw "能力不存在：docs/none";
    };
    await previewCapability("docs/pdf");
    expect(capabilityPlan.get()).toEqual({ id: "docs/pdf", plan, error: null });
    await previewCapability("docs/none");
    expect(capabilityPlan.get()).toEqual({ id: "docs/none", plan: null, error: "能力不存在：docs/none" });
    await previewCapability("docs/none");
    expect(capabilityPlan.get()).toBeNull();
  });

  it("keeps an answer that comes after the user moved to another capability out of the preview", async () => {
    let answer: (value: unknown) => void = () => {};
    shell.answers.capability_resolve = (args) => (args.id === "slow/one" ? new Promise((resolve) => (answer = resolve)) : plan);
    const slow = previewCapability("slow/one");
    await previewCapability("docs/pdf");
    answer({ ...plan, capability_id: "slow/one" });
    await slow;
    expect(capabilityPlan.get()?.id).toBe("docs/pdf");
    expect(capabilityPlan.get()?.plan).toEqual(plan);
  });
});

describe("the projects", () => {
  it("list the placed projects first, by their order, then the others as the registry lists them", () => {
    const listed = [project("a"), project("b", 1), project("c"), project("d", 0)];
    expect(orderedProjects(listed).map((p) => p.id)).toEqual(["d", "b", "a", "c"]);
  });

  it("offer only the project's own moved folders, and keep a refused relink in the dialog", async () => {
    const shop = project("shop");
    shell.answers.workspace_moved_folder_candidates = () => [
      { project_id: "other", project_name: "other", folder_id: "f9", folder_path: "/old/other", folder_name: "other", is_primary: true, matched_by: "name" },
      { project_id: "shop", project_name: "shop", folder_id: "f1", folder_path: "/old/shop", folder_name: "shop", is_primary: true, matched_by: "git" },
    ];
    openRelocation(shop);
    editRelocationPath("  /new/shop ");
    await findMovedFolder();
    expect(shell.calls.at(-1)).toEqual({ command: "workspace_moved_folder_candidates", args: { path: "/new/shop" } });
    const dialog = projectDialog.get();
    expect(dialog?.kind === "relocate" && dialog.candidates?.map((c) => c.folder_id)).toEqual(["f1"]);
    shell.answers.workspace_relocate_folder = () => {
      throw "关联文件夹失败：「/old/shop」还在原来的位置";
    };
    await relocateFolder("f1");
    expect(shell.calls.find((c) => c.command === "workspace_relocate_folder")?.args).toEqual({ projectId: "shop", folderId: "f1", newPath: "/new/shop" });
    expect(projectDialog.get()).toMatchObject({ kind: "relocate", busy: false, error: "关联文件夹失败：「/old/shop」还在原来的位置" });
  });

  it("make the target chosen the default once the folder opened, and keep a refusal with the row it was asked from", async () => {
    defaultOpenTarget.set("vscode");
    shell.answers.desktop_config_set_global_open_target = (args) => ({ config_path: "/c", open_in_target_preferences: { global: args.target } });
    await openFolderIn("project:shop", "/work/shop", "terminal");
    expect(shell.calls.map((c) => c.command)).toEqual(["workspace_open_in_app", "desktop_config_set_global_open_target"]);
    expect(defaultOpenTarget.get()).toBe("terminal");
    shell.calls.length = 0;
    shell.answers.workspace_open_in_app = () => {
      throw "项目目录不存在";
    };
    await openFolderIn("project:gone", "/work/gone", "cursor");
    expect(shell.calls.map((c) => c.command)).toEqual(["workspace_open_in_app"]);
    expect(openInFailure.get()).toEqual({ place: "project:gone", error: "项目目录不存在" });
    expect(defaultOpenTarget.get()).toBe("terminal");
  });
});

describe("the hosted model service's set-up", () => {
  it("offers a key's chat models, all chosen, and shows a refused key's reason", async () => {
    shell.answers.sorbel_fetch_models = () => ({
      ok: true,
      status: 200,
      message: "",
      models: [
        { id: "glm-4.6", display_name: "GLM 4.6", context_len: 200000, modalities: [], model_type: "chat" },
        { id: "bge-m3", display_name: "BGE M3", context_len: null, modalities: [], model_type: "embedding" },
        { id: "plain", display_name: "", context_len: null, modalities: [], model_type: null },
      ],
    });
    editKey("sk-1");
    await fetchKeyModels();
    expect(keyForm.get().models?.map((m) => m.id)).toEqual(["glm-4.6", "plain"]);
    expect(keyForm.get().chosen).toEqual(["glm-4.6", "plain"]);
    shell.answers.sorbel_fetch_models = () => ({ ok: false, status: 401, message: "Invalid API key", models: [] });
    editKey("sk-bad");
    await fetchKeyModels();
    expect(keyForm.get()).toMatchObject({ models: null, tested: { ok: false, message: "Invalid API key" } });
  });
});

describe("the account's picture", () => {
  it("is fetched by the shell once for its address, and left out when it cannot be", async () => {
    shell.answers.fetch_avatar = () => "data:image/png;base64,AAAA";
    await loadAvatar("https://cdn.example.com/ada.png");
    await loadAvatar("https://cdn.example.com/ada.png");
    expect(shell.calls).toEqual([{ command: "fetch_avatar", args: { url: "https://cdn.example.com/ada.png" } }]);
    expect(avatarImage.get()).toEqual({ url: "https://cdn.example.com/ada.png", data: "data:image/png;base64,AAAA" });
    shell.answers.fetch_avatar = () => {
      throw "不允许访问内网地址";
    };
    await loadAvatar("http://127.0.0.1/x.png");
    expect(avatarImage.get()).toBeNull();
  });
});
