// The account page's set-up of the hosted model service with a key of the user's own (tested,
// its models fetched and chosen, then bound or saved), the choice of a bound slot's enabled
// models, and the service's model catalogue.
import { useEffect } from "preact/hooks";
import { t } from "../i18n";
import { useSignal } from "../state/signal";
import {
  baseUrls,
  bindKey,
  catalogue,
  chooseKeyModel,
  closeCatalogue,
  closeModelChoice,
  editKey,
  fetchKeyModels,
  keyForm,
  loadBaseUrls,
  loadCatalogue,
  modelChoice,
  refreshDueSlots,
  saveKey,
  saveSlotModels,
  testKey,
  toggleSlotModel,
} from "../state/sorbelSetup";

let dueSlotsRead = false;

export function KeySetup({ signedIn }: { signedIn: boolean }) {
  const form = useSignal(keyForm);
  const urls = useSignal(baseUrls);
  useEffect(() => {
    void loadBaseUrls();
    if (signedIn && !dueSlotsRead) {
      dueSlotsRead = true;
      void refreshDueSlots();
    }
  }, [signedIn]);
  const empty = !form.key.trim();
  return (
    <section class="account-slot" data-testid="sorbel-key-setup">
      <div class="provider-name">{t("sorbelKeyTitle")}</div>
      <p class="muted small">{t("sorbelKeyBody")}</p>
      <div class="key-row">
        <input
          name="sorbelKey"
          type="password"
          autocomplete="off"
          value={form.key}
          placeholder={t("sorbelKey")}
          aria-label={t("sorbelKey")}
          onInput={(event) => editKey((event.target as HTMLInputElement).value)}
        />
        <button class="secondary" data-action="test-sorbel-key" disabled={form.busy} onClick={() => void testKey()}>
          {t("sorbelTest")}
        </button>
        <button class="secondary" data-action="fetch-sorbel-models" disabled={form.busy || empty} onClick={() => void fetchKeyModels()}>
          {t("sorbelFetchModels")}
        </button>
        <button class="secondary" data-action="bind-sorbel-key" disabled={form.busy} onClick={() => void bindKey()}>
          {t("sorbelBind")}
        </button>
      </div>
      {form.tested && (
        <div class={`test-result ${form.tested.ok ? "ok" : "failed"}`} role="status" data-testid="sorbel-key-test" data-ok={String(form.tested.ok)}>
          {form.tested.ok ? t("sorbelTestOk", { n: form.tested.models.length }) : form.tested.message}
        </div>
      )}
      {form.models && (
        <>
          <ul class="slot-models" data-testid="sorbel-key-models">
            {form.models.map((model) => (
              <li key={model.id} class="slot-model" data-model={model.id}>
                <label>
                  <input type="checkbox" checked={form.chosen.includes(model.id)} onChange={(event) => chooseKeyModel(model.id, (event.target as HTMLInputElement).checked)} />
                  {model.display_name || model.id}
                </label>
              </li>
            ))}
          </ul>
          <button class="primary" data-action="save-sorbel-key" disabled={form.busy} onClick={() => void saveKey()}>
            {t("sorbelSave")}
          </button>
        </>
      )}
      {form.error && (
        <div class="field-error" role="alert" data-testid="sorbel-key-error">
          {form.error}
        </div>
      )}
      {urls && (
        <div class="muted small" data-testid="sorbel-base-urls">
          {t("sorbelBaseUrls", { api: urls.api, coding: urls.coding })}
        </div>
      )}
    </section>
  );
}

// The enabled models of a bound pro slot, chosen from the service's list for its key.
export function SlotModelChoice({ slot, enabled }: { slot: string; enabled: string[] }) {
  const choice = useSignal(modelChoice);
  if (choice?.slot !== slot) return null;
  return (
    <div class="slot-model-choice" data-testid="slot-model-choice">
      {choice.models.length === 0 && !choice.error && <div class="muted small">{t("loading")}</div>}
      <ul class="slot-models">
        {choice.models.map((model) => (
          <li key={model.id} class="slot-model" data-choice-model={model.id}>
            <label>
              <input type="checkbox" checked={choice.chosen.includes(model.id)} onChange={(event) => toggleSlotModel(model.id, (event.target as HTMLInputElement).checked)} />
              {model.display_name || model.id}
              {!enabled.includes(model.id) && <span class="badge">{t("newModel")}</span>}
            </label>
          </li>
        ))}
      </ul>
      {choice.error && (
        <div class="field-error" role="alert">
          {choice.error}
        </div>
      )}
      <div class="provider-actions">
        <button class="link" data-action="cancel-model-choice" onClick={closeModelChoice}>
          {t("cancel")}
        </button>
        <button class="link" data-action="save-model-choice" onClick={() => void saveSlotModels()}>
          {t("save")}
        </button>
      </div>
    </div>
  );
}

export function ModelCatalogue() {
  const shown = useSignal(catalogue);
  return (
    <section class="account-slot" data-testid="sorbel-catalogue">
      <div class="provider-actions">
        {shown ? (
          <>
            <button class="link" data-action="refresh-catalogue" disabled={shown.loading} onClick={() => void loadCatalogue(true)}>
              {t("catalogueRefresh")}
            </button>
            <button class="link" data-action="close-catalogue" onClick={closeCatalogue}>
              {t("close")}
            </button>
          </>
        ) : (
          <button class="link" data-action="browse-catalogue" onClick={() => void loadCatalogue(false)}>
            {t("catalogueBrowse")}
          </button>
        )}
      </div>
      {shown?.error && (
        <div class="field-error" role="alert">
          {shown.error}
        </div>
      )}
      {shown && (
        <ul class="provider-list">
          {shown.entries.map((entry) => (
            <li key={entry.id} class="provider-row" data-catalogue-model={entry.id}>
              <div class="provider-name">
                {entry.name ?? entry.id}
                {entry.vendor && <span class="badge">{entry.vendor}</span>}
                {entry.tags.map((tag) => (
                  <span key={tag} class="badge">
                    {tag}
                  </span>
                ))}
              </div>
              {entry.desc && <div class="muted small">{entry.desc}</div>}
              {entry.context_len !== null && <div class="muted small">{t("catalogueContext", { n: entry.context_len })}</div>}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
