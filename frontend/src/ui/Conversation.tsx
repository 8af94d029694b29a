import { useEffect, useRef } from "preact/hooks";
import type { AssistantItem, ConversationState, Item } from "../chat/reducer";
import { t } from "../i18n";
import { Markdown } from "./Markdown";
import { ToolCard } from "./ToolCard";

function AssistantTurn({ item }: { item: AssistantItem }) {
  return (
    <div class="message assistant" data-role="assistant">
      {item.reasoning && (
        <details class="reasoning">
          <summary>{t("reasoning")}</summary>
          <div class="reasoning-text">{item.reasoning}</div>
        </details>
      )}
      {item.blocks.map((block, index) =>
        block.kind === "text" ? (
          <Markdown key={index} text={block.text} />
        ) : item.tools[block.callId] ? (
          <ToolCard key={block.callId} tool={item.tools[block.callId]} />
        ) : null,
      )}
      {item.warnings.map((warning, index) => (
        <div key={`w${index}`} class="turn-warning">
          {t("warning")}：{warning}
        </div>
      ))}
      {item.turnError && <div class="turn-error">{item.turnError}</div>}
      {item.status === "running" && <div class="turn-running">{t("turnRunning")}</div>}
      {item.status === "cancelled" && <div class="turn-cancelled">{t("turnCancelled")}</div>}
    </div>
  );
}

function ItemView({ item }: { item: Item }) {
  switch (item.kind) {
    case "user":
      return (
        <div class="message user" data-role="user">
          <div class="bubble">
            {item.images.map((image, index) => (
              <img key={index} class="attached" src={`data:${image.mediaType};base64,${image.data}`} alt="" />
            ))}
            <div class="user-text">{item.content}</div>
          </div>
        </div>
      );
    case "assistant":
      return <AssistantTurn item={item} />;
    case "error":
      return (
        <div class="message error" data-role="error">
          <div class="error-text">{item.message}</div>
          {item.category && (
            <div class="error-category">
              {t("errorCategory")}：{item.category}
            </div>
          )}
        </div>
      );
  }
}

export function Conversation({ state, loading }: { state: ConversationState; loading: boolean }) {
  const end = useRef<HTMLDivElement>(null);
  useEffect(() => end.current?.scrollIntoView({ block: "end" }), [state.items]);
  if (loading) return <div class="conversation-empty">{t("loading")}</div>;
  if (state.items.length === 0) return <div class="conversation-empty">{t("emptyConversation")}</div>;
  return (
    <div class="conversation">
      {state.items.map((item, index) => (
        <ItemView key={index} item={item} />
      ))}
      <div ref={end} />
    </div>
  );
}
