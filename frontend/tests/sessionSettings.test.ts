import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { emptyConversation } from "../src/chat/reducer";
import { setTransport } from "../src/ipc/client";
import type { SessionMeta, WorkspaceInfo } from "../src/ipc/types";
import {
  createProjectSession,
  generalSessions,
  projectSessions,
  projects,
  refresh,
  selected,
  sendMessage,
  updateSessionSettings,
} from "../src/state/app";
import { clearNotices, notices } from "../src/state/notices";
import { providersConfig } from "../src/state/providers";

// The text of the newest notice, if any.
const lastNotice = () => notices.get().at(-1)?.text ?? null;
import { session } from "./fixtures";

// A shell whose answers the test hands out one by one: every call waits until the test answers
// it, so the order in which answers arrive is the test's.
interface Call {
  command: string;
  args: Record<string, unknown>;
  answer(value: unknown): void;
  refuse(value: unknown): void;
}
let calls: Call[] = [];
// Commands answered at once, without waiting for the test.
let immediate: Record<string, (args: Record<string, unknown>) => unknown> = {};

beforeEach(() => {
  setTransport({
    invoke: (command, args) =>
      command in immediate
        ? Promise.resolve(immediate[command](args as Record<string, unknown>))
        : new Promise((resolve, reject) => calls.push({ command, args: args as Record<string, unknown>, answer: resolve, refuse: reject })),
    listen: () => () => {},
  });
});

afterEach(() => {
  setTransport(null);
  selected.set(null);
  clearNotices();
  providersConfig.set(null);
  projects.set([]);
  projectSessions.set({});
  generalSessions.set([]);
  calls = [];
  immediate = {};
});

// Lets every answer given so far reach the code that waits on it.
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

async function pending(command: string): Promise<Call> {
  for (let round = 0; round < 50; round++) {
    const found = calls.find((c) => c.command === command);
    if (found) {
      calls = calls.filter((c) => c !== found);
      return found;
    }
    await settle();
  }
  throw new Error(`no call of ${command}; waiting: ${calls.map((c) => c.command).join(", ")}`);
}

const other: SessionMeta = { ...session, id: "s2", name: "另一个" };
const open = (meta: SessionMeta) =>
  selected.set({ session: meta, conversation: emptyConversation, loading: false, busy: false, rewindable: [] });
const shownMode = () => selected.get()?.session.permission_mode;

describe("a session's settings writes", () => {
  it("go to the session whose picker made them, even when another one is open by then", async () => {
    open(session);
    const shown = selected.get()!.session;
    open(other);
    const write = updateSessionSettings(shown, { permissionMode: "manual" });
    const call = await pending("session_update_settings");
    expect(call.args).toEqual({ workingDir: session.working_dir, sessionId: "s1", permissionMode: "manual" });
    call.answer({ ...session, permission_mode: "manual" });
    await write;
    expect(selected.get()?.session).toEqual(other);
  });

  it("reach the shell one after the other, and an answer older than the last pick is not shown", async () => {
    open(session);
    void updateSessionSettings(session, { permissionMode: "manual" });
    const last = updateSessionSettings(session, { permissionMode: "plan" });
    expect(shownMode()).toBe("plan");
    const first = await pending("session_update_settings");
    await settle();
    expect(calls.filter((c) => c.command === "session_update_settings")).toHaveLength(0);
    first.answer({ ...session, permission_mode: "manual" });
    expect(shownMode()).toBe("plan");
    const second = await pending("session_update_settings");
    expect(second.args.permissionMode).toBe("plan");
    second.answer({ ...session, permission_mode: "plan" });
    await last;
    expect(shownMode()).toBe("plan");
  });

  it("are not undone by a reading of the lists taken before them", async () => {
    open(session);
    immediate = { workspace_recent: () => [{ id: "p1", path: "/tmp/p", name: "p" }], session_list_general: () => [], general_workspace_info: () => null };
    const reading = refresh();
    const list = await pending("session_list_by_project");
    const write = updateSessionSettings(session, { permissionMode: "manual" });
    list.answer([session]);
    await reading;
    expect(shownMode()).toBe("manual");
    (await pending("session_update_settings")).answer({ ...session, permission_mode: "manual" });
    await write;
    expect(shownMode()).toBe("manual");
    expect(projectSessions.get().p1[0].permission_mode).toBe("manual");
  });

  it("that the shell refuses give way to the stored settings and say why", async () => {
    open(session);
    const write = updateSessionSettings(session, { provider: "gone", model: "m9" });
    expect(selected.get()?.session.provider).toBe("gone");
    (await pending("session_update_settings")).refuse("目标执行期间不能切换模型，请先暂停目标");
    (await pending("session_load")).answer(session);
    await write;
    expect(selected.get()?.session.provider).toBe("fake");
    expect(lastNotice()).toBe("目标执行期间不能切换模型，请先暂停目标");
  });

  it("are all stored before the next turn starts", async () => {
    immediate = { telemetry_chat_send: () => null };
    open(session);
    void updateSessionSettings(session, { permissionMode: "manual" });
    const sending = sendMessage("改一下 app.txt", []);
    (await pending("session_register_user_message")).answer(null);
    await settle();
    expect(calls.map((c) => c.command)).toEqual(["session_update_settings"]);
    (await pending("session_update_settings")).answer({ ...session, permission_mode: "manual" });
    (await pending("agent_start")).answer(null);
    expect(await sending).toBe(true);
  });
});

