import { useCallback, useEffect, useRef, useState, type CSSProperties } from 'react';
import { ipc } from '../ipc/IpcClient';
import type { JsonlField, JsonlRow } from '../ipc/types';
import { useApp, type DocumentTab } from '../state/app';
import { useFixedList } from './fixedList';
import { useEnsureRange, useRowCache, type FetchRows } from './RowCache';

export const RECORD_ROW_HEIGHT = 24;
export const RECORD_OVERSCAN = 20;
export const RECORD_COLUMN_WIDTH = 200;
export const RECORD_START_COLUMNS = 12;

// Monospace digits are at most 0.62 em wide in the faces the style sheet names.
const DIGIT_EM = 0.62;
const digits = (n: number) => String(Math.max(0, Math.floor(n))).length;

/**
 * Widths of the index cell (12 px type, 12 px of space on its left) and of the
 * line cell ("L" and the number in 11 px type), each at least its standard
 * width and wide enough for the largest number it shows, with 8 px to spare.
 */
export function recordCellWidths(total: number, lineCount: number): { idx: number; ln: number } {
  const idx = Math.max(56, Math.ceil(12 + digits(Math.max(0, total - 1)) * 12 * DIGIT_EM + 8));
  const ln = Math.max(40, Math.ceil((1 + digits(lineCount)) * 11 * DIGIT_EM + 8));
  return { idx, ln };
}

/** A toggle removes a shown column or appends it at the end. */
export function toggleColumn(columns: string[], name: string): string[] {
  return columns.includes(name) ? columns.filter((c) => c !== name) : [...columns, name];
}

export function RecordsView({ tab }: { tab: DocumentTab }) {
  const docId = tab.docId;
  const [fields, setFields] = useState<JsonlField[]>([]);
  const [columns, setColumns] = useState<string[]>([]);
  const [invalid, setInvalid] = useState(0);
  const [scrollLeft, setScrollLeft] = useState(0);
  const scrollRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let live = true;
    ipc()
      .jsonl_fields(docId)
      .then(
        (list) => {
          if (!live) return;
          setFields(list);
          setColumns(list.slice(0, RECORD_START_COLUMNS).map((f) => f.name));
        },
        () => undefined,
      );
    return () => {
      live = false;
    };
  }, [docId]);

  const fetch: FetchRows<JsonlRow> = useCallback(
    (start, count) =>
      ipc()
        .jsonl_window(docId, columns, start, count)
        .then((w) => {
          setInvalid(w.invalid);
          return { rows: w.rows, total: w.total };
        }),
    [docId, columns],
  );
  const cache = useRowCache(fetch, [docId, columns]);

  const list = useFixedList(scrollRef, cache.shownTotal, RECORD_ROW_HEIGHT, RECORD_OVERSCAN);
  const items = list.rows;
  const first = items.length ? items[0].index : 0;
  const last = items.length ? items[items.length - 1].index : -1;
  useEnsureRange(cache, first, last, [docId, columns]);

  const cells = recordCellWidths(cache.shownTotal, Math.max(tab.metadata.line_count, cache.shownTotal));
  const width = cells.idx + cells.ln + columns.length * RECORD_COLUMN_WIDTH;
  const sizes = { '--jsonl-idx': `${cells.idx}px`, '--jsonl-ln': `${cells.ln}px` } as CSSProperties;

  return (
    <div className="jsonl" style={sizes}>
      <div className="jsonl-bar">
        <div className="spacer" />
        <span className="jsonl-count">
          {cache.shownTotal.toLocaleString()} records
          {invalid > 0 && <span className="jsonl-invalid"> · {invalid} invalid</span>}
        </span>
        <div className="jsonl-cols">
          {fields.map((f) => (
            <button
              key={f.name}
              type="button"
              className={columns.includes(f.name) ? 'opt on' : 'opt'}
              title={`${f.count} records`}
              onClick={() => setColumns((c) => toggleColumn(c, f.name))}
            >
              {f.name}
            </button>
          ))}
        </div>
      </div>
      <div className="jsonl-head">
        <div className="jsonl-head-cols" style={{ transform: `translateX(${-scrollLeft}px)` }}>
          {columns.map((c) => (
            <div key={c} className="jsonl-th" title={c}>
              {c}
            </div>
          ))}
        </div>
      </div>
      <div ref={scrollRef} className="scroll jsonl-scroll" tabIndex={0} onScroll={(e) => setScrollLeft(e.currentTarget.scrollLeft)}>
        <div className="jsonl-rows" style={{ height: list.totalSize, minWidth: width }}>
          <div className="list-block" style={{ transform: `translateY(${list.blockTop}px)` }}>
          {items.map((item) => {
            const row = cache.get(item.index);
            return (
              <div
                key={item.index}
                className={row && !row.valid ? 'jsonl-row invalid' : 'jsonl-row'}
                style={{ transform: `translateY(${item.start}px)`, minWidth: width }}
                onClick={() => row && useApp.getState().gotoLine(docId, row.line)}
              >
                <span className="jsonl-idx">{row ? row.index : ''}</span>
                <span className="jsonl-ln">L{row ? row.line : ''}</span>
                {columns.map((c, k) => (
                  <span key={c} className="jsonl-td">
                    {row ? (row.cells[k] ?? '') : '…'}
                  </span>
                ))}
              </div>
            );
          })}
          </div>
        </div>
      </div>
    </div>
  );
}
