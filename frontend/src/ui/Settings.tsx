import { useEffect, useState } from "preact/hooks";
import { t, type TextKey } from "../i18n";
import { AgentAssetsView } from "./AgentAssetsView";
import { BotSettings } from "./BotSettings";
import { HookSettings, MemorySettings, PermissionSettings, PreferenceSettings } from "./AgentSettings";
import { CapabilitySettings, McpSettings, PluginSettings, SkillSettings } from "./ExtensionSettings";
import { FieldError } from "./SettingsParts";
import { AccountSettings } from "./AccountSettings";
import { WebSearchSettings } from "./AppSettings";
import { WorktreeSettings } from "./WorktreeSettings";
import { SystemSettings } from "./SystemSettings";
import { UsageView } from "./UsageView";
import {
  blankForm,
  formFromPreset,
  formFromRecord,
  hiddenKey,
  needsStoredKey,
  orderedIds,
  providerTypes,
  shownKey,
  validateForm,
  withTypedKey,
  type FormErrors,
  type KeyView,
  type ProviderForm,
} from "../settings/providerForm";
import { deleteProvider } from "../state/removal";
import { useSignal } from "../state/signal";
import {
  closeSettings,
  moveProvider,
  presets,
  providersConfig,
  revealKey,
  saveProvider,
  setDefaultProvider,
  setProviderDisabled,
  settingsTab,
  showSettingsTab,
  settingsTabs,
  testProvider,
  type SettingsTab,
  type TestOutcome,
} from "../state/settings";

function ModelList({ models, onChange }: { models: string[]; onChange: (models: string[]) => void }) {
  return (
    <div class="model-list">
      {models.map((model, index) => (
        <div key={index} class="model-row">
          <input
            name={`model-${index}`}
            value={model}
            aria-label={t("models")}
            onInput={(event) => onChange(models.map((m, i) => (i === index ? (event.target as HTMLInputElement).value : m)))}
          />
          {models.length > 1 && (
            <button
              class="link"
              data-action="remove-model"
              title={t("removeModel")}
              aria-label={t("removeModel")}
              onClick={() => onChange(models.filter((_, i) => i !== index))}
            >
              ×
            </button>
          )}
        </div>
      ))}
      <button class="link" data-action="add-model" onClick={() => onChange([...models, ""])}>
        + {t("addModel")}
      </button>
    </div>
  );
}

// The key field with its show control: a saved provider's key is fetched only when asked for.
function KeyField({ form, onChange }: { form: ProviderForm; onChange: (form: ProviderForm) => void }) {
  const [view, setView] = useState<KeyView>(hiddenKey);
  const [none, setNone] = useState(false);
  const toggle = async () => {
    if (view.shown) {
      setView(hiddenKey);
      setNone(false);
      return;
    }
    const revealed = needsStoredKey(form) ? await revealKey(form.id) : null;
    setNone(needsStoredKey(form) && revealed === null);
    setView({ shown: true, revealed });
  };
  return (
    <>
      <div class="key-row">
        <input
          name="apiKey"
          value={shownKey(form, view)}
          type={view.shown ? "text" : "password"}
          autocomplete="off"
          spellcheck={false}
          aria-label={t("apiKey")}
          onInput={(event) => {
            const [next, nextView] = withTypedKey(form, view, (event.target as HTMLInputElement).value);
            setView(nextView);
            onChange(next);
          }}
        />
        <button
          type="button"
          class="link"
          data-action="reveal-key"
          aria-pressed={view.shown}
          title={view.shown ? t("hideKey") : t("showKey")}
          onClick={() => void toggle()}
        >
          {view.shown ? t("hideKey") : t("showKey")}
        </button>
      </div>
      {none && <span class="muted small" data-testid="no-stored-key">{t("noStoredKey")}</span>}
    </>
  );
}

