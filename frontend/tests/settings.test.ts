import { h, render } from "preact";
import { afterEach, describe, expect, it } from "vitest";
import { setTransport } from "../src/ipc/client";
import {
  blankForm,
  configWithForm,
  formFromPreset,
  formFromRecord,
  hiddenKey,
  movedIds,
  needsStoredKey,
  orderedIds,
  shownKey,
  validateForm,
  withTypedKey,
  type FormErrors,
  type ProviderForm,
  type ProvidersConfig,
} from "../src/settings/providerForm";
import {
  hasUsableProvider,
  moveProvider,
  providersConfig,
  revealKey,
  saveProvider,
  setDefaultProvider,
  setProviderDisabled,
  testProvider,
  updateSessionSettings,
} from "../src/state/settings";
import { Settings } from "../src/ui/Settings";
import { reasoningEfforts } from "../src/ui/SessionSettings";

const good: ProviderForm = { ...blankForm(), id: "local", baseUrl: "http://127.0.0.1:9/v1", models: ["m1"] };

describe("validateForm", () => {
  const cases: [string, Partial<ProviderForm>, FormErrors, string[]?][] = [
    ["a complete form", {}, {}],
    ["no base URL (the type's own)", { baseUrl: "" }, {}],
    ["an https base URL", { baseUrl: "https://api.example.com/v1" }, {}],
    ["a blank id", { id: "  " }, { id: "errorIdRequired" }],
    ["an id already used", {}, { id: "errorIdTaken" }, ["local"]],
    ["an unknown type", { type: "grpc" as never }, { type: "errorTypeRequired" }],
    ["a base URL without a scheme", { baseUrl: "api.example.com" }, { baseUrl: "errorBaseUrl" }],
    ["a base URL of another scheme", { baseUrl: "ftp://example.com" }, { baseUrl: "errorBaseUrl" }],
    ["no model", { models: [""] }, { models: "errorModelRequired" }],
    ["a model twice", { models: ["m1", " m1 "] }, { models: "errorModelDuplicate" }],
    ["several faults at once", { id: "", baseUrl: "x", models: [] }, { id: "errorIdRequired", baseUrl: "errorBaseUrl", models: "errorModelRequired" }],
  ];
  it.each(cases)("%s", (_, change, errors, taken = []) => {
    expect(validateForm({ ...good, ...change }, taken)).toEqual(errors);
  });

  it("lets a saved provider keep its own id", () => {
    expect(validateForm({ ...good, isNew: false }, ["local"])).toEqual({});
  });
});

const stored: ProvidersConfig = {
  default_provider: "fake",
  providers: {
    fake: {
      type: "openai",
      model: "m1",
      api_key: "sk-s••••••••3456",
      base_url: "http://127.0.0.1:9/v1",
      models: [{ model: "m1", context_window: 8000 }],
      order: 3,
    },
  },
};

function recording(answers: Record<string, unknown> = {}) {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  setTransport({
    invoke: async (command, args) => {
      calls.push({ command, args: args as Record<string, unknown> });
      return answers[command] ?? null;
    },
    listen: () => () => {},
  });
  return calls;
}

afterEach(() => {
  setTransport(null);
  providersConfig.set(null);
});

describe("the masked key", () => {
  it("is saved back unchanged, so the shell keeps the stored key, with the fields the form does not show", async () => {
    providersConfig.set(stored);
    const calls = recording({ providers_get: stored, provider_presets_list: [] });
    const form = formFromRecord("fake", stored.providers.fake);
    expect(form.apiKey).toBe("sk-s••••••••3456");
    expect(await saveProvider({ ...form, displayName: "Fake" })).toBeNull();
    const saved = calls.find((c) => c.command === "providers_save")!.args.config as ProvidersConfig;
    expect(saved.default_provider).toBe("fake");
    expect(saved.providers.fake).toEqual({ ...stored.providers.fake, display_name: "Fake", disabled: false });
  });

  it("is replaced by a newly typed key", () => {
    const form = { ...formFromRecord("fake", stored.providers.fake), apiKey: "sk-new" };
    expect(configWithForm(stored, form).providers.fake.api_key).toBe("sk-new");
  });

  it("is tested under the provider's name, so the shell can use the stored key", async () => {
    const calls = recording({ provider_test: { ok: true, status: 200, message: "连接成功", models: [] } });
    const outcome = await testProvider(formFromRecord("fake", stored.providers.fake));
    expect(outcome).toEqual({ ok: true, message: "连接成功" });
    expect(calls[0].args).toMatchObject({ name: "fake", dto: { api_key: "sk-s••••••••3456" } });
  });
});

