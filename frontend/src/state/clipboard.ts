// Text put on the desktop's clipboard from the page: through the page's clipboard interface where
// the page has one, otherwise through a hidden text field selected and copied, as the page's own
// copy command does. Whether the text got there.
export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return copyThroughField(text);
  }
}

function copyThroughField(text: string): boolean {
  const before = document.activeElement as HTMLElement | null;
  const field = document.createElement("textarea");
  field.value = text;
  field.setAttribute("readonly", "");
  field.style.position = "fixed";
  field.style.opacity = "0";
  document.body.append(field);
  field.select();
  let done = false;
  try {
    done = document.execCommand("copy");
  } catch {
    done = false;
  }
  field.remove();
  // The control that asked keeps the keyboard, not the body the field left it to.
  before?.focus?.();
  return done;
}
