import { useRef } from "preact/hooks";
import { t } from "../i18n";
import { answerConfirmation, confirmation } from "../state/confirm";
import { useSignal } from "../state/signal";
import { useModal } from "./modal";

// The question asked before a deletion; "cancel" has the focus, so Enter never deletes by chance.
export function ConfirmDialog() {
  const open = useSignal(confirmation);
  const box = useRef<HTMLDivElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  useModal(box, open !== null, () => answerConfirmation(false), cancel);
  if (!open) return null;
  return (
    <div class="dialog-backdrop">
      <div class="dialog" ref={box} tabIndex={-1} role="alertdialog" aria-modal="true" aria-labelledby="confirm-title" data-testid="confirm-dialog">
        <h2 id="confirm-title">{open.title}</h2>
        <p>{open.body}</p>
        <div class="card-actions">
          <button ref={cancel} class="secondary" data-action="cancel" onClick={() => answerConfirmation(false)}>
            {t("cancel")}
          </button>
          <button class="primary danger" data-action="confirm" onClick={() => answerConfirmation(true)}>
            {open.action}
          </button>
        </div>
      </div>
    </div>
  );
}
