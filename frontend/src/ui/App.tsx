import { t, language } from "../i18n";
import { chooseAndOpenFolder, notice, selected } from "../state/app";
import { useSignal } from "../state/signal";
import { Composer } from "./Composer";
import { Conversation, RewindConflictDialog } from "./Conversation";
import { Icon } from "./icons";
import { Sidebar } from "./Sidebar";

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

export function App() {
  useSignal(language);
  const current = useSignal(selected);
  const message = useSignal(notice);
  return (
    <div class="shell">
      <Sidebar />
      <main class="main">
        {current ? (
          <>
            <header class="main-head">
              <div class="session-title" data-testid="session-title">
                {current.session.name}
              </div>
              <div class="session-path">{current.session.working_dir}</div>
            </header>
            <Conversation state={current.conversation} loading={current.loading} rewindable={current.rewindable} />
            <Composer key={current.session.id} busy={current.busy} conversation={current.conversation} />
          </>
        ) : (
          <Welcome />
        )}
        <RewindConflictDialog />
        {message && (
          <div class="toast" role="alert" onClick={() => notice.set(null)}>
            {message}
          </div>
        )}
      </main>
    </div>
  );
}
