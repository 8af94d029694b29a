// The extension screens of the settings: MCP servers, marketplaces and plugins, capabilities and
// skills.
import { useCallback, useEffect, useState } from "preact/hooks";
import { t, type TextKey } from "../i18n";
import type { SkillScope, SkillWarning } from "../ipc/types";
import {
  blankMcpForm,
  connectionsOf,
  mcpFormFromView,
  validateMcpForm,
  type McpConnection,
  type McpErrors,
  type McpForm,
} from "../settings/mcpForm";
import {
  addCapability,
  addMarketplace,
  capabilities,
  capabilityPlan,
  createSkill,
  deleteSkill,
  editSkill,
  installPlugin,
  loadCapabilities,
  loadMarket,
  loadSkills,
  market,
  pluginJobs,
  pluginKey,
  previewCapability,
  removeCapability,
  removeMarketplace,
  setPluginEnabled,
  setSkillEnabled,
  skills,
  syncMarketplaces,
  uninstallPlugin,
  updatePlugin,
  type PluginJob,
} from "../state/extensions";
import { settingsFolder } from "../state/extensions";
import type { ResolvedCapability, ResolvedDependency } from "../ipc/capabilityTypes";
import {
  deleteMcpServer,
  loadMcp,
  mcpConfig,
  mcpConnections,
  mcpProject,
  openMcpFile,
  saveMcpServer,
  setMcpEnabled,
  testMcpServer,
  trustMcpProject,
  type McpTestOutcome,
} from "../state/mcp";
import { useSignal } from "../state/signal";
import { AddRow, FieldError, TrustedText, useEscapeFirst } from "./SettingsParts";
import { InstalledPlugins, McpReload, SkillImport } from "./ExtensionExtras";

const connectionText: Record<string, TextKey> = {
  connecting: "mcpConnecting",
  connected: "mcpConnected",
  blocked: "mcpBlocked",
  failed: "mcpFailed",
  disconnected: "mcpDisconnected",
};

function ConnectionStates({ list }: { list: McpConnection[] }) {
  return (
    <div class="mcp-connections">
      {list.map((c) => (
        <span key={c.workingDir} class={`mcp-state state-${c.state}`} data-state={c.state} title={c.error ?? c.workingDir}>
          {t(connectionText[c.state] ?? "mcpDisconnected")}
          {c.error ? `${t("labelSeparator")}${c.error}` : ""}
        </span>
      ))}
    </div>
  );
}

// The servers the project's own `.mcp.json` brings: held back (`blocked`) until the user has read
// the file and trusted it as shown.
function McpProjectServers({ userServers }: { userServers: string[] }) {
  const project = useSignal(mcpProject);
  const connections = useSignal(mcpConnections);
  const folder = settingsFolder();
  if (!project?.exists) return null;
  const own = Object.values(connections).filter((c) => c.workingDir === folder && !userServers.includes(c.server));
  const names = [...new Set(own.map((c) => c.server))].sort();
  return (
    <div data-testid="mcp-project">
      <h3>{t("mcpProjectTitle")}</h3>
      <ul class="provider-list">
        {names.map((name) => (
          <li key={name} class="provider-row" data-mcp-server={name} data-scope="project">
            <div class="provider-name">{name}</div>
            <ConnectionStates list={connectionsOf(connections, name).filter((c) => c.workingDir === folder)} />
          </li>
        ))}
      </ul>
      <TrustedText
        testId="mcp-project-file"
        file={project.file}
        trusted={project.trusted}
        content={project.content}
        offered={true}
        hint="mcpProjectTrustHint"
        trustLabel="mcpProjectTrust"
        trust={() => trustMcpProject(project)}
      />
    </div>
  );
}