describe("the configuration", () => {
  it("makes the first provider the default and keeps models in order", () => {
    const form = { ...good, models: ["a", "", "b"] };
    const config = configWithForm({ default_provider: "", providers: {} }, form);
    expect(config.default_provider).toBe("local");
    expect(config.providers.local).toMatchObject({ model: "a", models: [{ model: "a" }, { model: "b" }], api_key: null });
  });

  it.each([
    ["openai", "openai"],
    ["anthropic", "claude"],
    ["ollama", "ollama"],
  ] as const)("stores the type %s as %s", (type, stored) => {
    const config = configWithForm({ default_provider: "", providers: {} }, { ...good, type });
    expect(config.providers.local.type).toBe(stored);
    expect(formFromRecord("local", config.providers.local).type).toBe(type);
  });

  it("keeps another default", () => {
    expect(configWithForm(stored, good).default_provider).toBe("fake");
  });

  it("names a preset's form apart from a provider already saved", () => {
    const preset = { id: "fake", label: "Fake", protocol: "claude", base_url: "https://x", placeholder_model: "c1" };
    expect(formFromPreset(preset, ["fake"])).toMatchObject({ id: "fake-2", type: "anthropic", models: ["c1"] });
  });

  const usable: [string, ProvidersConfig | null, boolean][] = [
    ["not loaded yet", null, true],
    ["no provider", { default_provider: "", providers: {} }, false],
    ["only a disabled one", { default_provider: "fake", providers: { fake: { ...stored.providers.fake, disabled: true } } }, false],
    ["an enabled one", stored, true],
  ];
  it.each(usable)("is usable with %s: %s", (_, config, expected) => {
    expect(hasUsableProvider(config)).toBe(expected);
  });
});

describe("the session header", () => {
  it("offers each enabled provider's named models", async () => {
    const { modelChoices } = await import("../src/ui/SessionSettings");
    const config: ProvidersConfig = {
      default_provider: "fake",
      providers: {
        fake: { ...stored.providers.fake, display_name: "Fake", models: [{ model: "m1" }, { model: "" }, { model: "m2" }] },
        off: { ...stored.providers.fake, disabled: true },
        empty: { ...stored.providers.fake, models: [] },
      },
    };
    expect(modelChoices(config)).toEqual([{ provider: "fake", label: "Fake", models: ["m1", "m2"], isDefault: true }]);
    expect(modelChoices(null)).toEqual([]);
  });

  it("changes the open session's provider and model, and then shows the session as the shell answers", async () => {
    const { selected } = await import("../src/state/app");
    const { emptyConversation } = await import("../src/chat/reducer");
    const { updateSessionSettings } = await import("../src/state/settings");
    const session = { id: "s1", working_dir: "/p", provider: null, model: null, permission_mode: "accept_edits" } as never;
    selected.set({ session, conversation: emptyConversation, loading: false, busy: false, rewindable: [] });
    const calls = recording({ session_update_settings: { ...(session as object), provider: "fake", model: "m1" } });
    await updateSessionSettings(session, { provider: "fake", model: "m1" });
    expect(calls[0]).toEqual({
      command: "session_update_settings",
      args: { workingDir: "/p", sessionId: "s1", provider: "fake", model: "m1" },
    });
    expect(selected.get()!.session).toMatchObject({ provider: "fake", model: "m1" });
    selected.set(null);
  });
});

describe("the provider list's actions", () => {
  const cases: [string, () => Promise<void>, string, Record<string, unknown>][] = [
    ["make default", () => setDefaultProvider("fake"), "providers_set_default", { name: "fake" }],
    ["disable", () => setProviderDisabled("fake", true), "providers_set_disabled", { name: "fake", disabled: true }],
    ["enable", () => setProviderDisabled("fake", false), "providers_set_disabled", { name: "fake", disabled: false }],
  ];
  it.each(cases)("%s calls the shell and shows the providers as they are then", async (_, act, command, args) => {
    const calls = recording({ providers_get: stored, provider_presets_list: [] });
    await act();
    expect(calls[0]).toEqual({ command, args });
    expect(calls.slice(1).map((c) => c.command).sort()).toEqual(["provider_presets_list", "providers_get"]);
    expect(providersConfig.get()).toEqual(stored);
  });
});

