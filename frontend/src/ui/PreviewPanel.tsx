// The preview panel beside the conversation: the dev-server bar (status, the server's address,
// start, stop, restart), the page through the preview proxy in a frame, the annotation overlay
// switched on and off, and a picture of the page for the next message.
import { useEffect, useRef, useState } from "preact/hooks";
import { t, type TextKey } from "../i18n";
import {
  admitOverlayMessage,
  applyOverlayMessage,
  closePreview,
  newOverlayGate,
  openAddress,
  overlayFrameLoaded,
  preview,
  previewFile,
  restartDevServer,
  screenshotPreview,
  copyPreviewScreenshot,
  setAnnotating,
  startDevServer,
  stopDevServer,
} from "../state/preview";
import { useSignal } from "../state/signal";
import { Icon } from "./icons";

const statusText: Record<string, TextKey> = {
  stopped: "devStopped",
  starting: "devStarting",
  running: "devRunning",
  error: "devError",
};

function originOf(url: string): string | null {
  try {
    return new URL(url).origin;
  } catch {
    return null;
  }
}

// One field of `ByHand` and its button, which the field's Enter presses too.
function HandRow(props: { name: string; placeholder: string; label: TextKey; action: string; text: TextKey; disabled: boolean; go: (typed: string) => void }) {
  const [typed, setTyped] = useState("");
  return (
    <form
      class="preview-by-hand-row"
      onSubmit={(event) => {
        event.preventDefault();
        props.go(typed);
      }}
    >
      <input name={props.name} value={typed} placeholder={props.placeholder} aria-label={t(props.label)} onInput={(event) => setTyped((event.target as HTMLInputElement).value)} />
      <button class="secondary small" type="submit" data-action={props.action} disabled={props.disabled || !typed.trim()}>
        {t(props.text)}
      </button>
    </form>
  );
}

// What the user previews without the panel's dev server: an address where a server of their own
// answers, or an HTML file of the session's folder.
function ByHand({ working, error }: { working: boolean; error: string | null }) {
  return (
    <div class="preview-by-hand" data-testid="preview-by-hand">
      <HandRow
        name="previewAddress"
        placeholder="http://localhost:3000"
        label="previewAddress"
        action="preview-address"
        text="previewAddressOpen"
        disabled={false}
        go={(typed) => void openAddress(typed)}
      />
      <HandRow
        name="previewFile"
        placeholder="dist/index.html"
        label="previewFile"
        action="preview-file"
        text="previewFileOpen"
        disabled={working}
        go={(typed) => void previewFile(typed)}
      />
      {error && (
        <div class="field-error" role="alert" data-testid="preview-by-hand-error">
          {error}
        </div>
      )}
    </div>
  );
}

export function PreviewPanel() {
  const state = useSignal(preview);
  const frame = useRef<HTMLIFrameElement>(null);
  const gate = useRef(newOverlayGate());
  // The overlay talks only through window messages, from the frame's own window and the proxy's
  // origin, and only with the nonce it announced for the document shown (see `OverlayGate`).
  useEffect(() => {
    const heard = (event: MessageEvent) => {
      if (!frame.current || event.source !== frame.current.contentWindow) return;
      if (event.origin !== originOf(frame.current.src)) return;
      const data = event.data as { source?: unknown; type?: unknown; nonce?: unknown } | null;
      if (data && data.source === "kelvane-preview" && admitOverlayMessage(gate.current, data)) applyOverlayMessage(data);
    };
    window.addEventListener("message", heard);
    return () => window.removeEventListener("message", heard);
  }, []);
  const annotating = state?.annotating ?? false;
  const frameUrl = state?.frameUrl ?? null;
  useEffect(() => {
    frame.current?.contentWindow?.postMessage({ source: "kelvane-parent", type: "annotate-set", enabled: annotating, showGuide: false }, "*");
  }, [annotating, frameUrl]);
  if (!state) return null;
  const { dev, working } = state;
  const live = dev.status === "starting" || dev.status === "running";
  const region = () => {
    const box = frame.current?.getBoundingClientRect();
    return box && box.width > 0 && box.height > 0 ? { x: box.left, y: box.top, w: box.width, h: box.height } : null;
  };
  const shoot = () => {
    const box = region();
    if (box) void screenshotPreview(box);
  };
  const copyShot = () => {
    const box = region();
    if (box) void copyPreviewScreenshot(box);
  };
  return (
    <aside class="preview-panel" data-testid="preview-panel" aria-label={t("preview")}>
      <div class="dev-bar" data-testid="dev-bar" data-status={dev.status}>
        <span class={`dev-status ${dev.status}`} data-testid="dev-status">
          {t(statusText[dev.status] ?? "devStopped")}
        </span>
        {dev.url ? (
          <span class="dev-url" data-testid="dev-url" title={dev.url}>
            {dev.url}
          </span>
        ) : (
          <span class="dev-url muted">{dev.cmd ?? ""}</span>
        )}
        <span class="dev-bar-space" />
        {live ? (
          <>
            <button class="secondary small" data-action="dev-restart" disabled={working} onClick={() => void restartDevServer()}>
              {t("devRestart")}
            </button>
            <button class="secondary small" data-action="dev-stop" disabled={working} onClick={() => void stopDevServer()}>
              {t("devStop")}
            </button>
          </>
        ) : (
          <button class="primary small" data-action="dev-start" disabled={working || state.canPreview === false} onClick={() => void startDevServer()}>
            {t("devStart")}
          </button>
        )}
        <button class="icon-button" data-action="close-preview" title={t("close")} aria-label={t("close")} onClick={closePreview}>
          <Icon name="close" />
        </button>
      </div>
      {dev.status === "error" && dev.message && (
        <div class="dev-message" role="alert" data-testid="dev-message">
          {dev.message}
        </div>
      )}
      {frameUrl ? (
        <>
          <div class="preview-tools">
            <span class="preview-title" data-testid="preview-title">
              {state.title ?? ""}
            </span>
            <button
              class={`secondary small${annotating ? " on" : ""}`}
              data-action="annotate"
              aria-pressed={annotating}
              onClick={() => setAnnotating(!annotating)}
            >
              {t("previewAnnotate")}
            </button>
            <button class="secondary small" data-action="preview-screenshot" onClick={shoot}>
              {t("previewScreenshot")}
            </button>
            <button class="secondary small" data-action="preview-screenshot-copy" onClick={copyShot}>
              {t("previewScreenshotCopy")}
            </button>
          </div>
          <iframe
            class="preview-frame"
            data-testid="preview-frame"
            ref={frame}
            src={frameUrl}
            title={t("preview")}
            onLoad={() => {
              // The frame's load can reach this page before the overlay's announcement, which it
              // posted while the document was still being read: the announcement is a task
              // queued already, so a task queued now runs after it.
              window.setTimeout(() => overlayFrameLoaded(gate.current), 0);
            }}
          />
        </>
      ) : (
        <div class="preview-empty" data-testid="preview-empty">
          {t(live ? "devWaiting" : state.canPreview === false ? "previewNothing" : "previewEmpty")}
        </div>
      )}
      {!live && <ByHand working={working} error={state.handError} />}
      {state.log.length > 0 && (
        <pre class="dev-log" data-testid="dev-log">
          {state.log.slice(-12).join("\n")}
        </pre>
      )}
    </aside>
  );
}
