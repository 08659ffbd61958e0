import { useLayoutEffect, useReducer, useRef } from 'react';

export const PAGE_SIZE = 200;

export interface RowPage<T> {
  rows: T[];
  total: number;
}

export type FetchRows<T> = (start: number, count: number) => Promise<RowPage<T>>;

/** The span ensureRange asks for: the pages holding first..last plus one page more. */
export function pageSpan(first: number, last: number): { start: number; count: number } {
  const start = Math.max(0, Math.floor(first / PAGE_SIZE) * PAGE_SIZE);
  const count = Math.ceil((last - start + 1) / PAGE_SIZE) * PAGE_SIZE + PAGE_SIZE;
  return { start, count };
}

/**
 * A paged cache of row windows. Rows stay until a reset; one request per start
 * index is in flight at a time; answers to requests made before the last reset
 * are dropped so they cannot fill the rows of a new key.
 */
export class RowCache<T> {
  total = 0;
  /** The total before the last reset, kept for drawing until the first answer after it. */
  private heldTotal = 0;
  private rows = new Map<number, T>();
  private inFlight = new Set<number>();
  private generation = 0;

  constructor(
    private fetch: FetchRows<T>,
    private onChange: () => void,
  ) {}

  setFetch(fetch: FetchRows<T>): void {
    this.fetch = fetch;
  }

  get(index: number): T | undefined {
    return this.rows.get(index);
  }

  /** The length to draw: the total, or while the first page after a reset is pending, the one before. */
  get shownTotal(): number {
    return this.total > 0 ? this.total : this.heldTotal;
  }

  has(index: number): boolean {
    return this.rows.has(index);
  }

  ensureRange(first: number, last: number): void {
    let loaded = true;
    for (let i = first; i <= last; i++) {
      if (!this.rows.has(i)) {
        loaded = false;
        break;
      }
    }
    if (loaded) return;
    const { start, count } = pageSpan(first, last);
    this.load(start, count);
  }

  reset(): void {
    if (this.total > 0) this.heldTotal = this.total;
    this.rows.clear();
    this.inFlight.clear();
    this.total = 0;
    this.generation++;
  }

  /** Fetches rows from start on, unless a request with that start is under way. */
  load(start: number, count: number): void {
    if (this.inFlight.has(start)) return;
    this.inFlight.add(start);
    const generation = this.generation;
    let pending: Promise<RowPage<T>>;
    try {
      pending = this.fetch(start, count);
    } catch {
      this.inFlight.delete(start);
      return;
    }
    pending.then(
      (page) => {
        if (generation !== this.generation) return;
        this.inFlight.delete(start);
        this.total = page.total;
        this.heldTotal = 0;
        page.rows.forEach((row, k) => this.rows.set(start + k, row));
        this.onChange();
      },
      () => {
        if (generation === this.generation) this.inFlight.delete(start);
      },
    );
  }
}

/**
 * A RowCache for a component: reset and first page on creation and whenever
 * the key changes; every stored answer redraws the component.
 */
export function useRowCache<T>(fetch: FetchRows<T>, key: ReadonlyArray<unknown>): RowCache<T> {
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const ref = useRef<RowCache<T> | null>(null);
  if (ref.current === null) ref.current = new RowCache<T>(fetch, redraw);
  const cache = ref.current;
  cache.setFetch(fetch);
  const keyText = JSON.stringify(key);
  // Before the views' own requests for the rows in sight (useEnsureRange), so
  // those go out under the new key.
  useLayoutEffect(() => {
    cache.reset();
    cache.load(0, PAGE_SIZE);
    redraw();
    return () => cache.reset();
  }, [cache, keyText]);
  return cache;
}

/**
 * Asks the cache for the rows being drawn whenever they, the key or the total
 * change. Asked before the frame is painted, not after: the answer can then be
 * drawn in the very next frame after a scroll stops.
 */
export function useEnsureRange(cache: RowCache<unknown>, first: number, last: number, key: ReadonlyArray<unknown>): void {
  const keyText = JSON.stringify(key);
  const total = cache.total;
  useLayoutEffect(() => {
    if (total > 0 && last >= first && first >= 0) cache.ensureRange(first, Math.min(last, total - 1));
  }, [cache, first, last, total, keyText]);
}
