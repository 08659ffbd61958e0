// A list virtualiser for rows of one fixed height. Web views cap an element's
// height (WebKit at about 33.5 million px, about 1.5 million rows of 22 px), so
// a longer list is drawn in a scroll space of at most MAX_SCROLL_PX and each
// pixel scrolled moves proportionally further through the rows.
//
// The hook keeps its own position in the rows' own pixels (the offset). In a
// compressed list the wheel and the paging keys move that offset by rows, as in
// a short list, and the scroll bar follows; only a drag of the scroll bar sets
// the offset from the bar. When the list's height or length changes, the first
// visible row stays where it was, and a row the owner last scrolled into view
// (or centred) is kept there.
import { useCallback, useLayoutEffect, useReducer, useRef, type KeyboardEvent as ReactKeyboardEvent, type RefObject } from 'react';

export const MAX_SCROLL_PX = 15_000_000;

export interface ListGeometry {
  count: number;
  rowHeight: number;
  viewport: number;
  scrollTop: number;
  overscan: number;
  /** Position in the rows' own pixels; scrollTop × the ratio when left out. */
  offset?: number;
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

/** The largest offset: the last row at the bottom of the viewport. */
export function maxOffset(count: number, rowHeight: number, viewport: number): number {
  return Math.max(0, count * rowHeight - viewport);
}

export function clampOffset(offset: number, count: number, rowHeight: number, viewport: number): number {
  return Math.max(0, Math.min(offset, maxOffset(count, rowHeight, viewport)));
}

/** How far one PageUp or PageDown moves: most of a screen, as the web view pages. */
export function pageStep(viewport: number, rowHeight: number): number {
  return Math.max(rowHeight, viewport * 0.875, viewport - 40);
}

/** The rows to draw for a scroll position, overscan included. */
export function drawnRows(g: ListGeometry): DrawnRows {
  if (g.count <= 0 || g.viewport <= 0) return { rows: [], blockTop: 0 };
  const ratio = scrollRatio(g.count, g.rowHeight, g.viewport);
  // position in the rows' own pixels; a list drawn one to one is where the element is
  const offset = ratio === 1 ? g.scrollTop : g.offset ?? g.scrollTop * ratio;
  const first = Math.max(0, Math.floor(offset / g.rowHeight) - g.overscan);
  const last = Math.min(g.count - 1, Math.floor((offset + g.viewport) / g.rowHeight) + g.overscan);
  const base = first - (first % BLOCK);
  const rows: DrawnRow[] = [];
  for (let i = first; i <= last; i++) rows.push({ index: i, start: (i - base) * g.rowHeight });
  return { rows, blockTop: ratio === 1 ? base * g.rowHeight : g.scrollTop + base * g.rowHeight - offset };
}

export type Align = 'auto' | 'start' | 'center';

/** The offset (rows' own pixels) that brings row index into view from offset. */
export function offsetFor(
  index: number,
  align: Align,
  g: { count: number; rowHeight: number; viewport: number; offset: number },
): number {
  const top = index * g.rowHeight;
  let target: number;
  if (align === 'start') target = top;
  else if (align === 'center') target = top - (g.viewport - g.rowHeight) / 2;
  else if (top < g.offset) target = top;
  else if (top + g.rowHeight > g.offset + g.viewport) target = top + g.rowHeight - g.viewport;
  else return g.offset;
  return clampOffset(target, g.count, g.rowHeight, g.viewport);
}

/** The scroll position that brings row index into view. */
export function scrollTopFor(index: number, align: Align, g: Omit<ListGeometry, 'overscan'>): number {
  const ratio = scrollRatio(g.count, g.rowHeight, g.viewport);
  return offsetFor(index, align, { ...g, offset: g.scrollTop * ratio }) / ratio;
}

const editable = (t: EventTarget | null) =>
  t instanceof HTMLElement && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName));

/**
 * The offset a key moves a list to, or null for a key left to the page. An
 * arrow moves line pixels (the web view's own step unless the list sets one).
 */
