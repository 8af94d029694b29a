// The signed-in account as the account settings show it: the sign-in through the browser with its
// pending state, the Sorbel key slots (free, pro, team) with their model lists, the coding plan
// and its subscriptions, the wallet and token plan, the team with its keys, the personal keys and
// the telemetry switch. Every read keeps its own answer or error, so that one failed request
// never hides the others.
//
//   startAccount();             // once, when the page starts: listens for an expired sign-in
//   await loadAccount();        // the settings view opens
//   await signIn();             // registers a login, then polls until the browser login ends
//   await setModelHidden(slotOf("free"), "glm-4.6", true);
import { errorText, invoke, listen } from "../ipc/client";

// The failures the account's answers carry are shown as a refused call's are.
export { shownFailure } from "../ipc/client";
import type {
  AccountBillingPayload,
  ApiKeyListPayload,
  AuthStatus,
  CodingPlanOverview,
  CodingPlanSubscriptionPage,
  LoginPollResult,
  SorbelSlotStatus,
  SorbelStatus,
  TeamOverviewPayload,
} from "../ipc/accountTypes";
import { askConfirmation } from "./confirm";
import { signal } from "./signal";

// One read of the account service: its last answer, or the text of its failure.
export interface Loaded<T> {
  value: T | null;
  error: string | null;
}

const nothing = <T>(): Loaded<T> => ({ value: null, error: null });

export type LoginPhase = "idle" | "pending" | "failed";

export interface LoginState {
  phase: LoginPhase;
  // The login session the browser is signing in; null unless pending.
  sid: string | null;
  // The shell's text for a failed or ended login.
  message: string | null;
}

export interface AccountState {
  auth: AuthStatus | null;
  login: LoginState;
  // True once the shell said that the sign-in had expired and signed the view out.
  expired: boolean;
  sorbel: Loaded<SorbelStatus>;
  plan: Loaded<CodingPlanOverview>;
  subscriptions: Loaded<CodingPlanSubscriptionPage>;
  billing: AccountBillingPayload | null;
  team: Loaded<TeamOverviewPayload>;
  teamKeys: Loaded<ApiKeyListPayload>;
  personalKeys: Loaded<ApiKeyListPayload>;
  // The interface preference; null until it was read.
  telemetryEnabled: boolean | null;
  // The environment variable that keeps the export off whatever the switch says; null when the
  // switch decides.
  telemetryHeldBy: string | null;
  // Why the switch could not be read or saved (the shell's text), shown beside it; null when it was.
  telemetryError: { reading: boolean; error: string } | null;
  // The last failed change (a model switch, a key choice), shown above the slots.
  actionError: string | null;
}

const signedOutViews = {
  sorbel: nothing<SorbelStatus>(),
  plan: nothing<CodingPlanOverview>(),
  subscriptions: nothing<CodingPlanSubscriptionPage>(),
  billing: null,
  team: nothing<TeamOverviewPayload>(),
  teamKeys: nothing<ApiKeyListPayload>(),
  personalKeys: nothing<ApiKeyListPayload>(),
  actionError: null,
};

const initial: AccountState = {
  auth: null,
  login: { phase: "idle", sid: null, message: null },
  expired: false,
  telemetryEnabled: null,
  telemetryHeldBy: null,
  telemetryError: null,
  ...signedOutViews,
};

export const account = signal<AccountState>(initial);

function change(next: Partial<AccountState>): void {
  account.set({ ...account.get(), ...next });
}

// The page of the browser login for a login session; the view opens it in the system's browser
// and shows the address as well, to be copied.
export const loginPageOrigin = "https://sorbel.ai";
export function loginPageUrl(sid: string): string {
  return `${loginPageOrigin}/login?from=desktop&sid=${encodeURIComponent(sid)}`;
}

// How the login poll waits between two polls; tests replace it so that no poll waits on a timer.
export const loginPollIntervalMs = 2000;
let waitBetweenPolls: () => Promise<void> = () => new Promise((resolve) => setTimeout(resolve, loginPollIntervalMs));
export function setLoginPollWait(wait: (() => Promise<void>) | null): void {
  waitBetweenPolls = wait ?? (() => new Promise((resolve) => setTimeout(resolve, loginPollIntervalMs)));
}

