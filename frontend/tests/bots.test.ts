import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { setTransport } from "../src/ipc/client";
import { answerConfirmation, confirmation } from "../src/state/confirm";
import {
  addBot,
  bots,
  botState,
  channelSpec,
  editPatch,
  loadBots,
  parseSenders,
  setBotEnabled,
  svgImageSource,
  deleteBot,
  inviteDiscordBot,
  updateBot,
  type BotChannel,
  type BotView,
} from "../src/state/bots";
import { BotSettings } from "../src/ui/BotSettings";

// A shell that keeps each channel's bots file in memory and answers the bot commands as the
// application does: create appends a bot, update applies the patch, list answers the views.
let stored: Record<string, BotView[]> = {};
let calls: { command: string; args: unknown }[] = [];
let refusal: { command: string; error: string } | null = null;

const view = (channel: string, id: string, extra: Partial<BotView> = {}): BotView => ({
  id,
  name: "新机器人",
  channel,
  enabled: true,
  reply_granularity: "standard",
  workspace_scope: "all",
  working_dirs: [],
  has_token: false,
  token_from_env: false,
  token_env: "",
  configured: false,
  running: false,
  status: "disconnected",
  allowed_senders: [],
  owner_code: "ABCD2345",
  ...extra,
});

beforeAll(() =>
  setTransport({
    invoke: async (command, args) => {
      calls.push({ command, args });
      if (refusal?.command === command) throw refusal.error;
      const [channel, verb] = command.split(/_(.+)/);
      const list = (stored[channel] ??= []);
      if (verb === "bot_create") {
        const bot = view(channel, `bot-${list.length + 1}`);
        list.push(bot);
        return bot;
      }
      if (verb === "bot_update") {
        const { id, patch } = args as { id: string; patch: Partial<BotView> };
        const bot = list.find((b) => b.id === id)!;
        Object.assign(bot, patch);
        return bot;
      }
      if (verb === "bot_delete") {
        const { id } = args as { id: string };
        stored[channel] = list.filter((b) => b.id !== id);
        return null;
      }
      if (verb === "bots_list") return list;
      if (verb === "bot_invite_url") return `https://discord.com/oauth2/authorize?client_id=${(args as { id: string }).id}`;
      return null;
    },
    listen: () => () => {},
  }),
);

afterEach(() => {
  stored = {};
  calls = [];
  refusal = null;
  bots.set({ lists: {}, errors: {}, busy: {} });
});

describe("the chat bots", () => {
  it("adds a bot and lists it with the channel's others", async () => {
    await addBot("telegram");
    await addBot("telegram");
    expect(bots.get().lists.telegram?.map((b) => b.id)).toEqual(["bot-1", "bot-2"]);
    expect(calls.map((c) => c.command)).toEqual(["telegram_bot_create", "telegram_bots_list", "telegram_bot_create", "telegram_bots_list"]);
  });

  it("takes a new bot back when the shell refuses the settings it was confirmed with", async () => {
    refusal = { command: "feishu_bot_update", error: "app_id 无效" };
    expect(await addBot("feishu", { name: "通知", app_id: "x" })).toBe(false);
    expect(bots.get().errors.feishu).toBe("app_id 无效");
    expect(stored.feishu).toEqual([]);
    expect(calls.map((c) => c.command)).toEqual(["feishu_bot_create", "feishu_bot_update", "feishu_bot_delete"]);
  });

  it("calls each channel's own commands", async () => {
    const all: BotChannel[] = ["telegram", "discord", "qq", "feishu", "wecom", "dingtalk", "wechat"];
    for (const channel of all) await loadBots(channel);
    expect(calls.map((c) => c.command)).toEqual(all.map((c) => `${c}_bots_list`));
  });

  it("starts and stops a bot through its enabled setting", async () => {
    await addBot("discord");
    await setBotEnabled("discord", "bot-1", false);
    expect(calls.at(-2)).toEqual({ command: "discord_bot_update", args: { id: "bot-1", patch: { enabled: false } } });
    expect(bots.get().lists.discord?.[0].enabled).toBe(false);
  });

  const deleteCases: { name: string; yes: boolean; left: number }[] = [
    { name: "deletes a bot once the user agrees", yes: true, left: 0 },
    { name: "keeps a bot when the user declines", yes: false, left: 1 },
  ];
  for (const c of deleteCases) {
    it(c.name, async () => {
      await addBot("wecom");
      const [bot] = bots.get().lists.wecom!;
      const deleting = deleteBot("wecom", bot);
      expect(confirmation.get()?.body).toContain(bot.name);
      expect(calls.some((call) => call.command === "wecom_bot_delete")).toBe(false);
      answerConfirmation(c.yes);
      await deleting;
      expect(calls.some((call) => call.command === "wecom_bot_delete")).toBe(c.yes);
      expect(stored.wecom).toHaveLength(c.left);
    });
  }

  it("hands a Discord bot's invite page to the system's browser, and shows why it could not", async () => {
    await addBot("discord");
    await inviteDiscordBot("bot-1");
    expect(calls.slice(-3).map((c) => c.command)).toEqual(["discord_bot_invite_url", "plugin:opener|open_url", "discord_bots_list"]);
    expect(calls.at(-2)?.args).toEqual({ url: "https://discord.com/oauth2/authorize?client_id=bot-1" });
    refusal = { command: "plugin:opener|open_url", error: "没有可用的浏览器" };
    await inviteDiscordBot("bot-1");
    expect(bots.get().errors.discord).toBe("没有可用的浏览器");
  });

  it("shows a refused call beside the channel and keeps the list", async () => {
    await addBot("qq");
    refusal = { command: "qq_bot_update", error: "bot 不存在" };
    expect(await updateBot("qq", "gone", { name: "x" })).toBe(false);
    expect(bots.get().errors.qq).toBe("bot 不存在");
    expect(bots.get().lists.qq).toHaveLength(1);
    await loadBots("qq");
    expect(bots.get().errors.qq).toBeUndefined();
  });
});

