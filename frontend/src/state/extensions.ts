// The extensions as the settings screens see them (marketplaces and their plugins, capabilities,
// skills) and the actions that change them through the shell's commands. A plugin's install,
// update or uninstall shows as a job of that plugin until the shell answers.
import { errorText, invoke, invokePlugin } from "../ipc/client";
import { t } from "../i18n";
import type { CapabilitiesOverview, ExpertSpec, MarketOverview, SkillInfo, SkillScope, SkillsOverview } from "../ipc/types";
import type { DiscoverableGroup, GitCheckDto, InstalledDto, ResolvedCapability, UpdateAllReport } from "../ipc/capabilityTypes";
import { report, selected, projects } from "./app";
import { askConfirmation } from "./confirm";
import { signal } from "./signal";

export const market = signal<MarketOverview | null>(null);
export const capabilities = signal<CapabilitiesOverview | null>(null);
export const skills = signal<SkillsOverview | null>(null);
// The agents of the installed plugins that a session can take as its expert.
export const experts = signal<ExpertSpec[]>([]);

export type PluginJob = "installing" | "updating" | "uninstalling" | "switching" | "syncing" | "adding";

// The jobs running now, by `pluginKey` (or "" for the marketplaces as a whole).
export const pluginJobs = signal<Record<string, PluginJob>>({});

export const pluginKey = (plugin: string, marketplace: string) => `${plugin}@${marketplace}`;

export function withJob(jobs: Record<string, PluginJob>, key: string, job: PluginJob | null): Record<string, PluginJob> {
  const next = { ...jobs };
  if (job) next[key] = job;
  else delete next[key];
  return next;
}

// Runs `work` as the job `job` of `key`; one job a key at a time (a second click does nothing).
async function asJob(key: string, job: PluginJob, work: () => Promise<unknown>): Promise<boolean> {
  if (pluginJobs.get()[key]) return false;
  pluginJobs.set(withJob(pluginJobs.get(), key, job));
  try {
    await work();
    return true;
  } catch (error) {
    report(error, null);
    return false;
  } finally {
    pluginJobs.set(withJob(pluginJobs.get(), key, null));
  }
}

export async function loadMarket(): Promise<void> {
  try {
    market.set(await invoke("plugins_market_list", {}));
  } catch (error) {
    report(error, null);
  }
}

// Everything the plugins bring is read again after a job, also a failed one: a sync that failed
// for one marketplace has still brought the others up to date.
const thenMarket = async (done: boolean) => {
  await Promise.all([loadMarket(), loadSkills(), loadCapabilities(), loadExperts()]);
  return done;
};

export const addMarketplace = (url: string) => asJob("", "adding", () => invoke("plugins_marketplace_add", { url: url.trim() })).then(thenMarket);
export const syncMarketplaces = () => asJob("", "syncing", () => invoke("plugins_marketplace_sync", {})).then(thenMarket);

export async function removeMarketplace(name: string): Promise<void> {
  const yes = await askConfirmation(t("marketRemoveTitle"), t("marketRemoveBody", { name }), t("remove"));
  if (yes) await asJob("", "syncing", () => invoke("plugins_marketplace_remove", { name })).then(thenMarket);
}

export const installPlugin = (plugin: string, marketplace: string) =>
  asJob(pluginKey(plugin, marketplace), "installing", () => invoke("plugins_install", { plugin, marketplace })).then(thenMarket);
export const updatePlugin = (plugin: string, marketplace: string) =>
  asJob(pluginKey(plugin, marketplace), "updating", () => invoke("plugins_update", { plugin, marketplace })).then(thenMarket);
export const setPluginEnabled = (plugin: string, marketplace: string, enabled: boolean) =>
  asJob(pluginKey(plugin, marketplace), "switching", () => invoke("plugins_set_enabled", { plugin, marketplace, enabled })).then(thenMarket);

export async function uninstallPlugin(plugin: string, marketplace: string): Promise<void> {
  const yes = await askConfirmation(t("pluginUninstallTitle"), t("pluginUninstallBody", { name: plugin }), t("pluginUninstall"));
  if (yes) await asJob(pluginKey(plugin, marketplace), "uninstalling", () => invoke("plugins_uninstall", { plugin, marketplace })).then(thenMarket);
}

export async function loadExperts(): Promise<void> {
  try {
    experts.set(await invoke("experts_list", {}));
  } catch (error) {
    report(error, null);
  }
}

export async function loadCapabilities(): Promise<void> {
  try {
    capabilities.set(await invoke("capabilities_market_list", {}));
  } catch (error) {
    report(error, null);
  }
}

export async function addCapability(id: string): Promise<void> {
  await asJob(`capability:${id}`, "installing", () => invoke("capability_add", { id })).then(thenMarket);
}

// The plan of the capability whose preview is open: what adding it would install or switch on,
// or why it cannot be added.
export const capabilityPlan = signal<{ id: string; plan: ResolvedCapability | null; error: string | null } | null>(null);

