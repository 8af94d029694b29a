import { useEffect, useRef, useState } from "preact/hooks";
import { language, setLanguage, t } from "../i18n";
import type { SessionMeta, WorkspaceInfo } from "../ipc/types";
import {
  chooseAndOpenFolder,
  createGeneralSession,
  createProjectSession,
  forkSession,
  generalSessions,
  projectSessions,
  projects,
  renameSession,
  search,
  searchResults,
  selected,
  selectSession,
  setPinned,
} from "../state/app";
import { useSignal } from "../state/signal";
import { deleteSession, removeProject } from "../state/removal";
import { openSettings } from "../state/settings";
import { sessionSwitchHint, withKey } from "../state/keys";
import { openChanges } from "../state/changes";
import { closeContinuity, openContinuity } from "../state/continuity";
import { openWorktreeDialog, removeWorktreeSession } from "../state/worktrees";
import { exportConversation } from "../state/exportChat";
import { waitingSessions } from "../state/otherSessions";
import { baseName, relativeTime } from "./format";
import { orderedProjects, openBlankWorkspace, openNewProject, renameProject } from "../state/projects";
import { projectMenuItems, RowMenu, useClickAway } from "./ProjectMenu";
import { OpenInFailure, OpenInItems } from "./OpenIn";
import { openSessionWindow } from "../state/openIn";
import { Icon } from "./icons";

function SessionMenu({ session, onRename, onClose }: { session: SessionMeta; onRename: () => void; onClose: () => void }) {
  const menu = useRef<HTMLDivElement>(null);
  useClickAway(menu, onClose);
  const act = (action: () => void) => () => {
    onClose();
    action();
  };
  return (
    <div class="menu" ref={menu} role="menu">
      <button role="menuitem" data-action="rename" onClick={act(onRename)}>
        {t("rename")}
      </button>
      <button role="menuitem" data-action="pin" onClick={act(() => void setPinned(session, session.pinned_at === null))}>
        {session.pinned_at === null ? t("pin") : t("unpin")}
      </button>
      <button role="menuitem" data-action="fork" onClick={act(() => void forkSession(session))}>
        {t("fork")}
      </button>
      <button role="menuitem" data-action="export-markdown" onClick={act(() => void exportConversation(session, "markdown"))}>
        {t("exportMarkdown")}
      </button>
      <button role="menuitem" data-action="export-json" onClick={act(() => void exportConversation(session, "json"))}>
        {t("exportJson")}
      </button>
      {session.kind === "project" && (
        <button role="menuitem" data-action="new-worktree-session" onClick={act(() => void openWorktreeDialog(session))}>
          {t("worktreeNew")}
        </button>
      )}
      {session.is_worktree && (
        <button role="menuitem" class="danger" data-action="remove-worktree" onClick={act(() => void removeWorktreeSession(session))}>
          {t("worktreeRemove")}
        </button>
      )}
      <button role="menuitem" class="danger" data-action="delete" onClick={act(() => void deleteSession(session))}>
        {t("delete")}
      </button>
      <button role="menuitem" data-action="open-session-window" onClick={act(() => void openSessionWindow(session.working_dir, session.id))}>
        {t("openSessionWindow")}
      </button>
      {session.kind === "project" && <OpenInItems place={`session:${session.id}`} path={session.working_dir} onDone={onClose} />}
    </div>
  );
}

