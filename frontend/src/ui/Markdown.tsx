import { useMemo } from "preact/hooks";
import { renderMarkdown } from "../chat/markdown";

// Links in the conversation are never followed inside the application's window.
function stayOnPage(event: MouseEvent): void {
  const target = event.target as HTMLElement | null;
  if (target?.closest("a")) event.preventDefault();
}

export function Markdown({ text }: { text: string }) {
  const html = useMemo(() => renderMarkdown(text), [text]);
  return <div class="markdown" onClick={stayOnPage} dangerouslySetInnerHTML={{ __html: html }} />;
}
