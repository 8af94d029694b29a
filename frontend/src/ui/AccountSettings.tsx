// The account part of the settings: sign-in, the Sorbel slots with their models, the coding plan
// and its subscriptions, the wallet and token plan, the team and the keys, and the telemetry
// switch.
import { useEffect, useState } from "preact/hooks";
import type { ApiKeyListPayload, SorbelSlotStatus } from "../ipc/accountTypes";
import { t } from "../i18n";
import {
  account,
  avatarImage,
  loadAvatar,
  cancelSignIn,
  clearSlot,
  createTeamKey,
  ensurePersonalKey,
  loadAccount,
  loadSubscriptions,
  loginPageUrl,
  markModelsSeen,
  refreshSlot,
  selectPersonalKey,
  selectTeamKey,
  setContextWindow,
  setModelHidden,
  setTelemetryEnabled,
  signedIn,
  signIn,
  signOut,
  slotModels,
  type Loaded,
  type SlotModel,
  type SlotRef,
  shownFailure,
} from "../state/account";
import { useSignal } from "../state/signal";
import { openInBrowser } from "../state/openIn";
import { chooseSlotModels } from "../state/sorbelSetup";
import { KeySetup, ModelCatalogue, SlotModelChoice } from "./SorbelSetup";

// A failure beside the part it stopped; the shell's texts of the account's answers come as they
// are, so they are shown as a refused call's are.
function Failure({ text }: { text: string | null }) {
  return text ? (
    <div class="field-error" role="alert">
      {shownFailure(text)}
    </div>
  ) : null;
}

function ContextWindow({ slot, model }: { slot: SlotRef; model: SlotModel }) {
  const [value, setValue] = useState(model.contextWindow === null ? "" : String(model.contextWindow));
  if (model.fromServer) {
    return <span class="muted small">{t("contextWindowTokens", { count: model.contextWindow ?? 0 })}</span>;
  }
  const parsed = value.trim() === "" ? 0 : Number(value);
  const valid = Number.isInteger(parsed) && parsed >= 0 && parsed <= 0xffffffff;
  return (
    <span class="context-window">
      <input
        name="contextWindow"
        inputMode="numeric"
        value={value}
        aria-label={t("contextWindow")}
        placeholder={t("contextWindow")}
        onInput={(event) => setValue((event.target as HTMLInputElement).value)}
      />
      <button class="link" data-action="set-context-window" disabled={!valid} onClick={() => void setContextWindow(slot, model.id, parsed)}>
        {t("setContextWindow")}
      </button>
    </span>
  );
}

function slotKey(slot: SlotRef): string {
  return slot.kind === "pro" ? `pro:${slot.id}` : slot.kind;
}

