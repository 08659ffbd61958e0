// A list virtualiser for rows of varying height (wrapped raw lines) that
// reaches every row of any list. The position is a row and a pixel offset
// into it (the anchor), not a pixel of the whole list: no element is ever as
// tall as the list, so web views' element-height cap (about 33.5 million px
// in WebKit) does not matter. The scroll bar stands for rows: its range is
// spread evenly over the rows. The wheel, the keys and go-to move the anchor
// by real pixels through measured heights; dragging the bar picks a row.
import { useCallback, useEffect, useLayoutEffect, useReducer, useRef, useState, type RefObject } from 'react';
import { contentHeight } from './fixedList';
import { wheelPixels } from './wheel';

export interface Anchor {
  /** Row at the top of the viewport. */
  index: number;
  /** Pixels of that row above the viewport's top (below it when negative). */
  offset: number;
}

export type Heights = (index: number) => number;

/** A position asked for: an anchor, or a row to centre in the viewport. */
export interface Request extends Anchor {
  /** Centre row index (the offset is then worked out from its height). */
  center?: boolean;
}

/** Moves the offset into the row it falls in, within the list. */
export function normalise(a: Anchor, count: number, h: Heights): Anchor {
  if (count <= 0) return { index: 0, offset: 0 };
  let index = Math.max(0, Math.min(a.index, count - 1));
  let offset = a.offset;
  while (offset < 0 && index > 0) {
    index--;
    offset += h(index);
  }
  if (offset < 0) offset = 0;
  while (index < count - 1 && offset >= h(index)) {
    offset -= h(index);
    index++;
  }
  return { index, offset };
}

/**
 * Keeps the end of the list at the bottom of the viewport at most: when the
 * rows from the anchor down do not fill it, the anchor moves back. atEnd tells
 * that the last row's bottom is at the viewport's bottom.
 */
export function clampEnd(a: Anchor, count: number, viewport: number, h: Heights): { anchor: Anchor; atEnd: boolean } {
  if (count <= 0 || viewport <= 0) return { anchor: { index: 0, offset: 0 }, atEnd: true };
  let filled = -a.offset;
  let i = a.index;
  while (i < count && filled < viewport) filled += h(i++);
  if (i < count || filled > viewport + 0.5) return { anchor: a, atEnd: false };
  const back = normalise({ index: a.index, offset: a.offset - (viewport - filled) }, count, h);
  return { anchor: back, atEnd: true };
}

/**
 * The anchor shown for the position asked for: moved into the row it falls
 * in and kept from going past the end. Worked out anew from the request at
 * every drawing, with the heights known then: an end reached while the rows
 * near it were not yet loaded or measured (each one row high) stays the end
 * once they wrap onto several lines, and a line gone to stays at the top once
 * the lines below it turn out to fill the view.
 */
export function settle(request: Request, count: number, viewport: number, h: Heights): { anchor: Anchor; atEnd: boolean } {
  const offset = request.center ? -Math.max(0, (viewport - h(request.index)) / 2) : request.offset;
  const a = normalise({ index: request.index, offset }, count, h);
  return viewport > 0 ? clampEnd(a, count, viewport, h) : { anchor: a, atEnd: false };
}

/** The rows to draw: overscan rows above the anchor, the rows in sight and overscan rows below. */
export function drawRange(a: Anchor, count: number, viewport: number, overscan: number, h: Heights): [number, number] {
  if (count <= 0) return [0, -1];
  let filled = -a.offset;
  let i = a.index;
  while (i < count - 1 && filled + h(i) < viewport) filled += h(i++);
  return [Math.max(0, a.index - overscan), Math.min(count - 1, i + overscan)];
}

interface Space {
  count: number;
  viewport: number;
  minHeight: number;
}

/** Height of the scroll space and its largest scroll position. */
export function scrollSpace(s: Space): { height: number; max: number; endRow: number } {
  const height = Math.max(contentHeight(s.count, s.minHeight), s.viewport);
  // the row at the top when the end is reached, were every row of the least height
  const endRow = Math.max(0, s.count - s.viewport / s.minHeight);
  return { height, max: Math.max(0, height - s.viewport), endRow };
}

/** The scroll position that stands for an anchor. */
export function scrollTopOf(a: Anchor, atEnd: boolean, s: Space, h: Heights): number {
  const { max, endRow } = scrollSpace(s);
  if (max <= 0) return 0;
  if (atEnd || endRow <= 0) return max;
  const row = a.index + Math.min(1, a.offset / Math.max(1, h(a.index)));
  return Math.min(max, (row / endRow) * max);
}

/** The anchor a scroll position stands for (the bottom of the bar is the end of the list). */
export function anchorAt(scrollTop: number, s: Space, h: Heights): Anchor {
  const { max, endRow } = scrollSpace(s);
  if (max <= 0 || scrollTop <= 0) return { index: 0, offset: 0 };
  if (scrollTop >= max - 0.5) return { index: Math.max(0, s.count - 1), offset: 0 };
  const row = (scrollTop / max) * endRow;
  const index = Math.min(s.count - 1, Math.floor(row));
  return { index, offset: (row - index) * h(index) };
}

export type WrapAlign = 'start' | 'center';

/**
 * The hook. The caller draws rows[0]..rows[1] in normal flow inside an element
 * given blockRef (positioned, so that rows' offsetTop is measured from it)
 * and marks each row with data-index. That block sits in a window as high as
 * the viewport that sticks to the top of the scroll element (window style),
 * over a space of spaceHeight.
 */