function McpEditor({ initial, taken, onDone }: { initial: McpForm; taken: string[]; onDone: () => void }) {
  const [form, setForm] = useState(initial);
  const [errors, setErrors] = useState<McpErrors>({});
  const [saveError, setSaveError] = useState<string | null>(null);
  const set = (change: Partial<McpForm>) => setForm({ ...form, ...change });
  const text = (field: "name" | "command" | "url" | "timeout" | "autoApprove") => ({
    name: field,
    value: form[field],
    onInput: (event: Event) => set({ [field]: (event.target as HTMLInputElement).value }),
  });
  const area = (field: "args" | "env" | "headers") => ({
    name: field,
    value: form[field],
    rows: 3,
    spellcheck: false,
    onInput: (event: Event) => set({ [field]: (event.target as HTMLTextAreaElement).value }),
  });
  const save = async () => {
    const found = validateMcpForm(form, taken);
    setErrors(found);
    if (Object.keys(found).length) return;
    const refused = await saveMcpServer(form);
    setSaveError(refused);
    if (!refused) onDone();
  };
  return (
    <div class="provider-editor mcp-editor" data-testid="mcp-editor">
      <label class="field">
        <span>{t("mcpName")}</span>
        <input {...text("name")} disabled={!form.isNew} />
        <FieldError errors={errors} field="name" />
      </label>
      <label class="field">
        <span>{t("mcpType")}</span>
        <select name="type" value={form.type} onChange={(event) => set({ type: (event.target as HTMLSelectElement).value as McpForm["type"] })}>
          <option value="stdio">{t("mcpStdio")}</option>
          <option value="sse">{t("mcpHttp")}</option>
        </select>
      </label>
      {form.type === "stdio" ? (
        <>
          <label class="field">
            <span>{t("mcpCommand")}</span>
            <input {...text("command")} placeholder="npx" />
            <FieldError errors={errors} field="command" />
          </label>
          <label class="field">
            <span>{t("mcpArgs")}</span>
            <textarea {...area("args")} />
          </label>
        </>
      ) : (
        <>
          <label class="field">
            <span>{t("mcpUrl")}</span>
            <input {...text("url")} placeholder="https://" />
            <FieldError errors={errors} field="url" />
          </label>
          <label class="field">
            <span>{t("mcpHeaders")}</span>
            <textarea {...area("headers")} placeholder="Authorization: Bearer …" />
            <FieldError errors={errors} field="headers" />
          </label>
        </>
      )}
      <label class="field">
        <span>{t("mcpEnv")}</span>
        <textarea {...area("env")} placeholder="KEY=value" />
        <FieldError errors={errors} field="env" />
        {!form.isNew && <span class="muted small">{t("mcpSecretsKept")}</span>}
      </label>
      <label class="field">
        <span>{t("mcpTimeout")}</span>
        <input {...text("timeout")} inputMode="decimal" />
        <FieldError errors={errors} field="timeout" />
      </label>
      <label class="field">
        <span>{t("mcpAutoApprove")}</span>
        <input {...text("autoApprove")} />
      </label>
      <label class="check">
        <input type="checkbox" name="trust" checked={form.trust} onChange={(event) => set({ trust: (event.target as HTMLInputElement).checked })} />
        {t("mcpTrust")}
      </label>
      {saveError && (
        <div class="field-error" role="alert">
          {saveError}
        </div>
      )}
      <div class="editor-actions">
        <button class="secondary" data-action="cancel" onClick={onDone}>
          {t("cancel")}
        </button>
        <button class="primary" data-action="save-mcp" onClick={() => void save()}>
          {t("save")}
        </button>
      </div>
    </div>
  );
}

