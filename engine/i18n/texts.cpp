/*
 * Holds the fixed interface wording in Simplified Chinese and English and looks it up by TextKey.
 * The wording sits in one constant table in which a row's position equals its key's number, so a
 * lookup is a single array access with no search, and compile-time checks tie the table to the
 * enum. The functions t, t_format and is_text_of all go through t_in, which picks the row and then
 * the language column. The table never changes at run time, so the only thing that can make two
 * identical calls to t differ is the process-wide locale, which the runtime keeps behind its own
 * lock. Named placeholders such as "{brand}" are not filled here; that is the work of
 * substitute_placeholders.
 */
#include "engine/i18n/texts.h"

#include <array>
#include <cstddef>

#include "engine/toolkit/text.h"

namespace vintrel::i18n {
namespace {

// One table entry, filled by position as {key, chinese, english}. The struct stays a plain
// aggregate of literal types so that kRows can be constexpr: the table is then ready before any
// dynamic initialiser runs, and a lookup from another translation unit's static initialiser finds
// it complete. Adding a language means adding a field here, filling it in every row, and extending
// both the column choice in t_in and the comparison in is_text_of. A field left out at the end of
// a row would still compile and hold an empty view.
struct Row {
  // Not read by any lookup: t_in relies on the row's position alone. The field is there so that
  // rows_follow_the_keys can compare the position with the key at compile time, and so that a
  // reader can see which key a text belongs to. The first row, MenuCheckUpdate, therefore has to
  // be the enumerator with value 0, MenuUpdateAvailable the one with value 1, and so on. A new row
  // goes where its enumerator stands in TextKey, not simply at the end of the table.
  TextKey key;
  // Views a string literal, so the bytes live as long as the program and views handed out by t_in
  // never dangle. This column is also what t_in returns for any locale other than English. Long
  // texts are written as adjacent literals, which the compiler joins with nothing between them. A
  // comma lost between the two languages would therefore join both texts into this field and leave
  // the English one empty, and neither static assertion looks at the texts. Sizes count bytes, not
  // characters: "未登录" takes 9 bytes in UTF-8.
  std::string_view chinese;
  // Has to accept the same values as the Chinese template in the same order, because t_format
  // takes one value list without telling its caller which column will be used.
  // SessionModelRemoved, for instance, names the model first and the provider second in both.
  // Spaces at the ends belong to the text: " Details: " starts with one where the Chinese "详情: "
  // does not, since English needs a gap after the preceding sentence. Pieces put around a number
  // may split the sentence differently: "Paused after " opens the English one, while the Chinese
  // says "已暂停" in its closing piece.
  std::string_view english;
};

// One row per key, in the order of `TextKey`. The Chinese texts are the product's own wording;
// the English ones say the same with ASCII punctuation, and keep every "{}" in the same order.
constexpr Row kRows[] = {
    {TextKey::MenuCheckUpdate, "检查更新…", "Check for Updates..."},
    {TextKey::MenuUpdateAvailable, "有新版本，点击更新…",
     "New Version Available, Click to Update..."},
    {TextKey::MenuCloseWindow, "关闭窗口", "Close Window"},
    {TextKey::QuitKelvane, "退出 Kelvane", "Quit Kelvane"},
    {TextKey::OpenKelvane, "打开 Kelvane", "Open Kelvane"},
    {TextKey::NewSessionName, "新会话", "New session"},
    {TextKey::SessionNotFound, "会话不存在", "Session not found"},
    {TextKey::EmptyClientMessageId, "client_message_id 不能为空",
     "client_message_id must not be empty"},
    {TextKey::InvalidWorkspaceFolder, "工作区路径无效或不是目录",
     "The workspace path is invalid or not a directory"},
    {TextKey::AnchorChangeDuringGoal, "目标执行期间不能变更能力锚点，请先暂停目标",
     "The capability anchor cannot change while a goal runs; pause the goal first"},
    {TextKey::ModelChangeDuringGoal, "目标执行期间不能切换模型，请先暂停目标",
     "The model cannot change while a goal runs; pause the goal first"},
    {TextKey::ExpertChangeDuringGoal, "目标执行期间不能切换专家，请先暂停目标",
     "The expert cannot change while a goal runs; pause the goal first"},
    {TextKey::NoGoal, "当前没有目标", "There is no goal"},
    {TextKey::NoGoalToPause, "当前没有可暂停的目标", "There is no goal to pause"},
    {TextKey::GoalBudgetLimited, "目标已到预算上限，请用 /goal resume 开新窗口",
     "The goal has reached its budget; use /goal resume to open a new window"},
    {TextKey::GoalComplete, "目标已完成", "The goal is complete"},
    {TextKey::SeedOnUnreadableBody, "会话内容未能完整读取，无法写入接续上下文",
     "The session could not be read in full, so the continuation context was not written"},
    {TextKey::ResumeHistoryUnreadable,
     "会话历史未能完整读取，暂不能继续这个会话；已保存的内容没有改动",
     "The session history could not be read in full, so this session cannot continue yet; nothing "
     "saved was changed"},
    {TextKey::OpenDataDirFailed, "打开目录失败：", "Failed to open the folder: "},
    {TextKey::EmptyPath, "路径为空", "The path is empty"},
    {TextKey::PathUnreachable, "文件不存在或无法访问：",
     "The file does not exist or cannot be accessed: "},
    {TextKey::PathNotUtf8, "路径包含不支持的字符", "The path contains unsupported characters"},
    {TextKey::OpenDirFailed, "无法打开目录：", "Could not open the folder: "},
    {TextKey::OpenFileFailed, "无法打开文件：", "Could not open the file: "},
    {TextKey::RevealFailed, "无法在文件管理器中显示：", "Could not show it in the file manager: "},
    {TextKey::ResetCancelled, "用户已取消", "Cancelled by the user"},
    {TextKey::ResetFailed, "清除数据失败：", "Could not clear the data: "},
    {TextKey::ResetTitle, "清空 Kelvane 数据", "Clear Kelvane Data"},
    {TextKey::ResetMessage,
     "将清空全部本地数据（登录、会话、密钥、设置）并重启，且不可恢复。确认继续？",
     "All local data (sign-in, sessions, keys, settings) will be cleared and Kelvane will restart. "
     "This cannot be undone. Continue?"},
    {TextKey::ResetNoHome, "无法定位用户主目录，未清除任何数据",
     "The home folder cannot be found; no data was cleared"},
    {TextKey::NoDocumentsDir, "无法定位文稿目录", "The Documents folder cannot be found"},
    {TextKey::ProviderNeedsModel, "模型服务「{}」至少要保留一个模型",
     "The model provider \"{}\" must keep at least one model"},
    {TextKey::ProviderDuplicateModel, "模型服务「{}」里的模型「{}」重复",
     "The model provider \"{}\" lists the model \"{}\" twice"},
    {TextKey::SessionProviderGone, "会话绑定的模型服务「{}」已不存在，请重新选择模型",
     "The session's model provider \"{}\" no longer exists; choose a model again"},
    {TextKey::SessionModelRemoved, "模型「{}」已从模型服务「{}」移除，请重新选择模型",
     "The model \"{}\" was removed from the model provider \"{}\"; choose a model again"},
    {TextKey::SignedOut, "未登录", "Not signed in"},
    {TextKey::NoAccountSignIn, "此版本不支持账号登录",
     "This build does not support account sign-in"},
    {TextKey::UnparsedCallback, "无法解析登录回调：", "Could not read the sign-in callback: "},
    {TextKey::InvalidWorkingDir, "工作区路径无效", "The workspace path is invalid"},
    {TextKey::WorkingDirUnresolved, "工作区路径解析失败：{}",
     "Could not resolve the workspace path: {}"},
    {TextKey::RewindTurnRunning, "当前任务正在运行，请先停止后再回退",
     "A task is running; stop it before rewinding"},
    {TextKey::RewindGoalConverging, "目标正在收敛，请稍后重试回退",
     "The goal is settling; try the rewind again shortly"},
    {TextKey::RewindGoalActive, "请先暂停目标后再回退", "Pause the goal before rewinding"},
    {TextKey::PlanTurnRunning, "当前任务正在运行，请先停止后再进入计划模式",
     "A task is running; stop it before entering plan mode"},
    {TextKey::PlanGoalConverging, "目标正在收敛，请稍后重试",
     "The goal is settling; try again shortly"},
    {TextKey::PlanGoalActive, "请先暂停目标后再进入计划模式",
     "Pause the goal before entering plan mode"},
    {TextKey::SessionBusy, "当前会话还有一轮在进行中，请等它结束或先点停止",
     "A turn of this session is still in progress; wait for it to end or press Stop first"},
    {TextKey::MessageNotDelivered, "消息未能送达会话，请重新发送",
     "The message did not reach the session; please send it again"},
    {TextKey::SessionExited, "当前会话已退出，请重新发送",
     "The session has exited; please send again"},
    {TextKey::GoalInPlanMode, "计划模式下不能启动目标，请先点「开始执行」或切换权限档",
     "A goal cannot start in plan mode; press \"Start\" or switch the permission level first"},
    {TextKey::GoalTurnRunning, "当前对话轮仍在执行，请等它结束或先停止后再设置目标",
     "A turn is still running; wait for it to end or stop it before setting a goal"},
    {TextKey::GoalRuntimeUnavailable, "目标执行环境不可用，请重试",
     "The goal runtime is unavailable; please try again"},
    {TextKey::GoalChannelClosed, "目标控制通道已关闭", "The goal control channel is closed"},
    {TextKey::GoalNoAnswer, "目标控制未返回结果", "The goal control returned no result"},
    {TextKey::GoalAnswerLate, "目标控制暂未响应，请稍后查看目标状态",
     "The goal control has not answered yet; check the goal status shortly"},
    {TextKey::GoalFirstTurnFailed, "无法启动执行环境，目标已暂停",
     "Could not start the runtime; the goal is paused"},
    {TextKey::CliSessionRetired,
     "本机订阅旧会话已下线：请在输入区选择 Ruroz / Kimi Code 执行者后继续（历史消息保留）",
     "Old sessions of the local subscription are retired: choose the Ruroz / Kimi Code runner in "
     "the input area to continue (the message history is kept)"},
    {TextKey::CompactDuringReview, "当前会话正在审查，请等审查结束后再压缩",
     "This session is being reviewed; compact it after the review ends"},
    {TextKey::EmptySorbelKey, "Sorbel API Key 为空", "The Sorbel API Key is empty"},
    {TextKey::ReviewWhileBusy, "当前会话正在运行，请先等它结束或点停止，再发起审查。",
     "This session is running; wait for it to end or press Stop before starting a review."},
    {TextKey::ReviewWhileGoal, "当前会话有正在执行的目标，请先暂停或清除目标，再发起审查。",
     "This session has a goal in progress; pause or clear the goal before starting a review."},
    {TextKey::StartWhileGoalRuns,
     "当前会话正在执行目标，请先暂停（/goal pause）或清除（/goal clear）目标后再发送消息",
     "This session is pursuing a goal; pause it (/goal pause) or clear it (/goal clear) before "
     "sending a message"},
    {TextKey::PermissionNotAlone, "权限模式修改暂不支持与其它设置同批提交，请分开调用",
     "A permission mode change cannot be sent together with other settings yet; send it on its "
     "own"},
    {TextKey::PermissionLockBusy, "会话正在启动或重建，请稍后重试切换权限档",
     "The session is starting or being rebuilt; try switching the permission level again shortly"},
    {TextKey::DeleteLockBusy, "会话正在启动或重建，请稍后重试删除",
     "The session is starting or being rebuilt; try deleting again shortly"},
    {TextKey::ExitPlanBusy, "当前还有一轮在进行中，请等它结束后再开始执行",
     "A turn is still in progress; wait for it to end before starting"},
    {TextKey::EditWhileBusy, "当前会话仍有任务在运行，请等它结束或先点停止，再编辑重发",
     "A task of this session is still running; wait for it to end or press Stop before editing and "
     "resending"},
    {TextKey::NoBaseUrl, "缺少 Base URL", "Base URL is missing"},
    {TextKey::ProviderUnreachable, "无法连接（地址或网络）：{}",
     "Cannot connect (address or network): {}"},
    {TextKey::ProviderBadKey, "API Key 无效（{}）", "Invalid API Key ({})"},
    {TextKey::ProviderNoBalance, "账户余额不足（{}），请充值后重试",
     "Insufficient account balance ({}); top up and try again"},
    {TextKey::ProviderServerFault, "服务异常（{}）", "Service error ({})"},
    {TextKey::ProviderOtherStatus, "服务返回错误（{}），请检查 Base URL",
     "The service returned an error ({}); check the Base URL"},
    {TextKey::ModelListUnreadable, "解析模型列表失败：{}", "Could not read the model list: {}"},
    {TextKey::ConnectedWithModels, "连接成功 · 共 {} 个模型", "Connected (models: {})"},
    {TextKey::Connected, "连接成功", "Connected"},
    {TextKey::NoModelsArray, "响应缺少 models 数组", "The response has no models array"},
    {TextKey::ReviewUnavailable, "此版本尚不支持代码审查。",
     "This build does not support code review yet."},
    {TextKey::RiskHomeOrRoot,
     "这条命令会删除主目录或系统根目录（含子目录），删除后不可恢复，请确认",
     "This command deletes your home folder or the system root (with subfolders), and what it "
     "deletes cannot be recovered; please confirm"},
    {TextKey::RiskDeleteFile, "这条命令会删除文件 {}，删除后不可恢复，请确认",
     "This command deletes the file {}, which cannot be recovered; please confirm"},
    {TextKey::RiskDeleteDirectory, "这条命令会删除目录 {}，删除后不可恢复，请确认",
     "This command deletes the folder {}, which cannot be recovered; please confirm"},
    {TextKey::RiskDeleteDirectoryTree, "这条命令会删除目录 {}（含子目录），删除后不可恢复，请确认",
     "This command deletes the folder {} (with subfolders), which cannot be recovered; please "
     "confirm"},
    {TextKey::RiskDeletePaths, "这条命令会删除 {} 个路径：{}，删除后不可恢复，请确认",
     "This command deletes {} paths: {}, which cannot be recovered; please confirm"},
    {TextKey::RiskDeletePathTrees,
     "这条命令会删除 {} 个路径：{}（含子目录），删除后不可恢复，请确认",
     "This command deletes {} paths: {} (with subfolders), which cannot be recovered; please "
     "confirm"},
    {TextKey::RiskDeleteUnnamed, "这条命令会删除指定路径，删除后不可恢复，请确认",
     "This command deletes the given paths, which cannot be recovered; please confirm"},
    {TextKey::RiskDeleteUnnamedTrees, "这条命令会删除指定路径（含子目录），删除后不可恢复，请确认",
     "This command deletes the given paths (with subfolders), which cannot be recovered; please "
     "confirm"},
    {TextKey::RiskSensitiveFiles, "这条操作会读写敏感文件（.ssh / .env 等），可能造成泄露",
     "This operation reads or writes sensitive files (.ssh / .env and the like) and may leak them"},
    {TextKey::RiskOverwrite, "这条命令会覆盖写入文件 {}，原内容会被替换",
     "This command overwrites the file {}; its content will be replaced"},
    {TextKey::RiskNetwork, "这条命令会访问网络，向 {} 下载或上传数据",
     "This command uses the network to download from or upload to {}"},
    {TextKey::RiskRemoteHost, "远程地址", "a remote address"},
    {TextKey::RiskOperations, "这条命令要执行 {} 个操作，请确认你信任它",
     "This command runs {} operations; please confirm you trust it"},
    {TextKey::RiskLocal, "这条命令将在本机执行，请确认你信任它",
     "This command runs on this computer; please confirm you trust it"},
    {TextKey::RiskWrite, "这条操作会写入文件 {}，原内容可能被替换",
     "This operation writes the file {}; its content may be replaced"},
    {TextKey::RiskWriteUnnamed, "这条操作会写入文件，原内容可能被替换",
     "This operation writes a file; its content may be replaced"},
    {TextKey::RiskGeneric, "请确认你信任这次操作后再允许",
     "Allow this only if you trust the operation"},
    {TextKey::RiskLongTargetList, "{} 等共 {} 个", "{} and more, {} in all"},
    {TextKey::EmptyObjective, "目标内容不能为空", "The goal must not be empty"},
    {TextKey::ObjectiveTooLong, "目标内容过长（上限 4000 字），请精简后重试",
     "The goal is too long (at most 4000 characters); shorten it and try again"},
    {TextKey::GoalConverging, "目标状态正在收敛，请稍后重试",
     "The goal state is settling; try again shortly"},
    {TextKey::GoalExists, "已存在目标，请使用 /goal replace 覆盖",
     "A goal already exists; use /goal replace to replace it"},
    {TextKey::TurnRunningOnSet, "当前对话轮仍在执行，请等它结束或先停止后再设定目标",
     "A turn is still running; wait for it to end or stop it before setting the goal"},
    {TextKey::NoGoalToReplace, "当前没有目标，请使用 /goal set 设定",
     "There is no goal; use /goal set to set one"},
    {TextKey::NoGoalToResume, "当前没有可恢复的目标", "There is no goal to resume"},
    {TextKey::GoalRunning, "目标正在执行中", "The goal is running"},
    {TextKey::TurnRunningOnResume, "当前对话轮仍在执行，请等它结束或先停止后再恢复目标",
     "A turn is still running; wait for it to end or stop it before resuming the goal"},
    {TextKey::GoalUnreadableBody, "会话内容未能完整读取，无法保存目标",
     "The session could not be read in full, so the goal was not saved"},
    {TextKey::GoalModeDisabled, "当前会话未启用目标模式",
     "Goal mode is not enabled for this session"},
    {TextKey::GoalUnproductiveBefore, "连续 ", "Paused after "},
    {TextKey::GoalUnproductiveAfter, " 次执行未取得进展（模型报错或未完成），已暂停",
     " runs in a row without progress (model errors or unfinished work)"},
    {TextKey::BindKeyFirst, "请先绑定 Sorbel API Key", "Bind a Sorbel API Key first"},
    {TextKey::NoVisionHelper, "当前套餐没有视觉识别模型，无法处理图片，请选择支持图片的多模态模型",
     "The current plan has no vision model and cannot process images; choose a multimodal model "
     "that supports images"},
    {TextKey::ImageRequestFailed, "图片识别请求失败：", "The image recognition request failed: "},
    {TextKey::ImageSigningFailed, "图片识别签名失败：",
     "Could not sign the image recognition request: "},
    {TextKey::ApprovalNotDelivered, "等待你确认的请求未能送达界面，本轮已终止，请重新发送。",
     "A request waiting for your confirmation did not reach the window; this turn has ended, "
     "please send again."},
    {TextKey::ConfigParseFailed, "Vintrel 配置文件解析失败：",
     "Could not parse the Vintrel configuration file: "},
    {TextKey::CaptionParseFailed, "解析图片识别响应失败：",
     "Could not read the image recognition response: "},
    {TextKey::CaptionServiceError, "图片识别服务返回错误",
     "The image recognition service returned an error"},
    {TextKey::CaptionEmpty, "图片识别结果为空", "The image recognition result is empty"},
    {TextKey::InitInGeneralSession,
     "「/init」需要在项目会话里使用：普通对话没有可扫描的工作区。请先打开一个项目再试。",
     "\"/init\" works in project sessions: a general chat has no workspace to scan. Open a project "
     "first and try again."},
    {TextKey::CredentialNotice,
     "这里存放的是 Kelvane 的登录信息和密钥，不会交给模型读取。需要查看或修改时，请到设置里操作。",
     "This is where Kelvane keeps its sign-in details and keys, and they are never given to the "
     "model. To view or change them, use Settings."},
    {TextKey::DevServerNotice,
     "dev server 由右侧预览面板统一管理，已改用面板那一台 —— 端口和面板显示的一致，不会多起一个。",
     "The dev server is managed by the preview panel on the right, so the panel's server was used "
     "instead - same port as the panel shows, no second one started."},
    {TextKey::ExternalBrowserNotice,
     "页面已经在右侧的预览面板里打开了。想用系统浏览器看的话，面板上有「在浏览器中打开」。",
     "The page is already open in the preview panel on the right. To view it in the system "
     "browser, use \"Open in Browser\" on the panel."},
    {TextKey::LoopGuardNotice, "同一条命令已经连续跑了几次，结果没有变化，先停下来换个思路。",
     "The same command has run several times in a row with no change in the result; stop and try "
     "another approach."},
    {TextKey::RecoveredResultNotice, "（此前已执行过，沿用当时的结果，未重复执行）\n",
     "(Already run before; its earlier result is used and it was not run again)\n"},
    {TextKey::DeleteRefusedByUser,
     "用户拒绝了这次删除/"
     "移动操作，决定保留这些文件。不要再用其他方式达成同样效果（移动到别处、覆盖或清空它们都算）——"
     "那违背用户的决定。请如实告诉用户你没有删除，并询问他接下来想怎么做。",
     "The user refused this delete/move and chose to keep these files. Do not reach the same "
     "effect another way (moving them elsewhere, overwriting or emptying them all count) - that "
     "goes against the user's decision. Tell the user plainly that you did not delete them, and "
     "ask what they would like to do next."},
    {TextKey::DeleteNotDelivered,
     "删除审批未能送达（内部通道异常，非用户决定）；为安全起见本次不执行。",
     "The delete approval could not be delivered (an internal channel failed; not the user's "
     "decision); to be safe, it was not carried out."},
    {TextKey::PlanDeniedDiagnostics,
     "计划模式：`diagnostics` 会启动语言服务器，已拦下。可用 list_symbols/find_references "
     "做静态分析，给出方案后由用户点「开始执行」切档实施。",
     "Plan mode: `diagnostics` starts a language server and was blocked. Use "
     "list_symbols/find_references for static analysis, and present a plan; the user presses "
     "\"Start\" to switch modes and carry it out."},
    {TextKey::PlanDeniedBash,
     "计划模式：shell 不可用。可用 read_file/grep/glob/list_symbols "
     "探索代码，给出方案后由用户点「开始执行」切档实施。",
     "Plan mode: the shell is not available. Use read_file/grep/glob/list_symbols to explore the "
     "code, and present a plan; the user presses \"Start\" to switch modes and carry it out."},
    {TextKey::PlanDeniedMcp,
     "计划模式：MCP 工具 `{}` 不可用。可用 read_file/grep/glob/list_symbols 探索代码、web_search "
     "查资料，给出方案后由用户点「开始执行」切档实施。",
     "Plan mode: the MCP tool `{}` is not available. Use read_file/grep/glob/list_symbols to "
     "explore the code and web_search to look things up, and present a plan; the user presses "
     "\"Start\" to switch modes and carry it out."},
    {TextKey::PlanDeniedOther,
     "计划模式：`{}` "
     "会修改工作区或在本机启动进程，已拦下。可用只读工具继续调研，给出方案后由用户点「开始执行」切"
     "档实施。",
     "Plan mode: `{}` changes the workspace or starts processes on this computer and was blocked. "
     "Keep investigating with read-only tools and present a plan; the user presses \"Start\" to "
     "switch modes and carry it out."},
    {TextKey::BrokenSignKeyHead, "Sorbel 签名密钥已损坏（base64 解码失败：",
     "The Sorbel signing key is damaged (base64 decoding failed: "},
    {TextKey::BrokenSignKeyTail, "），请重新登录以重新下发密钥",
     "); sign in again to get a new key"},
    {TextKey::NarrationStopNotice, "助手陷入重复说明，已停止。请缩小任务范围后重试。",
     "The assistant kept repeating its explanation and was stopped. Narrow the task and try "
     "again."},
    {TextKey::ConfirmRefusedByUser,
     "用户在「变更前确认」模式下拒绝了这次操作。请不要换一种方式重试同一件事，先告诉用户你打算做什"
     "么、为什么需要，再等他决定。",
     "The user refused this operation in \"confirm before changes\" mode. Do not retry the same "
     "thing another way; first tell the user what you intend to do and why it is needed, then wait "
     "for their decision."},
    {TextKey::ConfirmNotDelivered,
     "确认请求未能送达（内部通道异常，非用户决定）；为安全起见本次不执行。",
     "The confirmation request could not be delivered (an internal channel failed; not the user's "
     "decision); to be safe, it was not carried out."},
    {TextKey::TruncatedArgsRefusal,
     "工具参数不完整，本次 {} 调用未执行：参数 JSON "
     "在中途结束（通常是这次回复达到了单次输出长度上限被切断）。请勿重发同样长度的内容——改成分多次"
     "写入：先用 write_file 写入开头一段，再用 edit_file 逐段追加剩余内容。",
     "The tool arguments are incomplete, so this {} call was not run: the arguments' JSON ends "
     "midway (usually because this reply hit the length limit of one output and was cut off). Do "
     "not resend content of the same length - write it in several steps instead: write the "
     "beginning with write_file, then append the rest piece by piece with edit_file."},
    {TextKey::NoHostedSlot, "托管模型服务不可用：没有可用的 Sorbel 槽位，请改用自己的模型服务",
     "The hosted model service is unavailable: there is no free Sorbel slot; use your own model "
     "provider instead"},
    {TextKey::NoDataArray, "响应缺少 data 数组", "The response has no data array"},
    {TextKey::RelocateUnknownProject, "关联文件夹失败：项目不存在",
     "Could not link the folder: the project does not exist"},
    {TextKey::RelocateUnknownFolder, "关联文件夹失败：项目里没有这个文件夹",
     "Could not link the folder: the project has no such folder"},
    {TextKey::RelocateStillThereHead, "关联文件夹失败：「", "Could not link the folder: \""},
    {TextKey::RelocateStillThereTail, "」还在原来的位置", "\" is still in its old place"},
    {TextKey::BlankNameInvalid, "项目名无效", "Invalid project name"},
    {TextKey::BlankNoFreeName, "无法创建项目目录，请换一个名称",
     "Could not create the project folder; try another name"},
    {TextKey::BlankTargetExists, "目标目录已存在", "The target folder already exists"},
    {TextKey::BlankPathNotUtf8, "路径编码错误", "The path is not validly encoded"},
    {TextKey::BlankCreateFailed, "新建文件夹失败：", "Could not create the folder: "},
    {TextKey::BlankExistsMarker, "已存在", "already exists"},
    {TextKey::CreatePrimaryNotListed, "创建项目失败：主文件夹不在所选文件夹里",
     "Could not create the project: the main folder is not among the chosen folders"},
    {TextKey::UpdateNeedsBoth, "保存项目失败：修改文件夹时必须同时给出主文件夹",
     "Could not save the project: changing the folders needs the main folder as well"},
    {TextKey::SaveUnknownProject, "保存项目失败：项目不存在",
     "Could not save the project: the project does not exist"},
    {TextKey::UpdateStaleRevision,
     "保存项目失败：这个项目在你打开编辑窗口之后变过了，请重新打开再改一次",
     "Could not save the project: it changed after you opened the editor; open it again and make "
     "the change once more"},
    {TextKey::SavePrimaryNotListed, "保存项目失败：主文件夹不在所选文件夹里",
     "Could not save the project: the main folder is not among the chosen folders"},
    {TextKey::RemoveUnknownProject, "移除项目失败：项目不存在",
     "Could not remove the project: the project does not exist"},
    {TextKey::OpenProjectFailed, "打开项目失败：", "Could not open the project: "},
    {TextKey::MissingDir, "目录不存在或已被移动", "the folder does not exist or has been moved"},
    {TextKey::NoFolderPermission,
     "没有访问该目录的权限。若它在桌面/文档/下载或外置磁盘下，请到「系统设置 › 隐私与安全性 › "
     "文件与文件夹」允许 Kelvane 访问后重试",
     "no permission to access this folder. If it is under Desktop/Documents/Downloads or on an "
     "external disk, allow Kelvane to access it in \"System Settings > Privacy & Security > Files "
     "and Folders\" and try again"},
    {TextKey::UnreadableDir, "无法读取该目录（{}）", "the folder cannot be read ({})"},
    {TextKey::NotADirectory, "打开项目失败：所选路径不是目录",
     "Could not open the project: the chosen path is not a folder"},
    {TextKey::SystemDirAsProject, "打开项目失败：不能把系统目录作为项目，请选择你自己的代码目录",
     "Could not open the project: a system folder cannot be a project; choose a code folder of "
     "your own"},
    {TextKey::NoFolders, "保存项目失败：至少需要一个文件夹",
     "Could not save the project: it needs at least one folder"},
    {TextKey::TooManyFolders, "保存项目失败：一个项目最多关联 {} 个文件夹",
     "Could not save the project: a project links at most {} folders"},
    {TextKey::EmptyFolderPath, "保存项目失败：文件夹路径为空",
     "Could not save the project: a folder path is empty"},
    {TextKey::RepeatedFolder, "保存项目失败：「{}」已在这个项目里",
     "Could not save the project: \"{}\" is already in this project"},
    {TextKey::NestedFolder, "保存项目失败：「{}」在「{}」里面，请只保留其中一个",
     "Could not save the project: \"{}\" is inside \"{}\"; keep only one of them"},
    {TextKey::PrimaryOfRemoved,
     "保存项目失败：「{}」是你之前移除的项目「{}"
     "」的主文件夹。用「打开文件夹」打开它就能找回那个项目，再在里面添加其他文件夹",
     "Could not save the project: \"{}\" is the main folder of the project \"{}\" that you removed "
     "earlier. Open it with \"Open Folder\" to get that project back, then add other folders to "
     "it"},
    {TextKey::PrimaryOfOther,
     "保存项目失败：「{}」已经是项目「{}」的主文件夹，可以编辑那个项目再添加其他文件夹",
     "Could not save the project: \"{}\" is already the main folder of the project \"{}\"; edit "
     "that project to add other folders"},
    {TextKey::CaptureBudgetExceeded, "项目文件过多或体积过大，未开启代码快照，只能回退对话",
     "The project has too many or too large files, so code snapshots are off; only the "
     "conversation can be rewound"},
    {TextKey::SnapshotTimedOut, "代码快照耗时过长，已关闭，只能回退对话",
     "Code snapshots took too long and were turned off; only the conversation can be rewound"},
    {TextKey::InvalidWorkspacePath, "工作区路径无效：", "Invalid workspace path: "},
    {TextKey::CannotCreateStoreDir, "无法创建 shadow store 目录：",
     "Could not create the shadow store folder: "},
    {TextKey::CannotLocateStoreDir, "无法定位代码快照目录：",
     "Could not find the code snapshot folder: "},
    {TextKey::DeleteStoreDirFailed, "删除代码快照目录失败：",
     "Could not delete the code snapshot folder: "},
    {TextKey::ReadTreePointsFailed, "读取带树点失败：", "Could not read the points with trees: "},
    {TextKey::CannotRunGit, "无法执行 git：", "Could not run git: "},
    {TextKey::GitTimedOut, "git 运行超时，已终止", "git took too long and was stopped"},
    {TextKey::NotAGitWorkspace, "当前工作区不是 Git 仓库，无法创建代码快照",
     "The workspace is not a Git repository, so no code snapshot can be made"},
    {TextKey::InsufficientDisk, "磁盘剩余空间不足，无法安全回退代码，请清理磁盘后重试",
     "Not enough free disk space to rewind the code safely; free some space and try again"},
    {TextKey::StoreDirOutsideRoot, "目录不在代码快照根目录下",
     "The folder is not under the code snapshot root"},
    {TextKey::DeleteBodyChanged, "会话内容在删除过程中发生了变化，请重试",
     "The session changed while the turn was being deleted; please try again"},
    {TextKey::EditEmptyBody,
     "该会话磁盘快照为空（可能是上次崩溃所致），编辑重发会清空当前显示。请复制内容后作为新消息发送",
     "The session's stored snapshot is empty (perhaps after a crash), so editing and resending "
     "would clear what is shown. Copy the content and send it as a new message"},
    {TextKey::EditArchived, "该消息属于已压缩归档的历史，无法编辑重发；可复制内容后作为新消息发送",
     "This message belongs to compacted, archived history and cannot be edited and resent; copy "
     "the content and send it as a new message"},
    {TextKey::EditNotUserMessage, "只能编辑用户消息，或消息下标无效",
     "Only a user message can be edited, or the message index is invalid"},
    {TextKey::EditBadIndex, "消息下标无效", "Invalid message index"},
    {TextKey::EditUnreadableBody, "会话历史无法解析，暂不能编辑重发；可复制内容后作为新消息发送",
     "The session history cannot be read, so it cannot be edited and resent for now; copy the "
     "content and send it as a new message"},
    {TextKey::ForkUnreadableSource, "源会话无法解析，暂不能继续",
     "The source session cannot be read, so it cannot continue for now"},
    {TextKey::ReviewUnreadableBody, "会话历史无法解析，审查结论未能写入对话。",
     "The session history cannot be read, so the review's conclusion was not written into the "
     "conversation."},
    {TextKey::DeleteNotUserMessage, "只能删除用户消息，或消息下标无效",
     "Only a user message can be deleted, or the message index is invalid"},
    {TextKey::DeleteEmptyBody, "该会话磁盘快照为空，无法删除这轮对话",
     "The session's stored snapshot is empty, so this turn cannot be deleted"},
    {TextKey::DeleteArchived, "这轮对话属于已压缩归档的历史，无法删除",
     "This turn belongs to compacted, archived history and cannot be deleted"},
    {TextKey::DeleteOnlyTurn, "会话里只剩这一轮对话，无法删除；要清空请删除任务",
     "This is the session's only turn and cannot be deleted; to clear it, delete the task"},
    {TextKey::DeleteWhileTurnRuns, "这个会话正在运行一轮对话，请等它结束或先停止，再删除",
     "This session is running a turn; wait for it to end or stop it before deleting"},
    {TextKey::DeleteUnreadableBody, "会话历史无法解析，暂不能删除这轮对话",
     "The session history cannot be read, so this turn cannot be deleted for now"},
    {TextKey::OpenSessionDbFailed, "打开会话库失败：", "Could not open the session database: "},
    {TextKey::NotAGitRepository, "当前目录不是 git 仓库，无法新建工作树",
     "This folder is not a git repository, so no worktree can be created"},
    {TextKey::NotAWorktreeSession, "该会话不是工作树会话，无法作为工作树删除",
     "This session is not a worktree session and cannot be deleted as a worktree"},
    {TextKey::UnsafeWorktreeKey, "会话 id 含有不允许的字符，无法用作目录名",
     "The session id contains characters that a folder name cannot use"},
    {TextKey::UnsafeStartPoint, "起始点不能以 - 开头", "The starting point must not begin with -"},
    {TextKey::WorktreeOutsideRoot, "拒绝删除：目录不在工作树根目录下，或是仓库本身",
     "Deletion refused: the folder is not under the worktree root, or it is the repository itself"},
    {TextKey::SnapshotsUnavailable, "代码快照存储尚未接入，未清理",
     "The code snapshot store is not connected yet; nothing was cleaned up"},
    {TextKey::WorktreeRemovalUnavailable, "工作树移除尚未接入，工作树仍在磁盘上",
     "Worktree removal is not connected yet; the worktree is still on disk"},
    {TextKey::UnsupportedRewindScope, "不支持的回退范围：", "Unsupported rewind scope: "},
    {TextKey::RewindQueryFailed, "查询回退点失败：", "Could not look up the rewind points: "},
    {TextKey::NoCodeSnapshotToRestore, "该回退点没有代码快照，无法恢复文件",
     "This rewind point has no code snapshot, so no files can be restored"},
    {TextKey::NoCodeSnapshotForFiles, "该回退点没有代码快照，无法回退文件",
     "This rewind point has no code snapshot, so no files can be rewound"},
    {TextKey::NoFilesToRewind, "未指定要回退的文件", "No files to rewind were given"},
    {TextKey::RewindCaptureSkipped, "磁盘空间或代码快照容量不足，暂时无法回退代码",
     "Not enough disk space or code snapshot capacity; the code cannot be rewound for now"},
    {TextKey::RewindCutFailed, "截断会话失败：", "Could not cut the session: "},
    {TextKey::RewindNothingToRestore, "没有需要恢复的文件：工作区已是该轮之前的状态",
     "No file to restore: the workspace is already as it was before that turn"},
    {TextKey::NoDevServer, "此版本没有开发服务器服务，无法启动预览",
     "This build has no dev-server service and cannot start a preview"},
    {TextKey::NoSuchFolderTitle, "文件夹不存在", "Folder not found"},
    {TextKey::NoSuchFolder, "文件夹「{}」不存在，请选择一个已有的文件夹。",
     "The folder \"{}\" does not exist; choose a folder that exists."},
    {TextKey::OverWindowAdvisory,
     "请求约 {}K tokens 接近当前模型可用上限（窗口约 "
     "{}K，需为回复预留空间）：请精简输入或换用更大窗口的模型。",
     "The request is about {}K tokens, close to what the current model can take (a window of about "
     "{}K, with room kept for the reply): shorten the input or switch to a model with a larger "
     "window."},
    {TextKey::EmptyRepliesUnparsable,
     "模型连续 {} 次返回无法解析的响应（上游偶发）。可直接重试，或稍后再试。",
     "The model returned a response that could not be read {} times in a row (an occasional "
     "upstream fault). Try again now or a little later."},
    {TextKey::EmptyRepliesNotWindow,
     "模型连续 {} 次返回空响应（上游偶发，与上下文长度无关）。可直接重试，或稍后再试。",
     "The model returned an empty response {} times in a row (an occasional upstream fault, not "
     "the context length). Try again now or a little later."},
    {TextKey::EmptyRepliesNearWindowAdvised,
     "模型连续 {} 次返回空响应。如开头所述，本次请求已超过模型上下文窗口——请精简输入或 /compact "
     "后重试。",
     "The model returned an empty response {} times in a row. As said at the start, this request "
     "is over the model's context window: shorten the input or /compact, then try again."},
    {TextKey::EmptyRepliesNearWindow,
     "模型连续 {} 次返回空响应。当前请求约 {}K tokens，已接近或超过模型上下文窗口（约 "
     "{}K），很可能是请求过大所致。建议 /compact 或精简输入后重试。",
     "The model returned an empty response {} times in a row. The request is about {}K tokens, "
     "near or over the model's context window (about {}K), which is the likely cause. /compact or "
     "shorten the input, then try again."},
    {TextKey::EmptyReplyRetryUnparsable, "响应格式异常，{} 秒后重试({}/{})...",
     "The response could not be read; retrying in {} s ({}/{})..."},
    {TextKey::EmptyReplyRetry, "模型返回空响应，{} 秒后重试({}/{})...",
     "The model returned an empty response; retrying in {} s ({}/{})..."},
    {TextKey::RetryReasonUnavailable, "上游服务暂时不可用",
     "The upstream service is unavailable for now"},
    {TextKey::RetryReasonRateLimited, "请求过于频繁或额度已用尽",
     "Too many requests, or the quota is used up"},
    {TextKey::RetryReasonTimeout, "模型响应超时", "The model took too long to respond"},
    {TextKey::RetryReasonNetwork, "网络连接失败", "The network connection failed"},
    {TextKey::OutputLimitNotice,
     "模型这次回复达到了长度上限，内容可能没写完。可以让它「继续」，会接着把剩下的部分补完。",
     "This reply reached the model's length limit and may be unfinished. Ask it to \"continue\" "
     "and it will write the rest."},
    {TextKey::AllImagesFolded,
     "本轮图片过大/过多,已折叠全部 {} 张图片以让请求通过约 20MB 的网关上限 —— "
     "模型本轮看不到图片。请减少图片数量、换更小的图,或分多轮发送。",
     "The images of this turn were too large or too many: all {} images were folded so that the "
     "request passes the gateway limit of about 20 MB, and the model cannot see them this turn. "
     "Send fewer or smaller images, or spread them over several turns."},
    {TextKey::InvalidRewindPath, "无效的回退文件路径：", "Invalid file path to rewind: "},
    {TextKey::TerminalOutOfScope, "仅允许在已打开的项目或普通对话目录内打开终端",
     "A terminal can only open inside an open project or the general chat folder"},
    {TextKey::TerminalNotFound, "终端不存在", "The terminal does not exist"},
    {TextKey::TerminalLockFailed, "终端状态锁失败", "The terminals' state could not be locked"},
    {TextKey::TerminalPtyFailed, "创建 PTY 失败：{}", "Could not create the pseudo-terminal: {}"},
    {TextKey::TerminalShellFailed, "启动 shell 失败：{}", "Could not start the shell: {}"},
    {TextKey::TerminalWriteFailed, "写终端失败：{}", "Could not write to the terminal: {}"},
    {TextKey::TerminalResizeFailed, "调整终端尺寸失败：{}", "Could not resize the terminal: {}"},
    {TextKey::WriteDirOutOfScope, "这个目录不属于当前任务，已取消操作",
     "This folder does not belong to the current task; the operation was cancelled"},
    {TextKey::ProjectNotFound, "项目不存在", "The project does not exist"},
    {TextKey::NoContinuityModel, "请先选择用于整理接手状态的模型",
     "First choose the model that writes the handoff state"},
    {TextKey::NoSorbelApiKey, "请先绑定 Sorbel API Key 后再生成接手状态",
     "Bind a Sorbel API Key before writing the handoff state"},
    {TextKey::UnknownProvider, "provider 不存在：{}", "No such provider: {}"},
    {TextKey::ExportJobFailed, "导出任务异常：", "The export job failed: "},
    {TextKey::NoDebugConfig, "此版本不支持调试设置", "This build does not support debug settings"},
    {TextKey::NoDiagnosticsExport, "此版本不支持导出诊断包",
     "This build does not support exporting a diagnostics bundle"},
    {TextKey::ProjectRunActive, "任务结束后可以修改项目文件夹",
     "The project's folders can be changed once the tasks have ended"},
    {TextKey::FolderInUsePrefix, "保存项目失败：「", "Could not save the project: \""},
    {TextKey::FolderInUseMiddle, "」还有 ", "\" still has "},
    {TextKey::FolderInUseSuffix, " 个任务在用，请先删除这些任务",
     " tasks using it; delete those tasks first"},
    {TextKey::SavedButNotMoved, "项目已保存，但原文件夹里的任务没能改到新主文件夹：",
     "The project was saved, but the tasks in the old folder could not be moved to the new main "
     "folder: "},
    {TextKey::LinkedButNotMoved, "项目已关联新文件夹，但原文件夹里的任务没能迁过去：",
     "The project is linked to the new folder, but the tasks in the old folder could not be moved "
     "over: "},
    {TextKey::ProjectFolderUnavailable,
     "项目主文件夹当前不可用，请在项目设置里换一个可用的主文件夹",
     "The project's main folder is unavailable right now; choose an available main folder in the "
     "project settings"},
    {TextKey::RewindJobFailed, "回退任务异常：", "The rewind job failed: "},
    {TextKey::DeleteJobFailed, "删除任务异常：", "The delete job failed: "},
    {TextKey::SessionExists, "会话已存在", "The session already exists"},
    {TextKey::UnreadBodyRefusal, "会话记录未能完整读取，为免丢失内容，已拒绝覆盖",
     "The session record could not be read in full; to avoid losing content, it was not "
     "overwritten"},
    {TextKey::EmptyMessage, "消息为空", "The message is empty"},
    {TextKey::GoalReasonPassed, "校验通过，目标已完成", "Checks passed; the goal is complete"},
    {TextKey::GoalReasonTestsFailing, "仍有测试失败", "Some tests still fail"},
    {TextKey::GoalReasonNotVerified, "尚未执行完成校验", "The completion checks have not run yet"},
    {TextKey::GoalReasonWorkLeft, "仍有未完成的工作", "Some work is still unfinished"},
    {TextKey::GoalReasonToolFailed, "工具执行失败", "A tool failed"},
    {TextKey::GoalReasonEvaluatorDown, "校验器暂时不可用",
     "The evaluator is temporarily unavailable"},
    {TextKey::GoalReasonNotMet, "目标尚未完成", "The goal is not complete yet"},
    {TextKey::GoalStopManual, "已手动暂停", "Paused by hand"},
    {TextKey::GoalStopRestart, "应用重启后已安全暂停", "Paused safely after the app restarted"},
    {TextKey::GoalStopEvaluatorFailing, "校验器连续失败，已暂停",
     "Paused: the evaluator failed repeatedly"},
    {TextKey::GoalStopUnproductive, "连续多次执行未取得进展（模型报错或未完成），已暂停",
     "Paused: several runs in a row made no progress (model errors or unfinished work)"},
    {TextKey::GoalStopModelDown, "模型服务不可用，已暂停",
     "Paused: the model service is unavailable"},
    {TextKey::GoalStopNoRuntime, "无法启动执行环境，已暂停", "Paused: the runtime could not start"},
    {TextKey::GoalStopRoundLimit, "已达到本窗口轮次上限，可点「恢复」继续",
     "This window's round limit is reached; press \"Resume\" to continue"},
    {TextKey::GoalStopTimeLimit, "已达到本窗口时长上限，可点「恢复」继续",
     "This window's time limit is reached; press \"Resume\" to continue"},
    {TextKey::RewindUnsupported, "代码回退不支持：{}", "Code rewind is not supported: {}"},
    {TextKey::RewindIoError, "代码回退 IO 错误：{}", "Code rewind I/O error: {}"},
    {TextKey::RewindGitFailed, "代码回退 Git 操作「{}」失败：{}",
     "Code rewind: the Git operation \"{}\" failed: {}"},
    {TextKey::RewindUnsafePath, "代码回退路径无效：{}", "Code rewind: invalid path: {}"},
    {TextKey::RewindConflict, "代码回退存在冲突：{}", "Code rewind has conflicts: {}"},
    {TextKey::RewindLedgerFailed, "代码回退持久化失败：{}", "Code rewind could not be saved: {}"},
    {TextKey::RewindCompensationFailed, "代码回退补偿操作失败：{}",
     "Code rewind could not undo its partial changes: {}"},
    {TextKey::RewindNoPoint, "未找到第 {} 轮的回退点", "No rewind point for turn {}"},
    {TextKey::GitStartFailed, "执行 git 失败：{}", "Could not run git: {}"},
    {TextKey::GitWorktreeAddFailed, "git worktree add 失败", "git worktree add failed"},
    {TextKey::GitApplyFailed, "git apply 失败", "git apply failed"},
    {TextKey::GitWorktreeRemoveFailed, "git worktree remove 失败", "git worktree remove failed"},
    {TextKey::WorktreeLeftoverCleanupFailed, "清理 worktree 残留目录失败：{}",
     "Could not clean up the worktree's leftover folder: {}"},
    {TextKey::GitNotARepository, "不是 Git 仓库：{}", "Not a Git repository: {}"},
    {TextKey::GitHeadNoTarget, "HEAD 无目标", "HEAD has no target"},
    {TextKey::GitBranchNameUnreadable, "无法解析分支名", "The branch name cannot be read"},
    {TextKey::GitUpstreamNoTarget, "上游分支无目标", "The upstream branch has no target"},
    {TextKey::GitBareNoWorkdir, "裸仓库无工作区", "A bare repository has no working tree"},
    {TextKey::GitEmptyBranchName, "分支名不能为空", "The branch name must not be empty"},
    {TextKey::GitBranchTrailingSlash, "分支名不能以 '/' 结尾",
     "The branch name must not end with '/'"},
    {TextKey::GitInvalidBranchName, "分支名无效", "Invalid branch name"},
    {TextKey::GitNoLocalBranch, "本地分支不存在：{}", "No such local branch: {}"},
    {TextKey::GitCheckoutFailed, "切换分支失败：{}", "Could not switch branches: {}"},
    {TextKey::GitCreateBranchFailed, "创建分支失败：{}", "Could not create the branch: {}"},
    {TextKey::GitAlreadyInRepository, "当前目录已在 Git 仓库内",
     "This folder is already inside a Git repository"},
    {TextKey::GitInitFailed, "初始化 Git 仓库失败：{}",
     "Could not initialise the Git repository: {}"},
    {TextKey::GitNothingToCommit, "没有可提交的变更", "There are no changes to commit"},
    {TextKey::GitDefaultCommitMessage, "Kelvane: 更新 {} 个文件", "Kelvane: update {} files"},
    {TextKey::GitCommitted, "已提交 {}", "Committed {}"},
    {TextKey::GitCommittedAndPushed, "已提交并推送 {}", "Committed and pushed {}"},
    {TextKey::GitCommandFailed, "git {} 失败", "git {} failed"},
    {TextKey::GitPathHasNul, "路径中含有 NUL 字符", "A path contains a NUL character"},
    {TextKey::GitPushUnavailable, "暂不支持推送到远端，提交已保留在本地",
     "Pushing to the remote is not available yet; the commit stays local"},
    {TextKey::AccountUnauthorized, "AUTH_UNAUTHORIZED：登录已失效（401）",
     "AUTH_UNAUTHORIZED: the sign-in has expired (401)"},
    {TextKey::AccountServiceError, "服务返回错误（{}）", "The service returned an error ({})"},
    {TextKey::AccountConnectFailed, "无法连接服务：{}", "Cannot connect to the service: {}"},
    {TextKey::ImageTypeUnsupported, "不支持的图片类型", "unsupported image type"},
    {TextKey::ImageServiceStatus, "图片识别服务返回 {}：{}",
     "The image recognition service returned {}: {}"},
    {TextKey::ImageResponseUnread, "读取响应失败", "could not read the response"},
    {TextKey::ContextOverflow,
     "上下文已超出模型窗口（估算 {} tokens > 上限 {}），请开启新会话或生成接手状态",
     "The context exceeds the model's window (about {} tokens > limit {}); start a new session or "
     "write a handoff state"},
    {TextKey::ReviewTooManyFiles, "{} 个文件（上限 {}）", "{} files (limit {})"},
    {TextKey::ReviewTooManyLines, "{} 行改动（上限 {}）", "{} changed lines (limit {})"},
    {TextKey::ReviewDiffTooLarge, "diff 约 {} KB（上限 {} KB）",
     "diff of about {} KB (limit {} KB)"},
    {TextKey::ListSeparator, "、", ", "},
    {TextKey::SignNoRandomness, "Sorbel 签名失败：无法取得随机数",
     "Sorbel signing failed: no random numbers available"},
    {TextKey::SignHmacFailed, "Sorbel 签名失败：HMAC 计算失败",
     "Sorbel signing failed: the HMAC could not be computed"},
    {TextKey::CapabilityNotInstalled, "未安装能力 {}", "The capability {} is not installed"},
    {TextKey::DisplayBackupFailed,
     "会话 {} 的显示记录无法读取（{}），备份原文失败（{}），为免丢失已拒绝覆盖",
     "The display record of session {} cannot be read ({}) and backing it up failed ({}); to avoid "
     "losing it, it was not overwritten"},
    {TextKey::UnknownLanguage, "不支持的界面语言：{}", "Unsupported interface language: {}"},
    {TextKey::PresetAnthropicCompatible, "Anthropic 兼容端点", "Anthropic-compatible endpoint"},
    {TextKey::PresetDeepseek, "DeepSeek 深度求索", "DeepSeek"},
    {TextKey::PresetZhipu, "GLM 智谱", "GLM (Zhipu)"},
    {TextKey::PresetZhipuCoding, "GLM Coding Plan 智谱编码套餐", "GLM Coding Plan (Zhipu)"},
    {TextKey::PresetMoonshot, "Kimi 月之暗面", "Kimi (Moonshot)"},
    {TextKey::PresetLongcat, "LongCat 美团龙猫", "LongCat (Meituan)"},
    {TextKey::PresetXiaomiMimo, "MiMo 小米", "MiMo (Xiaomi)"},
    {TextKey::PresetOllama, "Ollama 本地", "Ollama (local)"},
    {TextKey::PresetOpenaiCompatible, "OpenAI 兼容端点", "OpenAI-compatible endpoint"},
    {TextKey::PresetAliyun, "Aliyun 阿里云百炼", "Aliyun Bailian"},
    {TextKey::PresetSiliconflow, "SiliconFlow 硅基流动", "SiliconFlow"},
    {TextKey::PresetVolcengine, "Volcengine 火山引擎", "Volcengine"},
    {TextKey::PresetCustom, "Custom 自定义", "Custom"},
    {TextKey::WebSearchCooldown,
     "{} 冷却中 —— 上一次搜索已撞到 Exa 限流,约 {} 秒内不再向 Exa 发起请求（本次未发起请求）。",
     "{} cooling down - the last search hit the Exa rate limit, so no request goes to Exa for "
     "about {} seconds (none was sent this time)."},
    {TextKey::WebSearchSharedQuotaHint,
     "\n\n当前使用 Exa 的免费共享额度,已被限流。额度类失败重复调用 web_search 不会成功;可在 设置 › "
     "搜索 填入你自己的 Exa API Key({}),新开会话后生效。",
     "\n\nThe free shared Exa quota in use is rate limited. Calling web_search again does not help "
     "with a quota failure; enter your own Exa API Key in Settings > Search ({}); it takes effect "
     "in a new session."},
    {TextKey::WebSearchConfiguredKeyHint,
     "\n\n你配置的 Exa API Key 触发了限流。额度类失败重复调用 web_search 不会成功;请稍后再试,或在 "
     "设置 › 搜索 检查该 Key 的额度。",
     "\n\nYour Exa API Key hit the rate limit. Calling web_search again does not help with a quota "
     "failure; try again later, or check the key's quota in Settings > Search."},
    {TextKey::ProviderCodingPlanMissing,
     "CodingPlan 未领取或已失效（HTTP 403）。请运行 /login 重新登录并领取 CodingPlan。",
     "CodingPlan has not been claimed or is no longer valid (HTTP 403). Run /login to sign in "
     "again and claim CodingPlan."},
    {TextKey::ProviderUnauthorized, "API key 未授权或已失效（HTTP {}）",
     "The API key is not authorised or no longer valid (HTTP {})"},
    {TextKey::DetailSuffix, "：{}", ": {}"},
    {TextKey::ProviderPaymentRequired, "账户余额不足（HTTP {}）",
     "Insufficient account balance (HTTP {})"},
    {TextKey::ProviderOpenBudget, "等待响应头超时：连接恢复与重试总等待已达到 {}s，请稍后重试",
     "Timed out waiting for the response headers: reconnecting and retrying took {}s in all; "
     "please try again later"},
    {TextKey::ProxyNamed, "代理 {}", "the proxy {}"},
    {TextKey::ProxyConfigured, "配置的代理", "the configured proxy"},
    {TextKey::ProxyUnreachable,
     "无法连接到{}(代理可能未运行或地址不可达)。若你不需要代理,请运行 /proxy 并选择 "
     "no_proxy(不使用代理)后重试。",
     "Cannot connect to {} (the proxy may not be running or its address is unreachable). If you do "
     "not need a proxy, run /proxy, choose no_proxy (no proxy) and try again."},
    {TextKey::DetailsLabel, "详情: ", " Details: "},
    {TextKey::StreamInterruptedKept,
     "响应中断:为避免重复输出或工具执行,未自动重放;"
     "已保留可安全保存的部分回复。无需重开会话——直接回复(例如「继续」)即可,"
     "模型会带着已保留的部分接着往下。",
     "The response was interrupted: to avoid repeating output or tool runs it was not replayed "
     "automatically, and the part of the reply that could be kept safely is kept. No need to start "
     "a new session - just reply (for example \"continue\") and the model carries on from the kept "
     "part."},
    {TextKey::StreamReconnectFailed,
     "网络连接中断:远端关闭或重置了连接,自动重连 {} 次后仍失败,可重试。",
     "The network connection broke: the remote end closed or reset it, and {} automatic reconnects "
     "failed; you can retry."},
    {TextKey::StreamWindowsReset,
     "此错误常见于公司网络或代理环境,请检查代理/VPN/防火墙设置后重试。",
     " This error is common on company networks or behind proxies; check your proxy/VPN/firewall "
     "settings and try again."},
    {TextKey::FirstByteTimeout, "等待首字节超过 {}s(网关无响应)",
     "no first byte within {}s (the gateway does not answer)"},
    {TextKey::StreamCutOff, "响应未完整返回:服务在回复结束前关闭了连接,可能是网络或服务超时。",
     "The response was incomplete: the service closed the connection before the reply ended, "
     "perhaps because of a network or service timeout."},
    {TextKey::ReasoningEffortRefused,
     "当前模型/网关不支持「强度」(reasoning_effort) "
     "设置，已为本会话自动禁用——请重新发送。(Provider rejected reasoning_effort; auto-disabled for "
     "this session — resend to continue.)",
     "The current model or gateway does not support the reasoning effort (reasoning_effort) "
     "setting; it was turned off for this session - please send again."},
    {TextKey::CompactSummaryTimeout,
     "[系统] 本次 /compact 的 AI "
     "摘要超时（>"
     "180s，模型可能在大上下文下长时间推理），已改用快速压缩：对话全部保留，仅折叠了较大的工具输出"
     "。如需更彻底的压缩，可稍后再次 /compact，或切换更快的模型。",
     "[System] The AI summary of this /compact timed out (>180s; the model may reason for a long "
     "time over a large context), so a quick compaction was used instead: the whole conversation "
     "is kept and only the larger tool outputs are folded. For a more thorough compaction, run "
     "/compact again later or switch to a faster model."},
    {TextKey::MemoryWriteFailed, "写入 {} 失败：{}", "Could not write {}: {}"},
    {TextKey::MemoryReadFailed, "读取 {} 失败：{}", "Could not read {}: {}"},
    {TextKey::ParallelEditStarted, "并行编辑 {} 个文件(子代理)",
     "Editing {} files in parallel (sub-agents)"},
    // @rows-end
};

// Checks that kRows[i] carries the key numbered i, the property that lets t_in index the table
// directly. It is constexpr so that a static_assert can evaluate it, which means it costs nothing
// at run time and no program with a misplaced row gets built. It holds only if TextKey numbers its
// enumerators from 0 upwards without gaps; giving one an explicit value that skips a number would
// make it fail at the first row after the gap. It looks at the keys only and does not compare
// texts or count their "{}" marks.
constexpr bool rows_follow_the_keys() {
  // Walks the rows that exist, not the keys that exist. The bound comes from the array itself,
  // whose length is deduced from its initialiser, so no number here needs changing when a row is
  // added. The consequence is that a key without a row at the very end of the enum is not noticed
  // by this loop: with 5 keys and 4 rows in order, i runs from 0 to 3 and each comparison
  // succeeds. The separate count assertion covers that case.
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    // The cast turns the enumerator into its number so that it can be compared with the position.
    // Suppose the rows of QuitKelvane (3) and OpenKelvane (4) were exchanged: at i == 3 the key
    // would be 4, and the function would return false there. A row entered twice is caught too,
    // since its second copy sits one place beyond its key's number. The result does not say which
    // row failed; when the build stops, look for the first row that departs from the enum, because
    // one missing or extra row shifts those after it.
    if (static_cast<std::size_t>(kRows[i].key) != i) return false;
  }
  // Reached only when no row was out of place. With n rows, the keys 0 to n - 1 then each appear
  // exactly once, because a repeated or omitted key would have put some row at the wrong position.
  // It does not show that n covers the whole enum.
  return true;
}
// Covers the gap the order check leaves at the end of the table. If a key is appended to TextKey
// and its row is forgotten, the existing rows are still in order and only this count disagrees;
// without it, t_in for the new key would read one element past the last row. The row count is
// taken from the initialiser, so kTextKeyCount has to move together with the enum. Equal counts
// alone would not be enough either, as one key could appear twice while another is absent, which
// is what the next assertion rules out.
static_assert(std::size(kRows) == kTextKeyCount, "every TextKey needs exactly one row");
// Together with the count this gives exactly one row for each value from 0 to kTextKeyCount - 1,
// sitting at that value's index. Without it a misplaced row would compile and show wrong wording
// silently: with the two rows at positions 3 and 4 exchanged, asking for QuitKelvane would return
// "Open Kelvane". The assertion has to stand after both the table and the function body, since a
// constexpr function must be defined before it can be used in a constant expression.
static_assert(rows_follow_the_keys(), "the rows must follow the order of TextKey");

}  // namespace

