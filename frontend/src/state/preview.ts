// The preview panel: a session's dev server (started, stopped and restarted through the shell's
// dev-server commands and followed through its "dev-status" and "dev-log" events) and its page,
// shown through the preview proxy, which injects the annotation overlay.
//
// The panel follows one session at a time; an answer or an event of another session, or one
// that a newer load overtook, is dropped.
import { t } from "../i18n";
import { errorText, invoke, listen } from "../ipc/client";
import type { DevStatePayload, SessionMeta } from "../ipc/types";
import { preferences } from "./agentSettings";
import { draft, report, selected } from "./app";
import { offerAttachments } from "./attachments";
import { showNotice } from "./notices";
import { signal } from "./signal";

export interface PreviewState {
  sessionId: string;
  workingDir: string;
  dev: DevStatePayload;
  // The proxied address the frame loads, and the dev server's address it stands for.
  frameUrl: string | null;
  upstream: string | null;
  // The last lines the dev server wrote.
  log: string[];
  // A start, stop or restart is on its way.
  working: boolean;
  annotating: boolean;
  // The page's own title, as the overlay reports it.
  title: string | null;
  // Whether the folder has anything to preview (a dev, start or serve script, or an .html file);
  // null until the shell has answered.
  canPreview: boolean | null;
  // An address the user opened by hand (no dev server of the panel's serves it): the frame keeps
  // it while the session's server stays down.
  byHand: boolean;
  // Why the address or the file the user asked for is not shown.
  handError: string | null;
}

export const preview = signal<PreviewState | null>(null);

const kLogLines = 200;

const stopped = (sessionId: string): DevStatePayload => ({
  status: "stopped",
  url: null,
  message: null,
  cmd: null,
  working_dir: null,
  session_id: sessionId,
});

function update(sessionId: string, change: (state: PreviewState) => PreviewState): void {
  const now = preview.get();
  if (now && now.sessionId === sessionId) preview.set(change(now));
}

// Shows the panel for `session` with its dev server's current state.
export async function openPreview(session: SessionMeta): Promise<void> {
  preview.set({
    sessionId: session.id,
    workingDir: session.working_dir,
    dev: stopped(session.id),
    frameUrl: null,
    upstream: null,
    log: [],
    working: false,
    annotating: false,
    title: null,
    canPreview: null,
    byHand: false,
    handError: null,
  });
  try {
    const [dev, canPreview] = await Promise.all([
      invoke("dev_status", { sessionId: session.id }),
      invoke("dev_can_preview", { workingDir: session.working_dir }),
    ]);
    update(session.id, (state) => ({ ...state, canPreview }));
    applyStatus(dev);
  } catch (error) {
    report(error);
  }
}

export function closePreview(): void {
  preview.set(null);
}

// A deleted session takes its panel with it: the shell stopped its server, and a start from the
// panel would run one for a session that is gone.
export function closePreviewOf(sessionId: string): void {
  if (preview.get()?.sessionId === sessionId) closePreview();
}

export function togglePreview(session: SessionMeta): void {
  if (preview.get()?.sessionId === session.id) closePreview();
  else void openPreview(session);
}

// A status of the panel's session: a running server's address is shown through the proxy. A new
// run starts a new log, so that an earlier run's failure is not read as this one's.
export function applyStatus(dev: DevStatePayload): void {
  const now = preview.get();
  if (!now || dev.session_id !== now.sessionId) return;
  const url = dev.status === "running" ? dev.url : null;
  const log = dev.status === "starting" && now.dev.status !== "starting" ? [] : now.log;
  const keepFrame = url !== null || (now.byHand && dev.status !== "starting");
  preview.set({ ...now, dev, log, ...(keepFrame ? {} : { frameUrl: null, upstream: null, title: null, annotating: false, byHand: false }) });
  if (url && (url !== now.upstream || now.byHand)) void showThroughProxy(now.sessionId, url, false);
}

async function showThroughProxy(sessionId: string, url: string, byHand: boolean): Promise<void> {
  try {
    const frameUrl = await invoke("preview_proxy_url", { url });
    const current = (state: PreviewState) => (byHand ? !(state.dev.status === "running" && state.dev.url) : state.dev.url === url && state.dev.status === "running");
    update(sessionId, (state) => (current(state) ? { ...state, frameUrl, upstream: url, title: null, byHand, handError: null } : state));
  } catch (error) {
    if (byHand) update(sessionId, (state) => ({ ...state, handError: errorText(error) }));
    else report(error, sessionId);
  }
}

// An address the user typed (a server the panel did not start, say one run in a terminal): shown
// when something answers there, else the panel says that nothing does.
export async function openAddress(typed: string): Promise<void> {
  const now = preview.get();
  const url = typed.trim();
  if (!now || !url) return;
  update(now.sessionId, (state) => ({ ...state, handError: null }));
  try {
    if (!(await invoke("dev_probe", { url }))) {
      update(now.sessionId, (state) => ({ ...state, handError: t("previewNoAnswer", { url }) }));
      return;
    }
  } catch (error) {
    update(now.sessionId, (state) => ({ ...state, handError: errorText(error) }));
    return;
  }
  await showThroughProxy(now.sessionId, url, true);
}

// An HTML file of the session's folder (a built page, say): the project's own index.html goes
// through its dev server, any other file through the static preview server. Either reports its
// address through "dev-status", which brings the page into the frame.
export async function previewFile(typed: string): Promise<void> {
  const now = preview.get();
  const path = typed.trim();
  if (!now || !path || now.working) return;
  update(now.sessionId, (state) => ({ ...state, working: true, handError: null }));
  try {
    await invoke("dev_preview_file", { sessionId: now.sessionId, workingDir: now.workingDir, path });
  } catch (error) {
    update(now.sessionId, (state) => ({ ...state, handError: errorText(error) }));
  } finally {
    update(now.sessionId, (state) => ({ ...state, working: false }));
  }
}