export function McpSettings() {
  const config = useSignal(mcpConfig);
  const connections = useSignal(mcpConnections);
  const [editing, setEditing] = useState<McpForm | null>(null);
  const [tests, setTests] = useState<Record<string, McpTestOutcome | "testing">>({});
  useEffect(() => void loadMcp(), []);
  useEscapeFirst(editing !== null, useCallback(() => setEditing(null), []));
  const names = config?.servers.map((s) => s.name) ?? [];
  const test = async (name: string) => {
    setTests((all) => ({ ...all, [name]: "testing" }));
    const outcome = await testMcpServer(name);
    setTests((all) => ({ ...all, [name]: outcome }));
  };
  if (editing) return <McpEditor key={editing.name} initial={editing} taken={names} onDone={() => setEditing(null)} />;
  return (
    <section data-testid="mcp-settings">
      <p class="muted">{t("mcpBody")}</p>
      {names.length === 0 && <div class="muted">{t("mcpNone")}</div>}
      <ul class="provider-list">
        {config?.servers.map((server) => {
          const outcome = tests[server.name];
          return (
            <li key={server.name} class={`provider-row${server.enabled ? "" : " disabled"}`} data-mcp-server={server.name}>
              <div class="provider-name">
                {server.name}
                {!server.enabled && <span class="badge">{t("providerDisabled")}</span>}
                {server.trust && <span class="badge">{t("mcpTrusted")}</span>}
              </div>
              <div class="muted small">{server.type === "stdio" ? [server.command, ...server.args].join(" ") : server.url}</div>
              {Object.keys(server.env).length > 0 && (
                <div class="muted small mono" data-testid="mcp-env">
                  {Object.entries(server.env)
                    .map(([key, value]) => `${key}=${value}`)
                    .join("  ")}
                </div>
              )}
              <ConnectionStates list={connectionsOf(connections, server.name)} />
              {outcome && (
                <div class={`test-result ${outcome === "testing" ? "" : outcome.ok ? "ok" : "failed"}`} data-testid="mcp-test-result" role="status">
                  {outcome === "testing" ? t("testing") : outcome.message}
                </div>
              )}
              <div class="provider-actions">
                <button class="link" data-action="test-mcp" disabled={outcome === "testing"} onClick={() => void test(server.name)}>
                  {t("mcpTest")}
                </button>
                <button class="link" data-action="edit-mcp" onClick={() => setEditing(mcpFormFromView(server))}>
                  {t("edit")}
                </button>
                <button class="link" data-action="toggle-mcp" onClick={() => void setMcpEnabled(server.name, !server.enabled)}>
                  {server.enabled ? t("disable") : t("enable")}
                </button>
                <button class="link danger" data-action="delete-mcp" onClick={() => void deleteMcpServer(server.name)}>
                  {t("delete")}
                </button>
              </div>
            </li>
          );
        })}
      </ul>
      <div class="editor-actions">
        <button class="primary" data-action="add-mcp" onClick={() => setEditing(blankMcpForm())}>
          + {t("mcpAdd")}
        </button>
        <button class="secondary" data-action="open-mcp-file" onClick={() => void openMcpFile()}>
          {t("mcpOpenFile")}
        </button>
        <McpReload />
      </div>
      {/* Below the actions: it comes after the first reading and must not move them. */}
      <McpProjectServers userServers={names} />
    </section>
  );
}

const jobText: Record<PluginJob, TextKey> = {
  installing: "jobInstalling",
  updating: "jobUpdating",
  uninstalling: "jobUninstalling",
  switching: "jobSwitching",
  syncing: "jobSyncing",
  adding: "jobAdding",
};

