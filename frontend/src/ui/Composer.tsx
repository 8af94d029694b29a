import { useEffect, useRef, useState } from "preact/hooks";
import type { ConversationState } from "../chat/reducer";
import { t } from "../i18n";
import type { DisplayImage } from "../ipc/types";
import { draft, selected, sendMessage, stopTurn } from "../state/app";
import { dropAttachments, noAttachments, offered, pickAttachments, withAttachedFiles, type AttachedFile, type Attachments } from "../state/attachments";
import { hasUsableProvider, loadProviders, openSettings, providersConfig } from "../state/settings";
import { useSignal } from "../state/signal";
import { Icon } from "./icons";

// An image the user pasted or dropped, as the model receives it.
function readImage(file: File): Promise<DisplayImage> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result);
      resolve({ mediaType: file.type, data: url.slice(url.indexOf(",") + 1) });
    };
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

function filesOf(list: FileList | DataTransferItemList | null | undefined): File[] {
  const files: File[] = [];
  if (!list) return files;
  for (let index = 0; index < list.length; index++) {
    const entry = list[index];
    const file = entry instanceof File ? entry : entry.kind === "file" ? entry.getAsFile() : null;
    if (file) files.push(file);
  }
  return files;
}

const isImage = (file: File) => file.type.startsWith("image/");
const imageFiles = (list: FileList | DataTransferItemList | null | undefined) => filesOf(list).filter(isImage);

// A passing condition of the running turn (a retry, a rate limit, a reconnection, a compaction), in
// one line above the composer; the turn's own line in the conversation says its step.
function noticeLine(state: ConversationState): string | null {
  const notice = state.notice;
  if (!notice) return null;
  switch (notice.kind) {
    case "retrying":
      return t("noticeRetrying", { n: notice.attempt });
    case "rate_limited":
      return t("noticeRateLimited");
    case "stream_recovery":
      return t("noticeStreamRecovery", { n: notice.attempt });
    case "compacting":
      return t("noticeCompacting");
  }
}

// The composer's text once a rewind gives `restored` back: the rewound prompt, then what the user
// had typed (unless that already holds it).
export function withRestoredPrompt(restored: string, typed: string): string {
  if (!typed.trim() || typed.includes(restored)) return typed.trim() ? typed : restored;
  return `${restored}\n\n${typed}`;
}

// Without a usable provider (`ready` false) sending leads to the provider settings instead.
export function Composer({ ready, busy, conversation }: { ready: boolean; busy: boolean; conversation: ConversationState }) {
  const restored = useSignal(draft);
  const [text, setText] = useState(restored);
  const [images, setImages] = useState<DisplayImage[]>([]);
  const [files, setFiles] = useState<AttachedFile[]>([]);
  const [dragging, setDragging] = useState(false);
  const input = useRef<HTMLTextAreaElement>(null);
  // A prompt a rewind gives back joins what the user is typing; it never replaces it.
  useEffect(() => {
    if (restored) setText((have) => withRestoredPrompt(restored, have));
  }, [restored]);
  useEffect(() => input.current?.focus(), []);

  const addFiles = async (files: File[]) => {
    if (files.length === 0) return;
    const read = await Promise.all(files.map(readImage));
    setImages((have) => [...have, ...read]);
  };
  const attach = (added: Attachments) => {
    if (added.images.length) setImages((have) => [...have, ...added.images]);
    if (added.files.length) setFiles((have) => [...have, ...added.files.filter((f) => !have.some((h) => h.path === f.path))]);
  };
  // What the page offers (a picture of the preview) joins this message.
  const offer = useSignal(offered);
  useEffect(() => {
    if (offer.images.length === 0 && offer.files.length === 0) return;
    attach(offer);
    offered.set(noAttachments);
  }, [offer]);
  // Attachments of a project session are copied into its folder.
  const projectPath = () => selected.get()?.session.working_dir ?? "";
  const dropped = async (list: File[]) => {
    void addFiles(list.filter(isImage));
    const others = list.filter((file) => !isImage(file));
    if (others.length) attach(await dropAttachments(others, projectPath()));
  };
  const submit = async () => {
    if (!ready && !busy && !hasUsableProvider(await loadProviders().then(() => providersConfig.get()))) {
      openSettings();
      return;
    }
    const sent = await sendMessage(withAttachedFiles(text, files), images);
    if (sent) {
      setText("");
      setImages([]);
      setFiles([]);
      draft.set("");
    }
  };
  const status = busy ? noticeLine(conversation) : null;
  return (
    <div
      class={`composer${dragging ? " dragging" : ""}`}
      onDragOver={(event) => {
        event.preventDefault();
        setDragging(true);
      }}
      onDragLeave={() => setDragging(false)}
      onDrop={(event) => {
        event.preventDefault();
        setDragging(false);
        void dropped(filesOf(event.dataTransfer?.files));
      }}
    >
      {status && (
        <div class="turn-status" role="status">
          <span class="spinner" aria-hidden="true" />
          {status}
        </div>
      )}
      <div class="composer-box">
        {images.length > 0 && (
          <div class="composer-images">
            {images.map((image, index) => (
              <span key={index} class="composer-image">
                <img src={`data:${image.mediaType};base64,${image.data}`} alt="" />
                <button
                  aria-label={t("removeImage")}
                  title={t("removeImage")}
                  onClick={() => setImages(images.filter((_, i) => i !== index))}
                >
                  ×
                </button>
              </span>
            ))}
          </div>
        )}
        {files.length > 0 && (
          <div class="composer-files" data-testid="composer-files">
            {files.map((file) => (
              <span key={file.path} class="composer-file" data-path={file.path}>
                <Icon name={file.isDir ? "folder" : "file"} /> {file.name}
                <button aria-label={t("removeAttachment")} title={t("removeAttachment")} onClick={() => setFiles(files.filter((f) => f !== file))}>
                  ×
                </button>
              </span>
            ))}
          </div>
        )}
        <textarea
          ref={input}
          rows={2}
          value={text}
          placeholder={busy ? t("composerSteerPlaceholder") : t("composerPlaceholder")}
          aria-label={busy ? t("composerSteerPlaceholder") : t("composerPlaceholder")}
          onInput={(event) => setText((event.target as HTMLTextAreaElement).value)}
          onPaste={(event) => {
            const files = imageFiles(event.clipboardData?.items);
            if (files.length) {
              event.preventDefault();
              void addFiles(files);
            }
          }}
          onKeyDown={(event) => {
            if (event.key === "Enter" && !event.shiftKey && !event.isComposing) {
              event.preventDefault();
              void submit();
            } else if (event.key === "Escape" && busy) {
              event.preventDefault();
              void stopTurn();
            }
          }}
        />
        <div class="composer-actions">
          <button class="secondary attach" data-action="attach" title={t("attach")} onClick={async () => attach(await pickAttachments(projectPath()))}>
            {t("attach")}
          </button>
          {busy && (
            <button class="stop" data-action="stop" onClick={() => void stopTurn()}>
              <span class="stop-square" aria-hidden="true" />
              {t("stop")}
            </button>
          )}
          <button
            class="primary send"
            data-action="send"
            disabled={!text.trim() && images.length === 0 && files.length === 0}
            onClick={() => void submit()}
          >
            {t("send")}
          </button>
        </div>
      </div>
    </div>
  );
}
