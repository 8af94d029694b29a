import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { t } from "../i18n";
import { projects, selected } from "../state/app";
import {
  browse,
  browseFound,
  cancelEditing,
  closePreview,
  closeQuickOpen,
  fileRef,
  editText,
  openPreview,
  parentPath,
  quickOpen,
  referInPrompt,
  saveEditing,
  searchFiles,
  startEditing,
  type Editing,
  type GitMark,
  type Preview,
  type QuickOpenState,
} from "../state/files";
import { openProjectFileIn } from "../state/openIn";
import { useSignal } from "../state/signal";
import { Icon } from "./icons";
import { useLoaded } from "./lazy";
import { loadMarkdown } from "./Markdown";
import { useModal } from "./modal";
import { OpenInFailure } from "./OpenIn";
import { VirtualList } from "./VirtualList";

function PdfFrame({ data }: { data: string }) {
  // The page's policy lets frames show blob: addresses, not data: ones.
  const url = useMemo(() => {
    const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
    return URL.createObjectURL(new Blob([bytes], { type: "application/pdf" }));
  }, [data]);
  useEffect(() => () => URL.revokeObjectURL(url), [url]);
  return <iframe class="preview-pdf" src={url} title="pdf" />;
}

// A text file shows plain until the highlighter (part of the Markdown renderer) is there.
function TextPreview({ text, language }: { text: string; language: string }) {
  const markdown = useLoaded(loadMarkdown);
  return (
    <pre class="preview-text hljs" data-testid="preview-text">
      {markdown ? <code dangerouslySetInnerHTML={{ __html: markdown.highlight(text, language) }} /> : <code>{text}</code>}
    </pre>
  );
}

function PreviewBody({ content }: { content: Preview }) {
  switch (content.kind) {
    case "text":
      return <TextPreview text={content.content} language={content.language ?? ""} />;
    case "image":
      return <img class="preview-image" data-testid="preview-image" src={content.url} alt={content.path} />;
    case "pdf":
      return <PdfFrame data={content.data} />;
    case "binary":
      return <div class="diff-empty">{t("previewBinary")}</div>;
    case "too-large":
      return <div class="diff-empty">{t("previewTooLarge")}</div>;
  }
}

function FileEditor({ editing }: { editing: Editing }) {
  return (
    <div class="file-editor">
      <textarea
        class="preview-editor"
        data-testid="preview-editor"
        spellcheck={false}
        value={editing.text}
        aria-label={t("previewEdit")}
        onInput={(event) => editText((event.target as HTMLTextAreaElement).value)}
      />
      {editing.error && (
        <div class="field-error" role="alert" data-testid="preview-save-error">
          {editing.error}
        </div>
      )}
      <div class="card-actions">
        <span class="dev-bar-space" />
        <button class="secondary" data-action="cancel-edit" onClick={cancelEditing}>
          {t("cancel")}
        </button>
        <button class="primary" data-action="save-file" disabled={editing.saving} onClick={() => void saveEditing()}>
          {t("previewSave")}
        </button>
      </div>
    </div>
  );
}

function FilePreview({ state }: { state: QuickOpenState }) {
  const preview = state.preview!;
  // A reference goes into the composer of the session open; without one there is no prompt.
  const inSession = useSignal(selected) !== null;
  return (
    <div class="file-preview" data-testid="file-preview" data-path={preview.file.relativePath}>
      <div class="diff-head">
        <button class="link" data-action="preview-back" onClick={closePreview}>
          {t("previewBack")}
        </button>
        <span class="diff-path">{preview.file.relativePath}</span>
        {inSession && (
          <button class="link" data-action="add-to-prompt" title={t("quickOpenToPromptHelp")} onClick={() => referInPrompt(preview.file)}>
            {t("quickOpenToPrompt")}
          </button>
        )}
        {preview.content?.kind === "text" && !preview.editing && (
          <button class="link" data-action="edit-file" onClick={startEditing}>
            {t("previewEdit")}
          </button>
        )}
        {!state.folder && (
          <button
            class="link"
            data-action="open-file-in-editor"
            onClick={() => void openProjectFileIn(state.projectId, preview.file.folderId, preview.file.relativePath)}
          >
            {t("quickOpenInEditor")}
          </button>
        )}
      </div>
      <OpenInFailure place={`project-file:${preview.file.folderId}:${preview.file.relativePath}`} />
      {preview.editing ? (
        <FileEditor editing={preview.editing} />
      ) : preview.content ? (
        <PreviewBody content={preview.content} />
      ) : (
        <div class="diff-empty">{t("loading")}</div>
      )}
    </div>
  );
}

// The letter beside a listed entry, with its name spelled out for the tooltip and screen readers.
const gitMarkLetters: Record<GitMark, string> = { added: "A", modified: "M", deleted: "D", renamed: "R", untracked: "U", ignored: "I", changed: "•" };
const gitMarkNames = {
  added: "gitMarkAdded",
  modified: "gitMarkModified",
  deleted: "gitMarkDeleted",
  renamed: "gitMarkRenamed",
  untracked: "gitMarkUntracked",
  ignored: "gitMarkIgnored",
  changed: "gitMarkChanged",
} as const satisfies Record<GitMark, string>;