export function keyOffset(
  key: string,
  shift: boolean,
  offset: number,
  viewport: number,
  rowHeight: number,
  line = 40,
): number | null {
  const page = pageStep(viewport, rowHeight);
  switch (key) {
    case 'PageDown':
      return offset + page;
    case 'PageUp':
      return offset - page;
    case ' ':
      return shift ? offset - page : offset + page;
    case 'ArrowDown':
      return offset + line;
    case 'ArrowUp':
      return offset - line;
    case 'Home':
      return 0;
    case 'End':
      return Number.MAX_SAFE_INTEGER;
    default:
      return null;
  }
}

export interface FixedListOptions {
  /**
   * The list scrolls itself by the arrows (one row), the page keys, Home and
   * End even when it is drawn one to one: for rows that have no action of
   * their own, so the keys have nothing to move from row to row.
   */
  scrollKeys?: boolean;
}

export function useFixedList(
  scrollRef: RefObject<HTMLElement | null>,
  count: number,
  rowHeight: number,
  overscan: number,
  { scrollKeys = false }: FixedListOptions = {},
) {
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  // offset: rows' own pixels; scrollTop: the element's, as last set or seen.
  const pos = useRef({ offset: 0, scrollTop: 0, viewport: 0 });
  const geo = useRef({ count, rowHeight });
  geo.current = { count, rowHeight };
  // The row the owner last scrolled to, kept in view while the user does not scroll.
  const keep = useRef<{ index: number; align: Align } | null>(null);
  // The element of a drawn row (marked with data-index) that holds the focus,
  // and the index of the row the focus was last on while it stays in the list.
  const focused = useRef<HTMLElement | null>(null);
  const focusedIndex = useRef<number | null>(null);
  const options = useRef({ scrollKeys });
  options.current = { scrollKeys };

  /** Moves to offset (clamped) and puts the scroll bar where it belongs. */
  const moveTo = useCallback(
    (offset: number) => {
      const el = scrollRef.current;
      const { count: n, rowHeight: h } = geo.current;
      if (!el || n <= 0) return;
      const vp = pos.current.viewport;
      const ratio = scrollRatio(n, h, vp);
      // A list drawn one to one ends where the element ends: its inner space
      // is not in the rows' own height.
      const next =
        ratio === 1
          ? Math.max(0, Math.min(offset, Math.max(maxOffset(n, h, vp), el.scrollHeight - el.clientHeight)))
          : clampOffset(offset, n, h, vp);
      el.scrollTop = next / ratio;
      const st = el.scrollTop;
      // In a list drawn one to one the element's position is the truth.
      pos.current = { ...pos.current, offset: ratio === 1 ? st : next, scrollTop: st };
      redraw();
    },
    [scrollRef],
  );

  /** After a change of height or length: first row fixed, the kept row in view. */
  const settle = useCallback(() => {
    const { count: n, rowHeight: h } = geo.current;
    let offset = pos.current.offset;
    const k = keep.current;
    if (k && k.index < n) {
      offset = offsetFor(k.index, k.align, { count: n, rowHeight: h, viewport: pos.current.viewport, offset });
      // Centred once; from then on it only has to stay in view.
      keep.current = { index: k.index, align: 'auto' };
    }
    moveTo(offset);
  }, [moveTo]);

  /** Takes a new height of the list into account. */
  const measure = useCallback(() => {
    const el = scrollRef.current;
    if (!el) return;
    const vp = el.clientHeight;
    if (vp === pos.current.viewport) return;
    pos.current.viewport = vp;
    settle();
    redraw();
  }, [scrollRef, settle]);

  // After every drawing of the owner: a part of it that came or went (the
  // detail strip) may have changed the list's height. The resize observer
  // alone misses a change undone within one frame that a scroll saw in between.
  useLayoutEffect(measure);

  // After every drawing: a focused row that scrolled out of the drawn rows has
  // left the page, and the focus with it. The list itself takes the keys then
  // (the next arrow goes on from that row) instead of the page's body.
  useLayoutEffect(() => {
    const row = focused.current;
    const el = scrollRef.current;
    if (!row || row.isConnected || !el) return;
    focused.current = null;
    const at = el.ownerDocument.activeElement;
    if (at === null || at === el.ownerDocument.body || !at.isConnected) el.focus({ preventScroll: true });
  });

  useLayoutEffect(() => {
    const el = scrollRef.current;
    if (!el) return;
    pos.current.viewport = el.clientHeight;
    const onScroll = () => {
      const st = el.scrollTop;
      if (Math.abs(st - pos.current.scrollTop) < 0.5) return; // our own move
      const { count: n, rowHeight: h } = geo.current;
      const vp = pos.current.viewport;
      const ratio = scrollRatio(n, h, vp);
      // The user scrolled (the bar, or the page's own keys and wheel in a list drawn one to one).
      keep.current = null;
      const atEnd = st >= contentHeight(n, h) - vp - 0.5;
      pos.current = { ...pos.current, offset: ratio === 1 ? st : atEnd ? maxOffset(n, h, vp) : st * ratio, scrollTop: st };
      if (n > 0) redraw();
    };
    const compressed = () => scrollRatio(geo.current.count, geo.current.rowHeight, pos.current.viewport) !== 1;
    // The list can hold the focus itself (see the effect above).
    if (!el.hasAttribute('tabindex')) el.tabIndex = -1;
    const onFocusIn = (e: FocusEvent) => {
      const t = e.target;
      if (!(t instanceof HTMLElement) || t === el) return;
      const row = t.closest<HTMLElement>('[data-index]');
      if (!row || !el.contains(row)) return;
      focused.current = t;
      focusedIndex.current = Number(row.dataset.index);
    };
    const onFocusOut = (e: FocusEvent) => {
      const t = e.target;
      // Once the focus has settled: gone elsewhere (and not with a row that left the page)?
      queueMicrotask(() => {
        if (t instanceof Node && !t.isConnected) return;
        if (!el.contains(el.ownerDocument.activeElement)) {
          if (focused.current === t) focused.current = null;
          focusedIndex.current = null;
        }
      });
    };
    const onWheel = (e: WheelEvent) => {
      if (!compressed() || e.ctrlKey || e.shiftKey || e.deltaY === 0) return; // zoom, sideways: the page's own
      e.preventDefault();
      const unit = e.deltaMode === 1 ? geo.current.rowHeight : e.deltaMode === 2 ? pos.current.viewport : 1;
      keep.current = null;
      if (e.deltaX !== 0) el.scrollLeft += e.deltaX * unit; // the sideways part the page no longer does
      moveTo(pos.current.offset + e.deltaY * unit);
    };
    // On the document, so that the owner's own key handling (which runs at the
    // page's root) has had its say: a key it took is not scrolled again here.
    const doc = el.ownerDocument;
    const onKey = (e: KeyboardEvent) => {
      const own = options.current.scrollKeys;
      if (e.defaultPrevented || !(own || compressed()) || e.ctrlKey || e.altKey || e.metaKey) return;
      if (!(e.target instanceof Node) || !el.contains(e.target) || editable(e.target)) return;
      // Space presses a control in a row; it pages only from the list itself.
      if (own && e.key === ' ' && e.target !== el) return;
      const h = geo.current.rowHeight;
      const next = keyOffset(e.key, e.shiftKey, pos.current.offset, pos.current.viewport, h, own ? h : 40);
      if (next === null) return;
      e.preventDefault();
      keep.current = null;
      moveTo(next);
    };
    el.addEventListener('scroll', onScroll, { passive: true });
    el.addEventListener('wheel', onWheel, { passive: false });
    el.addEventListener('focusin', onFocusIn);
    el.addEventListener('focusout', onFocusOut);
    doc.addEventListener('keydown', onKey);
    const ro = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(measure);
    ro?.observe(el);
    redraw();
    return () => {
      el.removeEventListener('scroll', onScroll);
      el.removeEventListener('wheel', onWheel);
      el.removeEventListener('focusin', onFocusIn);
      el.removeEventListener('focusout', onFocusOut);
      doc.removeEventListener('keydown', onKey);
      ro?.disconnect();
    };
  }, [scrollRef, moveTo, measure]);

  // A new length: the first row stays (a list that was empty, or drawn by
  // someone else, takes the element's position).
  const shownCount = useRef(0);
  useLayoutEffect(() => {
    const el = scrollRef.current;
    const before = shownCount.current;
    shownCount.current = count;
    if (!el || count <= 0 || before === count) return;
    if (before <= 0) {
      const ratio = scrollRatio(count, rowHeight, pos.current.viewport);
      pos.current = { ...pos.current, offset: el.scrollTop * ratio, scrollTop: el.scrollTop };
    }
    moveTo(pos.current.offset);
  }, [scrollRef, count, rowHeight, moveTo]);

  const { rows, blockTop } = drawnRows({
    count,
    rowHeight,
    viewport: pos.current.viewport,
    scrollTop: pos.current.scrollTop,
    offset: clampOffset(pos.current.offset, count, rowHeight, pos.current.viewport),
    overscan,
  });

  const scrollToIndex = useCallback(
    (index: number, align: Align) => {
      const el = scrollRef.current;
      const { count: n, rowHeight: h } = geo.current;
      if (!el || n <= 0) return;
      pos.current.viewport = el.clientHeight;
      keep.current = { index, align };
      moveTo(offsetFor(index, align, { count: n, rowHeight: h, viewport: pos.current.viewport, offset: pos.current.offset }));
    },
    [scrollRef, moveTo],
  );

  /** The row the focus is on, or was on before the list itself took it; null when it left the list. */
  const lastFocused = useCallback(() => focusedIndex.current, []);

  return { rows, blockTop, totalSize: contentHeight(count, rowHeight), scrollToIndex, lastFocused };
}

