// A list virtualiser for rows of one fixed height. Web views cap an element's
// height (WebKit at about 33.5 million px, about 1.5 million rows of 22 px), so
// a longer list is drawn in a scroll space of at most MAX_SCROLL_PX and each
// pixel scrolled moves proportionally further through the rows.
import { useCallback, useEffect, useLayoutEffect, useState, type RefObject } from 'react';

export const MAX_SCROLL_PX = 15_000_000;

export interface ListGeometry {
  count: number;
  rowHeight: number;
  viewport: number;
  scrollTop: number;
  overscan: number;
}

export interface DrawnRow {
  index: number;
  /** Top of the row inside the block of drawn rows. */
  start: number;
}

export interface DrawnRows {
  rows: DrawnRow[];
  /** Top of the block inside the scroll content. Rows keep their place in the
   * block while it moves, so a scroll redraws only the rows that come in. */
  blockTop: number;
}

const BLOCK = 512;

/** Height of the scroll content. */
export function contentHeight(count: number, rowHeight: number): number {
  return Math.min(count * rowHeight, MAX_SCROLL_PX);
}

/** Rows of content per pixel of scroll content (1 unless the list is compressed). */
export function scrollRatio(count: number, rowHeight: number, viewport: number): number {
  const real = count * rowHeight;
  const shown = contentHeight(count, rowHeight);
  if (real <= shown || shown <= viewport) return 1;
  return (real - viewport) / (shown - viewport);
}

/** The rows to draw for a scroll position, overscan included. */
export function drawnRows(g: ListGeometry): DrawnRows {
  if (g.count <= 0 || g.viewport <= 0) return { rows: [], blockTop: 0 };
  const ratio = scrollRatio(g.count, g.rowHeight, g.viewport);
  const offset = g.scrollTop * ratio; // position in the rows' own pixels
  const first = Math.max(0, Math.floor(offset / g.rowHeight) - g.overscan);
  const last = Math.min(g.count - 1, Math.floor((offset + g.viewport) / g.rowHeight) + g.overscan);
  const base = first - (first % BLOCK);
  const rows: DrawnRow[] = [];
  for (let i = first; i <= last; i++) rows.push({ index: i, start: (i - base) * g.rowHeight });
  return { rows, blockTop: ratio === 1 ? base * g.rowHeight : g.scrollTop + base * g.rowHeight - offset };
}

export type Align = 'auto' | 'start' | 'center';

/** The scroll position that brings row index into view. */
export function scrollTopFor(index: number, align: Align, g: Omit<ListGeometry, 'overscan'>): number {
  const ratio = scrollRatio(g.count, g.rowHeight, g.viewport);
  const real = g.count * g.rowHeight;
  const offset = g.scrollTop * ratio;
  const top = index * g.rowHeight;
  let target: number;
  if (align === 'start') target = top;
  else if (align === 'center') target = top - (g.viewport - g.rowHeight) / 2;
  else if (top < offset) target = top;
  else if (top + g.rowHeight > offset + g.viewport) target = top + g.rowHeight - g.viewport;
  else return g.scrollTop;
  target = Math.max(0, Math.min(target, real - g.viewport));
  return target / ratio;
}

export function useFixedList(
  scrollRef: RefObject<HTMLElement | null>,
  count: number,
  rowHeight: number,
  overscan: number,
) {
  const [scrollTop, setScrollTop] = useState(0);
  const [viewport, setViewport] = useState(0);

  useLayoutEffect(() => {
    const el = scrollRef.current;
    if (!el) return;
    const measure = () => setViewport(el.clientHeight);
    const onScroll = () => setScrollTop(el.scrollTop);
    measure();
    el.addEventListener('scroll', onScroll, { passive: true });
    const ro = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(measure);
    ro?.observe(el);
    return () => {
      el.removeEventListener('scroll', onScroll);
      ro?.disconnect();
    };
  }, [scrollRef]);

  // A shorter list clamps the browser's scroll position; follow it.
  useEffect(() => {
    const el = scrollRef.current;
    if (el && el.scrollTop !== scrollTop) setScrollTop(el.scrollTop);
  });

  const { rows, blockTop } = drawnRows({ count, rowHeight, viewport, scrollTop, overscan });

  const scrollToIndex = useCallback(
    (index: number, align: Align) => {
      const el = scrollRef.current;
      if (!el || count <= 0) return;
      const vh = el.clientHeight;
      const next = scrollTopFor(index, align, { count, rowHeight, viewport: vh, scrollTop: el.scrollTop });
      el.scrollTop = next;
      setScrollTop(el.scrollTop);
    },
    [scrollRef, count, rowHeight],
  );

  return { rows, blockTop, totalSize: contentHeight(count, rowHeight), scrollToIndex };
}
