// The provider settings as the settings view and the session header see them, and the actions
// that change them through the shell's commands.
import { errorText, invoke } from "../ipc/client";
import { configWithForm, movedIds, orderedIds, type Preset, type ProviderForm, type ProvidersConfig } from "../settings/providerForm";
import { report } from "./app";
import { providersConfig } from "./providers";
import { signal } from "./signal";

export { providersConfig };
export { updateSessionSettings } from "./app";
export type { SessionSettingsChange } from "./settingsWrites";

// "continuity": the sessions of other coding agents on this machine.
export type View = "chat" | "settings" | "continuity";
export const view = signal<View>("chat");
export const presets = signal<Preset[]>([]);

// The screens of the settings, in the order of its tabs.
export const settingsTabs = [
  "providers",
  "mcp",
  "plugins",
  "capabilities",
  "skills",
  "websearch",
  "worktrees",
  "hooks",
  "memory",
  "permissions",
  "preferences",
  "bots",
  "usage",
  "assets",
  "system",
] as const;
export type SettingsTab = (typeof settingsTabs)[number];
export const settingsTab = signal<SettingsTab>("providers");

// The usage records' name of each screen that has one.
const pageEvents: Partial<Record<SettingsTab, string>> = {
  providers: "settings_page_model",
  mcp: "settings_page_mcp",
  capabilities: "capability_market_viewed",
  skills: "settings_page_skills",
  websearch: "settings_page_web_search",
  worktrees: "settings_page_worktrees",
  memory: "settings_page_memory",
  permissions: "settings_page_approval_security",
  preferences: "settings_page_normal",
  usage: "settings_usage",
  assets: "settings_page_agent_assets",
};

// Counts a screen the user looked at. The record is the host's own bookkeeping: a failure to
// write it never reaches the user.
function recordEvent(eventId: string): void {
  void invoke("telemetry_record_event", { eventId }).catch(() => {});
}

export function showSettingsTab(tab: SettingsTab): void {
  settingsTab.set(tab);
  const event = pageEvents[tab];
  if (event) recordEvent(event);
}

export function openSettings(tab: SettingsTab = "providers"): void {
  recordEvent("settings");
  showSettingsTab(tab);
  view.set("settings");
  void loadProviders();
}

export function closeSettings(): void {
  view.set("chat");
}

export async function loadProviders(): Promise<void> {
  try {
    const [config, list] = await Promise.all([invoke("providers_get", {}), invoke("provider_presets_list", {})]);
    providersConfig.set(config);
    presets.set(list);
  } catch (error) {
    report(error);
  }
}

// True when at least one enabled provider has a model; false also before the first answer.
export function hasUsableProvider(config: ProvidersConfig | null): boolean {
  if (!config) return true;
  return Object.values(config.providers).some((p) => !p.disabled && p.models.some((m) => m.model));
}

// Saves the form's provider; the error text when the shell refuses it.
export async function saveProvider(form: ProviderForm): Promise<string | null> {
  const config = providersConfig.get() ?? { default_provider: "", providers: {} };
  try {
    await invoke("providers_save", { config: configWithForm(config, form) });
    await loadProviders();
    return null;
  } catch (error) {
    return errorText(error);
  }
}

export interface TestOutcome {
  ok: boolean;
  message: string;
}

export async function testProvider(form: ProviderForm): Promise<TestOutcome> {
  const { providers } = configWithForm({ default_provider: "", providers: {} }, form);
  try {
    const result = await invoke("provider_test", {
      dto: providers[form.id.trim()],
      name: form.isNew ? undefined : form.id,
    });
    return { ok: Boolean(result.ok), message: String(result.message ?? "") };
  } catch (error) {
    return { ok: false, message: errorText(error) };
  }
}

async function change(action: () => Promise<unknown>): Promise<void> {
  try {
    await action();
    await loadProviders();
  } catch (error) {
    report(error);
  }
}

export const setDefaultProvider = (name: string) => change(() => invoke("providers_set_default", { name }));
export const setProviderDisabled = (name: string, disabled: boolean) =>
  change(() => invoke("providers_set_disabled", { name, disabled }));

// Moves a provider one place up (-1) or down (+1) in the list; the shell stores every listed
// provider's position, so the list reads back as shown.
export async function moveProvider(id: string, step: -1 | 1): Promise<void> {
  const ids = movedIds(orderedIds(providersConfig.get()), id, step);
  if (ids) await change(() => invoke("providers_reorder", { ids }));
}

// The saved provider's stored key, or null when it has none. Only the key field shows it.
export async function revealKey(name: string): Promise<string | null> {
  try {
    const key = await invoke("provider_reveal_key", { name });
    return typeof key === "string" ? key : null;
  } catch (error) {
    report(error);
    return null;
  }
}
