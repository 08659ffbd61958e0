import { useEffect, useMemo, useRef, useState, type ReactNode, type RefObject } from 'react';
import { ipc } from '../ipc/IpcClient';
import type { DiffEntry, DiffKind, DiffResult } from '../ipc/types';
import { useApp, type DocumentTab } from '../state/app';
import { useFixedList } from './fixedList';
import { errorText } from '../actions/documents';

export const DIFF_ROW_HEIGHT = 24;
const DIFF_OVERSCAN = 20;

export const KINDS: DiffKind[] = ['added', 'removed', 'changed'];

export function comparable(tabs: DocumentTab[]): DocumentTab[] {
  return tabs.filter((t) => t.metadata.format === 'json' && t.metadata.node_count > 0);
}

/** Left: the active tab when comparable, else the first; right: the first other one. */
export function defaultSides(tabs: DocumentTab[], activeId: number | null): { left: number | null; right: number | null } {
  const docs = comparable(tabs);
  const left = docs.find((t) => t.docId === activeId)?.docId ?? docs[0]?.docId ?? null;
  const right = docs.find((t) => t.docId !== left)?.docId ?? null;
  return { left, right };
}

const capital = (k: string) => k[0].toUpperCase() + k.slice(1);

interface Computed {
  result: DiffResult;
  leftId: number;
  rightId: number;
}

