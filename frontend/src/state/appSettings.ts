// The application-wide settings beside the providers: the web search's key, the update channel
// and the developer switches (`debug.json`), and the author the agent's commits carry. A refusal
// of the shell is kept beside the setting it is about, where the user acted.
import { errorText, invoke, rawErrorText } from "../ipc/client";
import type { DebugConfig, WebSearchConfigDto } from "../ipc/capabilityTypes";
import { signal } from "./signal";

export type SettingError = "webSearch" | "debug" | "author" | "reset";

export const webSearch = signal<WebSearchConfigDto | null>(null);
export const debugConfig = signal<DebugConfig | null>(null);
export const revisionAuthor = signal<string | null>(null);
export const buildChannel = signal<string | null>(null);
export const settingErrors = signal<Partial<Record<SettingError, string>>>({});

function setError(which: SettingError, error: unknown | null): void {
  const next = { ...settingErrors.get() };
  if (error === null) delete next[which];
  else next[which] = errorText(error);
  settingErrors.set(next);
}

// Runs one call of a setting: its answer is stored, its refusal shown beside it.
async function attempt<T>(which: SettingError, call: () => Promise<T>, store: (value: T) => void): Promise<boolean> {
  try {
    store(await call());
    setError(which, null);
    return true;
  } catch (error) {
    setError(which, error);
    return false;
  }
}

export const loadWebSearch = () => attempt("webSearch", () => invoke("web_search_config_get", {}), (v) => webSearch.set(v));

// No key (or blanks) clears the stored one.
export const saveWebSearchKey = (key: string | null) =>
  attempt("webSearch", () => invoke("web_search_config_set", key?.trim() ? { apiKey: key } : {}), (v) => webSearch.set(v));

export async function loadDebugConfig(): Promise<void> {
  await attempt("debug", () => invoke("debug_config_get", {}), (v) => debugConfig.set(v));
  await attempt("debug", () => invoke("app_build_channel", {}), (v) => buildChannel.set(v));
}

export type DebugChange = Partial<Pick<DebugConfig, "sign_enabled" | "sorbel_env" | "telemetry_env" | "telemetry_sign" | "updater_channel" | "vintrel_market_enabled">>;

// The shell takes all six values at once: the ones not changed go back as they were read.
export async function changeDebugConfig(change: DebugChange): Promise<boolean> {
  const now = debugConfig.get();
  if (!now) return false;
  const next = { ...now, ...change };
  return attempt(
    "debug",
    () =>
      invoke("debug_config_set", {
        signEnabled: next.sign_enabled,
        sorbelEnv: next.sorbel_env,
        telemetryEnv: next.telemetry_env,
        telemetrySign: next.telemetry_sign,
        updaterChannel: next.updater_channel,
        vintrelMarketEnabled: next.vintrel_market_enabled,
      }),
    (v) => debugConfig.set(v),
  );
}

export const loadRevisionAuthor = () => attempt("author", () => invoke("revision_author_get", {}), (v) => revisionAuthor.set(v));

// Blanks clear the author; the shell answers what it stored.
export const saveRevisionAuthor = (author: string) => attempt("author", () => invoke("revision_author_set", { author }), (v) => revisionAuthor.set(v));

// What the system page tells about this installation.
export interface AboutFacts {
  version: string;
  engine: string;
  dataFolder: string;
  deviceId: string;
}

export const about = signal<AboutFacts | null>(null);

export async function loadAbout(): Promise<void> {
  try {
    const [status, engine, dataFolder, deviceId] = await Promise.all([
      invoke("app_status", {}) as Promise<{ version?: string }>,
      invoke("vintrel_info", {}) as Promise<{ version?: string; commit?: string }>,
      invoke("app_data_path", {}),
      invoke("device_id_get", {}),
    ]);
    const commit = engine?.commit ? ` (${engine.commit.slice(0, 7)})` : "";
    about.set({ version: status?.version ?? "", engine: `${engine?.version ?? ""}${commit}`, dataFolder, deviceId });
  } catch (error) {
    about.set(null);
    setError("debug", error);
  }
}

export async function openDataFolder(): Promise<void> {
  try {
    await invoke("app_data_open", {});
  } catch (error) {
    setError("debug", error);
  }
}

// The shell's answer, in either interface language, when the user closes its confirmation without
// clearing anything: a choice, not a failure to show.
const resetCancelled = new Set(["用户已取消", "Cancelled by the user"]);

// Clears every local file of the application (sign-in, sessions, keys, settings) and restarts it,
// once the user confirmed in the shell's own dialog. On success the program restarts and nothing
// answers; a failed removal is shown beside the control and leaves the application running.
export async function resetAppData(): Promise<void> {
  setError("reset", null);
  try {
    await invoke("reset_app_data", {});
  } catch (error) {
    if (!resetCancelled.has(rawErrorText(error))) setError("reset", error);
  }
}

// The page's own failures (an error nothing caught) go to the application's log of them.
export function logPageErrors(target: Window): void {
  const log = (line: string) => void invoke("webview_error_log", { line }).catch(() => undefined);
  target.addEventListener("error", (event) => log(`${event.message} at ${event.filename}:${event.lineno}:${event.colno}`));
  target.addEventListener("unhandledrejection", (event) => log(`unhandled rejection: ${String(event.reason?.stack ?? event.reason)}`));
}
