// "Export diagnostics": one zip of the logs, settings (credentials redacted) and a reduced
// session database for a problem report. The shell writes it on its blocking pool and reveals it
// in the file manager; the page shows that the export runs, then where it went or why it failed.
//
//   await exportDiagnostics();
import { errorText, invoke } from "../ipc/client";
import { signal } from "./signal";

export interface ExportedBundle {
  path: string;
  bundle_id: string;
  bytes: number;
  revealed: boolean;
}

export type DiagnosticsState =
  | { phase: "idle" }
  | { phase: "exporting" }
  | { phase: "done"; bundle: ExportedBundle }
  | { phase: "failed"; error: string };

export const diagnostics = signal<DiagnosticsState>({ phase: "idle" });

// The answer as the page uses it; null when it is not the shape of an exported bundle.
export function readBundle(value: unknown): ExportedBundle | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  if (typeof v.path !== "string" || typeof v.bundle_id !== "string" || typeof v.bytes !== "number") return null;
  return { path: v.path, bundle_id: v.bundle_id, bytes: v.bytes, revealed: v.revealed === true };
}

export async function exportDiagnostics(): Promise<void> {
  // One export at a time: the shell refuses a second one while the first runs.
  if (diagnostics.get().phase === "exporting") return;
  diagnostics.set({ phase: "exporting" });
  try {
    const bundle = readBundle(await invoke("diagnostics_export_bundle", {}));
    diagnostics.set(bundle ? { phase: "done", bundle } : { phase: "failed", error: "diagnostics_export_bundle: unexpected answer" });
  } catch (error) {
    diagnostics.set({ phase: "failed", error: errorText(error) });
  }
}