function SessionRow({ session, snippet }: { session: SessionMeta; snippet?: string }) {
  const current = useSignal(selected);
  const waiting = useSignal(waitingSessions).has(session.id);
  const [menu, setMenu] = useState(false);
  const [editing, setEditing] = useState(false);
  const [name, setName] = useState(session.name);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (editing) input.current?.select();
  }, [editing]);
  const active = current?.session.id === session.id;
  const commit = () => {
    setEditing(false);
    void renameSession(session, name);
  };
  if (editing) {
    return (
      <div class="session-row editing">
        <input
          ref={input}
          class="rename-input"
          value={name}
          aria-label={t("rename")}
          onInput={(event) => setName((event.target as HTMLInputElement).value)}
          onKeyDown={(event) => {
            if (event.key === "Enter") commit();
            if (event.key === "Escape") {
              setName(session.name);
              setEditing(false);
            }
          }}
          onBlur={commit}
        />
      </div>
    );
  }
  return (
    <div class={`session-row${active ? " active" : ""}`} data-session-id={session.id}>
      <button class="session-main" onClick={() => {
          closeContinuity();
          void selectSession(session);
        }} onDblClick={() => setEditing(true)}>
        {session.pinned_at !== null && (
          <span class="pinned" title={t("pinned")}>
            <Icon name="pin" size={12} />
          </span>
        )}
        {session.is_worktree && (
          <span class="worktree-mark" data-testid="worktree-mark" title={t("worktreeSession")}>
            <Icon name="branch" size={12} />
          </span>
        )}
        <span class="session-name">{session.name}</span>
        {waiting && (
          <span class="session-waiting" data-testid="session-waiting" title={t("sessionWaiting")}>
            {t("sessionWaiting")}
          </span>
        )}
        <span class="session-time">{relativeTime(session.updated_at)}</span>
        {snippet && <span class="session-snippet">{snippet}</span>}
      </button>
      <button class="row-action" title={t("more")} aria-label={t("more")} onClick={() => setMenu(!menu)}>
        <Icon name="more" />
      </button>
      <OpenInFailure place={`session:${session.id}`} />
      {menu && (
        <SessionMenu
          session={session}
          onRename={() => {
            setName(session.name);
            setEditing(true);
          }}
          onClose={() => setMenu(false)}
        />
      )}
    </div>
  );
}

function ProjectGroup({ project, sessions, index, count }: { project: WorkspaceInfo; sessions: SessionMeta[]; index: number; count: number }) {
  const [open, setOpen] = useState(true);
  const [menu, setMenu] = useState(false);
  const [renaming, setRenaming] = useState<string | null>(null);
  const title = project.display_name || project.name || baseName(project.path);
  const commitRename = () => {
    if (renaming === null) return;
    setRenaming(null);
    if (renaming !== title) void renameProject(project, renaming);
  };
  return (
    <div class={`project${project.available ? "" : " unavailable"}`} data-project-id={project.id}>
      <div class="group-head">
        {renaming !== null ? (
          <input
            class="rename-input"
            name="projectRename"
            value={renaming}
            aria-label={t("rename")}
            ref={(input) => input?.focus()}
            onInput={(event) => setRenaming((event.target as HTMLInputElement).value)}
            onKeyDown={(event) => {
              if (event.key === "Enter") commitRename();
              if (event.key === "Escape") setRenaming(null);
            }}
            onBlur={commitRename}
          />
        ) : (
          <button class="group-title" onClick={() => setOpen(!open)} title={project.path}>
            <span class={`chevron${open ? " open" : ""}`} aria-hidden="true" />
            <Icon name="folder" />
            <span class="project-name">{title}</span>
            {!project.available && <span class="badge">{t("unavailable")}</span>}
          </button>
        )}
        <button class="row-action" data-action="project-menu" title={t("more")} aria-label={t("more")} onClick={() => setMenu(!menu)}>
          <Icon name="more" />
        </button>
        {menu && (
          <RowMenu
            items={projectMenuItems(project, index, count, () => setRenaming(title))}
            extra={project.available && <OpenInItems place={`project:${project.id}`} path={project.path} onDone={() => setMenu(false)} />}
            onClose={() => setMenu(false)}
          />
        )}
        <button
          class="row-action"
          data-action="new-session"
          title={withKey(t("newSession"), "newSession")}
          aria-label={t("newSession")}
          onClick={() => void createProjectSession(project)}
        >
          <Icon name="plus" />
        </button>
        <button
          class="row-action"
          data-action="project-changes"
          title={t("changesOf")}
          aria-label={t("changesOf")}
          disabled={!project.available}
          onClick={() => void openChanges({ workingDir: project.path, sessionId: null, projectId: project.id })}
        >
          <Icon name="branch" />
        </button>
        <button
          class="row-action"
          data-action="remove-project"
          title={t("removeProject")}
          aria-label={t("removeProject")}
          onClick={() => void removeProject(project, title)}
        >
          <Icon name="close" />
        </button>
      </div>
      <OpenInFailure place={`project:${project.id}`} />
      {open && (
        <div class="group-sessions">
          {sessions.length === 0 ? <div class="muted small">{t("noSessions")}</div> : sessions.map((s) => <SessionRow key={s.id} session={s} />)}
        </div>
      )}
    </div>
  );
}