function ProviderEditor({ initial, taken, onDone }: { initial: ProviderForm; taken: string[]; onDone: () => void }) {
  const [form, setForm] = useState(initial);
  const [errors, setErrors] = useState<FormErrors>({});
  const [outcome, setOutcome] = useState<TestOutcome | null>(null);
  const [testing, setTesting] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const set = (change: Partial<ProviderForm>) => setForm({ ...form, ...change });
  const text = (field: "id" | "displayName" | "baseUrl") => ({
    name: field,
    value: form[field],
    onInput: (event: Event) => set({ [field]: (event.target as HTMLInputElement).value }),
  });
  const checked = () => {
    const found = validateForm(form, taken);
    setErrors(found);
    return Object.keys(found).length === 0;
  };
  const test = async () => {
    if (!checked()) return;
    setTesting(true);
    setOutcome(null);
    setOutcome(await testProvider(form));
    setTesting(false);
  };
  const save = async () => {
    if (!checked()) return;
    const refused = await saveProvider(form);
    setSaveError(refused);
    if (!refused) onDone();
  };
  return (
    <div class="provider-editor" data-testid="provider-editor">
      <label class="field">
        <span>{t("providerId")}</span>
        <input {...text("id")} disabled={!form.isNew} />
        <FieldError errors={errors} field="id" />
      </label>
      <label class="field">
        <span>{t("displayName")}</span>
        <input {...text("displayName")} />
      </label>
      <label class="field">
        <span>{t("providerType")}</span>
        <select name="type" value={form.type} onChange={(event) => set({ type: (event.target as HTMLSelectElement).value as ProviderForm["type"] })}>
          {providerTypes.map((type) => (
            <option key={type} value={type}>
              {type}
            </option>
          ))}
        </select>
        <FieldError errors={errors} field="type" />
      </label>
      <label class="field">
        <span>{t("baseUrl")}</span>
        <input {...text("baseUrl")} placeholder="https://" />
        <FieldError errors={errors} field="baseUrl" />
      </label>
      <div class="field">
        <span>{t("apiKey")}</span>
        <KeyField form={form} onChange={setForm} />
        {!form.isNew && <span class="muted small">{t("apiKeyKept")}</span>}
      </div>
      <div class="field">
        <span>{t("models")}</span>
        <ModelList models={form.models} onChange={(models) => set({ models })} />
        <FieldError errors={errors} field="models" />
      </div>
      {outcome && (
        <div class={`test-result ${outcome.ok ? "ok" : "failed"}`} data-testid="test-result" role="status">
          {outcome.message}
        </div>
      )}
      {saveError && <div class="field-error" role="alert">{saveError}</div>}
      <div class="editor-actions">
        <button class="secondary" data-action="test" disabled={testing} onClick={() => void test()}>
          {testing ? t("testing") : t("testProvider")}
        </button>
        <button class="secondary" data-action="cancel" onClick={onDone}>
          {t("cancel")}
        </button>
        <button class="primary" data-action="save-provider" onClick={() => void save()}>
          {t("save")}
        </button>
      </div>
    </div>
  );
}