function Slot({ slot, title, status }: { slot: SlotRef; title: string; status: SorbelSlotStatus }) {
  const models = slotModels(status);
  return (
    <section class="account-slot" data-slot={slotKey(slot)}>
      <div class="provider-name">
        {title}
        {status.key_mask && <span class="muted small"> {status.key_mask}</span>}
        {!status.bound && <span class="badge">{t("slotUnbound")}</span>}
      </div>
      <div class="provider-actions">
        {status.bound && (
          <button class="link" data-action="refresh-models" onClick={() => void refreshSlot(slot)}>
            {t("refreshModels")}
          </button>
        )}
        {status.bound && slot.kind === "pro" && (
          <button class="link" data-action="choose-models" onClick={() => void chooseSlotModels(slot.id, status.enabled_models)}>
            {t("chooseModels")}
          </button>
        )}
        {status.new_models.length > 0 && (
          <button class="link" data-action="mark-models-seen" onClick={() => void markModelsSeen(slot)}>
            {t("markModelsSeen")}
          </button>
        )}
        {status.bound && slot.kind !== "free" && (
          <button
            class="link danger"
            data-action="clear-slot"
            onClick={() =>
              void clearSlot(slot, { title: t("clearSlotTitle"), body: t("clearSlotBody", { slot: title }), action: t("clearSlot") })
            }
          >
            {t("clearSlot")}
          </button>
        )}
      </div>
      {slot.kind === "pro" && <SlotModelChoice slot={slot.id} enabled={status.enabled_models} />}
      {models.length === 0 ? (
        status.bound && <div class="muted small">{t("slotNoModels")}</div>
      ) : (
        <ul class="slot-models">
          {models.map((model) => (
            <li key={model.id} class="slot-model" data-model={model.id}>
              <label>
                <input
                  type="checkbox"
                  data-action="toggle-model"
                  checked={!model.hidden}
                  aria-label={`${t("showModel")} ${model.name}`}
                  onChange={() => void setModelHidden(slot, model.id, !model.hidden)}
                />
                {model.name}
              </label>
              {model.isNew && <span class="badge" data-testid="new-model">{t("newModel")}</span>}
              <ContextWindow key={`${model.id}:${model.contextWindow}`} slot={slot} model={model} />
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function Keys({ title, keys, onSelect, create }: { title: string; keys: Loaded<ApiKeyListPayload>; onSelect: (keyId: string) => void; create: { label: string; action: string; run: () => void } }) {
  return (
    <div class="account-keys" data-keys={title}>
      <h3>{title}</h3>
      <Failure text={keys.error} />
      {keys.value && keys.value.keys.length === 0 && <div class="muted small">{t("keysNone")}</div>}
      {keys.value && !keys.value.complete && <div class="muted small">{t("keysIncomplete")}</div>}
      <ul class="account-list">
        {keys.value?.keys.map((key) => (
          <li key={key.key_id} class="account-row" data-key-id={key.key_id}>
            <div class="provider-name">
              {key.name || key.mask}
              {key.selected && <span class="badge">{t("keySelected")}</span>}
            </div>
            <div class="muted small">
              {key.mask} · {key.created_at}
            </div>
            {!key.selected && (
              <div class="provider-actions">
                <button class="link" data-action="select-key" onClick={() => onSelect(key.key_id)}>
                  {t("selectKey")}
                </button>
              </div>
            )}
          </li>
        ))}
      </ul>
      <button class="secondary" data-action={create.action} onClick={create.run}>
        {create.label}
      </button>
    </div>
  );
}

function SignIn() {
  const state = useSignal(account);
  const { login } = state;
  const [browserFailure, setBrowserFailure] = useState<string | null>(null);
  return (
    <div class="account-signin" data-testid="account-signed-out">
      {state.expired && (
        <div class="field-error" role="alert" data-testid="session-expired">
          {t("sessionExpired")}
        </div>
      )}
      <p class="muted">{t("accountSignedOutBody")}</p>
      {login.phase === "pending" && login.sid ? (
        <div data-testid="login-pending" role="status">
          <div>{t("signInPending")}</div>
          <a
            href={loginPageUrl(login.sid)}
            data-action="open-sign-in-page"
            onClick={async (event) => {
              // The page opens in the system's browser, where the user is signed in to the service.
              event.preventDefault();
              setBrowserFailure(await openInBrowser(loginPageUrl(login.sid!)));
            }}
          >
            {t("signInOpenPage")}
          </a>
          {browserFailure && <Failure text={browserFailure} />}
          {login.message && <div class="muted small">{login.message}</div>}
          <button class="secondary" data-action="cancel-sign-in" onClick={cancelSignIn}>
            {t("signInCancel")}
          </button>
        </div>
      ) : (
        <button class="primary" data-action="sign-in" onClick={() => void signIn()}>
          {t("signIn")}
        </button>
      )}
      {login.phase === "failed" && <Failure text={login.message ?? t("signInFailed")} />}
    </div>
  );
}

function Avatar({ url }: { url: string | null }) {
  const image = useSignal(avatarImage);
  useEffect(() => void loadAvatar(url), [url]);
  if (!url || image?.url !== url) return null;
  return <img class="account-avatar" src={image.data} alt="" data-testid="account-avatar" />;
}

function SignedIn() {
  const state = useSignal(account);
  const sorbel = state.sorbel.value;
  const plan = state.plan;
  const page = state.subscriptions.value;
  const billing = state.billing;
  const team = state.team.value;
  return (
    <div class="account-signed-in" data-testid="account-signed-in">
      <div class="account-user">
        <Avatar url={state.auth?.user?.avatar ?? null} />
        <span data-testid="account-user">{t("signedInAs", { name: state.auth?.user?.name ?? "" })}</span>
        <button class="secondary" data-action="sign-out" onClick={() => void signOut()}>
          {t("signOut")}
        </button>
      </div>
      <Failure text={state.actionError} />

      <h3>{t("slotsTitle")}</h3>
      <Failure text={state.sorbel.error} />
      {sorbel && (
        <div data-testid="sorbel-slots">
          <Slot slot={{ kind: "free" }} title={t("slotFree")} status={sorbel.free} />
          {sorbel.pros.map((pro) => (
            <Slot key={pro.id} slot={{ kind: "pro", id: pro.id }} title={t("slotPro", { label: pro.label })} status={pro} />
          ))}
          <Slot slot={{ kind: "team" }} title={t("slotTeam")} status={sorbel.team} />
        </div>
      )}

      <h3>{t("planTitle")}</h3>
      <div data-testid="coding-plan">
        <Failure text={plan.error} />
        {!plan.error && !plan.value && <div class="muted">{t("planNone")}</div>}
        {plan.value && (
          <>
            <div class="provider-name">
              {plan.value.plan_name} <span class="badge">{plan.value.plan_tier}</span>
            </div>
            <div class="muted small">{t("planPeriodEnd", { date: plan.value.period_end })}</div>
            <ul class="plan-buckets">
              {plan.value.buckets.map((bucket) => (
                <li key={bucket.quota_code}>{t("planUsage", { code: bucket.quota_code, percent: bucket.usage_percent })}</li>
              ))}
            </ul>
          </>
        )}
      </div>

      <h3>{t("subscriptionsTitle")}</h3>
      <div data-testid="plan-subscriptions">
        <Failure text={state.subscriptions.error} />
        {page && page.content.length === 0 && <div class="muted">{t("subscriptionsNone")}</div>}
        {page && page.content.length > 0 && (
          <>
            <ul class="account-list">
              {page.content.map((item) => (
                <li key={String(item.id)} class="account-row">
                  <div class="provider-name">
                    {item.goods_name ?? item.plan_tier}
                    {item.active && <span class="badge">{item.status_text ?? ""}</span>}
                  </div>
                  {!item.active && item.status_text && <div class="muted small">{item.status_text}</div>}
                </li>
              ))}
            </ul>
            {page.page_count > 1 && (
              <div class="provider-actions">
                <button class="link" data-action="previous-page" disabled={page.page_num <= 1} onClick={() => void loadSubscriptions(page.page_num - 1)}>
                  {t("previousPage")}
                </button>
                <span class="muted small">{t("subscriptionsPage", { page: page.page_num, count: page.page_count })}</span>
                <button
                  class="link"
                  data-action="next-page"
                  disabled={page.page_num >= page.page_count}
                  onClick={() => void loadSubscriptions(page.page_num + 1)}
                >
                  {t("nextPage")}
                </button>
              </div>
            )}
          </>
        )}
      </div>

      <h3>{t("billingTitle")}</h3>
      {billing && (
        <div data-testid="account-billing">
          <Failure text={billing.balance_error} />
          {!billing.balance_error && (
            <div data-testid="wallet">{billing.balance ? t("walletBalance", { total: billing.balance.total }) : t("walletNone")}</div>
          )}
          <Failure text={billing.plan_error} />
          {!billing.plan_error && !billing.plan && <div class="muted">{t("tokenPlanNone")}</div>}
          {billing.plan && (
            <div data-testid="token-plan">
              <div class="provider-name">
                {t("tokenPlanTitle")} <span class="badge">{billing.plan.plan_tier}</span>
              </div>
              <div class="muted small">{t("planPeriodEnd", { date: billing.plan.period_end })}</div>
              <ul class="plan-buckets">
                {billing.plan.buckets.map((bucket) => (
                  <li key={bucket.quota_code}>
                    {t("tokenPlanBucket", { code: bucket.quota_code, used: bucket.used, limit: bucket.limit, remaining: bucket.remaining })}
                  </li>
                ))}
              </ul>
            </div>
          )}
        </div>
      )}

      <h3>{t("teamTitle")}</h3>
      <div data-testid="account-team">
        <Failure text={state.team.error} />
        {state.team.value && !team?.team && <div class="muted">{t("teamNone")}</div>}
        {team?.team && (
          <>
            <div class="provider-name">{t("teamRole", { name: team.team.team_name, role: team.team.team_role })}</div>
            <Failure text={team.quota_error} />
            {team.quota && (
              <div class="muted small">
                {team.quota.unlimited
                  ? t("teamQuotaUnlimited")
                  : t("teamQuota", { spent: team.quota.spent_yuan ?? 0, limit: team.quota.period_limit_yuan ?? 0 })}
              </div>
            )}
            <Keys title={t("teamKeysTitle")} keys={state.teamKeys} onSelect={(id) => void selectTeamKey(id)} create={{ label: t("createTeamKey"), action: "create-team-key", run: () => void createTeamKey() }} />
          </>
        )}
      </div>

      <Keys
        title={t("personalKeysTitle")}
        keys={state.personalKeys}
        onSelect={(id) => void selectPersonalKey(id)}
        create={{ label: t("ensurePersonalKey"), action: "ensure-personal-key", run: () => void ensurePersonalKey() }}
      />
    </div>
  );
}

export function AccountSettings() {
  const state = useSignal(account);
  useEffect(() => void loadAccount(), []);
  return (
    <div class="account-settings" data-testid="account-settings">
      <h2>{t("accountTitle")}</h2>
      {signedIn(state) ? <SignedIn /> : <SignIn />}
      <KeySetup signedIn={signedIn(state)} />
      <ModelCatalogue />
      <h2>{t("telemetryTitle")}</h2>
      <label class="field-inline">
        <input
          type="checkbox"
          name="telemetryEnabled"
          data-action="toggle-telemetry"
          checked={state.telemetryHeldBy === null && state.telemetryEnabled !== false}
          disabled={state.telemetryEnabled === null || state.telemetryHeldBy !== null}
          onChange={() => void setTelemetryEnabled(state.telemetryEnabled === false)}
        />
        {t("telemetrySwitch")}
      </label>
      {state.telemetryHeldBy !== null && (
        <p class="muted" data-testid="telemetry-held">
          {t("telemetryHeld", { variable: state.telemetryHeldBy })}
        </p>
      )}
      <Failure
        text={state.telemetryError && t(state.telemetryError.reading ? "telemetryReadFailed" : "telemetrySaveFailed", { error: state.telemetryError.error })}
      />
    </div>
  );
}
