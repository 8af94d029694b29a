// Setting up the hosted model service (Sorbel) with a key of the user's own: the key tested,
// bound or saved with the models chosen from the service's list, a bound slot's enabled models
// chosen again from a fresh list, the service's model catalogue browsed, and slots whose model
// list is due read again. Refusals stay in the form where the user acted.
import { errorText, invoke } from "../ipc/client";
import type { SorbelStatus } from "../ipc/accountTypes";
import type { CatalogEntry, FetchModelsResult, SorbelBaseUrls, SorbelModelInfo } from "../ipc/capabilityTypes";
import { refreshSlot, showSorbelStatus } from "./account";
import { signal } from "./signal";

export interface KeyForm {
  key: string;
  busy: boolean;
  // The service's answer to the key: the models it may use, or why not.
  tested: FetchModelsResult | null;
  models: SorbelModelInfo[] | null;
  chosen: string[];
  error: string | null;
}

const blankForm: KeyForm = { key: "", busy: false, tested: null, models: null, chosen: [], error: null };
export const keyForm = signal<KeyForm>(blankForm);

function patch(change: Partial<KeyForm>): void {
  keyForm.set({ ...keyForm.get(), ...change });
}

export function editKey(key: string): void {
  keyForm.set({ ...blankForm, key });
}

// The chat models a key may use; the others (embeddings, vision helpers) are not offered.
const chatModels = (models: SorbelModelInfo[]) => models.filter((m) => !m.model_type || m.model_type === "chat");

export async function testKey(): Promise<void> {
  patch({ busy: true, error: null, tested: null });
  try {
    patch({ busy: false, tested: await invoke("sorbel_test", { apiKey: keyForm.get().key }) });
  } catch (error) {
    patch({ busy: false, error: errorText(error) });
  }
}

// The models the key may use, all of them chosen to begin with.
export async function fetchKeyModels(): Promise<void> {
  patch({ busy: true, error: null });
  try {
    const fetched = await invoke("sorbel_fetch_models", { apiKey: keyForm.get().key });
    if (!fetched.ok) {
      patch({ busy: false, tested: fetched, models: null });
      return;
    }
    const models = chatModels(fetched.models);
    patch({ busy: false, tested: fetched, models, chosen: models.map((m) => m.id) });
  } catch (error) {
    patch({ busy: false, error: errorText(error) });
  }
}

export function chooseKeyModel(id: string, chosen: boolean): void {
  const now = keyForm.get().chosen.filter((m) => m !== id);
  patch({ chosen: chosen ? [...now, id] : now });
}

async function slotChange(call: () => Promise<SorbelStatus>): Promise<boolean> {
  patch({ busy: true, error: null });
  try {
    showSorbelStatus(await call());
    keyForm.set(blankForm);
    return true;
  } catch (error) {
    patch({ busy: false, error: errorText(error) });
    return false;
  }
}

// The key stored in the first pro slot, its models left as they are.
export const bindKey = () => slotChange(() => invoke("sorbel_bind_key", { apiKey: keyForm.get().key }) as Promise<SorbelStatus>);

// The key stored with the chosen models.
export const saveKey = () => slotChange(() => invoke("sorbel_save", { apiKey: keyForm.get().key, enabledModels: keyForm.get().chosen }) as Promise<SorbelStatus>);

// A bound pro slot's models chosen again from the service's list for its key.
export interface ModelChoice {
  slot: string;
  models: SorbelModelInfo[];
  chosen: string[];
  error: string | null;
}

export const modelChoice = signal<ModelChoice | null>(null);

export async function chooseSlotModels(slot: string, enabled: string[]): Promise<void> {
  modelChoice.set({ slot, models: [], chosen: enabled, error: null });
  try {
    const fetched = await invoke("sorbel_refresh_models", { slot });
    if (modelChoice.get()?.slot !== slot) return;
    modelChoice.set({ slot, models: chatModels(fetched.models), chosen: enabled, error: fetched.ok ? null : fetched.message });
  } catch (error) {
    modelChoice.set({ slot, models: [], chosen: enabled, error: errorText(error) });
  }
}

export function toggleSlotModel(id: string, chosen: boolean): void {
  const open = modelChoice.get();
  if (!open) return;
  const rest = open.chosen.filter((m) => m !== id);
  modelChoice.set({ ...open, chosen: chosen ? [...rest, id] : rest });
}

export async function saveSlotModels(): Promise<void> {
  const open = modelChoice.get();
  if (!open) return;
  try {
    showSorbelStatus((await invoke("sorbel_set_enabled_models", { enabledModels: open.chosen, slot: open.slot })) as SorbelStatus);
    modelChoice.set(null);
  } catch (error) {
    modelChoice.set({ ...open, error: errorText(error) });
  }
}

export const closeModelChoice = () => modelChoice.set(null);

export const catalogue = signal<{ entries: CatalogEntry[]; error: string | null; loading: boolean } | null>(null);

export async function loadCatalogue(force: boolean): Promise<void> {
  catalogue.set({ entries: catalogue.get()?.entries ?? [], error: null, loading: true });
  try {
    catalogue.set({ entries: await invoke("sorbel_model_catalog", { force }), error: null, loading: false });
  } catch (error) {
    catalogue.set({ entries: catalogue.get()?.entries ?? [], error: errorText(error), loading: false });
  }
}

export const closeCatalogue = () => catalogue.set(null);

// Where a tool of the user's own reaches the service with such a key.
export const baseUrls = signal<SorbelBaseUrls | null>(null);

export async function loadBaseUrls(): Promise<void> {
  try {
    baseUrls.set(await invoke("sorbel_base_urls", {}));
  } catch {
    baseUrls.set(null);
  }
}

// Once the account is read: the free slot bound again when its binding needs it, and every slot
// whose model list is due read again from the service.
export async function refreshDueSlots(): Promise<void> {
  try {
    showSorbelStatus((await invoke("sorbel_repair_free_binding", {})) as SorbelStatus);
    const stale = await invoke("sorbel_stale_models", {});
    if (stale.free) await refreshSlot({ kind: "free" });
    if (stale.team) await refreshSlot({ kind: "team" });
    for (const id of stale.pros) await refreshSlot({ kind: "pro", id });
  } catch {
    // The account view shows the service's state as read; a repair or refresh that fails leaves it.
  }
}
