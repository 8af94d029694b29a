// The project's own menu in the sidebar (rename, order, edit, worktree mark, repair of a moved
// folder) and the project dialogs it opens: editing a project, pointing a missing folder at its
// new place, and a new blank workspace.
import type { RefObject } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { t } from "../i18n";
import type { WorkspaceInfo } from "../ipc/types";
import { useSignal } from "../state/signal";
import {
  addProjectFolder,
  closeProjectDialog,
  createBlankFolder,
  createBlankWorkspace,
  dropProjectFolder,
  editBlankWorkspace,
  editProjectDraft,
  editRelocationPath,
  findMovedFolder,
  moveProject,
  openProjectEditor,
  openRelocation,
  projectDialog,
  relocateFolder,
  saveProjectEdit,
  setProjectWorktree,
  type ProjectDialog,
} from "../state/projects";
import { createPermanentWorktree } from "../state/worktrees";
import { useModal } from "./modal";

export interface ProjectMenuItem {
  action: string;
  label: string;
  run: () => void;
  danger?: boolean;
}

export function projectMenuItems(project: WorkspaceInfo, index: number, count: number, onRename: () => void): ProjectMenuItem[] {
  const items: ProjectMenuItem[] = [
    { action: "rename-project", label: t("rename"), run: onRename },
    { action: "edit-project", label: t("projectEdit"), run: () => void openProjectEditor(project) },
  ];
  if (index > 0) items.push({ action: "move-project-up", label: t("projectMoveUp"), run: () => void moveProject(project, -1) });
  if (index < count - 1) items.push({ action: "move-project-down", label: t("projectMoveDown"), run: () => void moveProject(project, 1) });
  if (project.available) {
    items.push({ action: "new-permanent-worktree", label: t("worktreePermanentNew"), run: () => void createPermanentWorktree(project.path) });
  }
  items.push({
    action: "toggle-project-worktree",
    label: project.is_worktree ? t("projectUnmarkWorktree") : t("projectMarkWorktree"),
    run: () => void setProjectWorktree(project, !project.is_worktree),
  });
  if (!project.available || project.folders.some((f) => !f.available)) {
    items.push({ action: "relocate-project", label: t("projectRelocate"), run: () => openRelocation(project) });
  }
  return items;
}

// A press of the mouse outside `box` closes what it holds (a menu).
export function useClickAway(box: RefObject<HTMLElement>, onClose: () => void): void {
  useEffect(() => {
    const away = (event: MouseEvent) => {
      if (!box.current?.contains(event.target as Node)) onClose();
    };
    document.addEventListener("mousedown", away);
    return () => document.removeEventListener("mousedown", away);
  }, [box, onClose]);
}

// A menu of `items` under its button; a click outside closes it.
export function RowMenu({ items, extra, onClose }: { items: ProjectMenuItem[]; extra?: preact.ComponentChildren; onClose: () => void }) {
  const menu = useRef<HTMLDivElement>(null);
  useClickAway(menu, onClose);
  return (
    <div class="menu" ref={menu} role="menu">
      {items.map((item) => (
        <button
          key={item.action}
          role="menuitem"
          class={item.danger ? "danger" : ""}
          data-action={item.action}
          onClick={() => {
            onClose();
            item.run();
          }}
        >
          {item.label}
        </button>
      ))}
      {extra}
    </div>
  );
}

// The dialog's refusal, if any, and its buttons: cancel, and the dialog's own action.
function Footer({ error, action }: { error: string | null; action?: preact.ComponentChildren }) {
  return (
    <>
      {error && (
        <div class="field-error" role="alert" data-testid="project-dialog-error">
          {error}
        </div>
      )}
      <div class="card-actions">
        <span class="dev-bar-space" />
        <button class="secondary" data-action="cancel" onClick={closeProjectDialog}>
          {t("cancel")}
        </button>
        {action}
      </div>
    </>
  );
}

function EditProject({ dialog }: { dialog: Extract<ProjectDialog, { kind: "edit" }> }) {
  const [adding, setAdding] = useState("");
  return (
    <>
      <h2 id="project-dialog-title">{t(dialog.project ? "projectEditTitle" : "projectNewTitle")}</h2>
      <label class="field">
        <span>{t("projectName")}</span>
        <input name="projectName" value={dialog.name} onInput={(event) => editProjectDraft({ name: (event.target as HTMLInputElement).value })} />
      </label>
      <div class="field">
        <span>{t("projectFolders")}</span>
        <ul class="provider-list">
          {dialog.folders.map((folder) => (
            <li key={folder.path} class="provider-row" data-project-folder={folder.path}>
              <label class="check">
                <input type="radio" name="primaryFolder" checked={dialog.primary === folder.path} onChange={() => editProjectDraft({ primary: folder.path })} />
                <span class="mono small">{folder.path}</span>
              </label>
              <div class="muted small">
                {dialog.primary === folder.path && <span class="badge">{t("projectPrimary")}</span>}
                {!folder.available && <span class="badge">{t("unavailable")}</span>}
                {folder.sessions !== null && folder.sessions > 0 && t("projectFolderSessions", { n: folder.sessions })}
              </div>
              {dialog.claims[folder.path] && <div class="field-error">{t("projectFolderClaimed", { name: dialog.claims[folder.path] })}</div>}
              {dialog.folders.length > 1 && (
                <button class="link danger" data-action="drop-project-folder" onClick={() => dropProjectFolder(folder.path)}>
                  {t("remove")}
                </button>
              )}
            </li>
          ))}
        </ul>
        <div class="key-row">
          <input name="addProjectFolder" value={adding} placeholder={t("projectFolderPath")} aria-label={t("projectFolderPath")} onInput={(event) => setAdding((event.target as HTMLInputElement).value)} />
          <button
            class="secondary"
            data-action="add-project-folder"
            disabled={!adding.trim()}
            onClick={() => {
              void addProjectFolder(adding);
              setAdding("");
            }}
          >
            {t("projectFolderAdd")}
          </button>
        </div>
      </div>
      <Footer
        error={dialog.error}
        action={
          <button class="primary" data-action="save-project" disabled={dialog.busy || dialog.folders.length === 0} onClick={() => void saveProjectEdit()}>
            {t(dialog.project ? "save" : "blankCreate")}
          </button>
        }
      />
    </>
  );
}

