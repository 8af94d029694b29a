import { useCallback, useEffect, useMemo, useState } from "preact/hooks";
import { t, type TextKey } from "../i18n";
import {
  addBot,
  blankBot,
  botChannel,
  botFatherQr,
  bots,
  botState,
  channels,
  channelSpec,
  deleteBot,
  editPatch,
  loadBots,
  parseSenders,
  inviteDiscordBot,
  reconnectBot,
  setBotEnabled,
  showChannel,
  svgImageSource,
  unbindWechatBot,
  updateBot,
  type BotChannel,
  type BotPatch,
  type BotView,
  type ChannelSpec,
} from "../state/bots";
import { botBinding, cancelBinding, startFeishuLogin, startWechatBinding, type BindingState } from "../state/botBinding";
import { useSignal } from "../state/signal";
import { FieldError, useEscapeFirst } from "./SettingsParts";

const channelText: Record<BotChannel, TextKey> = {
  telegram: "botChannelTelegram",
  discord: "botChannelDiscord",
  qq: "botChannelQq",
  feishu: "botChannelFeishu",
  wecom: "botChannelWecom",
  dingtalk: "botChannelDingtalk",
  wechat: "botChannelWechat",
};

const fieldText: Record<string, TextKey> = {
  token: "botToken",
  token_env: "botTokenEnv",
  app_id: "botAppId",
  app_key: "botAppKey",
  bot_id: "botBotId",
  app_secret: "botSecret",
  secret: "botSecret",
  app_secret_env: "botSecretEnv",
  secret_env: "botSecretEnv",
};

const newSecretText: Record<string, TextKey> = {
  token: "botTokenNew",
  app_secret: "botSecretNew",
  secret: "botSecretNew",
};

const stateText: Record<ReturnType<typeof botState>, TextKey> = {
  connected: "botConnected",
  connecting: "botConnecting",
  reconnecting: "botReconnecting",
  error: "botError",
  disconnected: "botDisconnected",
  unbound: "botUnbound",
  running: "botRunning",
};

function initialEdit(spec: ChannelSpec, bot: BotView): Record<string, string> {
  const edit: Record<string, string> = { name: bot.name };
  for (const f of spec.fields) edit[f.patchKey] = f.secret ? "" : String(bot[f.viewKey!] ?? "");
  if (spec.feishuDomain) edit.domain = String(bot.domain ?? 0);
  return edit;
}

function secretNote(spec: ChannelSpec, bot: BotView): string {
  if (!spec.hasSecretKey) return "";
  if (!bot[spec.hasSecretKey]) return t("botSecretMissing");
  return bot[spec.fromEnvKey!] ? t("botSecretFromEnv") : t("botSecretStored");
}

// The form of a bot's settings; `onSave` takes the confirmed changes and says whether they were
// taken. A new bot's form starts from `blankBot`, and its patch holds everything typed.
function BotEditor({
  spec,
  bot,
  onSave,
  onDone,
}: {
  spec: ChannelSpec;
  bot: BotView;
  onSave: (patch: BotPatch) => Promise<boolean>;
  onDone: () => void;
}) {
  const [edit, setEdit] = useState(() => initialEdit(spec, bot));
  const [senders, setSenders] = useState((bot.allowed_senders ?? []).join("\n"));
  const [errors, setErrors] = useState<{ name?: TextKey }>({});
  const input = (key: string, secret = false) => (
    <input
      name={key}
      type={secret ? "password" : "text"}
      autocomplete="off"
      spellcheck={false}
      value={edit[key]}
      onInput={(event) => {
        if (key === "name") setErrors({});
        setEdit({ ...edit, [key]: (event.target as HTMLInputElement).value });
      }}
    />
  );
  const save = async () => {
    // A bot without a name has nothing to be listed or asked about by.
    if (!edit.name.trim()) {
      setErrors({ name: "botNameRequired" });
      return;
    }
    const patch = editPatch(spec, bot, edit, parseSenders(senders));
    if ((bot.id && Object.keys(patch).length === 0) || (await onSave(patch))) onDone();
  };
  return (
    <div class="provider-editor bot-editor" data-testid="bot-editor">
      <label class="field">
        <span>{t("botName")}</span>
        {input("name")}
        <FieldError errors={errors} field="name" />
      </label>
      {spec.fields.map((f) => (
        <label class="field" key={f.patchKey}>
          {/* A new bot has no saved secret to keep. */}
          <span>{t(f.secret && !bot.id ? newSecretText[f.patchKey] : fieldText[f.patchKey])}</span>
          {input(f.patchKey, f.secret)}
          {f.secret && bot.id && <span class="muted small">{secretNote(spec, bot)}</span>}
        </label>
      ))}
      {spec.feishuDomain && (
        <label class="field">
          <span>{t("botDomain")}</span>
          <select name="domain" value={edit.domain} onChange={(event) => setEdit({ ...edit, domain: (event.target as HTMLSelectElement).value })}>
            <option value="0">{t("botDomainFeishu")}</option>
            <option value="1">{t("botDomainLark")}</option>
          </select>
        </label>
      )}
      <label class="field">
        <span>{t("botAllowedSenders")}</span>
        <textarea name="allowed_senders" rows={3} value={senders} onInput={(event) => setSenders((event.target as HTMLTextAreaElement).value)} />
        <span class="muted small">{t("botAllowedSendersHelp")}</span>
      </label>
      {bot.owner_code && (
        <div class="field">
          <span>{t("botOwnerCode")}</span>
          <code data-testid="bot-owner-code">{bot.owner_code}</code>
          <span class="muted small">{t("botOwnerCodeHelp")}</span>
        </div>
      )}
      <div class="editor-actions">
        <button class="secondary" data-action="cancel-bot" onClick={onDone}>
          {t("cancel")}
        </button>
        <button class="primary" data-action="save-bot" onClick={() => void save()}>
          {t("save")}
        </button>
      </div>
    </div>
  );
}

