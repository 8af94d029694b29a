// uPlot formats numbers with `Intl.NumberFormat(navigator.language)` as soon as it loads, and a
// web view started under the C locale reports the language "C", which Intl refuses: the whole page
// would fail to load. Imported before uPlot, this module gives such a window a language Intl
// accepts (the interface language's), and leaves every valid one alone.
import { language } from "../i18n";

function accepted(tag: string): boolean {
  try {
    new Intl.NumberFormat(tag);
    return true;
  } catch {
    return false;
  }
}

if (typeof navigator !== "undefined" && !accepted(navigator.language)) {
  const fallback = language.get() === "en" ? "en-US" : "zh-CN";
  try {
    Object.defineProperty(navigator, "language", { value: fallback, configurable: true });
  } catch {
    // A navigator that cannot be changed keeps its language.
  }
}

export const intlLanguageChecked = true;
