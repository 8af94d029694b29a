// Removing what the user created on the page: a session (with its conversation), a project (from
// the list only: its folder and files stay) and a model provider. Each asks first.
import { invoke } from "../ipc/client";
import { t } from "../i18n";
import type { SessionMeta, WorkspaceInfo } from "../ipc/types";
import { orderedIds, type ProvidersConfig } from "../settings/providerForm";
import { refresh, report, selected } from "./app";
import { askConfirmation } from "./confirm";
import { closePreviewOf } from "./preview";
import { loadProviders } from "./settings";

export async function deleteSession(session: SessionMeta): Promise<void> {
  const yes = await askConfirmation(t("deleteSessionTitle"), t("deleteSessionBody", { name: session.name }), t("delete"));
  if (!yes) return;
  try {
    await invoke("session_delete", { workingDir: session.working_dir, sessionId: session.id });
    if (selected.get()?.session.id === session.id) selected.set(null);
    closePreviewOf(session.id);
    await refresh();
  } catch (error) {
    report(error, session.id);
  }
}

export async function removeProject(project: WorkspaceInfo, title: string): Promise<void> {
  const yes = await askConfirmation(t("removeProjectTitle"), t("removeProjectBody", { name: title, path: project.path }), t("remove"));
  if (!yes) return;
  try {
    await invoke("workspace_remove_project", { projectId: project.id });
    if (selected.get()?.session.project_id === project.id) selected.set(null);
    await refresh();
  } catch (error) {
    report(error, null);
  }
}

// The configuration without provider `id`. When it was the default, the next provider in the
// user's order that is enabled (else the next at all) becomes the default.
export function withoutProvider(config: ProvidersConfig, id: string): ProvidersConfig {
  const providers = { ...config.providers };
  delete providers[id];
  if (config.default_provider !== id) return { ...config, providers };
  const rest: ProvidersConfig = { default_provider: "", providers };
  const ids = orderedIds(rest);
  const next = ids.find((other) => !providers[other].disabled) ?? ids[0] ?? "";
  return { default_provider: next, providers };
}

// Deletes a provider and reads the providers again.
export async function deleteProvider(config: ProvidersConfig, id: string, name: string): Promise<void> {
  const yes = await askConfirmation(t("deleteProviderTitle"), t("deleteProviderBody", { name }), t("delete"));
  if (!yes) return;
  try {
    await invoke("providers_save", { config: withoutProvider(config, id) });
  } catch (error) {
    report(error, null);
  }
  await loadProviders();
}
