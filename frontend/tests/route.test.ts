import { describe, expect, it } from "vitest";
import { chatRoute } from "../src/state/app";

// The page of a session's own window, as the shell names it: each value form-encoded.
describe("the chat route", () => {
  const routes: [string, string, ReturnType<typeof chatRoute>][] = [
    [
      "a session in a project",
      "#/chat?sessionId=s-1&workingDir=%2Fhome%2Fli%2Fmy+shop&projectId=p-7",
      { sessionId: "s-1", workingDir: "/home/li/my shop", projectId: "p-7" },
    ],
    [
      "a folder with bytes outside ASCII and an empty project",
      "#/chat?sessionId=s-2&workingDir=%2Ftmp%2F%E9%A1%B9%E7%9B%AE%26x&projectId=",
      { sessionId: "s-2", workingDir: "/tmp/项目&x", projectId: "" },
    ],
    ["no project id", "#/chat?sessionId=s-3&workingDir=%2Fw", { sessionId: "s-3", workingDir: "/w", projectId: "" }],
    ["no session id", "#/chat?workingDir=%2Fw", null],
    ["no working folder", "#/chat?sessionId=s-4", null],
    ["the main window", "", null],
    ["another route", "#/settings?sessionId=s-5&workingDir=%2Fw", null],
  ];
  it.each(routes)("%s", (_, hash, expected) => {
    expect(chatRoute(hash)).toEqual(expected);
  });
});
