// Updates of the application: the check that the menu item "检查更新…" asks for (the shell sends
// "menu:check-update"), the offered version, its download and installation with the progress the
// shell reports ("updater-download-progress"), and the restart into the installed version.
//
//   startUpdates();           // once, when the page starts
//   await checkForUpdate();   // opens the dialog with the answer
//   await installUpdate();    // downloads, verifies and installs the offered version
//   await restartIntoUpdate();
import { errorText, invoke, invokePlugin, listen } from "../ipc/client";
import type { UpdaterCheckResult } from "../ipc/types";
import { signal } from "./signal";

export type UpdatePhase = "checking" | "latest" | "offered" | "downloading" | "installed" | "failed";

export interface UpdateState {
  phase: UpdatePhase;
  result: UpdaterCheckResult | null;
  // Bytes received of the package, and its announced size (null when the server gave none).
  received: number;
  total: number | null;
  error: string | null;
  // The restart was asked for while agents work: the dialog says so and waits for a second word.
  agentsWorking?: boolean;
  // What failed: the check itself (the feed not reached, say) or the download and installation.
  failedAt: "check" | "install" | null;
}

// What the update dialog shows; null while it is closed.
export const updateState = signal<UpdateState | null>(null);

const initial: UpdateState = { phase: "checking", result: null, received: 0, total: null, error: null, failedAt: null };

function change(next: Partial<UpdateState>): void {
  updateState.set({ ...(updateState.get() ?? initial), ...next });
}

export async function checkForUpdate(): Promise<void> {
  const phase = updateState.get()?.phase;
  if (phase === "checking" || phase === "downloading") return;
  updateState.set(initial);
  try {
    const result = await invoke("updater_check_channel", {});
    change({ phase: result.hasUpdate ? "offered" : "latest", result });
    if (result.hasUpdate) void invoke("menu_set_update_available", { available: true }).catch(() => {});
  } catch (error) {
    change({ phase: "failed", error: errorText(error), failedAt: "check" });
  }
}

export async function installUpdate(): Promise<void> {
  const state = updateState.get();
  const rid = state?.result?.updateRid;
  if (!state || state.phase !== "offered" || rid === null || rid === undefined) return;
  change({ phase: "downloading", received: 0, total: null, error: null });
  try {
    await invoke("updater_download_install", { updateRid: rid });
    change({ phase: "installed" });
    void invoke("menu_set_update_available", { available: false }).catch(() => {});
  } catch (error) {
    // The offer stays: the same handle may be tried again.
    change({ phase: "failed", error: errorText(error), failedAt: "install" });
  }
}

// Restarts the program into the version the installation made current. A restart ends every
// turn and review still running, so while an agent works the first request only says so; the
// user restarts anyway with a second one.
export async function restartIntoUpdate(): Promise<void> {
  try {
    if (!updateState.get()?.agentsWorking && (await invoke("agents_running_any", {}))) {
      change({ agentsWorking: true });
      return;
    }
    await invokePlugin("plugin:process|restart", {});
  } catch (error) {
    change({ phase: "failed", error: errorText(error), failedAt: "install" });
  }
}

export function closeUpdate(): void {
  const phase = updateState.get()?.phase;
  if (phase === "checking" || phase === "downloading") return;
  updateState.set(null);
}

// One "updater-download-progress" payload: {"event": "started" | "progress" | "finished", "data"}.
export function applyDownloadProgress(payload: { event?: unknown; data?: unknown }): void {
  const state = updateState.get();
  if (!state || state.phase !== "downloading") return;
  const data = (payload.data ?? {}) as { content_length?: unknown; chunk_length?: unknown };
  if (payload.event === "started") {
    change({ received: 0, total: typeof data.content_length === "number" ? data.content_length : null });
  } else if (payload.event === "progress" && typeof data.chunk_length === "number") {
    change({ received: state.received + data.chunk_length });
  }
}

export function startUpdates(): void {
  listen("menu:check-update", () => void checkForUpdate());
  listen("updater-download-progress", (payload) => applyDownloadProgress(payload ?? {}));
}
