// The agent's settings as the settings screens see them (command hooks, memory and instruction
// files, permission rules and the approval history, interface preferences), a session's expert
// and capability anchor, and the actions that change them through the shell's commands.
import { errorText, invoke } from "../ipc/client";
import type {
  AnchorStatusView,
  ApprovalHistoryItem,
  GlobalMemory,
  HooksOverview,
  PermissionRules,
  SessionMeta,
  UiPreferences,
} from "../ipc/types";
import { replaceSession, report } from "./app";
import { settingsFolder } from "./extensions";
import { signal } from "./signal";

export const hooks = signal<HooksOverview | null>(null);
export const memory = signal<GlobalMemory | null>(null);
export const permissionRules = signal<PermissionRules | null>(null);
export const approvalHistory = signal<ApprovalHistoryItem[]>([]);
export const preferences = signal<UiPreferences | null>(null);

// True when the shell answered (and `target` holds its answer).
async function load<T>(target: { set(value: T): void }, read: () => Promise<T>): Promise<boolean> {
  try {
    target.set(await read());
    return true;
  } catch (error) {
    report(error, null);
    return false;
  }
}

export const loadHooks = () => load(hooks, () => invoke("hooks_overview", { workingDir: settingsFolder() ?? undefined }));

// Trusts the project's hooks file as the screen showed it; the error text when the shell refuses
// (the file changed since: the screen then shows it as it reads now).
export async function trustProjectHooks(shown: HooksOverview): Promise<string | null> {
  const workingDir = settingsFolder();
  if (!workingDir) return null;
  try {
    hooks.set(await invoke("hooks_trust_project", { workingDir, content: shown.project_content }));
    return null;
  } catch (error) {
    await loadHooks();
    return errorText(error);
  }
}

// Trusts the project's plugin state as the screen showed it, as `trustProjectHooks` does.
export async function trustProjectPlugins(shown: HooksOverview): Promise<string | null> {
  const workingDir = settingsFolder();
  if (!workingDir || !shown.project_plugins) return null;
  try {
    hooks.set(await invoke("hooks_trust_project_plugins", { workingDir, content: shown.project_plugins.content }));
    return null;
  } catch (error) {
    await loadHooks();
    return errorText(error);
  }
}

export const loadMemory = () => load(memory, () => invoke("memory_load", {}));

export async function saveMemory(memoryText: string, instructions: string): Promise<boolean> {
  try {
    await invoke("memory_save", { memory: memoryText, instructions });
    await loadMemory();
    return true;
  } catch (error) {
    report(error, null);
    return false;
  }
}

export const historyLimit = 50;

export async function loadPermissions(): Promise<void> {
  await Promise.all([
    load(permissionRules, () => invoke("permission_rules_load", {})),
    load(approvalHistory, () => invoke("permission_approval_history", { limit: historyLimit })),
  ]);
}

export const savePermissionRules = (rules: PermissionRules) => load(permissionRules, () => invoke("permission_rules_save", { rules }));

// The rules with one prefix rule more (a blank or known prefix changes nothing) or one fewer.
export function withPrefixRule(rules: PermissionRules, prefix: string, now: number): PermissionRules {
  const trimmed = prefix.trim();
  if (!trimmed || rules.prefix_rules.some((rule) => rule.prefix === trimmed)) return rules;
  return { ...rules, prefix_rules: [...rules.prefix_rules, { prefix: trimmed, created_at: now }] };
}

// A prefix as the shell stores it: its words joined by single blanks, in ASCII lower case.
export function normalizedPrefix(prefix: string): string {
  return prefix
    .trim()
    .split(/\s+/)
    .join(" ")
    .replace(/[A-Z]/g, (letter) => letter.toLowerCase());
}

// What adding a typed prefix came to: kept (`storedAs` names the stored text when it differs from
// the typed one), refused by the shell (it keeps no rule that runs a shell, an interpreter, or a
// deleting, privileged, disk, package or network program), or not saved (the failure is shown).
export type PrefixAdded = { outcome: "kept"; storedAs: string | null } | { outcome: "refused" } | { outcome: "failed" };

export async function addPrefixRule(rules: PermissionRules, typed: string, now: number): Promise<PrefixAdded> {
  const wanted = normalizedPrefix(typed);
  if (!(await savePermissionRules(withPrefixRule(rules, typed, now)))) return { outcome: "failed" };
  // The shell answers the rules it kept: a prefix it dropped is not among them.
  if (!permissionRules.get()?.prefix_rules.some((rule) => rule.prefix === wanted)) return { outcome: "refused" };
  return { outcome: "kept", storedAs: wanted === typed.trim() ? null : wanted };
}

export function withoutPrefixRule(rules: PermissionRules, prefix: string): PermissionRules {
  return { ...rules, prefix_rules: rules.prefix_rules.filter((rule) => rule.prefix !== prefix) };
}

export const loadPreferences = () => load(preferences, () => invoke("ui_preferences_load", {}));

export const patchPreferences = (patch: Partial<UiPreferences>) => load(preferences, () => invoke("ui_preferences_patch", { patch }));

// The session's anchor as the header shows it.
export async function anchorStatus(session: SessionMeta): Promise<AnchorStatusView | null> {
  if (!session.anchor_capability_id) return null;
  try {
    return await invoke("capability_anchor_status", { workingDir: session.working_dir, sessionId: session.id });
  } catch {
    return null;
  }
}

export async function setExpert(session: SessionMeta, expertId: string | null): Promise<void> {
  try {
    replaceSession(await invoke("session_set_expert", { workingDir: session.working_dir, sessionId: session.id, expertId: expertId ?? undefined }));
  } catch (error) {
    report(error, session.id);
  }
}

export async function setAnchor(session: SessionMeta, capabilityId: string | null): Promise<void> {
  const target = { workingDir: session.working_dir, sessionId: session.id };
  try {
    replaceSession(
      capabilityId
        ? await invoke("session_set_capability_anchor", { ...target, capabilityId, anchorSource: "header" })
        : await invoke("session_clear_capability_anchor", target),
    );
  } catch (error) {
    report(error, session.id);
  }
}