const startBinding = (channel: BotChannel, id: string) => void (channel === "wechat" ? startWechatBinding(id) : startFeishuLogin(id));

function bindingText(binding: BindingState): string {
  const wechat = binding.channel === "wechat";
  switch (binding.phase) {
    case "starting":
      return t("botQrLoading");
    case "qr":
      return t("botQrWaiting");
    case "bound":
      return wechat ? t("botWechatBound") : t("botFeishuConnected");
    case "already_bound":
      return t("botWechatAlreadyBound");
    case "expired":
      return t("botQrExpired");
    case "error":
      return binding.message || t("botQrFailed");
  }
}

// The QR code of a binding as an image of its SVG, with the binding's state and its way out.
function BindingPanel({ binding }: { binding: BindingState }) {
  const wechat = binding.channel === "wechat";
  const ended = binding.phase !== "starting" && binding.phase !== "qr";
  const retry = binding.phase === "expired" || binding.phase === "error";
  return (
    <div class="bot-binding" data-testid="bot-binding" data-phase={binding.phase}>
      {binding.svg && (
        <figure class="bot-qr">
          <img src={svgImageSource(binding.svg)} alt={wechat ? t("botWechatQr") : t("botFeishuQr")} data-testid="bot-binding-qr" width={180} height={180} />
          <figcaption class="muted small">{wechat ? t("botWechatQrHelp") : t("botFeishuQrHelp")}</figcaption>
          {binding.userCode && <div class="muted small">{t("botFeishuUserCode", { code: binding.userCode })}</div>}
        </figure>
      )}
      <div class={binding.phase === "error" ? "field-error" : "muted"} role={binding.phase === "error" ? "alert" : "status"} data-testid="bot-binding-state">
        {bindingText(binding)}
      </div>
      <div class="provider-actions">
        {retry && (
          <button class="link" data-action="retry-binding" onClick={() => startBinding(binding.channel, binding.botId)}>
            {t("botQrRetry")}
          </button>
        )}
        <button class="link" data-action={ended ? "close-binding" : "cancel-binding"} onClick={cancelBinding}>
          {ended ? t("close") : t("cancel")}
        </button>
      </div>
    </div>
  );
}

