// The MCP servers as the settings screen sees them: the configured servers (secrets as the shell
// masks them), their connections live from the registry's "mcp-connect" events, and the actions
// that change them through the shell's commands.
import { errorText, invoke, listen } from "../ipc/client";
import { t } from "../i18n";
import {
  connectionsFromStatuses,
  mcpRecord,
  withConnection,
  type McpConfigView,
  type McpConnections,
  type McpForm,
} from "../settings/mcpForm";
import type { McpProjectConfig } from "../ipc/types";
import { report } from "./app";
import { settingsFolder } from "./extensions";
import { askConfirmation } from "./confirm";
import { signal } from "./signal";

export const mcpConfig = signal<McpConfigView | null>(null);
// The project's own `.mcp.json` in the folder the settings look at; null without a folder.
export const mcpProject = signal<McpProjectConfig | null>(null);
export const mcpConnections = signal<McpConnections>({});

let listening = false;
// Connections told by events while a reading of the registry is on its way: they are newer than
// what the reading may answer.
let told: McpConnections | null = null;

function follow(): void {
  if (listening) return;
  try {
    listen("mcp-connect", heard);
    listening = true;
  } catch {
    // A page without the bridge hears nothing.
  }
}

function heard(payload: { server?: unknown; state?: unknown; error?: unknown; working_dir?: unknown } | null): void {
  if (typeof payload?.server !== "string" || typeof payload.state !== "string") return;
  const connection = {
    server: payload.server,
    state: payload.state,
    error: typeof payload.error === "string" ? payload.error : null,
    workingDir: String(payload.working_dir ?? ""),
  };
  if (told) told = withConnection(told, connection);
  mcpConnections.set(withConnection(mcpConnections.get(), connection));
}

// Reads the registry's connections; asking for a folder starts its servers when none run there.
async function loadConnections(): Promise<void> {
  told = {};
  try {
    const rows = await invoke("mcp_server_statuses", { workingDir: settingsFolder() ?? undefined });
    mcpConnections.set({ ...connectionsFromStatuses(rows), ...told });
  } finally {
    told = null;
  }
}

export async function loadMcp(): Promise<void> {
  follow();
  try {
    mcpConfig.set((await invoke("mcp_config_load", {})) as McpConfigView);
    const workingDir = settingsFolder();
    mcpProject.set(workingDir ? await invoke("mcp_project_config", { workingDir }) : null);
    await loadConnections();
  } catch (error) {
    report(error, null);
  }
}

// After a change the shell has dropped every connection and starts them again.
async function changed(config: unknown): Promise<void> {
  mcpConfig.set(config as McpConfigView);
  mcpConnections.set({});
  await loadConnections();
}

// Saves the form's server; the error text when the shell refuses it.
export async function saveMcpServer(form: McpForm): Promise<string | null> {
  try {
    await changed(await invoke("mcp_config_upsert", { server: mcpRecord(form) }));
    return null;
  } catch (error) {
    return errorText(error);
  }
}

export async function setMcpEnabled(name: string, enabled: boolean): Promise<void> {
  try {
    await changed(await invoke("mcp_config_set_enabled", { name, enabled }));
  } catch (error) {
    report(error, null);
  }
}

export async function deleteMcpServer(name: string): Promise<void> {
  const yes = await askConfirmation(t("mcpDeleteTitle"), t("mcpDeleteBody", { name }), t("delete"));
  if (!yes) return;
  try {
    await changed(await invoke("mcp_config_delete", { name }));
  } catch (error) {
    report(error, null);
  }
}

// Trusts the project's servers as the screen showed its `.mcp.json`; the shell refuses a file
// that no longer reads so. After a trust every connection starts again, the project's with it.
export async function trustMcpProject(shown: McpProjectConfig): Promise<string | null> {
  const workingDir = settingsFolder();
  if (!workingDir) return null;
  try {
    mcpProject.set(await invoke("mcp_trust_project", { workingDir, content: shown.content }));
    mcpConnections.set({});
    await loadConnections();
    return null;
  } catch (error) {
    await loadMcp();
    return errorText(error);
  }
}

export interface McpTestOutcome {
  ok: boolean;
  message: string;
}

// Connects to the saved server on its own and lists its tools.
export async function testMcpServer(name: string): Promise<McpTestOutcome> {
  try {
    const tools = (await invoke("mcp_server_test", { name })) as string[];
    return { ok: true, message: t("mcpTestOk", { n: tools.length, tools: tools.slice(0, 8).join(", ") }) };
  } catch (error) {
    return { ok: false, message: errorText(error) };
  }
}

export async function openMcpFile(): Promise<void> {
  try {
    await invoke("mcp_config_open_file", {});
  } catch (error) {
    report(error, null);
  }
}

export const mcpReloading = signal<boolean>(false);

// Restarts every MCP server: the running sessions are taken down and start again with the
// servers as configured now.
export async function reloadMcp(): Promise<void> {
  if (mcpReloading.get()) return;
  mcpReloading.set(true);
  try {
    await invoke("mcp_reload", {});
    mcpConnections.set({});
    await loadConnections();
  } catch (error) {
    report(error, null);
  } finally {
    mcpReloading.set(false);
  }
}
