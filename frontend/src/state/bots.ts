// The chat bots of the settings page, one list per chat channel: create, list with the live
// connection state, change a bot's settings and its sender allow-list, start and stop it (through
// `enabled`), reconnect it and delete it (asking first). Telegram also offers the QR code of
// BotFather, shown as an image made from its SVG.
//
//   await loadBots("telegram");
//   await addBot("telegram");
//   await updateBot("telegram", id, { token: "123:abc" });
import { errorText, invoke } from "../ipc/client";
import type { CommandName } from "../../generated/catalogue";
import { t } from "../i18n";
import { askConfirmation } from "./confirm";
import { signal } from "./signal";
import { openInBrowser } from "./openIn";

export type BotChannel = "telegram" | "discord" | "qq" | "feishu" | "wecom" | "dingtalk" | "wechat";

// A field of a channel's connection: its key in the patch, its key in the view (none for a secret,
// which no view carries) and whether it is a secret the user types but never sees again.
export interface ConnectionField {
  patchKey: string;
  viewKey: string | null;
  secret: boolean;
}

export interface ChannelSpec {
  channel: BotChannel;
  fields: ConnectionField[];
  // The view keys telling whether the secret resolves, and whether it comes from the environment.
  hasSecretKey: string | null;
  fromEnvKey: string | null;
  reconnects: boolean;
  feishuDomain: boolean;
}

const field = (patchKey: string, viewKey: string | null, secret = false): ConnectionField => ({ patchKey, viewKey, secret });
const tokenChannel = (channel: BotChannel): ChannelSpec => ({
  channel,
  fields: [field("token", null, true), field("token_env", "token_env")],
  hasSecretKey: "has_token",
  fromEnvKey: "token_from_env",
  reconnects: true,
  feishuDomain: false,
});
const appChannel = (channel: BotChannel, idKey: string, secretKey: string, envKey: string, feishuDomain = false): ChannelSpec => ({
  channel,
  fields: [field(idKey, idKey), field(secretKey, null, true), field(envKey, envKey)],
  hasSecretKey: "has_secret",
  fromEnvKey: "secret_from_env",
  reconnects: true,
  feishuDomain,
});

export const channels: ChannelSpec[] = [
  tokenChannel("telegram"),
  tokenChannel("discord"),
  appChannel("qq", "app_id", "app_secret", "app_secret_env"),
  appChannel("feishu", "app_id", "app_secret", "app_secret_env", true),
  appChannel("wecom", "bot_id", "secret", "secret_env"),
  appChannel("dingtalk", "app_key", "app_secret", "app_secret_env"),
  { channel: "wechat", fields: [], hasSecretKey: null, fromEnvKey: null, reconnects: false, feishuDomain: false },
];

export function channelSpec(channel: BotChannel): ChannelSpec {
  return channels.find((spec) => spec.channel === channel)!;
}

// A bot as the shell shows it: the seven common keys, the channel's own keys, the allow-list and
// the one-time owner code.
export interface BotView {
  id: string;
  name: string;
  channel: string;
  enabled: boolean;
  reply_granularity: string;
  workspace_scope: string;
  working_dirs: string[];
  configured?: boolean;
  running: boolean;
  status?: string;
  error?: string;
  bound?: boolean;
  domain?: number;
  allowed_senders?: string[];
  owner_code?: string;
  [key: string]: unknown;
}

export type BotPatch = Record<string, string | boolean | number | string[]>;

// What a bot's line says of its connection: the status word the shell sent (WeChat sends none:
// bound and running decide), and the error message when there is one.
export type BotState = "connected" | "connecting" | "reconnecting" | "error" | "disconnected" | "unbound" | "running";

export function botState(bot: BotView): BotState {
  if (typeof bot.status === "string") {
    const known: BotState[] = ["connected", "connecting", "reconnecting", "error", "disconnected"];
    return (known as string[]).includes(bot.status) ? (bot.status as BotState) : "disconnected";
  }
  if (bot.bound === false) return "unbound";
  return bot.running ? "running" : "disconnected";
}

// The allow-list typed as text: one sender a line or separated by commas, blanks and repeats left
// out, order kept.
export function parseSenders(text: string): string[] {
  const out: string[] = [];
  // Commas as either input method types them: "," and the full-width "，".
  for (const part of text.split(/[\n,，]/)) {
    const sender = part.trim();
    if (sender && !out.includes(sender)) out.push(sender);
  }
  return out;
}

// The patch of an edit: the fields that differ from the view, and every secret the user typed. A
// secret left empty is left out (the stored one stays); the allow-list goes only when it changed.
export function editPatch(spec: ChannelSpec, bot: BotView, edit: Record<string, string>, senders: string[]): BotPatch {
  const patch: BotPatch = {};
  if (edit.name !== undefined && edit.name !== bot.name) patch.name = edit.name;
  for (const f of spec.fields) {
    const value = edit[f.patchKey];
    if (value === undefined) continue;
    if (f.secret) {
      if (value.trim()) patch[f.patchKey] = value;
    } else if (value !== String(bot[f.viewKey!] ?? "")) {
      patch[f.patchKey] = value;
    }
  }
  if (spec.feishuDomain && edit.domain !== undefined && Number(edit.domain) !== (bot.domain ?? 0)) patch.domain = Number(edit.domain);
  const before = bot.allowed_senders ?? [];
  if (senders.length !== before.length || senders.some((s, i) => s !== before[i])) patch.allowed_senders = senders;
  return patch;
}