describe("a new session", () => {
  const project: WorkspaceInfo = { id: "p1", path: "/tmp/p", name: "p", display_name: null, last_opened_at: 1, available: true, folders: [] };
  const created: SessionMeta = { ...session, id: "new", name: "新会话", provider: null, model: null };
  const config = {
    default_provider: "mine",
    providers: { mine: { type: "openai", model: "own-1", models: [{ model: "own-1" }, { model: "own-2" }] } },
  };

  beforeEach(() => {
    immediate = {
      workspace_recent: () => [project],
      session_list_by_project: () => [created],
      session_list_general: () => [],
      general_workspace_info: () => null,
    };
  });

  it("starts on the default provider's first model, and the first prompt waits for that to be stored", async () => {
    providersConfig.set(config);
    const opening = createProjectSession(project);
    expect(selected.get()?.session).toMatchObject({ provider: "mine", model: "own-1", name: "正在新建会话…" });
    (await pending("providers_get")).answer(config);
    const sending = sendMessage("你好", []);
    (await pending("session_create_project")).answer(created);
    const write = await pending("session_update_settings");
    expect(write.args).toEqual({ workingDir: "/tmp/p", sessionId: "new", provider: "mine", model: "own-1" });
    (await pending("session_register_user_message")).answer(null);
    await settle();
    expect(calls.some((c) => c.command === "agent_start")).toBe(false);
    write.answer({ ...created, provider: "mine", model: "own-1" });
    const start = await pending("agent_start");
    expect(start.args.sessionId).toBe("new");
    start.answer(null);
    await Promise.all([opening, sending]);
    expect(selected.get()?.session).toMatchObject({ id: "new", provider: "mine", model: "own-1" });
  });

  it("keeps a pick made before the shell created it, and writes it to the new session", async () => {
    providersConfig.set(config);
    const previous = { ...session, id: "old" };
    open(previous);
    const opening = createProjectSession(project);
    await updateSessionSettings(selected.get()!.session, { permissionMode: "manual" });
    expect(shownMode()).toBe("manual");
    (await pending("providers_get")).answer(config);
    (await pending("session_create_project")).answer(created);
    const defaults = await pending("session_update_settings");
    defaults.answer({ ...created, provider: "mine", model: "own-1" });
    const mode = await pending("session_update_settings");
    expect(mode.args).toEqual({ workingDir: "/tmp/p", sessionId: "new", permissionMode: "manual" });
    mode.answer({ ...created, provider: "mine", model: "own-1", permission_mode: "manual" });
    await opening;
    expect(selected.get()?.session).toMatchObject({ id: "new", permission_mode: "manual" });
  });

  it("that the shell does not create gives the session shown before back, and says why", async () => {
    open(other);
    const opening = createProjectSession(project);
    (await pending("providers_get")).answer(config);
    (await pending("session_create_project")).refuse("数据库已锁定");
    await opening;
    expect(selected.get()?.session).toEqual(other);
    expect(lastNotice()).toBe("数据库已锁定");
  });

  it("without a usable default provider stays on the hosted service", async () => {
    const disabled = { ...config, providers: { mine: { ...config.providers.mine, disabled: true } } };
    const opening = createProjectSession(project);
    (await pending("providers_get")).answer(disabled);
    (await pending("session_create_project")).answer(created);
    await opening;
    expect(calls.some((c) => c.command === "session_update_settings")).toBe(false);
    expect(selected.get()?.session).toMatchObject({ id: "new", provider: null, model: null });
  });
});