describe("the provider order", () => {
  const ranked = (orders: Record<string, number | undefined>): ProvidersConfig => ({
    default_provider: "",
    providers: Object.fromEntries(Object.entries(orders).map(([id, order]) => [id, { ...stored.providers.fake, order }])),
  });

  const orders: [string, Record<string, number | undefined>, string[]][] = [
    ["by the stored order", { a: 2, b: 0, c: 1 }, ["b", "c", "a"]],
    ["the unordered after the ordered, by id", { z: undefined, y: 5, x: undefined }, ["y", "x", "z"]],
    ["equal orders by id", { m: 1, k: 1 }, ["k", "m"]],
  ];
  it.each(orders)("lists the providers %s", (_, given, expected) => {
    expect(orderedIds(ranked(given))).toEqual(expected);
  });

  const moves: [string, string, -1 | 1, string[] | null][] = [
    ["up", "b", -1, ["b", "a", "c"]],
    ["down", "b", 1, ["a", "c", "b"]],
    ["the first up: no move", "a", -1, null],
    ["the last down: no move", "c", 1, null],
    ["an unknown id: no move", "q", 1, null],
  ];
  it.each(moves)("moves %s", (_, id, step, expected) => {
    expect(movedIds(["a", "b", "c"], id, step)).toEqual(expected);
  });

  it("stores every provider's new place and then shows the list as stored", async () => {
    providersConfig.set(ranked({ a: undefined, b: undefined, c: 0 }));
    const calls = recording({ providers_get: stored, provider_presets_list: [] });
    await moveProvider("a", 1);
    expect(calls[0]).toEqual({ command: "providers_reorder", args: { ids: ["c", "b", "a"] } });
    expect(providersConfig.get()).toEqual(stored);
  });

  it("asks nothing of the shell for a move past the end", async () => {
    providersConfig.set(ranked({ a: 0, b: 1 }));
    const calls = recording();
    await moveProvider("b", 1);
    expect(calls).toEqual([]);
  });

  it("puts a new provider at the end of an ordered list, and leaves an unordered one as it is", () => {
    const form = { ...good, id: "new" };
    expect(configWithForm(ranked({ a: 4, b: undefined }), form).providers.new.order).toBe(5);
    expect(configWithForm(ranked({ a: undefined }), form).providers.new.order).toBeUndefined();
    expect(configWithForm(ranked({ a: 4 }), { ...formFromRecord("a", ranked({ a: 4 }).providers.a) }).providers.a.order).toBe(4);
  });
});

describe("the key shown on request", () => {
  const secret = "sk-stored-secret-123456";
  const saved = () => formFromRecord("fake", stored.providers.fake);

  it("needs the stored key only while the field holds the saved masked key", () => {
    expect(needsStoredKey(saved())).toBe(true);
    expect(needsStoredKey({ ...saved(), apiKey: "sk-typed" })).toBe(false);
    expect(needsStoredKey({ ...good, apiKey: "sk-typed" })).toBe(false);
    expect(needsStoredKey(formFromRecord("fake", { ...stored.providers.fake, api_key: null }))).toBe(false);
  });

  it("shows the stored key while shown and the masked one otherwise; a typed key is the key", () => {
    const form = saved();
    expect(shownKey(form, { shown: true, revealed: secret })).toBe(secret);
    expect(shownKey(form, hiddenKey)).toBe("sk-s••••••••3456");
    const [typed, view] = withTypedKey(form, { shown: true, revealed: secret }, `${secret}7 `);
    expect(typed.apiKey).toBe(`${secret}7 `);
    expect(view).toEqual({ shown: true, revealed: null });
    expect(shownKey(typed, view)).toBe(`${secret}7 `);
    expect(configWithForm(stored, typed).providers.fake.api_key).toBe(`${secret}7 `);
  });

  it.each([
    ["a stored key", secret, secret],
    ["no stored key", null, null],
  ])("answers %s", async (_, answer, expected) => {
    const calls = recording({ provider_reveal_key: answer });
    expect(await revealKey("fake")).toBe(expected);
    expect(calls).toEqual([{ command: "provider_reveal_key", args: { name: "fake" } }]);
  });
});

