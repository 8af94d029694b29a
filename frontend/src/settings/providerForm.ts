// The provider form of the settings view: a provider record as the user edits it, its checks,
// and the record it saves. The key is shown masked by the shell; a masked key sent back unchanged
// keeps the stored one.
import type { TextKey } from "../i18n";

export type ProviderType = "openai" | "anthropic" | "ollama";
export const providerTypes: ProviderType[] = ["openai", "anthropic", "ollama"];

export interface ProviderModel {
  model: string;
  [extra: string]: unknown;
}

export interface ProviderRecord {
  display_name?: string | null;
  type: string;
  model: string;
  api_key?: string | null;
  base_url?: string | null;
  disabled?: boolean;
  models: ProviderModel[];
  order?: number | null;
  [extra: string]: unknown;
}

export interface ProvidersConfig {
  default_provider: string;
  providers: Record<string, ProviderRecord>;
}

export interface ProviderForm {
  id: string;
  // False for a provider already saved: its id cannot change.
  isNew: boolean;
  displayName: string;
  type: ProviderType;
  baseUrl: string;
  apiKey: string;
  models: string[];
  // The record as loaded, so fields the form does not show are saved as they were.
  original: ProviderRecord | null;
}

export type FormField = "id" | "type" | "baseUrl" | "models";
export type FormErrors = Partial<Record<FormField, TextKey>>;

function formType(type: string): ProviderType {
  if (type === "anthropic" || type === "claude") return "anthropic";
  if (type === "ollama") return "ollama";
  return "openai";
}

export function blankForm(): ProviderForm {
  return { id: "", isNew: true, displayName: "", type: "openai", baseUrl: "", apiKey: "", models: [""], original: null };
}

export interface Preset {
  id: string;
  label: string;
  protocol: string;
  base_url: string | null;
  placeholder_model: string | null;
}

export function formFromPreset(preset: Preset, taken: string[]): ProviderForm {
  let id = preset.id;
  for (let n = 2; taken.includes(id); n++) id = `${preset.id}-${n}`;
  return {
    ...blankForm(),
    id,
    displayName: preset.label,
    type: formType(preset.protocol),
    baseUrl: preset.base_url ?? "",
    models: [preset.placeholder_model ?? ""],
  };
}

export function formFromRecord(id: string, record: ProviderRecord): ProviderForm {
  const models = record.models.length ? record.models.map((m) => m.model) : record.model ? [record.model] : [""];
  return {
    id,
    isNew: false,
    displayName: record.display_name ?? "",
    type: formType(record.type),
    baseUrl: record.base_url ?? "",
    apiKey: record.api_key ?? "",
    models,
    original: record,
  };
}

function isHttpUrl(text: string): boolean {
  try {
    const url = new URL(text);
    return url.protocol === "http:" || url.protocol === "https:";
  } catch {
    return false;
  }
}

// The form's faults, one per field; `taken` holds the ids of the other saved providers.
export function validateForm(form: ProviderForm, taken: string[] = []): FormErrors {
  const errors: FormErrors = {};
  const id = form.id.trim();
  if (!id) errors.id = "errorIdRequired";
  else if (form.isNew && taken.includes(id)) errors.id = "errorIdTaken";
  if (!providerTypes.includes(form.type)) errors.type = "errorTypeRequired";
  const base = form.baseUrl.trim();
  if (base && !isHttpUrl(base)) errors.baseUrl = "errorBaseUrl";
  const models = form.models.map((m) => m.trim()).filter(Boolean);
  if (models.length === 0) errors.models = "errorModelRequired";
  else if (new Set(models).size !== models.length) errors.models = "errorModelDuplicate";
  return errors;
}

// The record the form saves: the first model is also the legacy single model, the key is sent as
// shown (an unchanged masked key keeps the stored one), and Anthropic is stored as the shell's
// "claude" protocol, the name its connection test knows.
export function recordFromForm(form: ProviderForm): ProviderRecord {
  const models = form.models.map((m) => m.trim()).filter(Boolean);
  const before = new Map((form.original?.models ?? []).map((m) => [m.model, m]));
  const key = form.apiKey;
  return {
    ...(form.original ?? {}),
    display_name: form.displayName.trim() || null,
    type: form.type === "anthropic" ? "claude" : form.type,
    model: models[0] ?? "",
    api_key: key.trim() ? key : null,
    base_url: form.baseUrl.trim() || null,
    disabled: form.original?.disabled ?? false,
    models: models.map((model) => ({ ...(before.get(model) ?? {}), model })),
  };
}

// The providers' ids in their stored order: by "order", those without one after them, ties and
// the unordered by id, as the shell itself lists them.
export function orderedIds(config: ProvidersConfig | null): string[] {
  if (!config) return [];
  const rank = (id: string) => config.providers[id].order ?? Number.POSITIVE_INFINITY;
  return Object.keys(config.providers).sort((a, b) => rank(a) - rank(b) || (a < b ? -1 : a > b ? 1 : 0));
}

// The ids with `id` moved one place up (-1) or down (+1); null when it cannot move that way.
export function movedIds(ids: string[], id: string, step: -1 | 1): string[] | null {
  const from = ids.indexOf(id);
  const to = from + step;
  if (from < 0 || to < 0 || to >= ids.length) return null;
  const moved = [...ids];
  [moved[from], moved[to]] = [moved[to], moved[from]];
  return moved;
}

// Once the list has been ordered, a new provider goes to its end; before that it sorts by id
// among the others, which have no order either.
function orderForNew(config: ProvidersConfig): number | undefined {
  const orders = Object.values(config.providers).flatMap((p) => (typeof p.order === "number" ? [p.order] : []));
  return orders.length ? Math.max(...orders) + 1 : undefined;
}

// The configuration with the form's provider saved in it; the first provider becomes the default.
export function configWithForm(config: ProvidersConfig, form: ProviderForm): ProvidersConfig {
  const id = form.id.trim();
  const record = recordFromForm(form);
  if (!config.providers[id] && record.order == null) {
    const order = orderForNew(config);
    if (order !== undefined) record.order = order;
  }
  const providers = { ...config.providers, [id]: record };
  const fallback = config.default_provider && providers[config.default_provider] ? config.default_provider : id;
  return { default_provider: fallback, providers };
}

// What the key field shows. The form holds the key as loaded (masked for a saved provider) or as
// typed; the stored key is fetched only while the user asks to see it, is shown in the field and
// nowhere else, and is forgotten when hidden. A save sends the form's key, so an unchanged masked
// key still keeps the stored one, and a key edited while shown is sent as typed.
export interface KeyView {
  shown: boolean;
  // The stored key while shown; null when none is stored or it is not needed.
  revealed: string | null;
}

export const hiddenKey: KeyView = { shown: false, revealed: null };

// True when the field still holds the saved provider's masked key, so showing it needs the
// stored key.
export function needsStoredKey(form: ProviderForm): boolean {
  const loaded = form.original?.api_key;
  return !form.isNew && typeof loaded === "string" && loaded.trim() !== "" && form.apiKey === loaded;
}

export function shownKey(form: ProviderForm, view: KeyView): string {
  return view.shown && view.revealed !== null && needsStoredKey(form) ? view.revealed : form.apiKey;
}

// The form after the user typed `text` into the key field: the text is the key, whatever was
// shown before; a stored key shown is no longer needed.
export function withTypedKey(form: ProviderForm, view: KeyView, text: string): [ProviderForm, KeyView] {
  return [{ ...form, apiKey: text }, { ...view, revealed: null }];
}
