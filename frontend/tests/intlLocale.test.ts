import { afterEach, describe, expect, it, vi } from "vitest";

// The window's language as the web view reports it, before the module that checks it loads.
function reported(tag: string): void {
  Object.defineProperty(navigator, "language", { value: tag, configurable: true });
}

afterEach(() => {
  delete (navigator as { language?: string }).language;
  vi.resetModules();
});

describe("the language uPlot formats numbers in", () => {
  const cases: { name: string; tag: string; shown: string }[] = [
    { name: "the C locale's, which Intl refuses", tag: "C", shown: "zh-CN" },
    { name: "a valid one", tag: "de-DE", shown: "de-DE" },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      reported(c.tag);
      vi.resetModules();
      await import("../src/ui/intlLocale");
      expect(navigator.language).toBe(c.shown);
      expect(() => new Intl.NumberFormat(navigator.language)).not.toThrow();
    });
  }
});