describe("the key field in the editor", () => {
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  let root: HTMLElement;

  async function openEditor(answers: Record<string, unknown>) {
    providersConfig.set(stored);
    const calls = recording({ providers_get: stored, provider_presets_list: [], ...answers });
    root = document.createElement("div");
    document.body.append(root);
    render(h(Settings, {}), root);
    root.querySelector<HTMLButtonElement>('[data-provider-id="fake"] [data-action="edit"]')!.click();
    await settle();
    return calls;
  }
  const keyInput = () => root.querySelector<HTMLInputElement>('input[name="apiKey"]')!;
  const showButton = () => root.querySelector<HTMLButtonElement>('[data-action="reveal-key"]')!;
  const savedKeys = (calls: { command: string; args: Record<string, unknown> }[]) =>
    calls.filter((c) => c.command === "providers_save").map((c) => (c.args.config as ProvidersConfig).providers.fake.api_key);

  afterEach(() => {
    render(null, root);
    root.remove();
  });

  it("fetches the stored key to show it, hides it again, and saves the masked key back unchanged", async () => {
    const calls = await openEditor({ provider_reveal_key: "sk-stored-secret-123456" });
    expect([keyInput().value, keyInput().type]).toEqual(["sk-s••••••••3456", "password"]);
    showButton().click();
    await settle();
    expect([keyInput().value, keyInput().type, showButton().getAttribute("aria-pressed")]).toEqual(["sk-stored-secret-123456", "text", "true"]);
    showButton().click();
    await settle();
    expect([keyInput().value, keyInput().type]).toEqual(["sk-s••••••••3456", "password"]);
    showButton().click();
    await settle();
    root.querySelector<HTMLButtonElement>('[data-action="save-provider"]')!.click();
    await settle();
    expect(calls.filter((c) => c.command === "provider_reveal_key")).toHaveLength(2);
    expect(savedKeys(calls)).toEqual(["sk-s••••••••3456"]);
  });

  it("saves a key edited while shown as typed", async () => {
    const calls = await openEditor({ provider_reveal_key: "sk-stored-secret-123456" });
    showButton().click();
    await settle();
    keyInput().value = "sk-stored-secret-1234567";
    keyInput().dispatchEvent(new Event("input", { bubbles: true }));
    await settle();
    showButton().click();
    await settle();
    expect([keyInput().value, keyInput().type]).toEqual(["sk-stored-secret-1234567", "password"]);
    root.querySelector<HTMLButtonElement>('[data-action="save-provider"]')!.click();
    await settle();
    expect(savedKeys(calls)).toEqual(["sk-stored-secret-1234567"]);
  });

  it("says so when no key is stored", async () => {
    await openEditor({ provider_reveal_key: null });
    showButton().click();
    await settle();
    expect(keyInput().value).toBe("sk-s••••••••3456");
    expect(root.querySelector('[data-testid="no-stored-key"]')).not.toBeNull();
  });
});

describe("the reasoning effort", () => {
  it("offers the default and the engine's five levels in order", () => {
    expect(reasoningEfforts.map(([level]) => level)).toEqual(["", "low", "medium", "high", "xhigh", "max"]);
  });

  it.each([
    ["a level", "high"],
    ["the default again, as an empty text", ""],
  ])("sends %s alone to the shell", async (_, level) => {
    const { selected } = await import("../src/state/app");
    const { emptyConversation } = await import("../src/chat/reducer");
    const session = { id: "s1", working_dir: "/p", provider: "fake", model: "m1", permission_mode: "auto", reasoning_effort: null } as never;
    selected.set({ session, conversation: emptyConversation, loading: false, busy: false, rewindable: [] });
    const calls = recording({ session_update_settings: { ...(session as object), reasoning_effort: level || null } });
    await updateSessionSettings(session, { reasoningEffort: level });
    expect(calls).toEqual([{ command: "session_update_settings", args: { workingDir: "/p", sessionId: "s1", reasoningEffort: level } }]);
    expect(selected.get()!.session.reasoning_effort).toBe(level || null);
    selected.set(null);
  });
});