export function Sidebar() {
  const list = useSignal(projects);
  const byProject = useSignal(projectSessions);
  const general = useSignal(generalSessions);
  const hits = useSignal(searchResults);
  const lang = useSignal(language);
  const [query, setQuery] = useState("");
  useEffect(() => {
    const timer = setTimeout(() => void search(query), 200);
    return () => clearTimeout(timer);
  }, [query]);
  return (
    <aside class="sidebar">
      <div class="brand">
        <span class="logo" aria-hidden="true">K</span>
        <span class="brand-name">{t("appName")}</span>
      </div>
      <div class="sidebar-actions">
        <button class="primary" data-action="open-folder" onClick={() => void chooseAndOpenFolder(t("openFolderTitle"))}>
          <Icon name="folder" />
          {t("openFolder")}
        </button>
        <button class="secondary" data-action="new-general" onClick={() => void createGeneralSession()}>
          <Icon name="chat" />
          {t("newGeneralSession")}
        </button>
        <button class="secondary" data-action="new-blank-workspace" onClick={() => openBlankWorkspace(t("blankDefaultName"))}>
          <Icon name="plus" />
          {t("blankNew")}
        </button>
        <button class="secondary" data-action="open-continuity" onClick={openContinuity}>
          <Icon name="chat" />
          {t("continuityOpen")}
        </button>
      </div>
      <label class="search">
        <Icon name="search" />
        <input
          type="search"
          value={query}
          placeholder={t("searchPlaceholder")}
          aria-label={t("searchPlaceholder")}
          title={withKey(t("searchScope"), "searchSessions")}
          onInput={(event) => setQuery((event.target as HTMLInputElement).value)}
        />
      </label>
      <nav class="tree" title={sessionSwitchHint()}>
        {hits !== null && query.trim() ? (
          <section class="search-results">
            {hits.length === 0 ? (
              <div class="muted small" data-testid="search-empty">
                {t("searchEmpty")}
                <div data-testid="search-scope">{t("searchScope")}</div>
              </div>
            ) : (
              hits.map((hit) => <SessionRow key={hit.id} session={hit} snippet={hit.match_snippet} />)
            )}
          </section>
        ) : (
          <>
            <div class="section-title section-title-row">
              <span>{t("projects")}</span>
              <button class="link small" data-action="new-project" title={t("projectNewTitle")} onClick={openNewProject}>
                {t("projectNew")}
              </button>
            </div>
            {list.length === 0 && <div class="muted small empty-projects">{t("noProjects")}</div>}
            {orderedProjects(list).map((project, index) => (
              <ProjectGroup key={project.id} project={project} sessions={byProject[project.id] ?? []} index={index} count={list.length} />
            ))}
            <div class="section-title">{t("general")}</div>
            <div class="group-sessions general">
              {general.length === 0 ? <div class="muted small">{t("noSessions")}</div> : general.map((s) => <SessionRow key={s.id} session={s} />)}
            </div>
          </>
        )}
      </nav>
      <div class="sidebar-foot">
        <button class="link" data-action="language" onClick={() => setLanguage(lang === "zh" ? "en" : "zh")}>
          <Icon name="globe" />
          {t("language")}
        </button>
        <button class="link" data-action="settings" title={withKey(t("settings"), "settings")} onClick={() => openSettings()}>
          <Icon name="settings" />
          {t("settings")}
        </button>
      </div>
    </aside>
  );
}
