import { afterEach, describe, expect, it } from "vitest";
import { setTransport } from "../src/ipc/client";
import {
  blankForm,
  configWithForm,
  formFromPreset,
  formFromRecord,
  validateForm,
  type FormErrors,
  type ProviderForm,
  type ProvidersConfig,
} from "../src/settings/providerForm";
import {
  hasUsableProvider,
  providersConfig,
  saveProvider,
  setDefaultProvider,
  setProviderDisabled,
  testProvider,
} from "../src/state/settings";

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
    expect(modelChoices(config)).toEqual([{ provider: "fake", label: "Fake", models: ["m1", "m2"] }]);
    expect(modelChoices(null)).toEqual([]);
  });

  it("changes the open session's provider and model, and then shows the session as the shell answers", async () => {
    const { selected } = await import("../src/state/app");
    const { emptyConversation } = await import("../src/chat/reducer");
    const { updateSessionSettings } = await import("../src/state/settings");
    const session = { id: "s1", working_dir: "/p", provider: null, model: null, permission_mode: "accept_edits" } as never;
    selected.set({ session, conversation: emptyConversation, loading: false, busy: false, rewindable: [] });
    const calls = recording({ session_update_settings: { ...(session as object), provider: "fake", model: "m1" } });
    await updateSessionSettings({ provider: "fake", model: "m1" });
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
