// A long list that draws only the rows in view (and a few around them), so that a status of ten
// thousand paths scrolls as lightly as one of ten. Every row has the same height.
import type { ComponentChildren } from "preact";
import { useLayoutEffect, useMemo, useReducer, useRef } from "preact/hooks";
import { elementScroll, observeElementOffset, observeElementRect, Virtualizer, type VirtualizerOptions } from "@tanstack/virtual-core";

export interface VirtualListProps<T> {
  items: readonly T[];
  rowHeight: number;
  keyOf: (item: T, index: number) => string;
  row: (item: T, index: number) => ComponentChildren;
  class?: string;
  testId?: string;
}

export function VirtualList<T>({ items, rowHeight, keyOf, row, class: className, testId }: VirtualListProps<T>) {
  const scroller = useRef<HTMLDivElement>(null);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const options = (): VirtualizerOptions<HTMLDivElement, Element> => ({
    count: items.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => rowHeight,
    getItemKey: (index) => keyOf(items[index], index),
    scrollToFn: elementScroll,
    observeElementRect,
    observeElementOffset,
    overscan: 12,
    // Until the list has been measured it shows a screenful.
    initialRect: { width: 0, height: rowHeight * 30 },
    onChange: () => redraw(undefined),
  });
  const virtualizer = useMemo(() => new Virtualizer(options()), []);
  virtualizer.setOptions({ ...virtualizer.options, ...options() });
  useLayoutEffect(() => virtualizer._didMount(), [virtualizer]);
  useLayoutEffect(() => virtualizer._willUpdate());
  const shown = virtualizer.getVirtualItems();
  return (
    <div class={`virtual-list ${className ?? ""}`} ref={scroller} data-testid={testId} data-count={items.length}>
      <div class="virtual-list-inner" style={{ height: `${virtualizer.getTotalSize()}px` }}>
        {shown.map((item) => (
          <div key={item.key} class="virtual-row" style={{ height: `${rowHeight}px`, transform: `translateY(${item.start}px)` }}>
            {row(items[item.index], item.index)}
          </div>
        ))}
      </div>
    </div>
  );
}