function AddMenu({ taken, onPick }: { taken: string[]; onPick: (form: ProviderForm) => void }) {
  const list = useSignal(presets);
  const [open, setOpen] = useState(false);
  const pick = (form: ProviderForm) => {
    setOpen(false);
    onPick(form);
  };
  return (
    <div class="add-provider">
      <button class="primary" data-action="add-provider" onClick={() => setOpen(!open)}>
        + {t("addProvider")}
      </button>
      {open && (
        <div class="menu" role="menu">
          <button role="menuitem" data-preset="" onClick={() => pick(blankForm())}>
            {t("blankProvider")}
          </button>
          {list.map((preset) => (
            <button key={preset.id} role="menuitem" data-preset={preset.id} onClick={() => pick(formFromPreset(preset, taken))}>
              {preset.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

const tabText: Record<SettingsTab, TextKey> = {
  providers: "tabProviders",
  mcp: "tabMcp",
  plugins: "tabPlugins",
  capabilities: "tabCapabilities",
  skills: "tabSkills",
  websearch: "tabWebSearch",
  worktrees: "tabWorktrees",
  hooks: "tabHooks",
  memory: "tabMemory",
  permissions: "tabPermissions",
  preferences: "tabPreferences",
  bots: "tabBots",
  usage: "tabUsage",
  assets: "tabAssets",
  system: "tabSystem",
};

const screens: Record<Exclude<SettingsTab, "providers">, () => preact.JSX.Element | null> = {
  mcp: McpSettings,
  plugins: PluginSettings,
  capabilities: CapabilitySettings,
  skills: SkillSettings,
  websearch: WebSearchSettings,
  worktrees: WorktreeSettings,
  hooks: HookSettings,
  memory: MemorySettings,
  permissions: PermissionSettings,
  preferences: PreferenceSettings,
  bots: BotSettings,
  usage: UsageView,
  assets: AgentAssetsView,
  system: SystemSettings,
};

export function Settings() {
  const tab = useSignal(settingsTab);
  const Screen = tab === "providers" ? null : screens[tab];
  // The providers' screen has its own Escape (its editor first, then the settings).
  useEffect(() => {
    if (tab === "providers") return;
    const away = (event: KeyboardEvent) => {
      if (event.key === "Escape" && !event.defaultPrevented) closeSettings();
    };
    document.addEventListener("keydown", away);
    return () => document.removeEventListener("keydown", away);
  }, [tab]);
  return (
    <div class="settings" data-testid="settings">
      <header class="main-head settings-head">
        <button class="link" data-action="back" onClick={closeSettings}>
          ← {t("back")}
        </button>
        <div class="session-title">{t("settings")}</div>
      </header>
      <nav class="settings-tabs" role="tablist">
        {settingsTabs.map((name) => (
          <button key={name} role="tab" class={name === tab ? "on" : ""} aria-selected={name === tab} data-tab={name} onClick={() => showSettingsTab(name)}>
            {t(tabText[name])}
          </button>
        ))}
      </nav>
      <div class="settings-body">
        <h2>{t(tabText[tab])}</h2>
        {Screen ? <Screen key={tab} /> : <ProviderSettings />}
      </div>
    </div>
  );
}

function ProviderSettings() {
  const config = useSignal(providersConfig);
  const [editing, setEditing] = useState<ProviderForm | null>(null);
  useEffect(() => {
    const away = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      if (editing) setEditing(null);
      else closeSettings();
    };
    document.addEventListener("keydown", away);
    return () => document.removeEventListener("keydown", away);
  }, [editing]);
  const ids = orderedIds(config);
  return (
    <>
      <AccountSettings />
        <p class="muted">{t("providersBody")}</p>
        {editing ? (
          <ProviderEditor
            key={editing.id}
            initial={editing}
            taken={ids.filter((id) => id !== editing.id || editing.isNew)}
            onDone={() => setEditing(null)}
          />
        ) : (
          <>
            {ids.length === 0 && <div class="muted">{t("noProviders")}</div>}
            <ul class="provider-list">
              {ids.map((id, index) => {
                const provider = config!.providers[id];
                const isDefault = config!.default_provider === id;
                const name = provider.display_name || id;
                return (
                  <li key={id} class={`provider-row${provider.disabled ? " disabled" : ""}`} data-provider-id={id}>
                    <div class="provider-name">
                      {name}
                      {isDefault && <span class="badge">{t("isDefault")}</span>}
                      {provider.disabled && <span class="badge">{t("providerDisabled")}</span>}
                    </div>
                    <div class="muted small">
                      {provider.type} · {provider.models.map((m) => m.model).join(", ")}
                    </div>
                    <div class="provider-actions">
                      <button
                        class="link"
                        data-action="move-up"
                        disabled={index === 0}
                        aria-label={t("moveProviderUp", { name })}
                        title={t("moveProviderUp", { name })}
                        onClick={() => void moveProvider(id, -1)}
                      >
                        ↑
                      </button>
                      <button
                        class="link"
                        data-action="move-down"
                        disabled={index === ids.length - 1}
                        aria-label={t("moveProviderDown", { name })}
                        title={t("moveProviderDown", { name })}
                        onClick={() => void moveProvider(id, 1)}
                      >
                        ↓
                      </button>
                      <button class="link" data-action="edit" onClick={() => setEditing(formFromRecord(id, provider))}>
                        {t("edit")}
                      </button>
                      {!isDefault && (
                        <button class="link" data-action="make-default" onClick={() => void setDefaultProvider(id)}>
                          {t("makeDefault")}
                        </button>
                      )}
                      <button class="link" data-action="toggle-disabled" onClick={() => void setProviderDisabled(id, !provider.disabled)}>
                        {provider.disabled ? t("enable") : t("disable")}
                      </button>
                      <button class="link danger" data-action="delete-provider" onClick={() => void deleteProvider(config!, id, name)}>
                        {t("delete")}
                      </button>
                    </div>
                  </li>
                );
              })}
            </ul>
            <AddMenu taken={ids} onPick={setEditing} />
          </>
        )}
    </>
  );
}