// Opens the preview of `id`'s plan, or closes it when it is the one open.
export async function previewCapability(id: string): Promise<void> {
  if (capabilityPlan.get()?.id === id) {
    capabilityPlan.set(null);
    return;
  }
  capabilityPlan.set({ id, plan: null, error: null });
  let answer: { plan: ResolvedCapability | null; error: string | null };
  try {
    answer = { plan: await invoke("capability_resolve", { id }), error: null };
  } catch (error) {
    answer = { plan: null, error: errorText(error) };
  }
  // A preview closed or replaced meanwhile stays as the user left it.
  if (capabilityPlan.get()?.id === id) capabilityPlan.set({ id, ...answer });
}

export async function removeCapability(id: string, name: string): Promise<void> {
  const yes = await askConfirmation(t("capabilityRemoveTitle"), t("capabilityRemoveBody", { name }), t("remove"));
  if (yes) await asJob(`capability:${id}`, "uninstalling", () => invoke("capability_remove", { id })).then(thenMarket);
}

// The folder the settings screens speak of (its project skills, hooks and MCP connections): the
// open session's, else the latest project's.
export function settingsFolder(): string | null {
  return selected.get()?.session.working_dir ?? projects.get()[0]?.path ?? null;
}

export async function loadSkills(): Promise<void> {
  try {
    skills.set(await invoke("skills_overview", { workingDir: settingsFolder() ?? undefined }));
  } catch (error) {
    report(error, null);
  }
}

async function skillChange(work: () => Promise<unknown>): Promise<void> {
  try {
    await work();
  } catch (error) {
    report(error, null);
  }
  await loadSkills();
}

// Creates a skill; the shell's refusal as text (the form keeps the name beside it), or null.
export async function createSkill(scope: SkillScope, name: string): Promise<string | null> {
  try {
    await invoke("skills_create", { scope, name: name.trim(), workingDir: settingsFolder() ?? undefined });
  } catch (error) {
    return errorText(error);
  }
  await loadSkills();
  return null;
}
export const setSkillEnabled = (name: string, enabled: boolean) => skillChange(() => invoke("skills_set_enabled", { name, enabled }));
// The skill's file in the user's editor.
export const editSkill = (sourcePath: string) => skillChange(() => invoke("skills_open_file", { sourcePath }));

export async function deleteSkill(name: string, sourcePath: string): Promise<void> {
  const yes = await askConfirmation(t("skillDeleteTitle"), t("skillDeleteBody", { name }), t("delete"));
  if (yes) await skillChange(() => invoke("skills_delete", { sourcePath, workingDir: settingsFolder() ?? undefined }));
}

// The installed plugins, what the last "update all" did and whether the git program is there.
export const installedPlugins = signal<InstalledDto[] | null>(null);
export const updateAllReport = signal<UpdateAllReport | null>(null);
export const gitCheck = signal<GitCheckDto | null>(null);

export async function loadInstalledPlugins(): Promise<void> {
  try {
    const [installed, git] = await Promise.all([invoke("plugins_installed", {}), invoke("plugins_git_check", {})]);
    installedPlugins.set(installed);
    gitCheck.set(git);
  } catch (error) {
    report(error, null);
  }
}

export async function updateAllPlugins(): Promise<void> {
  updateAllReport.set(null);
  const done = await asJob("", "updating", async () => updateAllReport.set(await invoke("plugins_update_all", {})));
  await thenMarket(done);
  await loadInstalledPlugins();
}

// The skill found at a path before it is imported, or why it is not one; the last import.
export const skillCandidate = signal<{ path: string; skill: SkillInfo | null; error: string | null } | null>(null);
export const discoverable = signal<DiscoverableGroup[] | null>(null);

export async function inspectSkill(sourcePath: string): Promise<void> {
  const path = sourcePath.trim();
  try {
    skillCandidate.set({ path, skill: await invoke("skills_inspect", { sourcePath: path }), error: null });
  } catch (error) {
    skillCandidate.set({ path, skill: null, error: errorText(error) });
  }
}

// Imports the skill at `sourcePath` into `scope`; the shell's refusal as text, or null.
export async function importSkill(scope: SkillScope, sourcePath: string): Promise<string | null> {
  try {
    await invoke("skills_import", { scope, sourcePath: sourcePath.trim(), workingDir: settingsFolder() ?? undefined });
  } catch (error) {
    return errorText(error);
  }
  await Promise.all([loadSkills(), loadDiscoverable()]);
  return null;
}

export async function loadDiscoverable(): Promise<void> {
  try {
    discoverable.set(await invoke("skills_discoverable", {}));
  } catch (error) {
    report(error, null);
  }
}

export const openSkillsFolder = (scope: SkillScope) => skillChange(() => invoke("skills_open_dir", { scope, workingDir: settingsFolder() ?? undefined }));

// A folder chosen in the system's dialog, or null.
export async function chooseSkillFolder(title: string): Promise<string | null> {
  try {
    const chosen = await invokePlugin("plugin:dialog|open", { options: { directory: true, multiple: false, title } });
    return typeof chosen === "string" ? chosen : null;
  } catch (error) {
    report(error, null);
    return null;
  }
}