export function PluginSettings() {
  const overview = useSignal(market);
  const jobs = useSignal(pluginJobs);
  useEffect(() => void loadMarket(), []);
  const marketJob = jobs[""];
  return (
    <section data-testid="plugin-settings">
      <InstalledPlugins />
      <h3>{t("marketplaces")}</h3>
      {overview?.git_hint && <div class="field-error">{overview.git_hint}</div>}
      <ul class="provider-list">
        {overview?.marketplaces.map((m) => (
          <li key={m.name} class="provider-row" data-marketplace={m.name}>
            <div class="provider-name">{m.name}</div>
            <div class="muted small">
              {m.source} · {t("pluginCount", { n: m.plugin_count })}
            </div>
            <div class="provider-actions">
              <button class="link danger" data-action="remove-marketplace" disabled={!!marketJob} onClick={() => void removeMarketplace(m.name)}>
                {t("remove")}
              </button>
            </div>
          </li>
        ))}
      </ul>
      <AddRow
        name="marketplaceUrl"
        placeholder={t("marketplaceUrl")}
        label={t("marketplaceUrl")}
        action="add-marketplace"
        button={t("marketplaceAdd")}
        busy={!!marketJob}
        onAdd={addMarketplace}
      >
        <button class="secondary" data-action="sync-marketplaces" disabled={!!marketJob} onClick={() => void syncMarketplaces()}>
          {t("marketplaceSync")}
        </button>
      </AddRow>
      {marketJob && (
        <div class="muted" role="status" data-testid="market-job">
          {t(jobText[marketJob])}
        </div>
      )}
      <h3>{t("plugins")}</h3>
      {overview && overview.plugins.length === 0 && <div class="muted">{t("pluginsNone")}</div>}
      <ul class="provider-list">
        {overview?.plugins.map((p) => {
          const key = pluginKey(p.name, p.marketplace);
          const job = jobs[key];
          return (
            <li key={key} class={`provider-row${p.installed && !p.enabled ? " disabled" : ""}`} data-plugin={key}>
              <div class="provider-name">
                {p.name}
                {p.installed && <span class="badge">{p.installed_version ? t("pluginInstalledVersion", { version: p.installed_version }) : t("pluginInstalled")}</span>}
                {p.installed && !p.enabled && <span class="badge">{t("providerDisabled")}</span>}
                {p.update_available && <span class="badge">{t("pluginUpdateAvailable", { version: p.version ?? "" })}</span>}
              </div>
              <div class="muted small">
                {p.marketplace}
                {p.author ? ` · ${p.author}` : ""} · {p.description_zh ?? p.description}
              </div>
              {job && (
                <div class="muted small" role="status" data-testid="plugin-job">
                  {t(jobText[job])}
                </div>
              )}
              <div class="provider-actions">
                {!p.installed ? (
                  <button class="link" data-action="install-plugin" disabled={!!job} onClick={() => void installPlugin(p.name, p.marketplace)}>
                    {t("pluginInstall")}
                  </button>
                ) : (
                  <>
                    {p.update_available && (
                      <button class="link" data-action="update-plugin" disabled={!!job} onClick={() => void updatePlugin(p.name, p.marketplace)}>
                        {t("pluginUpdate")}
                      </button>
                    )}
                    <button class="link" data-action="toggle-plugin" disabled={!!job} onClick={() => void setPluginEnabled(p.name, p.marketplace, !p.enabled)}>
                      {p.enabled ? t("disable") : t("enable")}
                    </button>
                    <button class="link danger" data-action="uninstall-plugin" disabled={!!job} onClick={() => void uninstallPlugin(p.name, p.marketplace)}>
                      {t("pluginUninstall")}
                    </button>
                  </>
                )}
              </div>
            </li>
          );
        })}
      </ul>
    </section>
  );
}

const stepText: Record<ResolvedDependency["status"], TextKey> = {
  satisfied: "capabilityStepReady",
  pending_install: "capabilityStepInstall",
  pending_enable: "capabilityStepEnable",
  install_failed: "capabilityStepFailed",
  enable_failed: "capabilityStepFailed",
  verify_failed: "capabilityStepFailed",
};

// What adding a capability would do, plugin by plugin, or why it cannot be added.
function CapabilityPlan({ plan, error }: { plan: ResolvedCapability | null; error: string | null }) {
  if (error)
    return (
      <div class="field-error" role="alert">
        {error}
      </div>
    );
  if (!plan) return <div class="muted small">{t("loading")}</div>;
  return (
    <ul class="muted small" data-testid="capability-plan">
      {plan.dependencies.map((step) => (
        <li key={`${step.marketplace}/${step.plugin}`}>
          {step.plugin}@{step.marketplace}
          {step.version ? ` ${step.version}` : ""} · {t(stepText[step.status])}
        </li>
      ))}
    </ul>
  );
}

export function CapabilitySettings() {
  const overview = useSignal(capabilities);
  const jobs = useSignal(pluginJobs);
  const plan = useSignal(capabilityPlan);
  useEffect(() => void loadCapabilities(), []);
  return (
    <section data-testid="capability-settings">
      <p class="muted">{t("capabilitiesBody")}</p>
      {overview && overview.capabilities.length === 0 && <div class="muted">{t("capabilitiesNone")}</div>}
      <ul class="provider-list">
        {overview?.capabilities.map((c) => {
          const job = jobs[`capability:${c.id}`];
          return (
            <li key={c.id} class="provider-row" data-capability={c.id}>
              <div class="provider-name">
                {c.display_zh || c.id}
                {c.added && <span class="badge">{t("capabilityAdded")}</span>}
                <span class="badge">{c.readiness}</span>
              </div>
              <div class="muted small">
                {c.domain_display || c.domain}
                {c.version ? ` · ${c.version}` : ""} · {c.summary_zh}
              </div>
              {job && (
                <div class="muted small" role="status">
                  {t(jobText[job])}
                </div>
              )}
              <div class="provider-actions">
                {c.added ? (
                  <button class="link danger" data-action="remove-capability" disabled={!!job} onClick={() => void removeCapability(c.id, c.display_zh || c.id)}>
                    {t("remove")}
                  </button>
                ) : (
                  <>
                    <button class="link" data-action="preview-capability" aria-expanded={plan?.id === c.id} onClick={() => void previewCapability(c.id)}>
                      {t("capabilityPreview")}
                    </button>
                    <button class="link" data-action="add-capability" disabled={!!job} onClick={() => void addCapability(c.id)}>
                      {t("capabilityAdd")}
                    </button>
                  </>
                )}
              </div>
              {plan?.id === c.id && <CapabilityPlan plan={plan.plan} error={plan.error} />}
            </li>
          );
        })}
      </ul>
    </section>
  );
}

