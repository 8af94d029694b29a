// A question the page asks before it does something that cannot be undone (a deletion). One at a
// time: the dialog shows `confirmation` and answers it with `answerConfirmation`.
import { signal } from "./signal";

export interface Confirmation {
  title: string;
  body: string;
  // The label of the button that goes ahead.
  action: string;
  resolve: (yes: boolean) => void;
}

export const confirmation = signal<Confirmation | null>(null);

// True when the user goes ahead. A question still open is answered "no" by the next one.
export function askConfirmation(title: string, body: string, action: string): Promise<boolean> {
  confirmation.get()?.resolve(false);
  return new Promise((resolve) => confirmation.set({ title, body, action, resolve }));
}

export function answerConfirmation(yes: boolean): void {
  const open = confirmation.get();
  if (!open) return;
  confirmation.set(null);
  open.resolve(yes);
}
