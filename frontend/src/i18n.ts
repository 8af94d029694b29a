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
  composerPlaceholder: "给助手发消息（Enter 发送，Shift+Enter 换行）",
  composerSteerPlaceholder: "补充指令，助手会在下一步参考（Enter 发送，Esc 停止）",
  send: "发送",
  stop: "停止",
  attachImage: "图片",
  removeImage: "移除图片",
  phaseThinking: "思考中…",
  phaseCallingTool: "正在调用 {tool}…",
  phaseWorking: "正在工作…",
  noticeRetrying: "请求失败，正在重试（第 {n} 次）",
  noticeRateLimited: "触发限流，稍后自动继续",
  noticeStreamRecovery: "连接中断，正在恢复（第 {n} 次）",
  noticeCompacting: "正在压缩上下文…",
  approve: "批准",
  approveAlways: "总是批准",
  deny: "拒绝",
  approvalTitle: "需要你的批准",
  questionSubmit: "提交回答",
  questionDecline: "跳过",
  questionAnswered: "已回答",
  questionDeclined: "（已跳过）",
  questionOther: "其他",
  rewind: "回退",
  rewindConversation: "回退对话",
  rewindCode: "回退代码",
  rewindBoth: "回退对话和代码",
  rewindConflictsTitle: "这些文件在会话之外被改动过",
  rewindConflictsBody: "继续回退会覆盖这些改动。",
  rewindForce: "仍然回退",
  rewindDone: "已回退",
  rewindFiles: "已恢复 {n} 个文件",
  busyCannotRewind: "当前任务正在运行，请先停止后再回退",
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
  composerPlaceholder: "Message the assistant (Enter to send, Shift+Enter for a new line)",
  composerSteerPlaceholder: "Add an instruction for the next step (Enter to send, Esc to stop)",
  send: "Send",
  stop: "Stop",
  attachImage: "Image",
  removeImage: "Remove image",
  phaseThinking: "Thinking…",
  phaseCallingTool: "Running {tool}…",
  phaseWorking: "Working…",
  noticeRetrying: "The request failed; retrying (attempt {n})",
  noticeRateLimited: "Rate limited; continuing shortly",
  noticeStreamRecovery: "The connection dropped; recovering (attempt {n})",
  noticeCompacting: "Compacting the context…",
  approve: "Approve",
  approveAlways: "Always approve",
  deny: "Deny",
  approvalTitle: "Needs your approval",
  questionSubmit: "Submit answers",
  questionDecline: "Skip",
  questionAnswered: "Answered",
  questionDeclined: "(skipped)",
  questionOther: "Other",
  rewind: "Rewind",
  rewindConversation: "Rewind the conversation",
  rewindCode: "Rewind the code",
  rewindBoth: "Rewind both",
  rewindConflictsTitle: "These files were changed outside the session",
  rewindConflictsBody: "Rewinding will overwrite those changes.",
  rewindForce: "Rewind anyway",
  rewindDone: "Rewound",
  rewindFiles: "{n} files restored",
  busyCannotRewind: "A turn is running; stop it before rewinding",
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
