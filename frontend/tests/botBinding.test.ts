import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { setTransport } from "../src/ipc/client";
import { botBinding, cancelBinding, setBindingPollWait, startFeishuLogin, startWechatBinding, wechatQrLifetimeMs, bindingPollIntervalMs } from "../src/state/botBinding";
import { bots, unbindWechatBot, type BotView } from "../src/state/bots";

// A shell whose answers each case scripts: the start command's answer, the poll answers in turn
// (the last one repeats), and whether the WeChat bot reads as bound from a given bot-list read on.
interface Script {
  start: unknown;
  refuseStart?: string;
  polls?: unknown[];
  boundFromList?: number;
}
let script: Script = { start: null };
let calls: string[] = [];
let lists = 0;
let polls = 0;

const bot = (bound: boolean): BotView => ({
  id: "bot-1",
  name: "微信机器人",
  channel: "wechat",
  enabled: true,
  reply_granularity: "standard",
  workspace_scope: "all",
  working_dirs: [],
  running: bound,
  bound,
});

beforeAll(() =>
  setTransport({
    invoke: async (command) => {
      calls.push(command);
      if (command.endsWith("_start_login")) {
        if (script.refuseStart) throw script.refuseStart;
        return script.start;
      }
      if (command === "feishu_bot_poll_login") {
        const answers = script.polls ?? [];
        return answers[Math.min(polls++, answers.length - 1)];
      }
      if (command === "wechat_bot_unbind") return bot(false);
      if (command.endsWith("_bots_list")) {
        lists++;
        return [bot(script.boundFromList !== undefined && lists >= script.boundFromList)];
      }
      return null;
    },
    listen: () => () => {},
  }),
);

// Every wait notes what the page shows at that moment; a case may cancel at a given wait.
let seen: { phase: string | undefined; svg: string | null | undefined; userCode: string | null | undefined }[] = [];
let cancelAtWait = 0;
beforeAll(() =>
  setBindingPollWait(async () => {
    const state = botBinding.get();
    seen.push({ phase: state?.phase, svg: state?.svg, userCode: state?.userCode });
    if (seen.length === cancelAtWait) cancelBinding();
  }),
);

afterEach(() => {
  script = { start: null };
  calls = [];
  lists = 0;
  polls = 0;
  seen = [];
  cancelAtWait = 0;
  cancelBinding();
  bots.set({ lists: {}, errors: {}, busy: {} });
});

const qr = { status: "qr", svg: "<svg id='q'/>", poll_id: "p-1" };
const wechatWaits = wechatQrLifetimeMs / bindingPollIntervalMs;