// A random version-4 UUID, the form the shell accepts for a login session. Made from
// `getRandomValues`, which the page has on its own scheme, where `randomUUID` may be missing.
export function loginSessionId(): string {
  const bytes = globalThis.crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

async function read<T>(run: () => Promise<T>): Promise<Loaded<T>> {
  try {
    return { value: await run(), error: null };
  } catch (error) {
    return { value: null, error: errorText(error) };
  }
}

export function signedIn(state: AccountState): boolean {
  return state.auth?.logged_in === true;
}

export async function loadTelemetrySwitch(): Promise<void> {
  try {
    const [preferences, hold] = await Promise.all([
      invoke("ui_preferences_load", {}) as Promise<{ telemetry_enabled?: unknown } | null>,
      invoke("telemetry_environment_hold", {}),
    ]);
    const heldBy = typeof hold?.heldBy === "string" ? hold.heldBy : null;
    change({ telemetryEnabled: preferences?.telemetry_enabled !== false, telemetryHeldBy: heldBy, telemetryError: null });
  } catch (error) {
    change({ telemetryError: { reading: true, error: errorText(error) } });
  }
}

export async function setTelemetryEnabled(enabled: boolean): Promise<void> {
  try {
    const preferences = (await invoke("ui_preferences_patch", { patch: { telemetry_enabled: enabled } })) as {
      telemetry_enabled?: unknown;
    } | null;
    change({ telemetryEnabled: preferences?.telemetry_enabled !== false, telemetryError: null });
  } catch (error) {
    change({ telemetryError: { reading: false, error: errorText(error) } });
  }
}

// The views of a signed-in account, read side by side.
export async function loadAccountViews(): Promise<void> {
  const [sorbel, plan, subscriptions, billing, team, teamKeys, personalKeys] = await Promise.all([
    read(() => invoke("sorbel_status", {}) as Promise<SorbelStatus>),
    read(() => invoke("coding_plan_overview", {}) as Promise<CodingPlanOverview | null>),
    read(() => invoke("coding_plan_subscriptions", {}) as Promise<CodingPlanSubscriptionPage>),
    read(() => invoke("sorbel_account_billing", {}) as Promise<AccountBillingPayload>),
    read(() => invoke("sorbel_team_overview", {}) as Promise<TeamOverviewPayload>),
    read(() => invoke("sorbel_team_keys", {}) as Promise<ApiKeyListPayload>),
    read(() => invoke("sorbel_personal_keys", {}) as Promise<ApiKeyListPayload>),
  ]);
  // An expired sign-in seen meanwhile has already signed the view out: keep it so.
  if (!signedIn(account.get())) return;
  change({
    sorbel,
    plan: plan as Loaded<CodingPlanOverview>,
    subscriptions,
    billing: billing.value ?? { balance: null, balance_error: billing.error, plan: null, plan_error: billing.error },
    team,
    teamKeys,
    personalKeys,
  });
}

export async function loadAccount(): Promise<void> {
  void loadTelemetrySwitch();
  try {
    let auth = (await invoke("auth_status", {})) as AuthStatus;
    // A stored login whose token has run out still names its user: a refresh may renew it, and
    // one that cannot has signed the user out.
    if (!auth.logged_in && auth.user) {
      const refreshed = (await invoke("auth_try_refresh", {})) as { auth: AuthStatus; refreshed: boolean; logged_out: boolean };
      auth = refreshed.auth;
      if (refreshed.logged_out) {
        signedOut(true);
        return;
      }
    }
    change({ auth });
    if (auth.logged_in) await loadAccountViews();
  } catch (error) {
    change({ actionError: errorText(error) });
  }
}

// Starts a browser login and polls it until it ends: signed in, expired, refused or cancelled.
export async function signIn(): Promise<void> {
  if (account.get().login.phase === "pending") return;
  const sid = loginSessionId();
  try {
    await invoke("auth_register_login", { sid });
  } catch (error) {
    change({ login: { phase: "failed", sid: null, message: errorText(error) } });
    return;
  }
  change({ login: { phase: "pending", sid, message: null }, expired: false });
  for (;;) {
    if (account.get().login.sid !== sid) return;
    let result: LoginPollResult;
    try {
      result = (await invoke("auth_login_complete", { sid })) as LoginPollResult;
    } catch (error) {
      if (account.get().login.sid === sid) change({ login: { phase: "failed", sid: null, message: errorText(error) } });
      return;
    }
    // Cancelled, or a newer login started, while the poll was on its way.
    if (account.get().login.sid !== sid) return;
    if (result.status === "success") {
      change({ auth: result.auth, login: { phase: "idle", sid: null, message: null } });
      await loadAccountViews();
      return;
    }
    if (result.status !== "pending") {
      change({ login: { phase: "failed", sid: null, message: result.message } });
      return;
    }
    // A transient failure (the service could not be reached) is shown while polling goes on.
    change({ login: { phase: "pending", sid, message: result.transient_error ?? null } });
    await waitBetweenPolls();
  }
}

export function cancelSignIn(): void {
  change({ login: { phase: "idle", sid: null, message: null } });
}

function signedOut(expired: boolean): void {
  change({ auth: { logged_in: false, user: null }, login: { phase: "idle", sid: null, message: null }, expired, ...signedOutViews });
}

export async function signOut(): Promise<void> {
  try {
    await invoke("auth_logout", {});
    signedOut(false);
  } catch (error) {
    change({ actionError: errorText(error) });
  }
}

// "auth-session-expired": the shell has already cleared the login and the free slot.
export function applySessionExpired(): void {
  signedOut(true);
}

export function startAccount(): void {
  listen("auth-session-expired", () => applySessionExpired());
}

// A slot of the Sorbel status: "free", "team", or a pro slot by its id.
export type SlotRef = { kind: "free" } | { kind: "team" } | { kind: "pro"; id: string };

export function slotStatus(status: SorbelStatus, slot: SlotRef): SorbelSlotStatus | null {
  if (slot.kind === "free") return status.free;
  if (slot.kind === "team") return status.team;
  return status.pros.find((pro) => pro.id === slot.id) ?? null;
}

// The models of a slot as its list shows them, in the slot's order.
export interface SlotModel {
  id: string;
  name: string;
  hidden: boolean;
  isNew: boolean;
  // The context window in tokens, and whether it is the service's own (then it cannot be set).
  contextWindow: number | null;
  fromServer: boolean;
}

export function slotModels(slot: SorbelSlotStatus): SlotModel[] {
  return slot.enabled_models.map((id) => {
    const meta = slot.models_meta[id];
    return {
      id,
      name: meta?.display_name || id,
      hidden: slot.disabled_models.includes(id),
      isNew: slot.new_models.includes(id),
      contextWindow: meta?.context_len ?? null,
      fromServer: meta?.context_len_from_server === true,
    };
  });
}

// The slot's list of hidden models once `model` is shown or hidden.
export function hiddenAfter(slot: SorbelSlotStatus, model: string, hidden: boolean): string[] {
  const rest = slot.disabled_models.filter((id) => id !== model);
  return hidden ? [...rest, model] : rest;
}

async function changeStatus(action: () => Promise<unknown>): Promise<boolean> {
  try {
    const status = (await action()) as SorbelStatus;
    change({ sorbel: { value: status, error: null }, actionError: null });
    return true;
  } catch (error) {
    change({ actionError: errorText(error) });
    return false;
  }
}

export async function setModelHidden(slot: SlotRef, model: string, hidden: boolean): Promise<void> {
  const status = account.get().sorbel.value;
  const found = status && slotStatus(status, slot);
  if (!found) return;
  const disabledModels = hiddenAfter(found, model, hidden);
  await changeStatus(() => {
    if (slot.kind === "free") return invoke("sorbel_free_set_disabled_models", { disabledModels });
    if (slot.kind === "team") return invoke("sorbel_team_set_disabled_models", { disabledModels });
    return invoke("sorbel_set_disabled_models", { disabledModels, slot: slot.id });
  });
}

// `contextWindow` 0 removes the override.
export async function setContextWindow(slot: SlotRef, model: string, contextWindow: number): Promise<void> {
  await changeStatus(() => {
    if (slot.kind === "free") return invoke("sorbel_free_set_context_window", { model, contextWindow });
    if (slot.kind === "team") return invoke("sorbel_team_set_context_window", { model, contextWindow });
    return invoke("sorbel_set_context_window", { model, contextWindow, slot: slot.id });
  });
}

export async function markModelsSeen(slot: SlotRef): Promise<void> {
  await changeStatus(() => invoke("sorbel_mark_models_seen", { slot: slot.kind === "pro" ? slot.id : slot.kind }));
}

// Reloads a slot's model list from the service.
export async function refreshSlot(slot: SlotRef): Promise<void> {
  await changeStatus(async () => {
    if (slot.kind === "free") {
      const refreshed = (await invoke("sorbel_refresh_free_models", {})) as { status: SorbelStatus; overview: CodingPlanOverview | null };
      change({ plan: { value: refreshed.overview, error: null } });
      return refreshed.status;
    }
    if (slot.kind === "team") {
      const refreshed = (await invoke("sorbel_team_refresh_models", {})) as { status: SorbelStatus };
      return refreshed.status;
    }
    return invoke("sorbel_resync_models", { slot: slot.id });
  });
}

export async function loadSubscriptions(page: number): Promise<void> {
  change({ subscriptions: await read(() => invoke("coding_plan_subscriptions", { page }) as Promise<CodingPlanSubscriptionPage>) });
}

async function reloadKeys(): Promise<void> {
  const [teamKeys, personalKeys] = await Promise.all([
    read(() => invoke("sorbel_team_keys", {}) as Promise<ApiKeyListPayload>),
    read(() => invoke("sorbel_personal_keys", {}) as Promise<ApiKeyListPayload>),
  ]);
  change({ teamKeys, personalKeys });
}

export async function selectTeamKey(keyId: string): Promise<void> {
  if (await changeStatus(() => invoke("sorbel_team_select_key", { keyId }))) await reloadKeys();
}

// Reuses the account's team key or creates the desktop's, binds it, then loads its models.
export async function createTeamKey(): Promise<void> {
  try {
    await invoke("sorbel_team_create_key", {});
  } catch (error) {
    change({ actionError: errorText(error) });
    return;
  }
  await refreshSlot({ kind: "team" });
  await reloadKeys();
}

export async function selectPersonalKey(keyId: string): Promise<void> {
  if (await changeStatus(() => invoke("sorbel_personal_select_key", { keyId }))) await reloadKeys();
}

// Makes sure the account has a personal key that pays from the token plan or the balance, and
// binds it to the first pro slot.
export async function ensurePersonalKey(): Promise<void> {
  let keyId: string;
  try {
    keyId = ((await invoke("sorbel_personal_ensure_key", {})) as { key_id: string }).key_id;
  } catch (error) {
    change({ actionError: errorText(error) });
    return;
  }
  await selectPersonalKey(keyId);
}

// Removing a slot's key asks first; the texts are the view's.
export async function clearSlot(slot: SlotRef, question: { title: string; body: string; action: string }): Promise<void> {
  if (slot.kind === "free") return;
  if (!(await askConfirmation(question.title, question.body, question.action))) return;
  if (slot.kind === "team") {
    await changeStatus(() => invoke("sorbel_team_clear", {}));
  } else {
    await changeStatus(() => invoke("sorbel_clear_pro", { slot: slot.id }));
  }
  await reloadKeys();
}

// Forgets the state; tests start from it.
export function resetAccount(): void {
  account.set(initial);
}

// The slots as a command of the hosted service's set-up answered them.
export function showSorbelStatus(status: SorbelStatus): void {
  change({ sorbel: { value: status, error: null }, actionError: null });
}

// The signed-in user's picture as a data URL the page can show (the shell fetches it, refusing
// addresses of this machine and private networks); null while there is none.
export const avatarImage = signal<{ url: string; data: string } | null>(null);

export async function loadAvatar(url: string | null): Promise<void> {
  if (!url || avatarImage.get()?.url === url) return;
  try {
    avatarImage.set({ url, data: await invoke("fetch_avatar", { url }) });
  } catch {
    // A picture that cannot be fetched leaves the name alone in the view.
    avatarImage.set(null);
  }
}
