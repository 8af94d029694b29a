// A conversation written to a file the user picks in the save dialog: as Markdown to read, or as
// JSON (the display records as the store gives them) for another program.
import { invoke } from "../ipc/client";
import type { DisplayMessage, SessionMeta } from "../ipc/types";
import { t } from "../i18n";
import { report } from "./app";
import { showNotice } from "./notices";

export type ExportFormat = "markdown" | "json";

// A fence longer than any run of backticks in `body`, so the body cannot close it.
function fenced(body: string, info = ""): string {
  const longest = Math.max(0, ...(body.match(/`+/g) ?? []).map((run) => run.length));
  const fence = "`".repeat(Math.max(3, longest + 1));
  return `${fence}${info}\n${body}\n${fence}`;
}

export function conversationMarkdown(session: SessionMeta, messages: DisplayMessage[]): string {
  const parts: string[] = [`# ${session.name}`];
  for (const message of messages) {
    if (message.role === "user") {
      parts.push(`## ${t("you")}`, message.content);
    } else if (message.role === "assistant") {
      parts.push(`## ${t("assistant")}`);
      if (message.content.trim()) parts.push(message.content);
      for (const tool of message.toolCalls) {
        parts.push(`### ${t("exportToolCall", { name: tool.name })}`, fenced(tool.arguments, " json"));
        if (tool.output) parts.push(fenced(tool.output));
      }
      if (message.turnError) parts.push(`> ${message.turnError}`);
    } else {
      parts.push(`> ${message.message}`);
    }
  }
  return `${parts.join("\n\n")}\n`;
}

export function conversationJson(session: SessionMeta, messages: DisplayMessage[]): string {
  const { id, name, working_dir, model, provider, created_at, updated_at } = session;
  return `${JSON.stringify({ session: { id, name, working_dir, model, provider, created_at, updated_at }, messages }, null, 2)}\n`;
}

// A file name from the session's name: what the file system or a shell would trip on becomes "_".
export function exportFileName(session: SessionMeta, format: ExportFormat): string {
  const stem = session.name.replace(/[\\/:*?"<>|\u0000-\u001f]+/g, "_").trim() || "conversation";
  return `${stem.slice(0, 80)}.${format === "markdown" ? "md" : "json"}`;
}

// Asks where to write the session's conversation and writes it there; the notice says where it
// went or why it did not.
export async function exportConversation(session: SessionMeta, format: ExportFormat): Promise<void> {
  const bridge = window.__KELVANE__;
  if (!bridge) return;
  try {
    const messages = await invoke("session_load_messages", { workingDir: session.working_dir, sessionId: session.id });
    const chosen = await bridge.invoke("plugin:dialog|save", {
      options: { title: t("exportTitle"), defaultPath: `${session.working_dir.replace(/\/$/, "")}/${exportFileName(session, format)}` },
    });
    if (typeof chosen !== "string" || !chosen) return;
    const contents = format === "markdown" ? conversationMarkdown(session, messages) : conversationJson(session, messages);
    await invoke("export_save_file", { path: chosen, contents });
    showNotice(t("exported", { path: chosen }), session.id);
  } catch (error) {
    report(error, session.id);
  }
}
