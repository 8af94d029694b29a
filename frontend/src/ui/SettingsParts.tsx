// Pieces the settings screens share: a field's fault under it, and a row that adds one typed
// entry (a marketplace, a command prefix).
import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import { t, type TextKey } from "../i18n";

export function FieldError<F extends string>({ errors, field }: { errors: Partial<Record<F, TextKey>>; field: F }) {
  const key = errors[field];
  return key ? (
    <div class="field-error" data-error={field} role="alert">
      {t(key)}
    </div>
  ) : null;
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
  children?: ComponentChildren;
}) {
  const [text, setText] = useState("");
  return (
    <div class="key-row">
      <input name={props.name} value={text} placeholder={props.placeholder} aria-label={props.label} onInput={(event) => setText((event.target as HTMLInputElement).value)} />
      <button class="primary" data-action={props.action} disabled={!text.trim() || props.busy} onClick={() => void props.onAdd(text).then((done) => done && setText(""))}>
        {props.button}
      </button>
      {props.children}
    </div>
  );
}
