import { useCallback, useEffect, useState } from "preact/hooks";
import { t, type TextKey } from "../i18n";
import {
  addBot,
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
  reconnectBot,
  setBotEnabled,
  showChannel,
  svgImageSource,
  updateBot,
  type BotChannel,
  type BotView,
  type ChannelSpec,
} from "../state/bots";
import { useSignal } from "../state/signal";
import { useEscapeFirst } from "./SettingsParts";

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

function BotEditor({ spec, bot, onDone }: { spec: ChannelSpec; bot: BotView; onDone: () => void }) {
  const [edit, setEdit] = useState(() => initialEdit(spec, bot));
  const [senders, setSenders] = useState((bot.allowed_senders ?? []).join("\n"));
  const input = (key: string, secret = false) => (
    <input
      name={key}
      type={secret ? "password" : "text"}
      autocomplete="off"
      spellcheck={false}
      value={edit[key]}
      onInput={(event) => setEdit({ ...edit, [key]: (event.target as HTMLInputElement).value })}
    />
  );
  const save = async () => {
    const patch = editPatch(spec, bot, edit, parseSenders(senders));
    if (Object.keys(patch).length === 0 || (await updateBot(spec.channel, bot.id, patch))) onDone();
  };
  return (
    <div class="provider-editor bot-editor" data-testid="bot-editor">
      <label class="field">
        <span>{t("botName")}</span>
        {input("name")}
      </label>
      {spec.fields.map((f) => (
        <label class="field" key={f.patchKey}>
          <span>{t(fieldText[f.patchKey])}</span>
          {input(f.patchKey, f.secret)}
          {f.secret && <span class="muted small">{secretNote(spec, bot)}</span>}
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

function BotRow({ spec, bot }: { spec: ChannelSpec; bot: BotView }) {
  const [editing, setEditing] = useState(false);
  useEscapeFirst(editing, useCallback(() => setEditing(false), []));
  const state = botState(bot);
  return (
    <li class={`provider-row bot-row${bot.enabled ? "" : " disabled"}`} data-bot-id={bot.id} data-bot-state={state}>
      <div class="provider-name">
        {bot.name}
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
      {editing ? (
        <BotEditor spec={spec} bot={bot} onDone={() => setEditing(false)} />
      ) : (
        <div class="provider-actions">
          <button class="link" data-action="edit-bot" onClick={() => setEditing(true)}>
            {t("edit")}
          </button>
          <button class="link" data-action="toggle-bot" onClick={() => void setBotEnabled(spec.channel, bot.id, !bot.enabled)}>
            {bot.enabled ? t("botStop") : t("botStart")}
          </button>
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

export function BotSettings() {
  const channel = useSignal(botChannel);
  const state = useSignal(bots);
  const qr = useSignal(botFatherQr);
  useEffect(() => showChannel(botChannel.get()), []);
  const spec = channelSpec(channel);
  const list = state.lists[channel] ?? [];
  const error = state.errors[channel];
  return (
    <section class="bot-settings" data-testid="bot-settings">
      <p class="muted">{t("botsBody")}</p>
      <div class="tabs" role="tablist">
        {channels.map(({ channel: each }) => (
          <button key={each} role="tab" aria-selected={each === channel} class={each === channel ? "tab on" : "tab"} data-channel={each} onClick={() => showChannel(each)}>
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
      <div class="bot-list-actions">
        <button class="primary" data-action="add-bot" disabled={state.busy[channel]} onClick={() => void addBot(channel)}>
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