export interface BotsState {
  lists: Partial<Record<BotChannel, BotView[]>>;
  // The last refused call of a channel, shown beside its list.
  errors: Partial<Record<BotChannel, string>>;
  busy: Partial<Record<BotChannel, boolean>>;
}

export const bots = signal<BotsState>({ lists: {}, errors: {}, busy: {} });
export const botChannel = signal<BotChannel>("telegram");
export const botFatherQr = signal<string | null>(null);

function patchState(channel: BotChannel, change: { list?: BotView[]; error?: string | null; busy?: boolean }): void {
  const state = bots.get();
  const next: BotsState = { lists: { ...state.lists }, errors: { ...state.errors }, busy: { ...state.busy } };
  if (change.list) next.lists[channel] = change.list;
  if (change.error !== undefined) {
    if (change.error === null) delete next.errors[channel];
    else next.errors[channel] = change.error;
  }
  if (change.busy !== undefined) next.busy[channel] = change.busy;
  bots.set(next);
}

const command = (channel: BotChannel, verb: string) => `${channel}_${verb}` as CommandName;
const call = (channel: BotChannel, verb: string, args: Record<string, unknown>) =>
  // The seven channels' commands share their shapes; the catalogue checks the arguments.
  invoke(command(channel, verb), args as never) as Promise<unknown>;

// Runs one command of a channel; its view replaces the bot's line, a refusal is shown.
async function run(channel: BotChannel, action: () => Promise<unknown>): Promise<boolean> {
  patchState(channel, { busy: true, error: null });
  try {
    await action();
    const list = (await call(channel, "bots_list", {})) as BotView[];
    patchState(channel, { list: Array.isArray(list) ? list : [], busy: false });
    return true;
  } catch (error) {
    patchState(channel, { error: errorText(error), busy: false });
    return false;
  }
}

export const loadBots = (channel: BotChannel) => run(channel, async () => {});

export function showChannel(channel: BotChannel): void {
  botChannel.set(channel);
  void loadBots(channel);
  if (channel === "telegram" && botFatherQr.get() === null) void loadBotFatherQr();
}

export async function loadBotFatherQr(): Promise<void> {
  try {
    botFatherQr.set(await invoke("telegram_botfather_qr", {}));
  } catch (error) {
    patchState("telegram", { error: errorText(error) });
  }
}

// A new bot with what the user confirmed in its form. The shell creates a bot without settings, so
// the form's settings follow as an update; when the shell refuses them, the bot just created is
// taken back, and no bot the user did not confirm stays listed.
export const addBot = (channel: BotChannel, patch: BotPatch = {}) =>
  run(channel, async () => {
    const created = (await call(channel, "bot_create", {})) as BotView;
    if (Object.keys(patch).length === 0) return;
    try {
      await call(channel, "bot_update", { id: created.id, patch });
    } catch (error) {
      await call(channel, "bot_delete", { id: created.id }).catch(() => {});
      throw error;
    }
  });

// The form of a bot not yet created: no name, no settings, nothing allowed.
export function blankBot(channel: BotChannel): BotView {
  return { id: "", name: "", channel, enabled: true, reply_granularity: "", workspace_scope: "", working_dirs: [], running: false, allowed_senders: [] };
}
export const updateBot = (channel: BotChannel, id: string, patch: BotPatch) =>
  run(channel, () => call(channel, "bot_update", { id, patch }));
// Starting and stopping a bot is its `enabled`: the shell starts an enabled, configured bot's
// connection and stops a disabled one's.
export const setBotEnabled = (channel: BotChannel, id: string, enabled: boolean) => updateBot(channel, id, { enabled });
export const reconnectBot = (channel: BotChannel, id: string) => run(channel, () => call(channel, "bot_reconnect", { id }));
// The Discord page that adds the bot to a server, in the system's browser; why not, beside the list.
export const inviteDiscordBot = (id: string) =>
  run("discord", async () => {
    const refused = await openInBrowser(await invoke("discord_bot_invite_url", { id }));
    if (refused) throw new Error(refused);
  });
// Drops a WeChat bot's binding: its task stops and it waits for a new QR binding.
export const unbindWechatBot = (id: string) => run("wechat", () => invoke("wechat_bot_unbind", { id }));

export async function deleteBot(channel: BotChannel, bot: BotView): Promise<void> {
  const yes = await askConfirmation(t("deleteBotTitle"), t("deleteBotBody", { name: bot.name }), t("delete"));
  if (yes) await run(channel, () => call(channel, "bot_delete", { id: bot.id }));
}

// The SVG text as an image source: the markup is never put into the page, so nothing in it runs.
export function svgImageSource(svg: string): string {
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
}