describe("the QR bindings", () => {
  interface Case {
    name: string;
    start: (id: string) => Promise<void>;
    script: Script;
    cancelAtWait?: number;
    phase: string | null;
    message?: string | null;
    userCode?: string | null;
    waits: number;
    commands: string[];
  }
  const wechatList = (n: number) => Array.from({ length: n }, () => "wechat_bots_list");
  const feishuPolls = (n: number) => Array.from({ length: n }, () => "feishu_bot_poll_login");
  const cases: Case[] = [
    {
      name: "WeChat: QR code, then the list shows the bot bound",
      start: startWechatBinding,
      script: { start: qr, boundFromList: 3 },
      phase: "bound",
      waits: 3,
      commands: ["wechat_bot_start_login", ...wechatList(3)],
    },
    {
      name: "WeChat: already bound, the list read once",
      start: startWechatBinding,
      script: { start: { status: "already_bound" } },
      phase: "already_bound",
      waits: 0,
      commands: ["wechat_bot_start_login", "wechat_bots_list"],
    },
    {
      name: "WeChat: the service's error shown",
      start: startWechatBinding,
      script: { start: { status: "error", error: "get_bot_qrcode 缺少二维码内容" } },
      phase: "error",
      message: "get_bot_qrcode 缺少二维码内容",
      waits: 0,
      commands: ["wechat_bot_start_login"],
    },
    {
      name: "WeChat: a refused command shown",
      start: startWechatBinding,
      script: { start: null, refuseStart: "unknown command" },
      phase: "error",
      message: "unknown command",
      waits: 0,
      commands: ["wechat_bot_start_login"],
    },
    {
      name: "WeChat: never confirmed, the QR code expires",
      start: startWechatBinding,
      script: { start: qr },
      phase: "expired",
      waits: wechatWaits,
      commands: ["wechat_bot_start_login", ...wechatList(wechatWaits)],
    },
    {
      name: "WeChat: cancelled while waiting, nothing more asked",
      start: startWechatBinding,
      script: { start: qr },
      cancelAtWait: 2,
      phase: null,
      waits: 2,
      commands: ["wechat_bot_start_login", "wechat_bots_list"],
    },
    {
      name: "Feishu: pending, then connected and the list read again",
      start: startFeishuLogin,
      script: { start: { ...qr, user_code: "ABCD", expire_in: 300 }, polls: [{ status: "pending" }, { status: "pending" }, { status: "connected" }] },
      phase: "bound",
      userCode: "ABCD",
      waits: 3,
      commands: ["feishu_bot_start_login", ...feishuPolls(3), "feishu_bots_list"],
    },
    {
      name: "Feishu: still pending when the expiry passes",
      start: startFeishuLogin,
      script: { start: { ...qr, expire_in: 6 }, polls: [{ status: "pending" }] },
      phase: "expired",
      waits: 3,
      commands: ["feishu_bot_start_login", ...feishuPolls(3)],
    },
    {
      name: "Feishu: a poll's error ends the login",
      start: startFeishuLogin,
      script: { start: qr, polls: [{ status: "pending" }, { status: "error", error: "扫码会话已失效，请重新扫码" }] },
      phase: "error",
      message: "扫码会话已失效，请重新扫码",
      waits: 2,
      commands: ["feishu_bot_start_login", ...feishuPolls(2)],
    },
    {
      name: "Feishu: the start's error shown",
      start: startFeishuLogin,
      script: { start: { status: "error", error: "bot 不存在" } },
      phase: "error",
      message: "bot 不存在",
      waits: 0,
      commands: ["feishu_bot_start_login"],
    },
    {
      name: "Feishu: cancelled while waiting, no poll sent",
      start: startFeishuLogin,
      script: { start: qr, polls: [{ status: "pending" }] },
      cancelAtWait: 1,
      phase: null,
      waits: 1,
      commands: ["feishu_bot_start_login"],
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      script = c.script;
      cancelAtWait = c.cancelAtWait ?? 0;
      await c.start("bot-1");
      const state = botBinding.get();
      expect(state?.phase ?? null).toBe(c.phase);
      if (c.message !== undefined) expect(state?.message).toBe(c.message);
      if (state && state.phase !== "qr") expect(state.svg).toBeNull();
      expect(seen).toHaveLength(c.waits);
      // While it waits, the page shows the QR code of the answer.
      for (const moment of seen) expect(moment).toEqual({ phase: "qr", svg: qr.svg, userCode: c.userCode ?? null });
      expect(calls).toEqual(c.commands);
    });
  }

  it("a newer binding replaces the one still waiting", async () => {
    script = { start: qr, polls: [{ status: "pending" }] };
    cancelAtWait = 2;
    await Promise.all([startWechatBinding("bot-1"), startFeishuLogin("bot-2")]);
    // The WeChat binding, replaced before its QR code arrived, stops without reading the list.
    expect(calls.filter((c) => c === "wechat_bots_list")).toHaveLength(0);
    expect(calls.filter((c) => c === "feishu_bot_poll_login")).toHaveLength(1);
    expect(botBinding.get()).toBeNull();
  });

  it("unbinds a WeChat bot and lists it unbound", async () => {
    await unbindWechatBot("bot-1");
    expect(calls).toEqual(["wechat_bot_unbind", "wechat_bots_list"]);
    expect(bots.get().lists.wechat?.[0].bound).toBe(false);
  });
});
