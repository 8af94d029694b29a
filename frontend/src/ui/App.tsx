import { useEffect } from "preact/hooks";
import { t, language } from "../i18n";
import {
  chooseAndOpenFolder,
  createGeneralSession,
  createProjectSession,
  generalSessions,
  projectSessions,
  projects,
  selected,
  selectSession,
  sessionWindow,
  turnFiles,
  viewKey,
} from "../state/app";
import type { SessionMeta } from "../ipc/types";
import { closeContinuity } from "../state/continuity";
import { orderedProjects } from "../state/projects";
import { listen } from "../ipc/client";
import { editingKey, isKeyAction, isTextField, keyAction, neighbourSession, sessionOrder, withKey, type KeyAction } from "../state/keys";
import { dismissNotice, notices, visibleNotices } from "../state/notices";
import { useSignal } from "../state/signal";
import { Composer } from "./Composer";
import { ContextGauge } from "./ContextGauge";
import { ConfirmDialog } from "./ConfirmDialog";
import { ContinuityView } from "./ContinuityView";
import { dismissInterrupted, interrupted, resumeInterrupted } from "../state/interrupted";
import { Conversation, RestoreFilesDialog, RewindConflictDialog } from "./Conversation";
import { GoalPanel } from "./GoalPanel";
import { Icon } from "./icons";
import { loadOnce, useLoaded, useLoadedWhen } from "./lazy";
import { PlanBar } from "./PlanBar";
import { SessionAnchor } from "./SessionAnchor";
import { SessionSettings } from "./SessionSettings";
import { Sidebar } from "./Sidebar";
import { UpdateDialog } from "./UpdateDialog";
import { closeSettings, hasUsableProvider, loadProviders, openSettings, providersConfig, view } from "../state/settings";
import { changes, openChanges } from "../state/changes";
import { quickOpen, quickOpenForPage } from "../state/files";
import { preview, togglePreview } from "../state/preview";
import { terminals, toggleTerminals } from "../state/terminal";
import { PreviewPanel } from "./PreviewPanel";
import { TerminalPanel } from "./TerminalPanel";
import { WorktreeDialog } from "./WorktreeDialog";
import { ProjectDialogs } from "./ProjectMenu";

// The settings pages are a fifth of the page's first script, and the first screen never shows them:
// they load when the settings are first opened.
const loadSettings = loadOnce(() => import("./Settings"));

function SettingsScreen() {
  const pages = useLoaded(loadSettings);
  return pages ? <pages.Settings /> : null;
}

// The quick-open dialog and the changes panel, with the list virtualiser they share, load when
// first opened.
const loadQuickOpen = loadOnce(() => import("./QuickOpen"));
const loadChangesPanel = loadOnce(() => import("./ChangesPanel"));

function QuickOpenDialog() {
  const wanted = useSignal(quickOpen) !== null;
  const dialog = useLoadedWhen(loadQuickOpen, wanted);
  return dialog ? <dialog.QuickOpen /> : null;
}

function ChangesSide() {
  const wanted = useSignal(changes) !== null;
  const panel = useLoadedWhen(loadChangesPanel, wanted);
  return panel ? <panel.ChangesPanel /> : null;
}

function Welcome() {
  return (
    <div class="welcome">
      <div class="welcome-mark" aria-hidden="true">K</div>
      <h1>{t("welcomeTitle")}</h1>
      <p>{t("welcomeBody")}</p>
      <button class="primary large" onClick={() => void chooseAndOpenFolder(t("openFolderTitle"))}>
        <Icon name="folder" />
        {t("openFolder")}
      </button>
    </div>
  );
}

// The turn cut off when the program last ended, offered to run again.
function InterruptedOffer({ sessionId, busy }: { sessionId: string; busy: boolean }) {
  const offer = useSignal(interrupted);
  if (!offer || offer.sessionId !== sessionId || busy) return null;
  return (
    <div class="interrupted-offer" data-testid="interrupted-offer" role="note">
      <strong>{t("interruptedTitle")}</strong>
      <div class="interrupted-prompt">{offer.turn.userText}</div>
      <div class="card-actions">
        <button class="primary" data-action="resume-interrupted" onClick={() => void resumeInterrupted()}>
          {t("interruptedResume")}
        </button>
        <button class="secondary" data-action="clear-interrupted" onClick={dismissInterrupted}>
          {t("interruptedClear")}
        </button>
      </div>
    </div>
  );
}

function FirstRun() {
  return (
    <div class="first-run" data-testid="first-run" role="note">
      <strong>{t("firstRunTitle")}</strong>
      <p>{t("firstRunBody")}</p>
      <button class="primary" data-action="open-provider-settings" onClick={() => openSettings()}>
        {t("openProviderSettings")}
      </button>
    </div>
  );
}

// A session chosen by a key is shown as a click on its row shows it, out of the settings too.
function showSession(session: SessionMeta): void {
  closeContinuity();
  closeSettings();
  void selectSession(session);
}

// A key or a menu item does nothing while a dialog waits for its answer.
const dialogOpen = () => document.querySelector(".dialog-backdrop") !== null;

