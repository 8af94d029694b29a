// The MCP server form of the settings screen: what the user types, and the server record the
// shell stores. Variables and headers are typed one a line ("KEY=value", "Name: value"); a value
// the shell masked comes back into the form as the mask and goes out unchanged, so the shell keeps
// the stored secret.
import type { TextKey } from "../i18n";

export type McpTransport = "stdio" | "sse";

// One row of `mcp_config_load` (and of every change's answer).
export interface McpServerView {
  name: string;
  type: McpTransport;
  enabled: boolean;
  command: string | null;
  args: string[];
  url: string | null;
  env: Record<string, string>;
  headers: Record<string, string>;
  timeoutMs: number | null;
  trust: boolean;
  autoApprove: string[];
}

export interface McpConfigView {
  config_path: string;
  servers: McpServerView[];
}

// The record `mcp_config_upsert` takes.
export type McpServerRecord = Omit<McpServerView, "enabled"> & { disabled: boolean };

export interface McpForm {
  isNew: boolean;
  name: string;
  type: McpTransport;
  command: string;
  // One argument a line.
  args: string;
  url: string;
  env: string;
  headers: string;
  // Seconds, as typed; empty for the default.
  timeout: string;
  enabled: boolean;
  trust: boolean;
  // Tool names separated by commas.
  autoApprove: string;
}

export type McpField = "name" | "command" | "url" | "env" | "headers" | "timeout";
export type McpErrors = Partial<Record<McpField, TextKey>>;

export function blankMcpForm(): McpForm {
  return { isNew: true, name: "", type: "stdio", command: "", args: "", url: "", env: "", headers: "", timeout: "", enabled: true, trust: false, autoApprove: "" };
}

const lines = (text: string) => text.split("\n").map((line) => line.trim()).filter(Boolean);

function pairsText(values: Record<string, string>, separator: string): string {
  return Object.entries(values)
    .map(([key, value]) => `${key}${separator}${value}`)
    .join("\n");
}

export function mcpFormFromView(view: McpServerView): McpForm {
  return {
    isNew: false,
    name: view.name,
    type: view.type,
    command: view.command ?? "",
    args: view.args.join("\n"),
    url: view.url ?? "",
    env: pairsText(view.env, "="),
    headers: pairsText(view.headers, ": "),
    timeout: view.timeoutMs === null ? "" : String(view.timeoutMs / 1000),
    enabled: view.enabled,
    trust: view.trust,
    autoApprove: view.autoApprove.join(", "),
  };
}

// The pairs of a text typed one a line, split at the first `separator`; null when a line has no
// separator or no key.
export function parsePairs(text: string, separator: string): Record<string, string> | null {
  const out: Record<string, string> = {};
  for (const line of lines(text)) {
    const at = line.indexOf(separator);
    if (at <= 0) return null;
    const key = line.slice(0, at).trim();
    if (!key) return null;
    out[key] = line.slice(at + separator.length).trim();
  }
  return out;
}

// The faults the page can see before the shell checks the rest.
export function validateMcpForm(form: McpForm, taken: string[]): McpErrors {
  const errors: McpErrors = {};
  const name = form.name.trim();
  if (!name) errors.name = "mcpErrorName";
  else if (name.includes(".")) errors.name = "mcpErrorNameDot";
  else if (form.isNew && taken.includes(name)) errors.name = "errorIdTaken";
  if (form.type === "stdio" && !form.command.trim()) errors.command = "mcpErrorCommand";
  if (form.type === "sse" && !/^https?:\/\/\S+$/.test(form.url.trim())) errors.url = "mcpErrorUrl";
  if (parsePairs(form.env, "=") === null) errors.env = "mcpErrorEnv";
  if (form.type === "sse" && parsePairs(form.headers, ":") === null) errors.headers = "mcpErrorHeaders";
  const timeout = form.timeout.trim();
  if (timeout && !(Number(timeout) > 0)) errors.timeout = "mcpErrorTimeout";
  return errors;
}

// The record of a form `validateMcpForm` passed.
export function mcpRecord(form: McpForm): McpServerRecord {
  const stdio = form.type === "stdio";
  const timeout = form.timeout.trim();
  return {
    name: form.name.trim(),
    type: form.type,
    disabled: !form.enabled,
    command: stdio ? form.command.trim() : null,
    args: stdio ? lines(form.args) : [],
    url: stdio ? null : form.url.trim(),
    env: parsePairs(form.env, "=") ?? {},
    headers: stdio ? {} : (parsePairs(form.headers, ":") ?? {}),
    timeoutMs: timeout ? Math.round(Number(timeout) * 1000) : null,
    trust: form.trust,
    autoApprove: form.autoApprove
      .split(",")
      .map((name) => name.trim())
      .filter(Boolean),
  };
}

// A server's connection as the registry reports it, for one folder.
export interface McpConnection {
  server: string;
  state: string;
  error: string | null;
  workingDir: string;
}

export type McpConnections = Record<string, McpConnection>;

const connectionKey = (workingDir: string, server: string) => `${workingDir}\n${server}`;

// The connections after one "mcp-connect" event or one row of `mcp_server_statuses`: the latest
// word on a server in a folder replaces the one before.
export function withConnection(connections: McpConnections, connection: McpConnection): McpConnections {
  return { ...connections, [connectionKey(connection.workingDir, connection.server)]: connection };
}

// The connections the registry holds now (after a reload the old ones are gone).
export function connectionsFromStatuses(rows: { name: string; status: string; error?: string; working_dir: string }[]): McpConnections {
  return rows.reduce<McpConnections>(
    (all, row) => withConnection(all, { server: row.name, state: row.status, error: row.error ?? null, workingDir: row.working_dir }),
    {},
  );
}

// A server's connections in every folder, the folders in name order.
export function connectionsOf(connections: McpConnections, server: string): McpConnection[] {
  return Object.values(connections)
    .filter((c) => c.server === server)
    .sort((a, b) => (a.workingDir < b.workingDir ? -1 : a.workingDir > b.workingDir ? 1 : 0));
}