// The lookup the other functions build on, for callers that already hold a locale. It takes no
// lock and does not consult the process-wide locale, so its result depends on the arguments alone
// and it can be called from any thread. The returned view points into static storage and stays
// valid for the whole run. A template comes back raw, with its "{}" still in place. When a
// sentence is put together from pieces, such as FolderInUsePrefix, FolderInUseMiddle and
// FolderInUseSuffix, reading one locale and passing it to each call keeps all the pieces in one
// language.
std::string_view t_in(Locale locale, TextKey key) {
  // The key's number is the index, which the two static assertions make valid for each key they
  // count. There is no range check at run time, so the precondition is that key is a real
  // enumerator: a number taken from outside and cast to TextKey must be checked against
  // kTextKeyCount first. Binding a reference avoids copying the row, and the row itself outlives
  // the call.
  const Row& row = kRows[static_cast<std::size_t>(key)];
  // English has to be asked for explicitly; any other value gets the Chinese column, in line with
  // the default locale of the runtime. t_with makes its choice from the other side, giving Chinese
  // only for SimplifiedChinese and English otherwise. The two agree for the locales parse_locale
  // can return, so "zh" and "zh-CN" lead to Chinese in both places and "en" to English. A further
  // Locale enumerator would need a decision at both places, as it would read Chinese here and
  // English there.
  return locale == Locale::English ? row.english : row.chinese;
}

