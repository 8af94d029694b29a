// The extension pages' controls beside their lists: reloading the MCP servers, the installed
// plugins with "update all", and importing skills (by path, from the folder dialog, or from
// another coding agent's skills).
import { useEffect, useState } from "preact/hooks";
import { t } from "../i18n";
import type { SkillScope } from "../ipc/types";
import {
  chooseSkillFolder,
  discoverable,
  gitCheck,
  importSkill,
  inspectSkill,
  installedPlugins,
  loadDiscoverable,
  loadInstalledPlugins,
  openSkillsFolder,
  pluginJobs,
  skillCandidate,
  skills,
  updateAllPlugins,
  updateAllReport,
} from "../state/extensions";
import { mcpReloading, reloadMcp } from "../state/mcp";
import { useSignal } from "../state/signal";

export function McpReload() {
  const busy = useSignal(mcpReloading);
  return (
    <button class="secondary" data-action="reload-mcp" disabled={busy} onClick={() => void reloadMcp()}>
      {busy ? t("mcpReloading") : t("mcpReload")}
    </button>
  );
}

export function InstalledPlugins() {
  const installed = useSignal(installedPlugins);
  const report = useSignal(updateAllReport);
  const git = useSignal(gitCheck);
  const jobs = useSignal(pluginJobs);
  useEffect(() => void loadInstalledPlugins(), []);
  const busy = !!jobs[""];
  return (
    <div data-testid="installed-plugins">
      <h3>{t("pluginsInstalledTitle")}</h3>
      {git && <div class="muted small" data-testid="git-check">{git.available ? t("pluginsGitFound", { version: git.version ?? "" }) : t("pluginsGitMissing")}</div>}
      {installed && installed.length === 0 && <div class="muted">{t("pluginsInstalledNone")}</div>}
      <ul class="provider-list">
        {installed?.map((p) => (
          <li key={`${p.plugin}@${p.marketplace}`} class={`provider-row${p.enabled ? "" : " disabled"}`} data-installed-plugin={`${p.plugin}@${p.marketplace}`}>
            <div class="provider-name">
              {p.plugin}
              {p.version && <span class="badge">{p.version}</span>}
              {!p.enabled && <span class="badge">{t("providerDisabled")}</span>}
            </div>
            <div class="muted small">{p.marketplace}</div>
          </li>
        ))}
      </ul>
      {installed && installed.length > 0 && (
        <button class="secondary" data-action="update-all-plugins" disabled={busy} onClick={() => void updateAllPlugins()}>
          {busy ? t("pluginsUpdatingAll") : t("pluginsUpdateAll")}
        </button>
      )}
      {report && (
        <div role="status" data-testid="update-all-report">
          {t("pluginsUpdatedAll", { updated: report.updated.length, failed: report.failed.length })}
          {report.failed.length > 0 && <div class="field-error">{report.failed.join(t("listSeparator"))}</div>}
        </div>
      )}
    </div>
  );
}

export function SkillImport() {
  const overview = useSignal(skills);
  const candidate = useSignal(skillCandidate);
  const [path, setPath] = useState("");
  const [scope, setScope] = useState<SkillScope>("global");
  const [outcome, setOutcome] = useState<{ ok: boolean; text: string } | null>(null);
  const found = candidate && candidate.path === path.trim() ? candidate : null;
  const run = async (source: string, name: string) => {
    const refused = await importSkill(scope, source);
    setOutcome(refused ? { ok: false, text: refused } : { ok: true, text: t("skillsImported", { name }) });
  };
  return (
    <div class="skill-import" data-testid="skill-import">
      <h3>{t("skillsImportTitle")}</h3>
      <p class="muted small">{t("skillsImportBody")}</p>
      <div class="key-row">
        <input
          name="skillImportPath"
          value={path}
          placeholder={t("skillsImportPath")}
          aria-label={t("skillsImportPath")}
          onInput={(event) => {
            setPath((event.target as HTMLInputElement).value);
            setOutcome(null);
          }}
        />
        <button
          class="secondary"
          data-action="choose-skill"
          onClick={async () => {
            const chosen = await chooseSkillFolder(t("skillsChooseTitle"));
            if (chosen) {
              setPath(chosen);
              void inspectSkill(chosen);
            }
          }}
        >
          {t("skillsChoose")}
        </button>
        <button class="secondary" data-action="inspect-skill" disabled={!path.trim()} onClick={() => void inspectSkill(path)}>
          {t("skillsInspect")}
        </button>
      </div>
      {found?.error && (
        <div class="field-error" role="alert" data-testid="skill-inspect-error">
          {found.error}
        </div>
      )}
      {found?.skill && (
        <div class="provider-row" data-testid="skill-candidate" data-skill={found.skill.name}>
          <div class="provider-name">{found.skill.name}</div>
          <div class="muted small">{found.skill.description}</div>
          <div class="key-row">
            <select name="skillImportScope" value={scope} aria-label={t("skillScope")} onChange={(event) => setScope((event.target as HTMLSelectElement).value as SkillScope)}>
              <option value="global">{t("skillScopeGlobal")}</option>
              {overview?.project_dir && <option value="project">{t("skillScopeProject")}</option>}
            </select>
            <button class="primary" data-action="import-skill" onClick={() => void run(found.path, found.skill!.name)}>
              {t("skillsImport")}
            </button>
          </div>
        </div>
      )}
      {outcome && (
        <div class={outcome.ok ? "muted" : "field-error"} role={outcome.ok ? "status" : "alert"} data-testid="skill-import-outcome">
          {outcome.text}
        </div>
      )}
      <div class="editor-actions">
        <button class="link" data-action="open-skills-folder" onClick={() => void openSkillsFolder("global")}>
          {t("skillsOpenDir")}
        </button>
      </div>
      <DiscoverableSkills onImport={run} />
    </div>
  );
}

function DiscoverableSkills({ onImport }: { onImport: (source: string, name: string) => Promise<void> }) {
  const groups = useSignal(discoverable);
  useEffect(() => void loadDiscoverable(), []);
  if (!groups) return null;
  return (
    <div data-testid="discoverable-skills">
      <h3>{t("skillsDiscoverTitle")}</h3>
      {groups.length === 0 && <div class="muted small">{t("skillsDiscoverNone")}</div>}
      {groups.map((group) => (
        <div key={group.path} data-tool={group.tool}>
          <div class="muted small">
            {group.tool} · {group.path}
          </div>
          <ul class="provider-list">
            {group.skills.map((s) => (
              <li key={s.source_path} class="provider-row" data-discoverable-skill={s.name}>
                <div class="provider-name">{s.name}</div>
                <div class="muted small">{s.description}</div>
                <button class="link" data-action="import-discovered-skill" onClick={() => void onImport(s.source_path, s.name)}>
                  {t("skillsImport")}
                </button>
              </li>
            ))}
          </ul>
        </div>
      ))}
    </div>
  );
}
