import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import type { SorbelSlotStatus, SorbelStatus } from "../src/ipc/accountTypes";
import { setTransport } from "../src/ipc/client";
import { setLanguage } from "../src/i18n";
import {
  account,
  cancelSignIn,
  clearSlot,
  hiddenAfter,
  loadAccount,
  resetAccount,
  setLoginPollWait,
  setModelHidden,
  setTelemetryEnabled,
  signIn,
  signOut,
  slotModels,
  startAccount,
  type SlotRef,
} from "../src/state/account";
import { answerConfirmation, confirmation } from "../src/state/confirm";
import { AccountSettings } from "../src/ui/AccountSettings";

// The shell answers each command with `answers[command]` (a value, or a function of the
// arguments; a thrown value is a refusal) and keeps the calls; the events the page listens to are
// kept so that a test can send them.
type Answer = unknown | ((args: Record<string, unknown>) => unknown);
let answers: Record<string, Answer> = {};
let calls: { command: string; args: Record<string, unknown> }[] = [];
const listeners = new Map<string, (event: { event: string; payload: unknown }) => void>();

beforeAll(() => {
  setLanguage("en");
  setTransport({
    invoke: async (command, args) => {
      calls.push({ command, args: args as Record<string, unknown> });
      const answer = answers[command];
      return typeof answer === "function" ? answer(args as Record<string, unknown>) : (answer ?? null);
    },
    listen: (event, handler) => {
      listeners.set(event, handler);
      return () => listeners.delete(event);
    },
  });
  startAccount();
});

afterEach(() => {
  act(() => render(null, document.body));
  resetAccount();
  setLoginPollWait(null);
  answers = {};
  calls = [];
});

const refuse = (text: string) => () => {
  throw text;
};

function slot(over: Partial<SorbelSlotStatus> = {}): SorbelSlotStatus {
  return {
    bound: true,
    key_mask: "sk-...abcd",
    enabled_models: ["glm-4.6", "deepseek-v3.2"],
    disabled_models: ["deepseek-v3.2"],
    models_meta: {
      "glm-4.6": { display_name: "GLM 4.6", context_len: 200000, modalities: [], model_type: "chat", context_len_from_server: true },
    },
    key_billing: null,
    new_models: ["glm-4.6"],
    ...over,
  };
}

function status(): SorbelStatus {
  return { free: slot(), pro: slot(), team: slot({ bound: false, enabled_models: [], disabled_models: [], new_models: [] }), bound: true, pros: [{ ...slot(), id: "pro", label: "sk-...abcd" }] };
}

const user = { logged_in: true, user: { id: "u-1", name: "Ada", avatar: null } };

function signedInViews(): void {
  answers.sorbel_status = status();
  answers.coding_plan_overview = { plan_name: "Lite", plan_tier: "lite", period_end: "2027-01-01", support_models: [], buckets: [] };
  answers.coding_plan_subscriptions = { page_num: 1, page_size: 20, total: 0, page_count: 0, content: [] };
  answers.sorbel_account_billing = { balance: { total: 12.5 }, balance_error: null, plan: null, plan_error: null };
  answers.sorbel_team_overview = { team: null, quota: null, quota_error: null };
  answers.sorbel_team_keys = { keys: [], complete: true };
  answers.sorbel_personal_keys = { keys: [], complete: true };
}

const commands = () => calls.map((c) => c.command);

