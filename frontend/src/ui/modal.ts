// A modal dialog's hold on the keyboard: while it is open the focus is inside it, Tab and
// Shift+Tab go round its own controls, and Escape closes it and nothing else. The screen behind
// (the settings, whose Escape leaves them) never hears the key.
//
//   const box = useRef<HTMLDivElement>(null);
//   useModal(box, open, close);          // or useModal(box, open, close, cancelButton)
//   return <div class="dialog" ref={box} tabIndex={-1}>…</div>;
import type { RefObject } from "preact";
import { useLayoutEffect, useRef } from "preact/hooks";

const focusable = 'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// Moves the focus for Tab (or Shift+Tab with `back`) to the next of the dialog's controls,
// round from the last to the first; the dialog itself holds it when it has none.
function tabWithin(dialog: HTMLElement, back: boolean): void {
  const controls = [...dialog.querySelectorAll<HTMLElement>(focusable)];
  if (controls.length === 0) {
    dialog.focus();
    return;
  }
  const at = controls.indexOf(document.activeElement as HTMLElement);
  const next = at < 0 ? (back ? controls.length - 1 : 0) : (at + (back ? -1 : 1) + controls.length) % controls.length;
  controls[next].focus();
}

// `initial` takes the focus when the dialog opens (by default its first control, or the dialog
// itself); the focus goes back to where it was once the dialog closes.
export function useModal(dialog: RefObject<HTMLElement>, open: boolean, close: () => void, initial?: RefObject<HTMLElement>): void {
  // The newest `close`, so that a new render does not take the focus back to the start.
  const closing = useRef(close);
  closing.current = close;
  // Before the page is drawn again: the dialog has the focus from its first frame on.
  useLayoutEffect(() => {
    const box = dialog.current;
    if (!open || !box) return;
    const before = document.activeElement as HTMLElement | null;
    (initial?.current ?? box.querySelector<HTMLElement>(focusable) ?? box).focus();
    // On the window and before anything else hears the key: listeners of the page behind, on the
    // document, come after it.
    const keys = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        closing.current();
      } else if (event.key === "Tab") {
        event.preventDefault();
        tabWithin(box, event.shiftKey);
      }
    };
    window.addEventListener("keydown", keys, true);
    return () => {
      window.removeEventListener("keydown", keys, true);
      if (before?.isConnected) before.focus();
    };
  }, [open]);
}
