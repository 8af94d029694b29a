import { useEffect, useRef, useState } from "preact/hooks";
import { promptNumbers, type AssistantItem, type ConversationState, type Item, type UserItem } from "../chat/reducer";
import { elapsedText, turnStep } from "../chat/turnProgress";
import { isLongMessage, lineCount, waitingCards } from "../chat/waiting";
import { t } from "../i18n";
import {
  chooseFilesToRestore,
  confirmRewind,
  deleteTurn,
  forkFromMessage,
  restoreChoice,
  restoreFiles,
  rewindConflict,
  rewindTo,
  showEarlierMessages,
  type RewindScope,
  type TurnFile,
} from "../state/app";
import { useSignal } from "../state/signal";
import { editing, startEdit } from "../state/editResend";
import { EditResendBox } from "./EditResend";
import { CopyButton } from "./CopyButton";
import { Markdown } from "./Markdown";
import { useModal } from "./modal";
import { QuestionCard } from "./QuestionCard";
import { ToolCard } from "./ToolCard";

// The time now, read again every second.
function useNow(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  return now;
}

// The running turn's step and the time it has taken so far.
function RunningLine({ item, phase }: { item: AssistantItem; phase: string | null }) {
  const now = useNow();
  const elapsed = item.startedAt === null ? null : elapsedText(now - item.startedAt);
  return (
    <div class="turn-running" role="status">
      <span class="spinner" aria-hidden="true" />
      <span class="turn-step" data-testid="turn-step">
        {turnStep(phase, item)}
      </span>
      {elapsed !== null && (
        <span class="turn-elapsed muted" data-testid="turn-elapsed" title={t("turnElapsed", { time: elapsed })}>
          {elapsed}
        </span>
      )}
    </div>
  );
}

// What a reply said: its texts in order, as the model wrote them (Markdown).
const replyText = (item: AssistantItem): string =>
  item.blocks
    .flatMap((block) => (block.kind === "text" && block.text.trim() ? [block.text] : []))
    .join("\n\n");

function AssistantTurn({ item, phase }: { item: AssistantItem; phase: string | null }) {
  const said = replyText(item) !== "";
  return (
    <div class="message assistant" data-role="assistant">
      {item.reasoning && (
        <details class="reasoning">
          <summary>{t("reasoning")}</summary>
          <div class="reasoning-text">{item.reasoning}</div>
        </details>
      )}
      {item.blocks.map((block, index) => {
        if (block.kind === "text") return <Markdown key={index} text={block.text} />;
        if (block.kind === "tool") {
          const tool = item.tools[block.callId];
          return tool ? <ToolCard key={block.callId} tool={tool} /> : null;
        }
        const request = item.questions[block.requestId];
        return request ? <QuestionCard key={`q${block.requestId}`} request={request} /> : null;
      })}
      {item.warnings.map((warning, index) => (
        <div key={`w${index}`} class="turn-warning">
          {t("warning")}
          {t("labelSeparator")}
          {warning}
        </div>
      ))}
      {item.turnError && <div class="turn-error">{item.turnError}</div>}
      {/* The context's fill is the gauge's, above the composer; a reply says what it used. */}
      {(item.usage || said) && (
        <div class="turn-foot">
          {item.usage && (
            <div class="turn-figures">
              {t("turnUsage", { prompt: item.usage.prompt.toLocaleString(), completion: item.usage.completion.toLocaleString(), cached: item.usage.cached.toLocaleString() })}
            </div>
          )}
          {said && <CopyButton text={() => replyText(item)} label="copyReply" action="copy-reply" />}
        </div>
      )}
      {item.status === "running" && <RunningLine item={item} phase={phase} />}
      {item.status === "cancelled" && <div class="turn-cancelled">{t("turnCancelled")}</div>}
      {item.status === "paused" && <div class="turn-paused">{t("turnPaused")}</div>}
      {item.status === "interrupted" && <div class="turn-interrupted">{t("turnInterrupted")}</div>}
    </div>
  );
}

const scopes: [RewindScope, "rewindConversation" | "rewindCode" | "rewindBoth"][] = [
  ["conversation", "rewindConversation"],
  ["code", "rewindCode"],
  ["conversation_and_code", "rewindBoth"],
];

