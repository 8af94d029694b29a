// A copy control: puts its text on the clipboard and says for a moment that it did (or that it
// could not). Code blocks inside rendered Markdown carry the same control as plain markup
// (`codeCopyButton`), answered by `copyCodeBlock`.
import { useEffect, useState } from "preact/hooks";
import { t, type TextKey } from "../i18n";
import { copyText } from "../state/clipboard";

type Outcome = "idle" | "copied" | "failed";

const kShownMs = 1500;

const outcomeText = (outcome: Outcome, label: TextKey): string => t(outcome === "copied" ? "copied" : outcome === "failed" ? "copyFailed" : label);

export function CopyButton({ text, label, action }: { text: () => string; label: TextKey; action: string }) {
  const [outcome, setOutcome] = useState<Outcome>("idle");
  useEffect(() => {
    if (outcome === "idle") return;
    const timer = setTimeout(() => setOutcome("idle"), kShownMs);
    return () => clearTimeout(timer);
  }, [outcome]);
  return (
    <button
      type="button"
      class="link small-action copy-action"
      data-action={action}
      data-outcome={outcome}
      aria-live="polite"
      onClick={async () => setOutcome((await copyText(text())) ? "copied" : "failed")}
    >
      {outcomeText(outcome, label)}
    </button>
  );
}

// The markup of a code block's copy control, for Markdown rendered to HTML.
export const codeCopyButton = (): string =>
  `<button type="button" class="link small-action copy-action code-copy" data-action="copy-code" data-outcome="idle">${t("copyCode")}</button>`;

// A click on a code block's copy control (`target` inside rendered Markdown): copies the block's
// code and answers true; false for a click elsewhere.
export function copyCodeBlock(target: HTMLElement | null): boolean {
  const button = target?.closest<HTMLElement>('[data-action="copy-code"]');
  if (!button) return false;
  const code = button.closest(".code-block")?.querySelector("pre code")?.textContent ?? "";
  void copyText(code.replace(/\n$/, "")).then((done) => {
    const outcome: Outcome = done ? "copied" : "failed";
    button.dataset.outcome = outcome;
    button.textContent = outcomeText(outcome, "copyCode");
    setTimeout(() => {
      if (!button.isConnected) return;
      button.dataset.outcome = "idle";
      button.textContent = t("copyCode");
    }, kShownMs);
  });
  return true;
}
