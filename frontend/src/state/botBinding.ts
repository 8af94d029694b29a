// The QR bindings of the chat bots: WeChat binds an unbound bot by a QR code scanned with the
// WeChat app, Feishu/Lark gives a bot a new app's credentials by a QR code scanned with the
// Feishu or Lark app. One binding is shown at a time; it ends bound (connected), already bound,
// expired, refused, or cancelled by the user.
//
//   await startWechatBinding("bot-1");   // QR shown, then the bot list read until it is bound
//   await startFeishuLogin("bot-2");     // QR shown, then polled until connected or expired
//   cancelBinding();
import { errorText, invoke } from "../ipc/client";
import { bots, loadBots, type BotChannel } from "./bots";
import { signal } from "./signal";

export type BindingPhase = "starting" | "qr" | "bound" | "already_bound" | "expired" | "error";

export interface BindingState {
  channel: BotChannel;
  botId: string;
  phase: BindingPhase;
  svg: string | null;
  // The code Feishu shows beside its QR code, when it sends one.
  userCode: string | null;
  message: string | null;
}

export const botBinding = signal<BindingState | null>(null);

// How long a WeChat QR code is waited on: the shell's wait for the confirmation ends after as long.
export const wechatQrLifetimeMs = 180_000;

// How the binding waits between two looks at its outcome; tests replace it so that nothing waits
// on a timer. The time a QR code has been shown is counted in these waits.
export const bindingPollIntervalMs = 2000;
const timerWait = () => new Promise<void>((resolve) => setTimeout(resolve, bindingPollIntervalMs));
let waitBetweenPolls: () => Promise<void> = timerWait;
export function setBindingPollWait(wait: (() => Promise<void>) | null): void {
  waitBetweenPolls = wait ?? timerWait;
}

interface WechatLoginResult {
  status: string;
  svg?: string;
  poll_id?: string;
  error?: string;
}

interface FeishuLoginResult extends WechatLoginResult {
  user_code?: string;
  expire_in?: number;
}

interface FeishuPollResult {
  status: string;
  error?: string;
}

// Each binding has its own ticket; a binding that is cancelled or replaced stops at its next step.
let ticket = 0;

function begin(channel: BotChannel, botId: string): number {
  botBinding.set({ channel, botId, phase: "starting", svg: null, userCode: null, message: null });
  return ++ticket;
}

function current(mine: number): boolean {
  return mine === ticket && botBinding.get() !== null;
}

function finish(mine: number, phase: BindingPhase, message: string | null = null): void {
  const state = botBinding.get();
  if (current(mine) && state) botBinding.set({ ...state, phase, message, svg: phase === "qr" ? state.svg : null });
}

// Asks the shell for a QR code; the answer's status decides. Anything but a QR code ends here.
async function requestQr(mine: number, start: () => Promise<unknown>): Promise<FeishuLoginResult | null> {
  let answer: FeishuLoginResult;
  try {
    answer = (await start()) as FeishuLoginResult;
  } catch (error) {
    finish(mine, "error", errorText(error));
    return null;
  }
  if (!current(mine)) return null;
  if (answer?.status === "qr" && typeof answer.svg === "string") {
    const state = botBinding.get()!;
    botBinding.set({ ...state, phase: "qr", svg: answer.svg, userCode: answer.user_code || null });
    return answer;
  }
  if (answer?.status === "already_bound") finish(mine, "already_bound");
  else finish(mine, "error", typeof answer?.error === "string" ? answer.error : null);
  return null;
}

// Waits, then looks once; ends expired when the QR code has been shown for `lifetimeMs`.
async function pollUntilDone(mine: number, lifetimeMs: number, look: () => Promise<boolean>): Promise<void> {
  for (let shownMs = 0; ; ) {
    await waitBetweenPolls();
    shownMs += bindingPollIntervalMs;
    if (!current(mine)) return;
    if (await look()) return;
    if (!current(mine)) return;
    if (shownMs >= lifetimeMs) {
      finish(mine, "expired");
      return;
    }
  }
}

// WeChat: the shell waits for the confirmation on its own and starts the bot once bound; the page
// learns it by reading the bot list again until the bot's view says it is bound.
export async function startWechatBinding(id: string): Promise<void> {
  const mine = begin("wechat", id);
  const answer = await requestQr(mine, () => invoke("wechat_bot_start_login", { id }));
  if (!answer) {
    if (botBinding.get()?.phase === "already_bound") await loadBots("wechat");
    return;
  }
  await pollUntilDone(mine, wechatQrLifetimeMs, async () => {
    await loadBots("wechat");
    const bot = (bots.get().lists.wechat ?? []).find((each) => each.id === id);
    if (!bot?.bound || !current(mine)) return false;
    finish(mine, "bound");
    return true;
  });
}

// Feishu/Lark: each poll asks the accounts service once, until the credentials arrive (the shell
// stores them and restarts the bot), the service refuses, or the QR code's expiry passes.
export async function startFeishuLogin(id: string): Promise<void> {
  const mine = begin("feishu", id);
  const answer = await requestQr(mine, () => invoke("feishu_bot_start_login", { id }));
  if (!answer || typeof answer.poll_id !== "string") {
    if (answer) finish(mine, "error");
    return;
  }
  const pollId = answer.poll_id;
  const lifetimeMs = (typeof answer.expire_in === "number" ? answer.expire_in : 300) * 1000;
  await pollUntilDone(mine, lifetimeMs, async () => {
    let result: FeishuPollResult;
    try {
      result = (await invoke("feishu_bot_poll_login", { pollId })) as FeishuPollResult;
    } catch (error) {
      finish(mine, "error", errorText(error));
      return true;
    }
    if (!current(mine)) return true;
    if (result?.status === "pending") return false;
    if (result?.status === "connected") {
      finish(mine, "bound");
      await loadBots("feishu");
    } else {
      finish(mine, "error", typeof result?.error === "string" ? result.error : null);
    }
    return true;
  });
}

// Closes the binding panel; a running wait or poll stops at its next step.
export function cancelBinding(): void {
  ticket++;
  botBinding.set(null);
}
