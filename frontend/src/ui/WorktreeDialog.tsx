import { t } from "../i18n";
import { useSignal } from "../state/signal";
import { closeWorktreeDialog, createWorktreeSession, deleteEnvironment, editWorktreeDraft, worktreeDraft } from "../state/worktrees";

// A new session in a git worktree of the project, with the project's environment: the setup
// script run when the worktree is made and the cleanup script run when it is removed.
export function WorktreeDialog() {
  const draft = useSignal(worktreeDraft);
  if (!draft) return null;
  const busy = draft.loading || draft.working;
  return (
    <div class="dialog-backdrop" onKeyDown={(event) => event.key === "Escape" && closeWorktreeDialog()}>
      <div class="dialog worktree-dialog" role="dialog" aria-modal="true" aria-labelledby="worktree-title" data-testid="worktree-dialog">
        <h2 id="worktree-title">{t("worktreeNewTitle")}</h2>
        <p class="worktree-project">{draft.projectDir}</p>
        <label class="field">
          <span>{t("environmentSetup")}</span>
          <textarea
            data-testid="environment-setup"
            rows={3}
            spellcheck={false}
            placeholder={t("environmentSetupHint")}
            value={draft.setup}
            disabled={busy}
            onInput={(event) => editWorktreeDraft({ setup: (event.target as HTMLTextAreaElement).value })}
          />
        </label>
        <label class="field">
          <span>{t("environmentCleanup")}</span>
          <textarea
            data-testid="environment-cleanup"
            rows={2}
            spellcheck={false}
            placeholder={t("environmentCleanupHint")}
            value={draft.cleanup}
            disabled={busy}
            onInput={(event) => editWorktreeDraft({ cleanup: (event.target as HTMLTextAreaElement).value })}
          />
        </label>
        <div class="card-actions">
          {draft.stored && (
            <button class="secondary danger" data-action="delete-environment" disabled={busy} onClick={() => void deleteEnvironment()}>
              {t("environmentDelete")}
            </button>
          )}
          <span class="dev-bar-space" />
          <button class="secondary" data-action="cancel" onClick={closeWorktreeDialog}>
            {t("cancel")}
          </button>
          <button class="primary" data-action="create-worktree-session" disabled={busy} onClick={() => void createWorktreeSession()}>
            {t("worktreeCreate")}
          </button>
        </div>
      </div>
    </div>
  );
}