function BotRow({ spec, bot }: { spec: ChannelSpec; bot: BotView }) {
  const [editing, setEditing] = useState(false);
  useEscapeFirst(editing, useCallback(() => setEditing(false), []));
  const state = botState(bot);
  const binding = useSignal(botBinding);
  const mine = binding && binding.channel === spec.channel && binding.botId === bot.id ? binding : null;
  return (
    <li class={`provider-row bot-row${bot.enabled ? "" : " disabled"}`} data-bot-id={bot.id} data-bot-state={state}>
      <div class="provider-name">
        <span class="bot-name">{bot.name}</span>
        <span class={`badge bot-state ${state}`} data-testid="bot-state">
          {t(stateText[state])}
        </span>
        {!bot.enabled && <span class="badge">{t("botStopped")}</span>}
        {bot.configured === false && <span class="badge">{t("botNotConfigured")}</span>}
      </div>
      {bot.error && (
        <div class="field-error" role="alert" data-testid="bot-error">
          {bot.error}
        </div>
      )}
      <div class="muted small">{t("botSenderCount", { count: (bot.allowed_senders ?? []).length })}</div>
      {mine && <BindingPanel binding={mine} />}
      {editing ? (
        <BotEditor spec={spec} bot={bot} onSave={(patch) => updateBot(spec.channel, bot.id, patch)} onDone={() => setEditing(false)} />
      ) : (
        <div class="provider-actions">
          <button class="link" data-action="edit-bot" onClick={() => setEditing(true)}>
            {t("edit")}
          </button>
          <button class="link" data-action="toggle-bot" onClick={() => void setBotEnabled(spec.channel, bot.id, !bot.enabled)}>
            {bot.enabled ? t("botStop") : t("botStart")}
          </button>
          {spec.channel === "wechat" &&
            (bot.bound ? (
              <button class="link" data-action="unbind-bot" onClick={() => void unbindWechatBot(bot.id)}>
                {t("botWechatUnbind")}
              </button>
            ) : (
              <button class="link" data-action="bind-bot" disabled={mine !== null} onClick={() => startBinding("wechat", bot.id)}>
                {t("botWechatBind")}
              </button>
            ))}
          {spec.channel === "feishu" && (
            <button class="link" data-action="bind-bot" disabled={mine !== null} onClick={() => startBinding("feishu", bot.id)}>
              {t("botFeishuScan")}
            </button>
          )}
          {spec.channel === "discord" && (
            <button class="link" data-action="invite-bot" onClick={() => void inviteDiscordBot(bot.id)}>
              {t("botInvite")}
            </button>
          )}
          {spec.reconnects && (
            <button class="link" data-action="reconnect-bot" onClick={() => void reconnectBot(spec.channel, bot.id)}>
              {t("botReconnect")}
            </button>
          )}
          <button class="link danger" data-action="delete-bot" onClick={() => void deleteBot(spec.channel, bot)}>
            {t("delete")}
          </button>
        </div>
      )}
    </li>
  );
}

// "+ Add bot": the form of a new bot; nothing is created until the user saves it.
function NewBot({ spec, onDone }: { spec: ChannelSpec; onDone: () => void }) {
  useEscapeFirst(true, onDone);
  const bot = useMemo(() => blankBot(spec.channel), [spec.channel]);
  return (
    <div class="provider-row bot-new" data-testid="bot-new">
      <BotEditor spec={spec} bot={bot} onSave={(patch) => addBot(spec.channel, patch)} onDone={onDone} />
    </div>
  );
}

export function BotSettings() {
  const channel = useSignal(botChannel);
  const state = useSignal(bots);
  const qr = useSignal(botFatherQr);
  // The channel whose new-bot form is open: the form belongs to the tab it was opened on.
  const [adding, setAdding] = useState<BotChannel | null>(null);
  const closeNew = useCallback(() => setAdding(null), []);
  useEffect(() => {
    showChannel(botChannel.get());
    // A binding shown on this page ends with it.
    return cancelBinding;
  }, []);
  const spec = channelSpec(channel);
  const list = state.lists[channel] ?? [];
  const error = state.errors[channel];
  return (
    <section class="bot-settings" data-testid="bot-settings">
      <p class="muted">{t("botsBody")}</p>
      <div class="tabs" role="tablist">
        {channels.map(({ channel: each }) => (
          <button key={each} role="tab" aria-selected={each === channel} class={each === channel ? "tab on" : "tab"} data-channel={each} onClick={() => {
              cancelBinding();
              showChannel(each);
            }}>
            {t(channelText[each])}
          </button>
        ))}
      </div>
      {channel === "telegram" && qr && (
        <figure class="bot-qr">
          <img src={svgImageSource(qr)} alt={t("botFatherQr")} data-testid="botfather-qr" width={160} height={160} />
          <figcaption class="muted small">{t("botFatherQrHelp")}</figcaption>
        </figure>
      )}
      {error && (
        <div class="field-error" role="alert" data-testid="bots-error">
          {error}
        </div>
      )}
      {list.length === 0 && !state.busy[channel] && <div class="muted">{t("noBots")}</div>}
      <ul class="provider-list" data-testid="bot-list">
        {list.map((bot) => (
          <BotRow key={bot.id} spec={spec} bot={bot} />
        ))}
      </ul>
      {adding === channel && <NewBot key={channel} spec={spec} onDone={closeNew} />}
      <div class="bot-list-actions">
        <button class="primary" data-action="add-bot" disabled={state.busy[channel] || adding === channel} onClick={() => setAdding(channel)}>
          + {t("addBot")}
        </button>
        {/* A connection changes its state on its own time: the list is read again on request. */}
        <button class="secondary" data-action="refresh-bots" disabled={state.busy[channel]} onClick={() => void loadBots(channel)}>
          {t("botsRefresh")}
        </button>
      </div>
    </section>
  );
}
