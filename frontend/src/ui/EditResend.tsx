import { useEffect, useRef, useState } from "preact/hooks";
import { t } from "../i18n";
import { cancelEdit, editing, sendEdited } from "../state/editResend";
import { useSignal } from "../state/signal";

// The edited text of a user message, in place of its bubble, with the send that cuts the
// conversation back to it and the refusal of a send that could not.
export function EditResendBox({ initial }: { initial: string }) {
  const edit = useSignal(editing);
  const [text, setText] = useState(initial);
  const box = useRef<HTMLTextAreaElement>(null);
  useEffect(() => box.current?.focus(), []);
  if (!edit) return null;
  return (
    <div class="edit-resend" data-testid="edit-resend">
      <div class="edit-resend-title">{t("editResendTitle")}</div>
      <textarea
        ref={box}
        data-testid="edit-resend-text"
        aria-label={t("editResendTitle")}
        rows={3}
        value={text}
        onInput={(event) => setText((event.target as HTMLTextAreaElement).value)}
        onKeyDown={(event) => event.key === "Escape" && cancelEdit()}
      />
      <p class="edit-resend-body">{t("editResendBody")}</p>
      {edit.refusal && (
        <div class="edit-resend-error" role="alert" data-testid="edit-resend-error">
          {edit.refusal}
        </div>
      )}
      <div class="card-actions">
        <button class="secondary" data-action="edit-resend-cancel" onClick={cancelEdit}>
          {t("cancel")}
        </button>
        <button class="primary" data-action="edit-resend-send" disabled={!text.trim() || edit.sending} onClick={() => void sendEdited(text)}>
          {t("editResendSend")}
        </button>
      </div>
    </div>
  );
}
