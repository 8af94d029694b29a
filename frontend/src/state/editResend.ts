// Edit and resend: an earlier user message is edited in place and sent again. The shell cuts the
// conversation back to just before that message (the files stay as they are), and the edited text
// is sent as the next turn.
import { errorText, invoke } from "../ipc/client";
import { conversationReducer, emptyConversation, promptNumbers } from "../chat/reducer";
import { refresh, selected, sendMessage, updateSelected, wholeConversationShown } from "./app";
import { signal } from "./signal";

export interface EditState {
  sessionId: string;
  // The display index of the user message being edited.
  index: number;
  // Why the last send was refused, shown beside the editor.
  refusal: string | null;
  sending: boolean;
}

export const editing = signal<EditState | null>(null);

export function startEdit(index: number): void {
  const current = selected.get();
  if (!current || current.conversation.items[index]?.kind !== "user" || !wholeConversationShown(current)) return;
  editing.set({ sessionId: current.session.id, index, refusal: null, sending: false });
}

export function cancelEdit(): void {
  editing.set(null);
}

// Cuts the conversation before the edited message and sends `text` in its place. A refusal (a
// turn still runs, the message lies in the compacted history) leaves everything as it was and
// stays beside the editor.
export async function sendEdited(text: string): Promise<void> {
  const edit = editing.get();
  const current = selected.get();
  if (!edit || !current || current.session.id !== edit.sessionId || edit.sending || !text.trim()) return;
  const item = current.conversation.items[edit.index];
  if (!item || item.kind !== "user") return;
  const { session } = current;
  const prompt = promptNumbers(current.conversation.items).get(edit.index);
  editing.set({ ...edit, sending: true, refusal: null });
  try {
    const result = await invoke("session_truncate_for_edit", {
      workingDir: session.working_dir,
      sessionId: session.id,
      messageIndex: edit.index,
      sourceContent: item.content,
      userOrdinal: prompt ?? 0,
      clientMessageId: item.clientMessageId ?? undefined,
    });
    editing.set(null);
    // The turns from the edited message on are gone, and with them their rewind points.
    updateSelected(session.id, (s) => ({
      ...s,
      rewindable: prompt === undefined ? s.rewindable : s.rewindable.filter((n) => n < prompt),
      conversation: conversationReducer(emptyConversation, { type: "loaded", messages: result.messages, turnRunning: false }),
    }));
    void refresh();
    await sendMessage(text, item.images);
  } catch (error) {
    const now = editing.get();
    if (now && now.sessionId === edit.sessionId && now.index === edit.index) editing.set({ ...now, sending: false, refusal: errorText(error) });
  }
}

export function followEditing(): void {
  // An edit belongs to the conversation it was started in.
  selected.subscribe((current) => {
    const edit = editing.get();
    if (edit && current?.session.id !== edit.sessionId) editing.set(null);
  });
}