describe("the bot list and editor", () => {
  const settle = () =>
    act(async () => {
      for (let i = 0; i < 5; i++) await new Promise((resolve) => setTimeout(resolve, 0));
    });
  let root: HTMLElement;
  async function show(name: string) {
    stored.telegram = [view("telegram", "bot-1", { name, status: "connecting", configured: true, running: true })];
    root = document.createElement("div");
    document.body.append(root);
    act(() => render(h(BotSettings, {}), root));
    await settle();
  }
  afterEach(() => {
    act(() => render(null, root));
    root.remove();
  });
  const click = async (action: string) => {
    act(() => root.querySelector<HTMLButtonElement>(`[data-action="${action}"]`)!.click());
    await settle();
  };
  const typeName = (text: string) => {
    const field = root.querySelector<HTMLInputElement>('[data-testid="bot-editor"] [name="name"]')!;
    field.value = text;
    act(() => void field.dispatchEvent(new Event("input", { bubbles: true })));
  };
  const fault = () => root.querySelector('[data-testid="bot-editor"] [data-error="name"]')?.textContent ?? null;
  const updates = () => calls.filter((c) => c.command === "telegram_bot_update").map((c) => c.args);

  it.each([[""], ["   "]])("refuses the name %j and keeps the editor open until a name is given", async (blank) => {
    await show("新机器人");
    await click("edit-bot");
    typeName(blank);
    await click("save-bot");
    expect(fault()).toBe("请填写机器人名称");
    expect(updates()).toEqual([]);
    typeName("客服");
    expect(fault()).toBe(null);
    await click("save-bot");
    expect(updates()).toEqual([{ id: "bot-1", patch: { name: "客服" } }]);
    expect(root.querySelector('[data-testid="bot-editor"]')).toBeNull();
  });

  it("adds a bot only once its form is saved", async () => {
    await show("客服");
    const created = () => calls.filter((c) => c.command === "telegram_bot_create").length;
    await click("add-bot");
    expect(root.querySelector('[data-testid="bot-new"] [data-testid="bot-editor"]')).not.toBeNull();
    expect(created()).toBe(0);
    await click("cancel-bot");
    expect(root.querySelector('[data-testid="bot-new"]')).toBeNull();
    expect(created()).toBe(0);

    await click("add-bot");
    await click("save-bot");
    expect(fault()).toBe("请填写机器人名称");
    expect(created()).toBe(0);
    const form = root.querySelector('[data-testid="bot-new"]')!;
    // Nothing is saved yet, so the form offers no saved secret to keep.
    expect(form.textContent).not.toContain("保留已保存的");
    const type = (name: string, text: string) => {
      const field = form.querySelector<HTMLInputElement | HTMLTextAreaElement>(`[name="${name}"]`)!;
      field.value = text;
      act(() => void field.dispatchEvent(new Event("input", { bubbles: true })));
    };
    type("name", "值班");
    type("token", "123:abc");
    type("allowed_senders", "42");
    await click("save-bot");
    expect(created()).toBe(1);
    expect(updates()).toEqual([{ id: "bot-2", patch: { name: "值班", token: "123:abc", allowed_senders: ["42"] } }]);
    expect(root.querySelector('[data-testid="bot-new"]')).toBeNull();
    expect([...root.querySelectorAll(".bot-name")].map((e) => e.textContent)).toEqual(["客服", "值班"]);
  });

  it("keeps the state badge whole beside a long name", async () => {
    const sheet = document.createElement("style");
    sheet.textContent = readFileSync(resolve(__dirname, "../src/styles.css"), "utf8");
    document.head.append(sheet);
    await show(`我的机器人${"长".repeat(200)}`);
    const badge = getComputedStyle(root.querySelector('[data-testid="bot-state"]')!);
    sheet.remove();
    expect([badge.flexShrink, badge.whiteSpace]).toEqual(["0", "nowrap"]);
  });
});

