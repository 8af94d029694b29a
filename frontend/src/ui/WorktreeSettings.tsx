// The worktrees page of the settings: every project's worktree sessions and the environments
// stored for projects.
import { useEffect } from "preact/hooks";
import { t } from "../i18n";
import { useSignal } from "../state/signal";
import { loadWorktreeOverview, worktreeOverview } from "../state/worktrees";
import { dateTime } from "./format";

export function WorktreeSettings() {
  const overview = useSignal(worktreeOverview);
  useEffect(() => void loadWorktreeOverview(), []);
  if (!overview) return null;
  return (
    <section data-testid="worktree-settings">
      <h3>{t("worktreesTitle")}</h3>
      {overview.worktrees.length === 0 && <div class="muted">{t("worktreesNone")}</div>}
      <ul class="provider-list">
        {overview.worktrees.map((w) => (
          <li key={w.sessionId} class="provider-row" data-worktree-session={w.sessionId}>
            <div class="provider-name">
              {w.sessionName}
              <span class="badge">{w.projectName}</span>
              {w.gitRef && <span class="badge">{w.gitRef}</span>}
            </div>
            <div class="muted small mono">{w.worktreeDir}</div>
            <div class="muted small">{t("worktreeMessages", { n: w.messageCount, time: dateTime(w.createdAt) })}</div>
          </li>
        ))}
      </ul>
      <h3>{t("environmentsTitle")}</h3>
      {overview.environments.length === 0 && <div class="muted">{t("environmentsNone")}</div>}
      <ul class="provider-list">
        {overview.environments.map((e) => (
          <li key={e.projectDir} class="provider-row" data-environment={e.projectDir}>
            <div class="provider-name">{e.name}</div>
            <div class="muted small mono">{e.projectDir}</div>
          </li>
        ))}
      </ul>
    </section>
  );
}