function GitMarkBadge({ mark }: { mark: GitMark }) {
  const name = t(gitMarkNames[mark]);
  return (
    <span class={`git-mark git-${mark}`} title={name} aria-label={name} role="img">
      {gitMarkLetters[mark]}
    </span>
  );
}

function Browser({ state }: { state: QuickOpenState }) {
  const list = useSignal(projects);
  const folders = state.folder
    ? [{ id: "", name: state.folder.name }]
    : (list.find((p) => p.id === state.projectId)?.folders.filter((f) => f.available) ?? []);
  const browsing = state.browsing;
  if (!browsing) {
    return (
      <div class="folder-browser" data-testid="folder-browser">
        {folders.map((folder) => (
          <button key={folder.id} class="quick-row" data-folder-id={folder.id} onClick={() => void browse(folder.id)}>
            <Icon name="folder" /> {folder.name}
          </button>
        ))}
      </div>
    );
  }
  const open = (entry: { path: string; type: string }) => {
    if (entry.type === "directory") void browse(browsing.folderId, entry.path);
    else {
      const file = fileRef(state, browsing.folderId, entry.path);
      if (file) void openPreview(file);
    }
  };
  return (
    <div class="folder-browser" data-testid="folder-browser" data-path={browsing.path}>
      <button class="quick-row" data-action="browse-up" onClick={() => void browse(browsing.folderId, parentPath(browsing.path))} disabled={!browsing.path}>
        ⬆ {t("quickOpenUp")} {browsing.path && <span class="muted">{browsing.path}</span>}
      </button>
      <VirtualList
        class="quick-list"
        items={browsing.entries}
        rowHeight={28}
        keyOf={(entry) => entry.path}
        row={(entry) => {
          const mark = browsing.marks?.[entry.path];
          return (
            <button class={`quick-row${mark ? ` git-${mark}` : ""}`} data-entry={entry.path} data-type={entry.type} data-git={mark} onClick={() => open(entry)}>
              <Icon name={entry.type === "directory" ? "folder" : "file"} /> {entry.path.slice(entry.path.lastIndexOf("/") + 1)}
              {mark && <GitMarkBadge mark={mark} />}
            </button>
          );
        }}
      />
    </div>
  );
}

// Ctrl+P: the project's files found as the user types, the project's folders to browse, and the
// preview of the file chosen.
export function QuickOpen() {
  const state = useSignal(quickOpen);
  const input = useRef<HTMLInputElement>(null);
  // The result Enter opens, moved with the arrow keys; the first again for every new list.
  const [active, setActive] = useState(0);
  const results = state?.results;
  useEffect(() => setActive(0), [results]);
  const open = state !== null;
  // The dialog holds the keyboard whatever it shows: Escape closes it from the preview too, where
  // the search field that had the focus is gone.
  const box = useRef<HTMLDivElement>(null);
  useModal(box, open, closeQuickOpen, input);
  if (!state) return null;
  const choose = (index: number) => {
    const hit = state.results[index];
    if (!hit) return;
    if (hit.type === "directory") {
      void browseFound(hit.folder_id, hit.relative_path);
      return;
    }
    const file = fileRef(state, hit.folder_id, hit.relative_path);
    if (file) void openPreview(file);
  };
  const searching = state.query.trim() !== "";
  return (
    <div class="dialog-backdrop" onClick={(event) => event.target === event.currentTarget && closeQuickOpen()}>
      <div
        ref={box}
        tabIndex={-1}
        class="dialog quick-open"
        role="dialog"
        aria-label={t("quickOpen")}
        data-testid="quick-open"
        onKeyDown={(event) => {
          if (event.target !== input.current) return;
          if (event.key === "Enter") choose(active);
          const step = event.key === "ArrowDown" ? 1 : event.key === "ArrowUp" ? -1 : 0;
          if (step && state.results.length) {
            event.preventDefault();
            setActive((active + step + state.results.length) % state.results.length);
          }
        }}
      >
        {state.preview ? (
          <FilePreview state={state} />
        ) : (
          <>
            <input
              ref={input}
              class="quick-input"
              data-testid="quick-open-input"
              placeholder={t("quickOpenPlaceholder")}
              value={state.query}
              onInput={(event) => void searchFiles((event.target as HTMLInputElement).value)}
            />
            {state.unavailable.length > 0 && <div class="muted">{t("quickOpenUnavailable", { names: state.unavailable.join(t("listSeparator")) })}</div>}
            {searching ? (
              state.results.length ? (
                <div class="quick-results" data-testid="quick-open-results" data-generation={state.generation}>
                  {state.results.map((hit, index) => (
                    <button
                      key={`${hit.folder_id}:${hit.relative_path}`}
                      class={`quick-row${index === active ? " active" : ""}`}
                      aria-selected={index === active}
                      data-path={hit.relative_path}
                      data-type={hit.type}
                      onClick={() => choose(index)}
                    >
                      <span>{hit.relative_path.slice(hit.relative_path.lastIndexOf("/") + 1)}</span>
                      <span class="muted">
                        {hit.folder_name}/{hit.relative_path}
                      </span>
                    </button>
                  ))}
                </div>
              ) : (
                !state.searching && <div class="diff-empty">{t("quickOpenEmpty")}</div>
              )
            ) : (
              <Browser state={state} />
            )}
          </>
        )}
      </div>
    </div>
  );
}
