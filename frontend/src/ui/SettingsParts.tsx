// Pieces the settings screens share: a field's fault under it, a form's own Escape, a row that
// adds one typed entry (a marketplace, a command prefix), and a file a repository brings, shown
// for review before the user trusts it (hooks, plugin state, MCP servers).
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

// A file the repository brings, shown before it can be trusted; trust covers exactly this text.
export function TrustedText(props: {
  testId: string;
  file: string;
  trusted: boolean;
  content: string;
  offered: boolean;
  hint: TextKey;
  trustLabel: TextKey;
  trust: () => Promise<string | null>;
}) {
  const [reading, setReading] = useState(false);
  const [refused, setRefused] = useState<string | null>(null);
  const trust = async () => {
    setRefused(await props.trust());
    setReading(false);
  };
  return (
    <div class="hooks-file" data-testid={props.testId}>
      <div class="provider-name">
        {props.file}
        <span class="badge" data-testid={`${props.testId}-trust`}>
          {props.trusted ? t("hooksTrusted") : t("hooksUntrusted")}
        </span>
      </div>
      {!props.trusted && !reading && props.offered && (
        <button class="secondary" data-action="review-hooks" onClick={() => setReading(true)}>
          {t("hooksReview")}
        </button>
      )}
      {(reading || props.trusted) && (
        <pre class="hooks-content" data-testid="hooks-content">
          {props.content}
        </pre>
      )}
      {reading && !props.trusted && props.offered && (
        <div class="editor-actions">
          <span class="muted small">{t(props.hint)}</span>
          <button class="secondary" data-action="cancel" onClick={() => setReading(false)}>
            {t("cancel")}
          </button>
          <button class="primary" data-action="trust-hooks" onClick={() => void trust()}>
            {t(props.trustLabel)}
          </button>
        </div>
      )}
      {refused && (
        <div class="field-error" role="alert">
          {refused}
        </div>
      )}
    </div>
  );
}
