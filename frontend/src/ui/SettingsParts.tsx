// Pieces the settings screens share: a field's fault under it, a form's own Escape, and a row that
// adds one typed entry (a marketplace, a command prefix).
import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { t, type TextKey } from "../i18n";

export function FieldError<F extends string>({ errors, field }: { errors: Partial<Record<F, TextKey>>; field: F }) {
  const key = errors[field];
  return key ? (
    <div class="field-error" data-error={field} role="alert">
      {t(key)}
    </div>
  ) : null;
}

// Escape handled by a form inside a screen, before the screen's own Escape (which leaves the
// settings) hears it: the form closes, and the settings stay open.
export function useEscapeFirst(active: boolean, close: () => void): void {
  useEffect(() => {
    if (!active) return;
    const away = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      close();
    };
    document.addEventListener("keydown", away, true);
    return () => document.removeEventListener("keydown", away, true);
  }, [active, close]);
}

// The typed text is added by `onAdd`, and cleared once it answers true; `children` follow the
// button in the row.
export function AddRow(props: {
  name: string;
  placeholder: string;
  label: string;
  action: string;
  button: string;
  busy?: boolean;
  onAdd: (text: string) => Promise<boolean>;
  // Told of every edit of the text (a fault shown for the text before then goes).
  onEdit?: () => void;
  children?: ComponentChildren;
}) {
  const [text, setText] = useState("");
  return (
    <div class="key-row">
      <input
        name={props.name}
        value={text}
        placeholder={props.placeholder}
        aria-label={props.label}
        onInput={(event) => {
          props.onEdit?.();
          setText((event.target as HTMLInputElement).value);
        }}
      />
      <button class="primary" data-action={props.action} disabled={!text.trim() || props.busy} onClick={() => void props.onAdd(text).then((done) => done && setText(""))}>
        {props.button}
      </button>
      {props.children}
    </div>
  );
}
