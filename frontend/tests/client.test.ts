import { afterEach, describe, expect, it } from "vitest";
import { ArgumentError, buildArgs, errorText, invoke, IpcError, rawErrorText, setTransport } from "../src/ipc/client";
import { setLanguage } from "../src/i18n";

afterEach(() => setTransport(null));

describe("buildArgs", () => {
  it("keeps the catalogue's keys in its order and leaves out absent optional ones", () => {
    const args = buildArgs("session_create_project", {
      projectId: "p1",
      permissionMode: "accept_edits",
      workingDir: "/w",
      model: null,
    });
    expect(Object.keys(args)).toEqual(["workingDir", "permissionMode", "projectId"]);
    expect(args).toEqual({ workingDir: "/w", permissionMode: "accept_edits", projectId: "p1" });
  });

  it("gives an empty object to a command without arguments", () => {
    expect(buildArgs("workspace_recent", {})).toEqual({});
  });

  const refusals: [string, () => unknown, string][] = [
    ["a missing required argument", () => buildArgs("session_list", {} as never), "session_list: missing argument workingDir"],
    [
      "an unknown key",
      () => buildArgs("session_list", { workingDir: "/w", extra: 1 } as never),
      "session_list: unknown argument extra",
    ],
    [
      "a text given as a number",
      () => buildArgs("session_list", { workingDir: 3 } as never),
      "session_list: argument workingDir must be a string",
    ],
    [
      "a boolean given as a text",
      () => buildArgs("session_set_pinned", { sessionId: "s", pinned: "yes" } as never),
      "session_set_pinned: argument pinned must be a boolean",
    ],
    [
      "a negative unsigned integer",
      () => buildArgs("session_load_messages_tail", { workingDir: "/w", sessionId: "s", limit: -1 }),
      "session_load_messages_tail: argument limit must be an integer from 0 to 9007199254740991",
    ],
    [
      "a fractional integer",
      () => buildArgs("session_load_messages_tail", { workingDir: "/w", sessionId: "s", limit: 1.5 }),
      "session_load_messages_tail: argument limit must be an integer from 0 to 9007199254740991",
    ],
    [
      "a list of texts holding a number",
      () => buildArgs("workspace_primary_claims", { paths: ["/a", 2] } as never),
      "workspace_primary_claims: argument paths must be a list of strings",
    ],
    ["an unknown command", () => buildArgs("no_such_command" as never, {} as never), "unknown command no_such_command"],
  ];
  it.each(refusals)("refuses %s", (_, call, message) => {
    expect(call).toThrow(ArgumentError);
    expect(call).toThrow(message);
  });

  it("accepts a negative signed integer", () => {
    expect(buildArgs("session_search", { query: "q", limit: -1 })).toEqual({ query: "q", limit: -1 });
  });
});

describe("invoke", () => {
  it("sends the built arguments under the command's name and answers the result", async () => {
    const calls: [string, unknown][] = [];
    setTransport({
      invoke: async (command, args) => {
        calls.push([command, args]);
        return [{ id: "s1" }];
      },
      listen: () => () => {},
    });
    const result = await invoke("session_search", { query: "x", workingDir: undefined });
    expect(calls).toEqual([["session_search", { query: "x" }]]);
    expect(result).toEqual([{ id: "s1" }]);
  });

  it("turns a refusal into an IpcError carrying the shell's value, text or object", async () => {
    const refusals: unknown[] = ["会话不存在", { code: "conflicts", paths: ["a.txt"] }];
    for (const value of refusals) {
      setTransport({ invoke: async () => Promise.reject(value), listen: () => () => {} });
      const error = await invoke("session_load", { workingDir: "/w", sessionId: "s" }).catch((e: unknown) => e);
      expect(error).toBeInstanceOf(IpcError);
      expect((error as IpcError).value).toEqual(value);
    }
    expect(errorText(new IpcError("x", "会话不存在"))).toBe("会话不存在");
    expect(errorText(new IpcError("x", { code: "unavailable", message: "不可用" }))).toBe("不可用");
  });

  it("shows a Chinese text from below the catalogue on the English page as a failure whose text is logged", () => {
    const logged: unknown[] = [];
    setTransport({
      invoke: async (command, args) => {
        if (command === "webview_error_log") logged.push(args);
        return null;
      },
      listen: () => () => {},
    });
    const refusal = new IpcError("session_handoff_generate", "判读输出缺少 OBJECTIVE 行");
    try {
      setLanguage("en");
      expect(errorText(refusal)).toBe(
        "The operation did not complete; the details are in the application's log (export a diagnostics bundle under System in the settings).",
      );
      expect(logged).toEqual([{ line: "untranslated error: 判读输出缺少 OBJECTIVE 行" }]);
      expect(rawErrorText(refusal)).toBe("判读输出缺少 OBJECTIVE 行");
      expect(errorText(new IpcError("x", "The bot does not exist"))).toBe("The bot does not exist");
      // A path is the user's own, in whatever script.
      const missing = "Could not open the project: /home/u/项目/笔记 does not exist";
      expect(errorText(new IpcError("x", missing))).toBe(missing);
      setLanguage("zh");
      expect(errorText(refusal)).toBe("判读输出缺少 OBJECTIVE 行");
      expect(logged.length).toBe(1);
    } finally {
      setLanguage("zh");
    }
  });

  it("refuses bad arguments before anything is sent", async () => {
    let sent = false;
    setTransport({
      invoke: async () => {
        sent = true;
        return null;
      },
      listen: () => () => {},
    });
    await expect(invoke("session_list", {} as never)).rejects.toThrow(ArgumentError);
    expect(sent).toBe(false);
  });
});