const scopeText: Record<SkillScope, TextKey> = {
  global: "skillScopeGlobal",
  project: "skillScopeProject",
  external: "skillScopeExternal",
  plugin: "skillScopePlugin",
};

const warningText: Record<SkillWarning, TextKey> = {
  wrapper_repo: "skillWarningWrapperRepo",
  empty_shell: "skillWarningEmptyShell",
  invalid_name: "skillWarningInvalidName",
  unreadable: "skillWarningUnreadable",
};

// A skill whose file could not be loaded: it cannot be switched, only edited or deleted.
const unusable = (warning: SkillWarning | null) => warning === "invalid_name" || warning === "unreadable";

export function SkillSettings() {
  const overview = useSignal(skills);
  const [name, setName] = useState("");
  const [scope, setScope] = useState<SkillScope>("global");
  const [createError, setCreateError] = useState<string | null>(null);
  useEffect(() => void loadSkills(), []);
  const create = async () => {
    const refused = await createSkill(scope, name);
    setCreateError(refused);
    if (!refused) setName("");
  };
  return (
    <section data-testid="skill-settings">
      <p class="muted">{t("skillsBody")}</p>
      {overview && overview.skills.length === 0 && <div class="muted">{t("skillsNone")}</div>}
      <ul class="provider-list">
        {overview?.skills.map((s) => {
          const own = s.scope === "global" || s.scope === "project";
          return (
            <li key={s.source_path} class={`provider-row${s.enabled ? "" : " disabled"}`} data-skill={s.name} data-scope={s.scope}>
              <div class="provider-name">
                {s.name}
                <span class="badge">{t(scopeText[s.scope])}</span>
                {!s.enabled && !unusable(s.warning) && <span class="badge">{t("providerDisabled")}</span>}
              </div>
              <div class="muted small">{s.description}</div>
              {s.warning && (
                <div class="field-error" data-testid="skill-warning" data-warning={s.warning}>
                  {t(warningText[s.warning])}
                </div>
              )}
              <div class="provider-actions">
                <button class="link" data-action="edit-skill" onClick={() => void editSkill(s.source_path)}>
                  {t("edit")}
                </button>
                {own && !unusable(s.warning) && (
                  <button class="link" data-action="toggle-skill" onClick={() => void setSkillEnabled(s.name, !s.enabled)}>
                    {s.enabled ? t("disable") : t("enable")}
                  </button>
                )}
                {own && (
                  <button class="link danger" data-action="delete-skill" onClick={() => void deleteSkill(s.name, s.source_path)}>
                    {t("delete")}
                  </button>
                )}
              </div>
            </li>
          );
        })}
      </ul>
      <div class="key-row">
        <input
          name="skillName"
          value={name}
          placeholder={t("skillName")}
          aria-label={t("skillName")}
          onInput={(event) => {
            setName((event.target as HTMLInputElement).value);
            setCreateError(null);
          }}
        />
        <select name="skillScope" value={scope} aria-label={t("skillScope")} onChange={(event) => setScope((event.target as HTMLSelectElement).value as SkillScope)}>
          <option value="global">{t("skillScopeGlobal")}</option>
          {overview?.project_dir && <option value="project">{t("skillScopeProject")}</option>}
        </select>
        <button class="primary" data-action="create-skill" disabled={!name.trim()} onClick={() => void create()}>
          {t("skillCreate")}
        </button>
      </div>
      {createError && (
        <div class="field-error" role="alert" data-testid="skill-create-error">
          {createError}
        </div>
      )}
      <SkillImport />
    </section>
  );
}