/**
 * The row a key moves the focus to in a list of count rows of buttons, from
 * the row at index; null for a key left to the page. perPage is the number
 * of rows a page key moves.
 */
export function rowKeyTarget(key: string, index: number, count: number, perPage: number): number | null {
  if (count <= 0) return null;
  const at = (i: number) => Math.max(0, Math.min(count - 1, i));
  switch (key) {
    case 'ArrowDown':
      return at(index + 1);
    case 'ArrowUp':
      return at(index - 1);
    case 'PageDown':
      return at(index + perPage);
    case 'PageUp':
      return at(index - perPage);
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    default:
      return null;
  }
}

/**
 * Keys over a list of row buttons drawn by useFixedList (each row marked with
 * data-index): the arrows, the page keys, Home and End move the focus from
 * row to row, bringing the row into view and drawing it first. Without this
 * the focus would be lost with the focused row once it scrolls out of the
 * rows drawn. On the list itself (its focused row scrolled away) they go on
 * from the row the focus was on. Answers the list's key handler.
 */
export function useRowFocus(
  scrollRef: RefObject<HTMLElement | null>,
  count: number,
  rowHeight: number,
  list: { scrollToIndex: (index: number, align: Align) => void; lastFocused: () => number | null },
) {
  const { scrollToIndex, lastFocused } = list;
  const pending = useRef<number | null>(null);
  const focusRow = useCallback(() => {
    const index = pending.current;
    if (index === null) return;
    const row = scrollRef.current?.querySelector<HTMLElement>(`[data-index="${index}"]`);
    if (!row) return;
    pending.current = null;
    row.focus({ preventScroll: true });
  }, [scrollRef]);
  // after every drawing: the row asked for may just have been drawn
  useLayoutEffect(focusRow);

  return useCallback(
    (e: ReactKeyboardEvent) => {
      if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
      const target = e.target as HTMLElement;
      const from = target === scrollRef.current ? lastFocused() : target.dataset?.index === undefined ? null : Number(target.dataset.index);
      if (from === null || !Number.isInteger(from)) return;
      const index = Math.min(from, count - 1);
      const viewport = scrollRef.current?.clientHeight ?? 0;
      const next = rowKeyTarget(e.key, index, count, Math.max(1, Math.floor(viewport / rowHeight) - 1));
      if (next === null) return;
      e.preventDefault();
      pending.current = next;
      scrollToIndex(next, 'auto');
      focusRow();
    },
    [scrollRef, count, rowHeight, scrollToIndex, lastFocused, focusRow],
  );
}
