import { useLayoutEffect, useRef, useState } from 'react';
import { ipc } from '../ipc/IpcClient';
import type { NodeRow } from '../ipc/types';
import { saveDialog } from '../platform/host';
import { useActiveTab, useApp } from '../state/app';
import { copyText } from './clipboard';
import { HIT_ROW_HEIGHT, NO_TREE } from './SearchPanel';
import { useFixedList, useRowFocus } from './fixedList';
import { errorText } from '../actions/documents';

export const QUERY_ROW_LIMIT = 5000;

/** "2 matches · 14 ms", "1 match (truncated) · 3 ms". */
export function summaryText(count: number, truncated: boolean, ms: number): string {
  return `${count} match${count === 1 ? '' : 'es'}${truncated ? ' (truncated)' : ''} · ${ms} ms`;
}

interface Outcome {
  rows: NodeRow[];
  count: number;
  ms: number;
  truncated: boolean;
}

export function QueryView() {
  const tab = useActiveTab();
  const docId = tab?.docId ?? -1;
  const history = useApp((s) => s.queryHistory[docId]);
  const [expr, setExpr] = useState('$');
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  if (!tab) return null;

  const run = async () => {
    if (tab.metadata.node_count === 0) {
      setError(NO_TREE);
      return;
    }
    setRunning(true);
    setError(null);
    const expression = expr;
    try {
      const r = await ipc().run_query(docId, expression, QUERY_ROW_LIMIT);
      setOutcome({ rows: r.nodes, count: r.count, ms: r.execution_ms, truncated: r.truncated });
      useApp.getState().pushQuery(docId, expression);
    } catch (err) {
      setError(errorText(err));
      setOutcome(null);
    } finally {
      setRunning(false);
    }
  };

  const copyPaths = async () => {
    if (!outcome) return;
    try {
      const paths = await Promise.all(outcome.rows.map((r) => ipc().get_node_path(docId, r.id)));
      await copyText(paths.map((p) => p.path).join('\n'));
    } catch {
      // nothing copied
    }
  };

  const copyResult = async () => {
    try {
      await copyText(await ipc().export_query(docId, expr, 'json'));
    } catch {
      // nothing copied
    }
  };

  const exportTo = async (format: 'json' | 'jsonl') => {
    try {
      const text = await ipc().export_query(docId, expr, format);
      const path = await saveDialog({
        defaultPath: `query-result.${format}`,
        filters: [{ name: format.toUpperCase(), extensions: [format] }],
      });
      if (path) await ipc().save_text(path, text);
    } catch (err) {
      setError(errorText(err));
    }
  };

  return (
    <div className="query">
      <div className="query-editor">
        <textarea
          className="query-input"
          spellCheck={false}
          placeholder="JSONPath, e.g. $.store.book[*].author"
          aria-label="JSONPath"
          value={expr}
          onChange={(e) => setExpr(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
              e.preventDefault();
              void run();
            }
          }}
        />
        <div className="query-actions">
          <button type="button" className="btn primary" disabled={running} onClick={() => void run()}>
            {running ? 'Running…' : 'Run'}
          </button>
          <button type="button" className="btn" disabled title="Queries run locally and return immediately">
            Cancel
          </button>
          {history && history.length > 0 && (
            <select
              className="query-history"
              aria-label="History"
              value=""
              onChange={(e) => {
                if (e.target.value !== '') setExpr(history[Number(e.target.value)]);
              }}
            >
              <option value="">History…</option>
              {history.map((h, i) => (
                <option key={h} value={i}>
                  {h}
                </option>
              ))}
            </select>
          )}
          <div className="spacer" />
          {outcome && <span className="query-meta">{summaryText(outcome.count, outcome.truncated, outcome.ms)}</span>}
        </div>
        {outcome && outcome.rows.length > 0 && (
          <div className="query-actions">
            <button type="button" className="btn" onClick={() => void copyPaths()}>
              Copy paths
            </button>
            <button type="button" className="btn" onClick={() => void copyResult()}>
              Copy result
            </button>
            <button type="button" className="btn" onClick={() => void exportTo('json')}>
              Export JSON
            </button>
            <button type="button" className="btn" onClick={() => void exportTo('jsonl')}>
              Export JSONL
            </button>
          </div>
        )}
      </div>
      {error !== null && <div className="parse-error-banner query-error">{error}</div>}
      {outcome && outcome.rows.length > 0 ? (
        <QueryRows rows={outcome.rows} onPick={(row) => useApp.getState().gotoNode(docId, row.id)} />
      ) : (
        <div className="query-results">
          {!outcome && error === null && (
            <div className="query-empty">
              Enter a JSONPath and press Run (⌘/Ctrl+Enter).
              <br />
              Examples: <code>$</code> (root), <code>$[*]</code> (array items), <code>$.store.book[*].author</code>,{' '}
              <code>$..price</code>
            </div>
          )}
          {outcome && outcome.count === 0 && error === null && (
            <div className="query-empty">
              No matches for <code>{expr}</code>. If the root is an array, try <code>$[*]</code>.
            </div>
          )}
        </div>
      )}
    </div>
  );
}

const QUERY_OVERSCAN = 20;

/**
 * The result rows. Only the rows in sight are in the page: this web view lays
 * out every row it holds, so 5,000 rows drawn whole froze the window for
 * seconds. A new result starts at its first row.
 */
function QueryRows({ rows, onPick }: { rows: NodeRow[]; onPick: (row: NodeRow) => void }) {
  const listRef = useRef<HTMLDivElement>(null);
  const list = useFixedList(listRef, rows.length, HIT_ROW_HEIGHT, QUERY_OVERSCAN);
  const { scrollToIndex } = list;
  useLayoutEffect(() => scrollToIndex(0, 'start'), [rows, scrollToIndex]);
  const onKeyDown = useRowFocus(listRef, rows.length, HIT_ROW_HEIGHT, list);
  return (
    <div ref={listRef} className="query-results query-list" onKeyDown={onKeyDown}>
      <div className="hit-rows" style={{ height: list.totalSize }}>
        <div className="list-block" style={{ transform: `translateY(${list.blockTop}px)` }}>
          {list.rows.map(({ index, start }) => {
            const row = rows[index];
            return (
              <button
                key={`${row.id}:${index}`}
                type="button"
                data-index={index}
                className="search-hit"
                style={{ transform: `translateY(${start}px)` }}
                title={`Reveal in tree · line ${row.line}`}
                onClick={() => onPick(row)}
              >
                <span className="hit-kind value">{row.value_type[0].toUpperCase()}</span>
                <span className={`query-preview ${row.value_type}`}>{row.preview}</span>
                <span className="hit-line">L{row.line}</span>
              </button>
            );
          })}
        </div>
      </div>
    </div>
  );
}