function runKeyAction(action: KeyAction): void {
  const current = selected.get();
  // A session's own window has no sidebar: only the keys of its page work there.
  if (sessionWindow.get() !== null && action !== "quickOpen" && action !== "changes") return;
  switch (action) {
    case "quickOpen":
      quickOpenForPage();
      return;
    case "newSession": {
      // Beside the session open (a general one beside a general one); with none open, in the
      // first project listed, as quick open chooses.
      const list = orderedProjects(projects.get()).filter((p) => p.available);
      const project = current ? list.find((p) => p.id === current.session.project_id) : list[0];
      closeContinuity();
      closeSettings();
      void (project ? createProjectSession(project) : createGeneralSession());
      return;
    }
    case "settings":
      openSettings();
      return;
    case "searchSessions": {
      const field = document.querySelector<HTMLInputElement>(".sidebar .search input");
      field?.focus();
      field?.select();
      return;
    }
    case "nextSession":
    case "previousSession": {
      const order = sessionOrder(projects.get(), projectSessions.get(), generalSessions.get());
      const next = neighbourSession(order, current?.session.id ?? null, action === "nextSession" ? 1 : -1);
      if (next) showSession(next);
      return;
    }
    case "changes":
      if (current) void openChanges(changesTarget(current.session));
      return;
  }
}

const changesTarget = (session: SessionMeta) => ({ workingDir: session.working_dir, sessionId: session.id, projectId: session.project_id });

export function App() {
  useSignal(language);
  const current = useSignal(selected);
  const changedFiles = useSignal(turnFiles);
  const shown = visibleNotices(useSignal(notices), current?.session.id ?? null);
  const screen = useSignal(view);
  const ownWindow = useSignal(sessionWindow) !== null;
  const ready = hasUsableProvider(useSignal(providersConfig));
  // The providers as they are when a session opens (they may have been saved elsewhere).
  const openId = current?.session.id;
  useEffect(() => {
    if (window.__KELVANE__) void loadProviders();
  }, [openId]);
  // Undo and redo in any text field; the window's keys, none while a dialog holds the page.
  useEffect(() => {
    const keys = (event: KeyboardEvent) => {
      const editing = editingKey(event);
      if (editing && isTextField(event.target)) {
        event.preventDefault();
        document.execCommand(editing);
        return;
      }
      const action = keyAction(event);
      if (!action || dialogOpen()) return;
      event.preventDefault();
      runKeyAction(action);
    };
    document.addEventListener("keydown", keys);
    // The window's Session menu names the same actions, and waits on a dialog as the keys do.
    const chosen = listen("menu:key-action", (payload) => {
      if (isKeyAction(payload?.action) && !dialogOpen()) runKeyAction(payload.action);
    });
    return () => {
      document.removeEventListener("keydown", keys);
      chosen();
    };
  }, []);
  const panel = useSignal(changes);
  const previewed = useSignal(preview);
  const terminalsShown = useSignal(terminals).open;
  return (
    <div class={ownWindow ? "shell session-window" : "shell"}>
      {!ownWindow && <Sidebar />}
      <main class="main">
        {screen === "settings" ? (
          <SettingsScreen />
        ) : screen === "continuity" ? (
          <ContinuityView />
        ) : current ? (
          <div class="chat-column">
            <header class="main-head">
              <div class="session-title" data-testid="session-title">
                {current.session.name}
              </div>
              <div class="session-path">{current.session.working_dir}</div>
              <div class="head-controls">
                <SessionSettings session={current.session} />
                <SessionAnchor session={current.session} />
                <PlanBar session={current.session} />
              </div>
              <div class="head-actions">
                <button
                  class={`secondary head-action${panel?.target.sessionId === current.session.id ? " on" : ""}`}
                  data-action="show-changes"
                  title={withKey(t("changes"), "changes")}
                  onClick={() => void openChanges(changesTarget(current.session))}
                >
                  {t("changes")}
                </button>
                <button
                  class={`secondary head-action${previewed?.sessionId === current.session.id ? " on" : ""}`}
                  data-action="show-preview"
                  onClick={() => togglePreview(current.session)}
                >
                  {t("preview")}
                </button>
                <button
                  class={`secondary head-action${terminalsShown ? " on" : ""}`}
                  data-action="show-terminal-panel"
                  onClick={() => toggleTerminals(current.session.working_dir)}
                >
                  {t("terminal")}
                </button>
              </div>
            </header>
            {!ready && <FirstRun />}
            <GoalPanel key={current.session.id} session={current.session} />
            <Conversation
              key={viewKey(current.session.id)}
              state={current.conversation}
              loading={current.loading}
              rewindable={current.rewindable}
              earlier={current.earlier ?? 0}
              changedFiles={changedFiles?.sessionId === current.session.id ? changedFiles.byPrompt : {}}
            />
            <InterruptedOffer sessionId={current.session.id} busy={current.busy} />
            <ContextGauge sessionId={current.session.id} conversation={current.conversation} />
            <Composer key={viewKey(current.session.id)} ready={ready} busy={current.busy} conversation={current.conversation} />
          </div>
        ) : ownWindow ? null : (
          <Welcome />
        )}
        {/* Kept while another screen shows, so that the terminals' screens keep what they printed. */}
        <TerminalPanel visible={screen === "chat"} />
        <QuickOpenDialog />
        <WorktreeDialog />
        <ProjectDialogs />
        <RestoreFilesDialog />
        <RewindConflictDialog />
        <ConfirmDialog />
        <UpdateDialog />
        {shown.length > 0 && (
          <div class="toasts">
            {shown.map((n) => (
              <div key={n.id} class="toast" role="alert" data-notice-id={n.id} onClick={() => dismissNotice(n.id)}>
                {n.text}
              </div>
            ))}
          </div>
        )}
      </main>
      {screen === "chat" && <ChangesSide />}
      {screen === "chat" && <PreviewPanel />}
    </div>
  );
}
