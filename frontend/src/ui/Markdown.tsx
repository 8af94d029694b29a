import { useMemo, useState } from "preact/hooks";
import { renderMarkdown } from "../chat/markdown";
import { language } from "../i18n";
import { deliveredPath, openDelivered, openInFailure } from "../state/openIn";
import { useSignal } from "../state/signal";
import { codeCopyButton, copyCodeBlock } from "./CopyButton";

export function Markdown({ text }: { text: string }) {
  const lang = useSignal(language);
  const html = useMemo(() => renderMarkdown(text, codeCopyButton()), [text, lang]);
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
      <div class="markdown" onClick={onClick} dangerouslySetInnerHTML={{ __html: html }} />
      {clicked && failure?.place === `delivered:${clicked}` && (
        <div class="field-error" role="alert" data-testid="delivered-error">
          {failure.error}
        </div>
      )}
    </>
  );
}