describe("the browser sign-in", () => {
  it("polls the registered login until it succeeds, then reads the account", async () => {
    signedInViews();
    const polls = [
      { status: "pending", auth: null, message: null },
      { status: "pending", auth: null, message: null, transient_error: "无法连接登录服务：refused" },
      { status: "success", auth: user, message: null },
    ];
    answers.auth_login_complete = () => polls.shift();
    const seen: (string | null)[] = [];
    setLoginPollWait(async () => {
      seen.push(account.get().login.message);
    });
    await signIn();
    const sid = calls.find((c) => c.command === "auth_register_login")!.args.sid as string;
    expect(sid).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(calls.filter((c) => c.command === "auth_login_complete").map((c) => c.args.sid)).toEqual([sid, sid, sid]);
    // The transient failure shows while the login goes on.
    expect(seen).toEqual([null, "无法连接登录服务：refused"]);
    expect(account.get().login.phase).toBe("idle");
    expect(account.get().auth).toEqual(user);
    expect(account.get().sorbel.value).toEqual(status());
    expect(account.get().billing?.balance).toEqual({ total: 12.5 });
  });

  it("ends on the shell's answer or on cancel, and reads no account", async () => {
    const cases = [
      { name: "expired", poll: { status: "expired", auth: null, message: "登录会话已过期，请重新登录" }, phase: "failed", message: "登录会话已过期，请重新登录" },
      { name: "error", poll: { status: "error", auth: null, message: "登录会话无效，请重新发起登录" }, phase: "failed", message: "登录会话无效，请重新发起登录" },
      { name: "cancelled", poll: { status: "pending", auth: null, message: null }, phase: "idle", message: null },
    ];
    for (const c of cases) {
      resetAccount();
      calls = [];
      answers.auth_login_complete = c.poll;
      setLoginPollWait(async () => cancelSignIn());
      await signIn();
      expect(account.get().login, c.name).toEqual({ phase: c.phase, sid: null, message: c.message });
      expect(commands().filter((name) => name === "auth_login_complete"), c.name).toHaveLength(1);
      expect(commands(), c.name).not.toContain("sorbel_status");
    }
  });

  it("shows the pending login with the address of the login page", async () => {
    answers.auth_status = { logged_in: false, user: null };
    answers.ui_preferences_load = { telemetry_enabled: true };
    answers.auth_login_complete = { status: "pending", auth: null, message: null };
    let release!: () => void;
    setLoginPollWait(() => new Promise<void>((resolve) => (release = resolve)));
    await act(async () => render(h(AccountSettings, {}), document.body));
    let done!: Promise<void>;
    await act(async () => {
      done = signIn();
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    const sid = account.get().login.sid!;
    const pending = document.querySelector('[data-testid="login-pending"]')!;
    expect(pending.textContent).toContain("Waiting for the sign-in in the browser");
    expect(pending.querySelector("a")!.getAttribute("href")).toContain(`sid=${sid}`);
    await act(async () => {
      (document.querySelector('[data-action="cancel-sign-in"]') as HTMLButtonElement).click();
      release();
      await done;
    });
    expect(document.querySelector('[data-action="sign-in"]')).not.toBeNull();
  });
});

describe("signing out", () => {
  it("an expired sign-in signs the view out, and a late answer does not bring the account back", async () => {
    signedInViews();
    answers.auth_status = user;
    let answerStatus!: (value: SorbelStatus) => void;
    answers.sorbel_status = () => new Promise((resolve) => (answerStatus = resolve));
    const loading = loadAccount();
    await new Promise((resolve) => setTimeout(resolve, 0));
    listeners.get("auth-session-expired")!({ event: "auth-session-expired", payload: null });
    answerStatus(status());
    await loading;
    expect(account.get().auth).toEqual({ logged_in: false, user: null });
    expect(account.get().expired).toBe(true);
    expect(account.get().sorbel.value).toBeNull();
    await act(async () => render(h(AccountSettings, {}), document.body));
    expect(document.querySelector('[data-testid="session-expired"]')!.textContent).toBe("Your sign-in has expired; please sign in again");
  });

  it("signs out through the shell and forgets the account's views", async () => {
    signedInViews();
    answers.auth_status = user;
    await loadAccount();
    await signOut();
    expect(commands()).toContain("auth_logout");
    expect(account.get().auth?.logged_in).toBe(false);
    expect(account.get().expired).toBe(false);
    expect(account.get().billing).toBeNull();
  });
});

describe("a stored login whose token ran out", () => {
  it("is refreshed when the settings open, and signs the view out when it cannot be", async () => {
    const stale = { logged_in: false, user: { id: "u-1", name: "Ada", avatar: null } };
    const cases = [
      { name: "renewed", answer: { auth: user, refreshed: true, logged_out: false }, signedIn: true, expired: false },
      { name: "kept", answer: { auth: stale, refreshed: false, logged_out: false }, signedIn: false, expired: false },
      { name: "ended", answer: { auth: { logged_in: false, user: null }, refreshed: false, logged_out: true }, signedIn: false, expired: true },
    ];
    for (const c of cases) {
      resetAccount();
      calls = [];
      signedInViews();
      answers.auth_status = stale;
      answers.auth_try_refresh = c.answer;
      await loadAccount();
      expect(commands(), c.name).toContain("auth_try_refresh");
      expect(account.get().auth?.logged_in, c.name).toBe(c.signedIn);
      expect(account.get().expired, c.name).toBe(c.expired);
      expect(account.get().sorbel.value !== null, c.name).toBe(c.signedIn);
    }
  });
});

describe("the Sorbel slots", () => {
  it("lists a slot's models with their hidden and new marks", () => {
    expect(slotModels(slot())).toEqual([
      { id: "glm-4.6", name: "GLM 4.6", hidden: false, isNew: true, contextWindow: 200000, fromServer: true },
      { id: "deepseek-v3.2", name: "deepseek-v3.2", hidden: true, isNew: false, contextWindow: null, fromServer: false },
    ]);
    expect(hiddenAfter(slot(), "glm-4.6", true)).toEqual(["deepseek-v3.2", "glm-4.6"]);
    expect(hiddenAfter(slot(), "deepseek-v3.2", false)).toEqual([]);
    expect(hiddenAfter(slot(), "deepseek-v3.2", true)).toEqual(["deepseek-v3.2"]);
  });

  it("hides a model through the command of its slot", async () => {
    const cases: { slot: SlotRef; command: string; args: Record<string, unknown> }[] = [
      { slot: { kind: "free" }, command: "sorbel_free_set_disabled_models", args: { disabledModels: ["deepseek-v3.2", "glm-4.6"] } },
      { slot: { kind: "pro", id: "pro" }, command: "sorbel_set_disabled_models", args: { disabledModels: ["deepseek-v3.2", "glm-4.6"], slot: "pro" } },
    ];
    for (const c of cases) {
      signedInViews();
      answers.auth_status = user;
      await loadAccount();
      calls = [];
      answers[c.command] = { ...status(), bound: false };
      await setModelHidden(c.slot, "glm-4.6", true);
      expect(calls, c.command).toEqual([{ command: c.command, args: c.args }]);
      expect(account.get().sorbel.value?.bound, c.command).toBe(false);
    }
  });

  it("keeps the slots and shows the refusal when a change fails", async () => {
    signedInViews();
    answers.auth_status = user;
    await loadAccount();
    answers.sorbel_free_set_disabled_models = refuse("sorbel lock");
    await setModelHidden({ kind: "free" }, "glm-4.6", true);
    expect(account.get().actionError).toBe("sorbel lock");
    expect(account.get().sorbel.value).toEqual(status());
  });
});

describe("removing a slot's key", () => {
  it("asks first, and only a yes reaches the shell", async () => {
    const question = { title: "Remove?", body: "The key goes.", action: "Remove" };
    const cases: { slot: SlotRef; yes: boolean; expected: { command: string; args: Record<string, unknown> }[] }[] = [
      { slot: { kind: "pro", id: "pro-2" }, yes: true, expected: [{ command: "sorbel_clear_pro", args: { slot: "pro-2" } }] },
      { slot: { kind: "team" }, yes: true, expected: [{ command: "sorbel_team_clear", args: {} }] },
      { slot: { kind: "pro", id: "pro" }, yes: false, expected: [] },
    ];
    for (const c of cases) {
      calls = [];
      answers.sorbel_clear_pro = status();
      answers.sorbel_team_clear = status();
      const done = clearSlot(c.slot, question);
      expect(confirmation.get()?.title).toBe("Remove?");
      answerConfirmation(c.yes);
      await done;
      const removals = calls.filter((call) => call.command === "sorbel_clear_pro" || call.command === "sorbel_team_clear");
      expect(removals, JSON.stringify(c.slot)).toEqual(c.expected);
    }
  });
});

describe("the account's views", () => {
  it("shows each read's empty and failed state on its own", async () => {
    signedInViews();
    answers.auth_status = user;
    answers.ui_preferences_load = { telemetry_enabled: true };
    answers.coding_plan_overview = null;
    answers.sorbel_account_billing = { balance: null, balance_error: "无法连接服务：refused", plan: null, plan_error: null };
    answers.sorbel_team_keys = refuse("未登录");
    await act(async () => render(h(AccountSettings, {}), document.body));
    await act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
    const text = (id: string) => document.querySelector(`[data-testid="${id}"]`)!.textContent;
    expect(text("coding-plan")).toBe("This account has no Coding Plan.");
    // A failure in Chinese only is not shown on the English page: its text goes to the log.
    expect(text("account-billing")).toBe(
      "The operation did not complete; the details are in the application's log (export a diagnostics bundle under System in the settings).No Token Plan.",
    );
    expect(calls).toContainEqual({ command: "webview_error_log", args: { line: "untranslated error: 无法连接服务：refused" } });
    expect(text("account-team")).toBe("This account belongs to no team.");
    expect(text("sorbel-slots")).toContain("GLM 4.6");
  });
});

describe("the telemetry switch", () => {
  it("reads the interface preference and changes it through a patch", async () => {
    answers.ui_preferences_patch = { telemetry_enabled: false };
    await setTelemetryEnabled(false);
    expect(calls).toEqual([{ command: "ui_preferences_patch", args: { patch: { telemetry_enabled: false } } }]);
    expect(account.get().telemetryEnabled).toBe(false);
  });

  it("shows the export off and says why while the environment holds it off", async () => {
    answers.auth_status = { logged_in: false };
    answers.ui_preferences_load = { telemetry_enabled: true };
    answers.telemetry_environment_hold = { heldBy: "DO_NOT_TRACK" };
    await act(async () => render(h(AccountSettings, {}), document.body));
    await act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
    const box = document.querySelector('[data-action="toggle-telemetry"]') as HTMLInputElement;
    expect(box.checked).toBe(false);
    expect(box.disabled).toBe(true);
    expect(document.querySelector('[data-testid="telemetry-held"]')?.textContent).toBe(
      "The environment variable DO_NOT_TRACK keeps usage statistics off, so they cannot be turned on here; remove it and restart the application to switch.",
    );
  });

  // Signed out, the switch is all the page shows of the account's changes: its own failure stands
  // beside it.
  const failures = [
    {
      name: "a switch that cannot be read",
      load: refuse("ui_preferences.json is not an object"),
      patch: { telemetry_enabled: false },
      shown: "The usage statistics setting could not be read: ui_preferences.json is not an object",
      checked: true,
      disabled: true,
    },
    {
      name: "a change that cannot be saved",
      load: { telemetry_enabled: true },
      patch: refuse("atomic_write: persist(ui_preferences.json): Is a directory"),
      shown: "The usage statistics setting was not saved: atomic_write: persist(ui_preferences.json): Is a directory",
      checked: true,
      disabled: false,
    },
  ];
  it.each(failures)("says why for $name", async ({ load, patch, shown, checked, disabled }) => {
    answers.auth_status = { logged_in: false };
    answers.ui_preferences_load = load;
    answers.ui_preferences_patch = patch;
    await act(async () => render(h(AccountSettings, {}), document.body));
    await act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
    const box = document.querySelector('[data-action="toggle-telemetry"]') as HTMLInputElement;
    if (!box.disabled) {
      await act(async () => {
        box.click();
        await new Promise((resolve) => setTimeout(resolve, 0));
      });
    }
    const alerts = [...document.querySelectorAll('[data-testid="account-settings"] [role="alert"]')].map((e) => e.textContent);
    expect(alerts).toEqual([shown]);
    expect(box.checked).toBe(checked);
    expect(box.disabled).toBe(disabled);
  });
});
