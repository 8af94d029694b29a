// The texts of the desktop conveniences: the copy controls of replies, code blocks and tool
// output, and the keys shown beside the controls they stand for, in the two interface languages;
// `i18n.ts` merges them into its catalogue.
export const deskZh = {
  copyReply: "复制回复",
  copyCode: "复制",
  copyOutput: "复制输出",
  copied: "已复制",
  copyFailed: "复制失败",
  withKey: "{label}（{key}）",
  sessionSwitchKeys: "{previous} 上一个会话，{next} 下一个会话",
};

export const deskEn: Record<keyof typeof deskZh, string> = {
  copyReply: "Copy reply",
  copyCode: "Copy",
  copyOutput: "Copy output",
  copied: "Copied",
  copyFailed: "Copy failed",
  withKey: "{label} ({key})",
  sessionSwitchKeys: "{previous} previous session, {next} next session",
};