async function act(run: (state: PreviewState) => Promise<unknown>): Promise<void> {
  const now = preview.get();
  if (!now || now.working) return;
  update(now.sessionId, (state) => ({ ...state, working: true }));
  try {
    await run(now);
  } catch (error) {
    report(error, now.sessionId);
  } finally {
    update(now.sessionId, (state) => ({ ...state, working: false }));
  }
}

export const startDevServer = () => act((s) => invoke("dev_run", { sessionId: s.sessionId, workingDir: s.workingDir }));
export const restartDevServer = () => act((s) => invoke("dev_run", { sessionId: s.sessionId, workingDir: s.workingDir, force: true }));
export const stopDevServer = () => act((s) => invoke("dev_stop", { sessionId: s.sessionId }));

export function setAnnotating(on: boolean): void {
  const now = preview.get();
  if (now) preview.set({ ...now, annotating: on });
}

// A message the overlay of the panel's page posted.
// Which of the frame's messages come from the overlay, one document at a time. The proxy puts the
// overlay first in every page, so its first message, "overlay-ready", announces a nonce of its own
// before any script of the page runs, and every later message of it carries that nonce. The
// announcements are gathered until the frame has loaded the document: then the one nonce
// announced is trusted for it, and none when there were several (a page script announced one of
// its own). A message without the trusted nonce is ignored, except the page's title, which the
// page may set anyway.
export type OverlayGate = { announced: string | null; conflicting: boolean; trusted: string | null };

export function newOverlayGate(): OverlayGate {
  return { announced: null, conflicting: false, trusted: null };
}

// The frame has finished loading a document.
export function overlayFrameLoaded(gate: OverlayGate): void {
  gate.trusted = gate.conflicting ? null : gate.announced;
  gate.announced = null;
  gate.conflicting = false;
}

// True when a message from the frame may take effect.
export function admitOverlayMessage(gate: OverlayGate, message: { type?: unknown; nonce?: unknown }): boolean {
  if (message.type === "page-title") return true;
  if (message.type === "overlay-ready") {
    if (typeof message.nonce !== "string" || message.nonce === "" || (gate.announced !== null && gate.announced !== message.nonce)) {
      gate.conflicting = true;
    } else {
      gate.announced = message.nonce;
    }
    return false;
  }
  return gate.trusted !== null && message.nonce === gate.trusted;
}

export function applyOverlayMessage(message: { type?: unknown; title?: unknown; count?: unknown; items?: unknown }): void {
  const now = preview.get();
  if (!now) return;
  if (message.type === "page-title" && typeof message.title === "string") {
    preview.set({ ...now, title: message.title });
  } else if (message.type === "annotate-pause") {
    preview.set({ ...now, annotating: false });
  } else if (message.type === "annotate-batch-submit" && Array.isArray(message.items)) {
    const text = annotationText(message.items as { comment?: unknown; selector?: unknown; label?: unknown }[]);
    if (text) draft.set(draft.get() ? `${draft.get()}\n${text}` : text);
  }
}

// The comments of a batch of annotations as lines of the next message: the element, then the
// comment.
export function annotationText(items: { comment?: unknown; selector?: unknown; label?: unknown }[]): string {
  return items
    .filter((item) => typeof item.comment === "string" && item.comment.trim())
    .map((item) => {
      const where = typeof item.selector === "string" && item.selector ? item.selector : typeof item.label === "string" ? item.label : "";
      return where ? `- ${where}: ${String(item.comment).trim()}` : `- ${String(item.comment).trim()}`;
    })
    .join("\n");
}

// A picture of the region of the window the preview takes (page coordinates), offered to the
// composer for the next message.
export async function screenshotPreview(region: { x: number; y: number; w: number; h: number }): Promise<void> {
  const now = preview.get();
  if (!now) return;
  try {
    const data = await invoke("screenshot_preview_region", region);
    offerAttachments({ images: [{ mediaType: "image/png", data }], files: [] });
  } catch (error) {
    report(error, now.sessionId);
  }
}

// The same region's picture put on the system clipboard, for pasting elsewhere.
export async function copyPreviewScreenshot(region: { x: number; y: number; w: number; h: number }): Promise<void> {
  const now = preview.get();
  if (!now) return;
  try {
    await invoke("screenshot_region", region);
    showNotice(t("previewScreenshotCopied"), now.sessionId);
  } catch (error) {
    report(error, now.sessionId);
  }
}

// A server of the session shown that came up while its panel is closed (the agent started it)
// opens the panel, unless the user turned that off.
function autoOpen(dev: DevStatePayload): void {
  const shown = selected.get()?.session;
  if (!shown || dev.session_id !== shown.id || dev.status !== "running" || !dev.url) return;
  if (preview.get()?.sessionId === shown.id || preferences.get()?.auto_preview_enabled === false) return;
  void openPreview(shown);
}

// The dev server's events, and the panel following the session opened.
export function followPreview(): void {
  listen("dev-status", (payload) => {
    if (!payload || typeof payload.session_id !== "string") return;
    applyStatus(payload as DevStatePayload);
    autoOpen(payload as DevStatePayload);
  });
  listen("dev-log", (payload) => {
    const now = preview.get();
    // Every session's servers write to every window: only the shown session's lines are its log.
    if (!now || typeof payload?.line !== "string" || payload.session_id !== now.sessionId) return;
    preview.set({ ...now, log: [...now.log, payload.line].slice(-kLogLines) });
  });
  selected.subscribe((open) => {
    const now = preview.get();
    if (now && open && open.session.id !== now.sessionId) void openPreview(open.session);
  });
}
