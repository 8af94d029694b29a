import { useRef } from "preact/hooks";
import { t } from "../i18n";
import { closeUpdate, installUpdate, restartIntoUpdate, updateState, type UpdateState } from "../state/update";
import { useSignal } from "../state/signal";
import { useModal } from "./modal";

// "1.2 MB / 3.4 MB (35%)", or "1.2 MB" when the download announced no size.
function progressText(state: UpdateState): string {
  const mb = (bytes: number) => `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
  if (state.total && state.total > 0) {
    const percent = Math.min(100, Math.floor((state.received / state.total) * 100));
    return `${mb(state.received)} / ${mb(state.total)} (${percent}%)`;
  }
  return mb(state.received);
}

// The update dialog: the answer of a check, the offered version with its notes, the download's
// progress and the restart into the installed version.
export function UpdateDialog() {
  const state = useSignal(updateState);
  const box = useRef<HTMLDivElement>(null);
  useModal(box, state !== null, closeUpdate);
  if (!state) return null;
  const result = state.result;
  const busy = state.phase === "checking" || state.phase === "downloading";
  let body: string;
  switch (state.phase) {
    case "checking":
      body = t("updateChecking");
      break;
    case "latest":
      body = t("updateLatest", { version: result?.currentVersion ?? "" });
      break;
    case "offered":
      body = t("updateOffered", { version: result?.latestVersion ?? "", current: result?.currentVersion ?? "" });
      break;
    case "downloading":
      body = t("updateDownloading", { progress: progressText(state) });
      break;
    case "installed":
      body = t("updateInstalled", { version: result?.latestVersion ?? "" });
      break;
    case "failed":
      body = t(state.failedAt === "check" ? "updateCheckFailed" : "updateFailed", { error: state.error ?? "" });
      break;
  }
  return (
    <div class="dialog-backdrop">
      <div class="dialog" ref={box} tabIndex={-1} role="dialog" aria-modal="true" aria-labelledby="update-title" data-testid="update-dialog" data-phase={state.phase}>
        <h2 id="update-title">{t("updateTitle")}</h2>
        <p data-testid="update-status">{body}</p>
        {state.phase === "installed" && state.agentsWorking && (
          <p class="field-error" role="alert" data-testid="update-agents-working">
            {t("updateAgentsWorking")}
          </p>
        )}
        {state.phase === "offered" && result?.channelReinstall && <p>{t("updateReinstall")}</p>}
        {state.phase === "offered" && result?.mandatoryUpdate && <p>{t("updateMandatory")}</p>}
        {state.phase === "offered" && result?.releaseNotes && <pre class="update-notes">{result.releaseNotes}</pre>}
        <div class="card-actions">
          {!busy && (
            <button class="secondary" data-action="close-update" onClick={closeUpdate}>
              {t("updateClose")}
            </button>
          )}
          {state.phase === "offered" && (
            <button class="primary" data-action="install-update" onClick={() => void installUpdate()}>
              {t("updateInstall")}
            </button>
          )}
          {state.phase === "installed" && (
            <button class={state.agentsWorking ? "danger" : "primary"} data-action="restart-update" onClick={() => void restartIntoUpdate()}>
              {t(state.agentsWorking ? "updateRestartAnyway" : "updateRestart")}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
