// The interface texts: Chinese by default, English when the user chooses it as the interface
// language (kept in the page's local storage).
import { signal } from "./state/signal";

const zh = {
  appName: "Kelvane",
  openFolder: "打开文件夹",
  openFolderTitle: "选择要作为项目打开的文件夹",
  newSession: "新建会话",
  newGeneralSession: "新建普通对话",
  projects: "项目",
  general: "普通对话",
  noProjects: "还没有项目。打开一个文件夹开始工作。",
  noSessions: "暂无会话",
  searchPlaceholder: "搜索会话",
  searchEmpty: "没有找到匹配的会话",
  searching: "搜索中…",
  rename: "重命名",
  pin: "置顶",
  unpin: "取消置顶",
  fork: "复制会话",
  more: "更多操作",
  save: "保存",
  cancel: "取消",
  pinned: "已置顶",
  welcomeTitle: "开始一个任务",
  welcomeBody: "打开一个项目文件夹，新建会话，让助手读代码、改文件、运行命令。",
  emptyConversation: "这个会话还没有消息。",
  loading: "加载中…",
  reasoning: "思考过程",
  toolArguments: "参数",
  toolOutput: "输出",
  toolRunning: "运行中",
  toolStreaming: "准备中",
  toolAwaitingApproval: "等待批准",
  toolSucceeded: "完成",
  toolFailed: "失败",
  turnRunning: "正在工作…",
  turnCancelled: "已取消",
  errorCategory: "类别",
  unavailable: "不可用",
  language: "English",
  justNow: "刚刚",
  minutesAgo: "{n} 分钟前",
  hoursAgo: "{n} 小时前",
  daysAgo: "{n} 天前",
  durationSeconds: "{n} 秒",
  durationMs: "{n} 毫秒",
  warning: "提示",
  you: "你",
  assistant: "助手",
  outputSummary: "（输出摘要）",
  noOutput: "（无输出）",
};

export type TextKey = keyof typeof zh;

const en: Record<TextKey, string> = {
  appName: "Kelvane",
  openFolder: "Open folder",
  openFolderTitle: "Choose a folder to open as a project",
  newSession: "New session",
  newGeneralSession: "New chat",
  projects: "Projects",
  general: "Chats",
  noProjects: "No projects yet. Open a folder to start working.",
  noSessions: "No sessions",
  searchPlaceholder: "Search sessions",
  searchEmpty: "No matching sessions",
  searching: "Searching…",
  rename: "Rename",
  pin: "Pin",
  unpin: "Unpin",
  fork: "Fork",
  more: "More actions",
  save: "Save",
  cancel: "Cancel",
  pinned: "Pinned",
  welcomeTitle: "Start a task",
  welcomeBody: "Open a project folder, start a session, and let the assistant read code, edit files and run commands.",
  emptyConversation: "This session has no messages yet.",
  loading: "Loading…",
  reasoning: "Reasoning",
  toolArguments: "Arguments",
  toolOutput: "Output",
  toolRunning: "Running",
  toolStreaming: "Preparing",
  toolAwaitingApproval: "Awaiting approval",
  toolSucceeded: "Done",
  toolFailed: "Failed",
  turnRunning: "Working…",
  turnCancelled: "Cancelled",
  errorCategory: "Category",
  unavailable: "Unavailable",
  language: "中文",
  justNow: "just now",
  minutesAgo: "{n} min ago",
  hoursAgo: "{n} h ago",
  daysAgo: "{n} d ago",
  durationSeconds: "{n} s",
  durationMs: "{n} ms",
  warning: "Note",
  you: "You",
  assistant: "Assistant",
  outputSummary: "(output summary)",
  noOutput: "(no output)",
};

export type Language = "zh" | "en";

const storageKey = "kelvane.language";

function initialLanguage(): Language {
  try {
    return globalThis.localStorage?.getItem(storageKey) === "en" ? "en" : "zh";
  } catch {
    return "zh";
  }
}

export const language = signal<Language>(initialLanguage());

export function setLanguage(next: Language): void {
  language.set(next);
  try {
    globalThis.localStorage?.setItem(storageKey, next);
  } catch {
    // A page without storage keeps the choice until it closes.
  }
  document.documentElement.lang = next === "zh" ? "zh-CN" : "en";
}

export function t(key: TextKey, values: Record<string, string | number> = {}): string {
  const table = language.get() === "en" ? en : zh;
  return table[key].replace(/\{(\w+)\}/g, (_, name: string) => String(values[name] ?? ""));
}