describe("botState", () => {
  const cases: { name: string; bot: Partial<BotView>; state: string }[] = [
    { name: "a status word", bot: { status: "connected" }, state: "connected" },
    { name: "an error", bot: { status: "error", error: "网关关闭" }, state: "error" },
    { name: "an unknown word", bot: { status: "sleeping" }, state: "disconnected" },
    { name: "WeChat, not bound", bot: { status: undefined, bound: false }, state: "unbound" },
    { name: "WeChat, bound and running", bot: { status: undefined, bound: true, running: true }, state: "running" },
    { name: "WeChat, bound and stopped", bot: { status: undefined, bound: true, running: false }, state: "disconnected" },
  ];
  for (const c of cases) {
    it(c.name, () => expect(botState(view("telegram", "b", c.bot))).toBe(c.state));
  }
});

describe("parseSenders", () => {
  const cases: { text: string; senders: string[] }[] = [
    { text: "", senders: [] },
    { text: " 42 \n\n 7", senders: ["42", "7"] },
    { text: "a, b,a\nc", senders: ["a", "b", "c"] },
    // The comma a Chinese input method types.
    { text: "4242，999 ，\r\n7", senders: ["4242", "999", "7"] },
  ];
  for (const c of cases) {
    it(JSON.stringify(c.text), () => expect(parseSenders(c.text)).toEqual(c.senders));
  }
});

describe("editPatch", () => {
  const qq = view("qq", "b", { app_id: "100", app_secret_env: "", allowed_senders: ["1"] });
  const cases: { name: string; channel: BotChannel; bot: BotView; edit: Record<string, string>; senders: string[]; patch: object }[] = [
    { name: "nothing changed", channel: "qq", bot: qq, edit: { name: "新机器人", app_id: "100", app_secret: "", app_secret_env: "" }, senders: ["1"], patch: {} },
    { name: "a typed secret goes, an empty one never", channel: "qq", bot: qq, edit: { app_secret: "s3" }, senders: ["1"], patch: { app_secret: "s3" } },
    { name: "a changed id and name", channel: "qq", bot: qq, edit: { name: "客服", app_id: "200" }, senders: ["1"], patch: { name: "客服", app_id: "200" } },
    { name: "the allow-list when it changed", channel: "qq", bot: qq, edit: {}, senders: ["1", "2"], patch: { allowed_senders: ["1", "2"] } },
    { name: "an emptied allow-list", channel: "qq", bot: qq, edit: {}, senders: [], patch: { allowed_senders: [] } },
    { name: "a Telegram token", channel: "telegram", bot: view("telegram", "t"), edit: { token: "123:abc", token_env: "" }, senders: [], patch: { token: "123:abc" } },
    { name: "the Lark platform", channel: "feishu", bot: view("feishu", "f", { domain: 0 }), edit: { domain: "1" }, senders: [], patch: { domain: 1 } },
  ];
  for (const c of cases) {
    it(c.name, () => expect(editPatch(channelSpec(c.channel), c.bot, c.edit, c.senders)).toEqual(c.patch));
  }
});

it("turns the QR code's SVG into an image source, not into markup", () => {
  const source = svgImageSource('<svg xmlns="http://www.w3.org/2000/svg"><script>x</script></svg>');
  expect(source.startsWith("data:image/svg+xml;charset=utf-8,")).toBe(true);
  expect(source).not.toContain("<");
});