export function useWrappedList(
  scrollRef: RefObject<HTMLElement | null>,
  count: number,
  minHeight: number,
  overscan: number,
) {
  // The position asked for (by go-to, the keys, the wheel or the scroll bar);
  // the one shown is settled from it at each drawing.
  const [request, setRequest] = useState<Request>({ index: 0, offset: 0 });
  const [viewport, setViewport] = useState(0);
  const [, setWidth] = useState(0);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const width = useRef(0);
  const blockRef = useRef<HTMLDivElement>(null);
  const heights = useRef(new Map<number, number>());
  const syncScroll = useRef(false);
  const expectedScroll = useRef(0);
  const corrections = useRef(0);
  const correcting = useRef(false);
  const live = useRef({ count, viewport, minHeight });
  live.current = { count, viewport, minHeight };

  const h: Heights = useCallback((i: number) => heights.current.get(i) ?? minHeight, [minHeight]);

  // Heights measured at another width or font no longer hold.
  useEffect(() => heights.current.clear(), [minHeight]);

  /** Moves from the anchor shown (not from a request past the end). */
  const move = useCallback((next: (a: Anchor) => Request) => {
    syncScroll.current = true;
    setRequest((r) => {
      const { count: n, viewport: v, minHeight: m } = live.current;
      return next(settle(r, n, v, (i) => heights.current.get(i) ?? m).anchor);
    });
  }, []);

  useLayoutEffect(() => {
    const el = scrollRef.current;
    if (!el) return;
    const measure = () => {
      setViewport(el.clientHeight);
      if (el.clientWidth !== width.current) {
        // rows wrap anew at another width
        width.current = el.clientWidth;
        heights.current.clear();
        setWidth(el.clientWidth);
      }
    };
    measure();
    // The element may serve another list while this one is empty (wrapping off).
    const idle = () => live.current.count <= 0;
    const onScroll = () => {
      if (idle()) return;
      if (Math.abs(el.scrollTop - expectedScroll.current) <= 1) return;
      expectedScroll.current = el.scrollTop;
      const { count: n, viewport: v, minHeight: m } = live.current;
      syncScroll.current = false;
      setRequest(anchorAt(el.scrollTop, { count: n, viewport: v, minHeight: m }, (i) => heights.current.get(i) ?? m));
    };
    const onWheel = (e: WheelEvent) => {
      if (idle() || e.ctrlKey || Math.abs(e.deltaY) < Math.abs(e.deltaX)) return;
      e.preventDefault();
      const dy = wheelPixels(e, el.clientHeight);
      move((a) => ({ index: a.index, offset: a.offset + dy }));
    };
    const onKey = (e: KeyboardEvent) => {
      if (idle() || e.altKey || e.ctrlKey || e.metaKey) return;
      const target = e.target as HTMLElement | null;
      if (target && target.closest('input, textarea, select, button')) return;
      const page = Math.max(live.current.minHeight, el.clientHeight - live.current.minHeight);
      const steps: Record<string, (a: Anchor) => Anchor> = {
        ArrowDown: (a) => ({ index: a.index, offset: a.offset + 40 }),
        ArrowUp: (a) => ({ index: a.index, offset: a.offset - 40 }),
        PageDown: (a) => ({ index: a.index, offset: a.offset + page }),
        PageUp: (a) => ({ index: a.index, offset: a.offset - page }),
        Home: () => ({ index: 0, offset: 0 }),
        End: () => ({ index: Math.max(0, live.current.count - 1), offset: 0 }),
      };
      const step = steps[e.key];
      if (!step) return;
      e.preventDefault();
      move(step);
    };
    el.addEventListener('scroll', onScroll, { passive: true });
    el.addEventListener('wheel', onWheel, { passive: false });
    el.addEventListener('keydown', onKey);
    const ro = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(measure);
    ro?.observe(el);
    return () => {
      el.removeEventListener('scroll', onScroll);
      el.removeEventListener('wheel', onWheel);
      el.removeEventListener('keydown', onKey);
      ro?.disconnect();
    };
  }, [scrollRef, move]);

  const shown = settle(request, count, viewport, h);
  const anchor = shown.anchor;

  // After every draw: measure the rows drawn and settle the request again with
  // what they measured; when that moves the anchor, draw again (a few times at
  // most in a row: rows that come into the drawn range get measured too).
  // Then place the block and, when the position was our own, the scroll bar.
  useLayoutEffect(() => {
    const el = scrollRef.current;
    const block = blockRef.current;
    if (!el || !block) return;
    if (!correcting.current) corrections.current = 0;
    correcting.current = false;
    let anchorTop: number | null = null;
    for (const child of Array.from(block.children) as HTMLElement[]) {
      const index = Number(child.dataset.index);
      if (!Number.isFinite(index)) continue;
      const height = child.offsetHeight;
      if (height > 0) heights.current.set(index, height);
      if (index === anchor.index) anchorTop = child.offsetTop;
    }
    if (heights.current.size > 20000) heights.current.clear();
    const now = settle(request, count, viewport, h);
    const moved = now.anchor.index !== anchor.index || Math.abs(now.anchor.offset - anchor.offset) > 0.5;
    if (moved && corrections.current < 8) {
      corrections.current++;
      correcting.current = true;
      redraw();
      return;
    }
    block.style.transform = `translateY(${-((anchorTop ?? 0) + anchor.offset)}px)`;
    if (syncScroll.current) {
      el.scrollTop = scrollTopOf(anchor, shown.atEnd, { count, viewport, minHeight }, h);
      expectedScroll.current = el.scrollTop;
    }
  });

  const scrollToIndex = useCallback(
    (index: number, align: WrapAlign) => move(() => ({ index, offset: 0, center: align === 'center' })),
    [move],
  );

  const [first, last] = drawRange(anchor, count, viewport || minHeight, overscan, h);
  const space = scrollSpace({ count, viewport, minHeight });
  return { first, last, spaceHeight: space.height, viewport, blockRef, scrollToIndex, anchor };
}