function RelocateProject({ dialog }: { dialog: Extract<ProjectDialog, { kind: "relocate" }> }) {
  const missing = dialog.project.folders.filter((f) => !f.available);
  return (
    <>
      <h2 id="project-dialog-title">{t("projectRelocateTitle")}</h2>
      <p class="muted">{t("projectRelocateBody")}</p>
      <ul class="muted small">
        {missing.map((f) => (
          <li key={f.id} class="mono">
            {f.path}
          </li>
        ))}
      </ul>
      <div class="key-row">
        <input
          name="relocatePath"
          value={dialog.path}
          placeholder={t("projectRelocatePath")}
          aria-label={t("projectRelocatePath")}
          onInput={(event) => editRelocationPath((event.target as HTMLInputElement).value)}
          onKeyDown={(event) => {
            if (event.key === "Enter") void findMovedFolder();
          }}
        />
        <button class="secondary" data-action="find-moved-folder" disabled={dialog.busy || !dialog.path.trim()} onClick={() => void findMovedFolder()}>
          {t("projectRelocateFind")}
        </button>
      </div>
      {dialog.candidates && dialog.candidates.length === 0 && (
        <div class="muted" role="status" data-testid="relocate-none">
          {t("projectRelocateNone")}
        </div>
      )}
      <ul class="provider-list">
        {dialog.candidates?.map((c) => (
          <li key={c.folder_id} class="provider-row" data-moved-folder={c.folder_id}>
            <div class="provider-name">
              {c.folder_name}
              <span class="badge">{c.matched_by === "git" ? t("projectMatchedByGit") : t("projectMatchedByName")}</span>
            </div>
            <div class="muted small mono">{c.folder_path}</div>
            <button class="primary" data-action="relocate-folder" disabled={dialog.busy} onClick={() => void relocateFolder(c.folder_id)}>
              {t("projectRelocateHere")}
            </button>
          </li>
        ))}
      </ul>
      <Footer error={dialog.error} />
    </>
  );
}

function BlankWorkspace({ dialog }: { dialog: Extract<ProjectDialog, { kind: "blank" }> }) {
  return (
    <>
      <h2 id="project-dialog-title">{t("blankTitle")}</h2>
      <label class="field">
        <span>{t("projectName")}</span>
        <input name="blankName" value={dialog.name} onInput={(event) => void editBlankWorkspace({ name: (event.target as HTMLInputElement).value })} />
      </label>
      <label class="field">
        <span>{t("blankParent")}</span>
        <input name="blankParent" value={dialog.parent} placeholder={t("blankParentDocuments")} onInput={(event) => void editBlankWorkspace({ parent: (event.target as HTMLInputElement).value })} />
      </label>
      {dialog.suggestion && dialog.suggestion !== dialog.name.trim() && (
        <div class="muted small" data-testid="blank-suggestion">
          {t("blankSuggestion", { name: dialog.suggestion })}
        </div>
      )}
      {dialog.made && (
        <div class="muted small" data-testid="blank-folder-made">
          {t("blankFolderMade", { path: dialog.made })}
        </div>
      )}
      <Footer
        error={dialog.error}
        action={
          <>
            <button
              class="secondary"
              data-action="create-blank-folder"
              disabled={dialog.busy || !dialog.name.trim() || !dialog.parent.trim()}
              title={dialog.parent.trim() ? undefined : t("blankFolderNeedsParent")}
              onClick={() => void createBlankFolder()}
            >
              {t("blankFolderOnly")}
            </button>
            <button class="primary" data-action="create-blank" disabled={dialog.busy || !dialog.name.trim()} onClick={() => void createBlankWorkspace()}>
              {t("blankCreate")}
            </button>
          </>
        }
      />
    </>
  );
}

export function ProjectDialogs() {
  const dialog = useSignal(projectDialog);
  const box = useRef<HTMLDivElement>(null);
  useModal(box, dialog !== null, closeProjectDialog);
  if (!dialog) return null;
  return (
    <div class="dialog-backdrop">
      <div class="dialog project-dialog" ref={box} tabIndex={-1} role="dialog" aria-modal="true" aria-labelledby="project-dialog-title" data-testid={dialog.kind === "edit" && !dialog.project ? "project-new-dialog" : `project-${dialog.kind}-dialog`}>
        {dialog.kind === "edit" && <EditProject dialog={dialog} />}
        {dialog.kind === "relocate" && <RelocateProject dialog={dialog} />}
        {dialog.kind === "blank" && <BlankWorkspace dialog={dialog} />}
      </div>
    </div>
  );
}
