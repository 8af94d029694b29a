// The changes view's history of the folder (its latest commits), and the offer to make a folder
// that is not a repository into one.
import { t } from "../i18n";
import type { ChangesState } from "../state/changes";
import { hideHistory, history, initError, initRepository, kHistoryLimit, showHistory } from "../state/history";
import { useSignal } from "../state/signal";

export function NotRepository({ state }: { state: ChangesState }) {
  const refused = useSignal(initError);
  return (
    <div class="diff-empty" data-testid="changes-not-repo">
      <div>{t("changesNotRepo")}</div>
      <button class="secondary" data-action="git-init" onClick={() => void initRepository(state.target)}>
        {t("gitInit")}
      </button>
      {refused?.workingDir === state.target.workingDir && (
        <div class="field-error" role="alert" data-testid="git-init-error">
          {refused.error}
        </div>
      )}
    </div>
  );
}

export function HistoryBox({ state }: { state: ChangesState }) {
  const shown = useSignal(history);
  const open = shown?.workingDir === state.target.workingDir ? shown : null;
  return (
    <section class="history-box" data-testid="git-history">
      <button
        class="link"
        data-action="toggle-history"
        aria-expanded={open !== null}
        onClick={() => (open ? hideHistory() : void showHistory(state.target.workingDir))}
      >
        {open ? t("historyHide") : t("historyShow")}
      </button>
      {open?.loading && <div class="muted small">{t("loading")}</div>}
      {open?.error && (
        <div class="field-error" role="alert">
          {open.error}
        </div>
      )}
      {open && !open.loading && !open.error && open.commits.length === 0 && <div class="muted small">{t("historyEmpty")}</div>}
      {open && open.commits.length > 0 && (
        <ol class="history-list">
          {open.commits.map((commit) => (
            <li key={commit.sha} class="history-commit" data-sha={commit.sha}>
              <code class="small">{commit.sha.slice(0, 7)}</code> <span>{commit.subject}</span>
            </li>
          ))}
        </ol>
      )}
      {open && open.commits.length === kHistoryLimit && <div class="muted small">{t("historyLimit", { n: kHistoryLimit })}</div>}
    </section>
  );
}
