import { useRef } from "preact/hooks";
import { t } from "../i18n";
import { useSignal } from "../state/signal";
import { closeWorktreeDialog, createWorktreeSession, deleteEnvironment, editWorktreeDraft, worktreeDraft } from "../state/worktrees";
import { useModal } from "./modal";

interface ScriptFieldProps {
  testId: string;
  label: string;
  hint: string;
  rows: number;
  value: string;
  disabled: boolean;
  onInput: (value: string) => void;
}

function ScriptField({ testId, label, hint, rows, value, disabled, onInput }: ScriptFieldProps) {
  return (
    <label class="field">
      <span>{label}</span>
      <textarea
        data-testid={testId}
        rows={rows}
        spellcheck={false}
        placeholder={hint}
        value={value}
        disabled={disabled}
        onInput={(event) => onInput((event.target as HTMLTextAreaElement).value)}
      />
    </label>
  );
}

// A new session in a git worktree of the project, with the project's environment: the setup
// script run when the worktree is made and the cleanup script run when it is removed.
export function WorktreeDialog() {
  const draft = useSignal(worktreeDraft);
  const box = useRef<HTMLDivElement>(null);
  useModal(box, draft !== null, closeWorktreeDialog);
  if (!draft) return null;
  const busy = draft.loading || draft.working;
  return (
    <div class="dialog-backdrop">
      <div class="dialog worktree-dialog" ref={box} tabIndex={-1} role="dialog" aria-modal="true" aria-labelledby="worktree-title" data-testid="worktree-dialog">
        <h2 id="worktree-title">{t("worktreeNewTitle")}</h2>
        <p class="worktree-project">{draft.projectDir}</p>
        {draft.unavailable && (
          <div class="field-error" role="alert" data-testid="worktree-unavailable">
            {t("worktreeUnavailable")}
          </div>
        )}
        <ScriptField testId="environment-setup" label={t("environmentSetup")} hint={t("environmentSetupHint")} rows={3} value={draft.setup} disabled={busy} onInput={(setup) => editWorktreeDraft({ setup })} />
        <ScriptField testId="environment-cleanup" label={t("environmentCleanup")} hint={t("environmentCleanupHint")} rows={2} value={draft.cleanup} disabled={busy} onInput={(cleanup) => editWorktreeDraft({ cleanup })} />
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
          <button class="primary" data-action="create-worktree-session" disabled={busy || draft.unavailable} onClick={() => void createWorktreeSession()}>
            {t("worktreeCreate")}
          </button>
        </div>
      </div>
    </div>
  );
}
