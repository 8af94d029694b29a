import { t } from "../i18n";
import { diagnostics, exportDiagnostics } from "../state/diagnostics";
import { useSignal } from "../state/signal";
import { checkForUpdate, updateState } from "../state/update";
import { AboutApp, UpdateChannelSetting } from "./AppSettings";

const size = (bytes: number) => (bytes >= 1024 * 1024 ? `${(bytes / (1024 * 1024)).toFixed(1)} MB` : `${Math.max(1, Math.round(bytes / 1024))} KB`);

// Diagnostics and updates: the bundle for a problem report, and the update check (its answer, the
// download and the restart are the update dialog's).
export function SystemSettings() {
  const state = useSignal(diagnostics);
  const update = useSignal(updateState);
  const checking = update?.phase === "checking" || update?.phase === "downloading";
  return (
    <section class="system-settings" data-testid="system-settings">
      <h3>{t("diagnosticsTitle")}</h3>
      <p class="muted">{t("diagnosticsBody")}</p>
      <button class="primary" data-action="export-diagnostics" disabled={state.phase === "exporting"} onClick={() => void exportDiagnostics()}>
        {state.phase === "exporting" ? t("diagnosticsExporting") : t("diagnosticsExport")}
      </button>
      <div data-testid="diagnostics-status" data-phase={state.phase} role="status">
        {state.phase === "exporting" && <span class="muted">{t("diagnosticsExportingBody")}</span>}
        {state.phase === "done" && (
          <>
            <div>{t("diagnosticsDone", { size: size(state.bundle.bytes) })}</div>
            <code class="small" data-testid="diagnostics-path">
              {state.bundle.path}
            </code>
            {!state.bundle.revealed && <div class="muted small">{t("diagnosticsNotRevealed")}</div>}
          </>
        )}
        {state.phase === "failed" && (
          <div class="field-error" role="alert">
            {t("diagnosticsFailed", { error: state.error })}
          </div>
        )}
      </div>
      <h3>{t("updatesTitle")}</h3>
      <p class="muted">{t("updateBody")}</p>
      <button class="secondary" data-action="check-update" disabled={checking} onClick={() => void checkForUpdate()}>
        {t("updateCheck")}
      </button>
      <UpdateChannelSetting />
      <AboutApp />
    </section>
  );
}
