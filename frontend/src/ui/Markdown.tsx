import { useMemo, useState } from "preact/hooks";
import { language } from "../i18n";
import { deliveredPath, openDelivered, openInFailure } from "../state/openIn";
import { useSignal } from "../state/signal";
import { codeCopyButton, copyCodeBlock } from "./CopyButton";
import { loadOnce, useLoaded } from "./lazy";

// The Markdown renderer (markdown-it, highlight.js, DOMPurify) is over a quarter of the page's
// script, and the first screen shows no reply: it loads with the first text that needs it, which
// shows as plain text until then.
export const loadMarkdown = loadOnce(() => import("../chat/markdown"));

export function Markdown({ text }: { text: string }) {
  const lang = useSignal(language);
  const markdown = useLoaded(loadMarkdown);
  const html = useMemo(() => markdown?.renderMarkdown(text, codeCopyButton()) ?? null, [markdown, text, lang]);
  const [clicked, setClicked] = useState<string | null>(null);
  const failure = useSignal(openInFailure);
  // Links in the conversation are never followed inside the application's window; one to a
  // file's absolute path (a file the agent delivered) opens that file on the desktop.
  const onClick = (event: MouseEvent) => {
    if (copyCodeBlock(event.target as HTMLElement | null)) return;
    const link = (event.target as HTMLElement | null)?.closest("a");
    if (!link) return;
    event.preventDefault();
    const path = deliveredPath(link.getAttribute("href"));
    if (!path) return;
    setClicked(path);
    void openDelivered(path);
  };
  return (
    <>
      {html === null ? (
        <div class="markdown">{text}</div>
      ) : (
        <div class="markdown" onClick={onClick} dangerouslySetInnerHTML={{ __html: html }} />
      )}
      {clicked && failure?.place === `delivered:${clicked}` && (
        <div class="field-error" role="alert" data-testid="delivered-error">
          {failure.error}
        </div>
      )}
    </>
  );
}