function RewindMenu({ index }: { index: number }) {
  const [open, setOpen] = useState(false);
  return (
    <div class="rewind">
      <button class="link small-action" data-action="rewind" aria-expanded={open} onClick={() => setOpen(!open)}>
        {t("rewind")}
      </button>
      {open && (
        <div class="menu" role="menu" onKeyDown={(event) => event.key === "Escape" && setOpen(false)}>
          {scopes.map(([scope, label]) => (
            <button
              key={scope}
              role="menuitem"
              data-scope={scope}
              onClick={() => {
                setOpen(false);
                void rewindTo(index, scope);
              }}
            >
              {t(label)}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

// The menu of a user message: what can be done with its turn. `hasFiles`: the turn changed files
// a restore can take back.
function MessageMenu({ index, hasFiles }: { index: number; hasFiles: boolean }) {
  const [open, setOpen] = useState(false);
  const choose = (action: () => void) => () => {
    setOpen(false);
    action();
  };
  return (
    <div class="rewind message-menu">
      <button class="link small-action" data-action="message-menu" aria-label={t("messageMenu")} title={t("messageMenu")} aria-expanded={open} onClick={() => setOpen(!open)}>
        ⋯
      </button>
      {open && (
        <div class="menu" role="menu" onKeyDown={(event) => event.key === "Escape" && setOpen(false)}>
          <button role="menuitem" data-action="edit-resend" onClick={choose(() => startEdit(index))}>
            {t("editResend")}
          </button>
          <button role="menuitem" data-action="fork-from-here" onClick={choose(() => void forkFromMessage(index))}>
            {t("forkFromHere")}
          </button>
          {hasFiles && (
            <button role="menuitem" data-action="restore-files" onClick={choose(() => chooseFilesToRestore(index))}>
              {t("restoreFiles")}
            </button>
          )}
          <button
            role="menuitem"
            class="danger"
            data-action="delete-turn"
            onClick={() => {
              setOpen(false);
              void deleteTurn(index);
            }}
          >
            {t("deleteTurn")}
          </button>
        </div>
      )}
    </div>
  );
}

// A message longer than a screen (a pasted log, a file) is folded to a few lines, with its size.
function UserText({ text }: { text: string }) {
  const long = isLongMessage(text);
  const [unfolded, setUnfolded] = useState(false);
  if (!long) return <div class="user-text">{text}</div>;
  const size = t("messageSize", { lines: lineCount(text).toLocaleString(), chars: text.length.toLocaleString() });
  return (
    <>
      <div class={unfolded ? "user-text" : "user-text folded"} data-folded={!unfolded}>
        {text}
      </div>
      <button class="link fold-toggle" data-action="fold" aria-expanded={unfolded} onClick={() => setUnfolded(!unfolded)}>
        {unfolded ? t("foldMessage") : t("unfoldMessage", { size })}
      </button>
    </>
  );
}

function UserMessage({ item, index, rewindable, hasFiles }: { item: UserItem; index: number; rewindable: boolean; hasFiles: boolean }) {
  const edit = useSignal(editing);
  if (edit?.index === index) {
    return (
      <div class="message user" data-role="user">
        <EditResendBox initial={item.content} />
      </div>
    );
  }
  return (
    <div class="message user" data-role="user">
      <MessageMenu index={index} hasFiles={hasFiles} />
      {rewindable && <RewindMenu index={index} />}
      <div class="bubble">
        {item.images.map((image, n) => (
          <img key={n} class="attached" src={`data:${image.mediaType};base64,${image.data}`} alt="" />
        ))}
        <UserText text={item.content} />
      </div>
      {item.startError !== undefined && (
        <div class="start-error" role="alert">
          {t("startFailed", { reason: item.startError })}
        </div>
      )}
      {item.withdrawn && <div class="start-error withdrawn">{t("promptWithdrawn")}</div>}
    </div>
  );
}

// Files changed outside the session stop a rewind until the user decides.
export function RewindConflictDialog() {
  const pending = useSignal(rewindConflict);
  const box = useRef<HTMLDivElement>(null);
  const first = useRef<HTMLButtonElement>(null);
  const close = () => rewindConflict.set(null);
  useModal(box, pending !== null, close, first);
  if (!pending) return null;
  return (
    <div class="dialog-backdrop">
      <div class="dialog" ref={box} tabIndex={-1} role="dialog" aria-modal="true" aria-labelledby="rewind-conflict-title">
        <h2 id="rewind-conflict-title">{t("rewindConflictsTitle")}</h2>
        <ul class="conflict-files">
          {pending.paths.map((path) => (
            <li key={path}>{path}</li>
          ))}
        </ul>
        <p>{t("rewindConflictsBody")}</p>
        <div class="card-actions">
          <button ref={first} class="secondary" data-action="cancel" onClick={close}>
            {t("cancel")}
          </button>
          <button class="primary danger" data-action="force" onClick={() => void confirmRewind()}>
            {t("rewindForce")}
          </button>
        </div>
      </div>
    </div>
  );
}

// The files of a turn, checked for a restore; all of them at first.
export function RestoreFilesDialog() {
  const choice = useSignal(restoreChoice);
  const box = useRef<HTMLDivElement>(null);
  const first = useRef<HTMLButtonElement>(null);
  // The files unchecked, for the dialog opened last: a dialog opened anew starts with none.
  const [unticked, setUnticked] = useState<{ of: typeof choice; paths: Set<string> }>({ of: null, paths: new Set() });
  const close = () => restoreChoice.set(null);
  useModal(box, choice !== null, close, first);
  if (!choice) return null;
  const unchecked = unticked.of === choice ? unticked.paths : new Set<string>();
  const chosen = choice.files.map((file) => file.path).filter((path) => !unchecked.has(path));
  const toggle = (file: TurnFile) => {
    const next = new Set(unchecked);
    if (!next.delete(file.path)) next.add(file.path);
    setUnticked({ of: choice, paths: next });
  };
  return (
    <div class="dialog-backdrop">
      <div class="dialog" ref={box} tabIndex={-1} role="dialog" aria-modal="true" aria-labelledby="restore-files-title" data-testid="restore-files-dialog">
        <h2 id="restore-files-title">{t("restoreFilesTitle")}</h2>
        <ul class="conflict-files restore-files">
          {choice.files.map((file) => (
            <li key={file.path}>
              <label>
                <input type="checkbox" value={file.path} checked={!unchecked.has(file.path)} onChange={() => toggle(file)} />
                <span class="restore-path">{file.path}</span>
                <span class="restore-counts">{file.binary ? t("restoreFileBinary") : `+${file.additions} −${file.deletions}`}</span>
              </label>
            </li>
          ))}
        </ul>
        <p>{t("restoreFilesBody")}</p>
        <div class="card-actions">
          <button ref={first} class="secondary" data-action="cancel" onClick={close}>
            {t("cancel")}
          </button>
          <button class="primary" data-action="restore" disabled={chosen.length === 0} onClick={() => void restoreFiles(choice.userIndex, chosen)}>
            {t("restoreFilesAction")}
          </button>
        </div>
      </div>
    </div>
  );
}

function ItemView({
  item,
  index,
  rewindable,
  hasFiles,
  phase,
}: {
  item: Item;
  index: number;
  phase: string | null;
  rewindable: (index: number) => boolean;
  hasFiles: (index: number) => boolean;
}) {
  switch (item.kind) {
    case "user":
      return <UserMessage item={item} index={index} rewindable={rewindable(index)} hasFiles={hasFiles(index)} />;
    case "assistant":
      return <AssistantTurn item={item} phase={phase} />;
    case "error":
      return (
        <div class="message error" data-role="error">
          <div class="error-text">{item.message}</div>
          {item.category && (
            <div class="error-category">
              {t("errorCategory")}
              {t("labelSeparator")}
              {item.category}
            </div>
          )}
        </div>
      );
  }
}

export function Conversation({
  state,
  loading,
  rewindable,
  earlier = 0,
  changedFiles = {},
}: {
  state: ConversationState;
  loading: boolean;
  rewindable: number[];
  // Messages of the conversation before the first one shown (a long session opens with its newest).
  earlier?: number;
  // The files each turn changed, by prompt number.
  changedFiles?: Record<number, TurnFile[]>;
}) {
  const end = useRef<HTMLDivElement>(null);
  const view = useRef<HTMLDivElement>(null);
  const waiting = waitingCards(state);
  const waitingKey = waiting.join(" ");
  const seen = useRef(new Set<string>());
  const [waitingInView, setWaitingInView] = useState(true);
  // A card that newly waits for the user is brought into view, even when the user had scrolled
  // back to read: the turn cannot go on without an answer.
  useEffect(() => {
    const fresh = waiting.filter((key) => !seen.current.has(key));
    waiting.forEach((key) => seen.current.add(key));
    if (fresh.length > 0) waitingElements(view.current).pop()?.scrollIntoView({ block: "nearest" });
  }, [waitingKey]);
  // While a waiting card is out of view, a jump to it stands beside the composer.
  useEffect(() => {
    const cards = waitingElements(view.current);
    if (cards.length === 0 || typeof IntersectionObserver === "undefined") {
      setWaitingInView(true);
      return;
    }
    const visible = new Set<Element>();
    const observer = new IntersectionObserver(
      (entries) => {
        for (const entry of entries) {
          if (entry.isIntersecting) visible.add(entry.target);
          else visible.delete(entry.target);
        }
        setWaitingInView(visible.size > 0);
      },
      { root: view.current },
    );
    cards.forEach((card) => observer.observe(card));
    return () => observer.disconnect();
  }, [waitingKey, loading]);
  // The view follows a growing conversation while it is at its end; a user who scrolled back to
  // read stays where they are.
  const following = useRef(true);
  // Where the view was scrolled to when its last scroll event came.
  const lastTop = useRef(0);
  // A conversation loaded anew (after a rewind, a fork, another session) opens at its end and
  // follows it, wherever the one before was scrolled to.
  useEffect(() => {
    if (!loading) following.current = true;
  }, [loading]);
  useEffect(() => {
    if (following.current) end.current?.scrollIntoView({ block: "end" });
  }, [state.items]);
  // It stays at its end when it is made lower too (a terminal opened beneath it, a smaller window).
  const shown = !loading && state.items.length > 0;
  useEffect(() => {
    const element = view.current;
    if (!element) return;
    lastTop.current = element.scrollTop;
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      if (following.current) element.scrollTop = element.scrollHeight;
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, [shown]);
  // Only a move up leaves the end. The event of a scroll down to the end can come after the view
  // was made lower (the header above it grew): it finds the end out of view, but the user did not
  // scroll away from it, and the resize that follows brings it back.
  const onScroll = (event: Event) => {
    const view = event.currentTarget as HTMLElement;
    if (view.scrollHeight - view.scrollTop - view.clientHeight < 48) following.current = true;
    else if (view.scrollTop < lastTop.current) following.current = false;
    lastTop.current = view.scrollTop;
  };
  if (loading) return <div class="conversation-empty">{t("loading")}</div>;
  if (state.items.length === 0) return <div class="conversation-empty">{t("emptyConversation")}</div>;
  // The prompt number of each user message, against the turns a rewind can reach.
  const ordinals = promptNumbers(state.items);
  // Counted from a start not shown, the numbers would name other prompts.
  const canRewind = (index: number) => earlier === 0 && rewindable.includes(ordinals.get(index) ?? -1);
  const hasFiles = (index: number) => canRewind(index) && (changedFiles[ordinals.get(index) ?? -1]?.length ?? 0) > 0;
  return (
    <>
      <div class="conversation" ref={view} onScroll={onScroll}>
        {earlier > 0 && (
          <button class="link earlier-messages" data-action="show-earlier" title={t("earlierMessagesHelp")} onClick={() => void showEarlierMessages()}>
            {t("earlierMessages", { count: earlier.toLocaleString() })}
          </button>
        )}
        {state.items.map((item, index) => (
          <ItemView key={index} item={item} index={index} rewindable={canRewind} hasFiles={hasFiles} phase={state.phase} />
        ))}
        <div ref={end} />
      </div>
      {waiting.length > 0 && !waitingInView && (
        <button
          class="waiting-jump"
          data-action="jump-to-waiting"
          onClick={() => waitingElements(view.current)[0]?.scrollIntoView({ block: "nearest" })}
        >
          {waiting[0].startsWith("approval:") ? t("jumpToApproval") : t("jumpToQuestion")}
        </button>
      )}
    </>
  );
}

// The cards on screen that wait for the user: an approval of a tool call, a question not answered.
function waitingElements(root: HTMLElement | null): HTMLElement[] {
  if (!root) return [];
  return [...root.querySelectorAll<HTMLElement>(".tool-card .approval, .question-card:not(.answered)")];
}