export function DiffView() {
  const tabs = useApp((s) => s.tabs);
  const docs = comparable(tabs);
  const [sides, setSides] = useState(() => defaultSides(useApp.getState().tabs, useApp.getState().activeId));
  const [mode, setMode] = useState<'by_index' | 'by_key'>('by_index');
  const [key, setKey] = useState('id');
  const [computed, setComputed] = useState<Computed | null>(null);
  const [filter, setFilter] = useState<Record<DiffKind, boolean>>({ added: true, removed: true, changed: true });
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // Counts the comparisons that ended: each hands the keys on (see below).
  const [ran, setRan] = useState(0);
  const listRef = useRef<HTMLDivElement>(null);
  const compareRef = useRef<HTMLButtonElement>(null);
  const focusFrom = useRef<Element | null>(null);
  const entries: DiffEntry[] = useMemo(
    () => (computed ? computed.result.entries.filter((e) => filter[e.kind]) : []),
    [computed, filter],
  );

  // A comparison disables its button, which drops the focus. Once it has
  // ended, the keys go to the list it filled, or back to Compare when nothing
  // is listed; unless the user has put them somewhere else meanwhile.
  useEffect(() => {
    if (ran === 0) return;
    const at = document.activeElement;
    const from = focusFrom.current;
    focusFrom.current = null;
    if (at !== null && at !== document.body && at.isConnected && at !== from && at !== compareRef.current) return;
    const target = entries.length > 0 ? listRef.current : compareRef.current;
    target?.focus({ preventScroll: true });
  }, [ran]);

  if (docs.length < 2) {
    return (
      <div className="placeholder">
        <div>
          Open two parseable JSON documents to compare them here.
          <br />
          (JSONL/NDJSON and files with parse errors can't be diffed.)
        </div>
      </div>
    );
  }

  const compare = async () => {
    const { left, right } = sides;
    if (left === null || right === null) {
      setError('Pick two documents to compare.');
      return;
    }
    if (left === right) {
      setError('Pick two different documents.');
      return;
    }
    focusFrom.current = document.activeElement;
    setBusy(true);
    setError(null);
    try {
      const result = await ipc().run_diff(left, right, mode === 'by_key' ? { mode: 'by_key', key } : { mode: 'by_index' });
      setComputed({ result, leftId: left, rightId: right });
    } catch (err) {
      setError(errorText(err));
      setComputed(null);
    } finally {
      setBusy(false);
      setRan((n) => n + 1);
    }
  };

  const picker = (side: 'left' | 'right') => (
    <select
      className="query-history"
      aria-label={side === 'left' ? 'Left document' : 'Right document'}
      value={sides[side] ?? ''}
      onChange={(e) => setSides((s) => ({ ...s, [side]: Number(e.target.value) }))}
    >
      {sides[side] === null && <option value="" />}
      {docs.map((t) => (
        <option key={t.docId} value={t.docId}>
          {t.name}
        </option>
      ))}
    </select>
  );

  const side = (entry: DiffEntry, which: 'left' | 'right') => {
    const line = which === 'left' ? entry.left_line : entry.right_line;
    const text = which === 'left' ? entry.left : entry.right;
    return (
      <button
        type="button"
        className="diff-side"
        disabled={line === null}
        title={line === null ? 'absent' : `${which} line ${line}`}
        onClick={() => {
          if (line === null || !computed) return;
          useApp.getState().gotoLine(which === 'left' ? computed.leftId : computed.rightId, line);
        }}
      >
        {text ?? '—'}
      </button>
    );
  };

  return (
    <div className="diff">
      <div className="diff-bar">
        {picker('left')}
        <span className="diff-arrow">vs</span>
        {picker('right')}
        <select
          className="query-history"
          title="How array elements are matched"
          aria-label="Array matching"
          value={mode}
          onChange={(e) => setMode(e.target.value as 'by_index' | 'by_key')}
        >
          <option value="by_index">Arrays: by index</option>
          <option value="by_key">Arrays: by key</option>
        </select>
        {mode === 'by_key' && (
          <input
            className="search-input diff-key"
            placeholder="key"
            aria-label="key"
            value={key}
            onChange={(e) => setKey(e.target.value)}
          />
        )}
        <button ref={compareRef} type="button" className="btn primary" disabled={busy} onClick={() => void compare()}>
          {busy ? 'Comparing…' : 'Compare'}
        </button>
        {computed && (
          <div className="diff-summary">
            {KINDS.map((k) => (
              <button
                key={k}
                type="button"
                className={filter[k] ? `diff-chip ${k} on` : `diff-chip ${k}`}
                aria-pressed={filter[k]}
                onClick={() => setFilter((f) => ({ ...f, [k]: !f[k] }))}
              >
                {capital(k)} {computed.result.summary[k]}
              </button>
            ))}
            {computed.result.truncated && <span className="diff-truncated">truncated</span>}
          </div>
        )}
      </div>
      {error !== null && <div className="parse-error-banner diff-error">{error}</div>}
      <DiffRows
        listRef={listRef}
        entries={entries}
        empty={computed !== null && error === null && entries.length === 0}
        side={side}
      />
    </div>
  );
}

/**
 * The result list. Only the rows in sight are in the page: this web view lays
 * out every row it holds (about half a millisecond each on a busy machine,
 * content-visibility or not), so 20,000 rows drawn whole took tens of seconds.
 * A row does nothing itself (its sides do), so the list takes the keys: the
 * arrows scroll it by a row, the page keys by a page, Home and End to its ends.
 */
function DiffRows({
  listRef,
  entries,
  empty,
  side,
}: {
  listRef: RefObject<HTMLDivElement | null>;
  entries: DiffEntry[];
  empty: boolean;
  side: (entry: DiffEntry, which: 'left' | 'right') => ReactNode;
}) {
  const list = useFixedList(listRef, entries.length, DIFF_ROW_HEIGHT, DIFF_OVERSCAN, { scrollKeys: true });
  return (
    <div ref={listRef} className="diff-results" tabIndex={0}>
      {empty && <div className="query-empty">No differences for the current filter.</div>}
      {entries.length > 0 && (
        <div className="diff-rows" style={{ height: list.totalSize }}>
          <div className="list-block" style={{ transform: `translateY(${list.blockTop}px)` }}>
            {list.rows.map(({ index, start }) => {
              const entry = entries[index];
              return (
                <div key={index} className="diff-row" data-index={index} style={{ transform: `translateY(${start}px)` }}>
                  <span className={`diff-tag ${entry.kind}`}>{entry.kind[0].toUpperCase()}</span>
                  <span className="diff-path" title={entry.path}>
                    {entry.path}
                  </span>
                  {side(entry, 'left')}
                  <span className="diff-arrow">→</span>
                  {side(entry, 'right')}
                </div>
              );
            })}
          </div>
        </div>
      )}
    </div>
  );
}
