import { ChevronDown, ChevronUp, X } from 'lucide-react';
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { ipc } from '../ipc/IpcClient';
import type { SearchHit } from '../ipc/types';
import { useApp, type DocumentTab } from '../state/app';
import { useSettings } from '../state/settings';
import { errorText } from '../actions/documents';
import { useFixedList, useRowFocus } from './fixedList';

export const NO_TREE = 'Document has no parsed tree (open it in Raw view).';

/** Height of a row of the hit list and of the query view's result list. */
export const HIT_ROW_HEIGHT = 22;
const HIT_OVERSCAN = 10;

/** "3/12", "3/12+" with hits; "0" after a search that found nothing; else empty. */
export function counterText(hits: number, selected: number, truncated: boolean, query: string, searched: boolean): string {
  if (hits > 0) return `${selected + 1}/${hits}${truncated ? '+' : ''}`;
  return query !== '' && searched ? '0' : '';
}

/** The index one step of d away, wrapping both ways. */
export function stepIndex(selected: number, d: number, n: number): number {
  return (selected + d + n) % n;
}

type Toggle = 'keys' | 'values' | 'caseSensitive' | 'exact' | 'regex';
const TOGGLES: Array<[Toggle, string, string]> = [
  ['keys', 'Keys', 'Keys'],
  ['values', 'Values', 'Values'],
  ['caseSensitive', 'Aa', 'Case sensitive'],
  ['exact', 'Exact', 'Exact'],
  ['regex', '.*', 'Regular expression'],
];

export function SearchPanel({ tab }: { tab: DocumentTab }) {
  const [query, setQuery] = useState('');
  const [opts, setOpts] = useState<Record<Toggle, boolean>>({
    keys: true,
    values: true,
    caseSensitive: false,
    exact: false,
    regex: false,
  });
  const [hits, setHits] = useState<SearchHit[]>([]);
  const [truncated, setTruncated] = useState(false);
  const [duration, setDuration] = useState<number | null>(null);
  const [selected, setSelected] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [searched, setSearched] = useState(false);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);

  // The focus stays in the query field, so Enter keeps stepping through the hits.
  const goTo = (hit: SearchHit) => {
    useApp.getState().gotoNode(tab.docId, hit.node_id, false);
    input.current?.focus();
  };

  const search = async () => {
    if (tab.metadata.node_count === 0) {
      setError(NO_TREE);
      return;
    }
    if (query === '') {
      setHits([]);
      setDuration(null);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const r = await ipc().run_search(tab.docId, {
        query,
        in_keys: opts.keys,
        in_values: opts.values,
        case_sensitive: opts.caseSensitive,
        exact: opts.exact,
        regex: opts.regex,
        subtree_root: null,
        limit: useSettings.getState().searchLimit,
      });
      setHits(r.results);
      setTruncated(r.truncated);
      setDuration(r.duration_ms);
      setSelected(0);
      setSearched(true);
      if (r.results.length > 0) goTo(r.results[0]);
    } catch (err) {
      setError(errorText(err));
      setHits([]);
    } finally {
      setBusy(false);
    }
  };

  const step = (d: number) => {
    if (hits.length === 0) return;
    const next = stepIndex(selected, d, hits.length);
    setSelected(next);
    goTo(hits[next]);
  };

  return (
    <div className="search-panel" role="dialog" aria-label="Search">
      <div className="search-row">
        <input
          ref={input}
          className="search-input"
          placeholder="Search keys and values…"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              if (hits.length > 0 && query !== '') step(e.shiftKey ? -1 : 1);
              else void search();
            } else if (e.key === 'Escape') {
              useApp.getState().toggleSearch(false);
            }
          }}
        />
        <button type="button" className="btn" disabled={busy} onClick={() => void search()}>
          {busy ? '…' : 'Search'}
        </button>
        <button type="button" className="btn icon" aria-label="Previous" onClick={() => step(-1)}>
          <ChevronUp size={14} />
        </button>
        <button type="button" className="btn icon" aria-label="Next" onClick={() => step(1)}>
          <ChevronDown size={14} />
        </button>
        <span className="search-count">{counterText(hits.length, selected, truncated, query, searched)}</span>
        <button
          type="button"
          className="btn icon"
          aria-label="Close search"
          onClick={() => useApp.getState().toggleSearch(false)}
        >
          <X size={14} />
        </button>
      </div>
      <div className="search-opts">
        {TOGGLES.map(([id, label, tip]) => (
          <button
            key={id}
            type="button"
            className={opts[id] ? 'opt on' : 'opt'}
            aria-pressed={opts[id]}
            title={tip}
            onClick={() => setOpts((o) => ({ ...o, [id]: !o[id] }))}
          >
            {label}
          </button>
        ))}
        {duration !== null && error === null && <span className="search-meta">{duration} ms</span>}
      </div>
      {error !== null && <div className="search-error">{error}</div>}
      {hits.length > 0 && (
        <HitList
          hits={hits}
          selected={selected}
          onPick={(i) => {
            setSelected(i);
            goTo(hits[i]);
          }}
        />
      )}
    </div>
  );
}

/**
 * The hit list. Only the rows in sight are in the page: this web view lays
 * out every row it holds, so 20,000 hits drawn whole froze the window for
 * seconds. The selected hit is kept in view.
 */
function HitList({ hits, selected, onPick }: { hits: SearchHit[]; selected: number; onPick: (index: number) => void }) {
  const listRef = useRef<HTMLDivElement>(null);
  const list = useFixedList(listRef, hits.length, HIT_ROW_HEIGHT, HIT_OVERSCAN);
  const { scrollToIndex } = list;
  useLayoutEffect(() => scrollToIndex(selected, 'auto'), [selected, hits, scrollToIndex]);
  const onKeyDown = useRowFocus(listRef, hits.length, HIT_ROW_HEIGHT, list);
  return (
    <div ref={listRef} className="search-results" onKeyDown={onKeyDown}>
      <div className="hit-rows" style={{ height: list.totalSize }}>
        <div className="list-block" style={{ transform: `translateY(${list.blockTop}px)` }}>
          {list.rows.map(({ index, start }) => {
            const hit = hits[index];
            return (
              <button
                key={`${hit.node_id}:${hit.match_kind}`}
                type="button"
                data-index={index}
                className={index === selected ? 'search-hit selected' : 'search-hit'}
                style={{ transform: `translateY(${start}px)` }}
                title={hit.path}
                onClick={() => onPick(index)}
              >
                <span className={hit.match_kind === 'value' ? 'hit-kind value' : 'hit-kind'}>
                  {hit.match_kind === 'value' ? 'V' : 'K'}
                </span>
                <span className="hit-path">{hit.path}</span>
                <span className={`hit-preview ${hit.value_type}`}>{hit.preview}</span>
                <span className="hit-line">L{hit.line}</span>
              </button>
            );
          })}
        </div>
      </div>
    </div>
  );
}