// The text in the language the process uses at this moment. The view keeps pointing at the
// language it was taken in: after set_locale, a view obtained earlier still reads as before, so
// text on display has to be looked up again to change language. Two calls can also fall on either
// side of a set_locale from another thread and return different languages. With nothing set, the
// result is Chinese, for example "未登录" for SignedOut; after set_locale(Locale::English) it is "Not
// signed in".
std::string_view t(TextKey key) {
  // current_locale copies the value out under its shared lock and releases the lock before t_in
  // runs, so no lock is held while the table is read. If that lock cannot be taken, current_locale
  // falls back to Simplified Chinese instead of throwing std::system_error, and a text still comes
  // back. The locale is not cached here, which is why a language change takes effect with the very
  // next call.
  return t_in(current_locale(), key);
}

// Fills a template of the current locale and returns a string the caller owns, unlike t, whose
// result is a view of the table. The values are plain text, so numbers must be turned into digits
// by the caller. They are only viewed, so their characters must stay alive until the call returns;
// temporaries written inside the call's own braces do. Pass them in the order of the "{}" marks:
// ReviewTooManyFiles, "{} files (limit {})", wants the actual count first and the limit second,
// and the Chinese row has the same order.
std::string t_format(TextKey key, std::initializer_list<std::string_view> values) {
  // The locale is read once, inside t, so the whole template is in one language. The values are
  // passed on as given and are not translated: wording such as "the configured proxy" or "a remote
  // address", meant to stand inside a sentence, has to be looked up separately by the caller. Such
  // a lookup reads the locale on its own, before this one, because arguments are evaluated before
  // the function is entered. For ProviderBadKey the template handed on is "Invalid API Key ({})"
  // in English and "API Key 无效（{}）" in Chinese.
  return text::fill_text(t(key), values);
}

// Tells whether a string is exactly the wording of key in either language. The current locale
// plays no part, so a text produced before a language switch is still recognised afterwards: "新会话"
// and "New session" both match NewSessionName whichever language is active. The comparison is with
// the raw row, which limits it to texts used as they stand. "Invalid API Key (401)" does not match
// ProviderBadKey, whose row contains "{}", and a message made of OpenFileFailed followed by a path
// does not match OpenFileFailed.
bool is_text_of(std::string_view text, TextKey key) {
  // Both comparisons are byte for byte and cover the full length, with no trimming or case
  // folding: "connected" is not Connected, and RecoveredResultNotice matches only with its final
  // newline. An empty string matches no key, as no row has an empty column. Rewording a row also
  // changes what is accepted here, so a string kept from before the change would no longer be
  // recognised. A third language needs its own comparison in this line, otherwise its texts would
  // not be found.
  return text == t_in(Locale::SimplifiedChinese, key) || text == t_in(Locale::English, key);
}

}  // namespace vintrel::i18n
