import { LoaderCircle, WrapText } from 'lucide-react';
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { alertBox, errorText } from '../actions/documents';
import { ipc } from '../ipc/IpcClient';
import { saveDialog } from '../platform/host';
import { useApp, type DocumentTab } from '../state/app';
import { useSettings } from '../state/settings';
import { copyText } from './clipboard';
import { scrollRatio, useFixedList } from './fixedList';
import { RAW_OVERSCAN, RAW_ROW_HEIGHT, gotoIndex, gutterWidth } from './rawLogic';
import { useEnsureRange, useRowCache, type FetchRows } from './RowCache';
import { useWrappedList } from './wrappedList';

const lineRange = (first: number, last: number) => Array.from({ length: Math.max(0, last - first + 1) }, (_, k) => first + k);

export function RawView({ tab }: { tab: DocumentTab }) {
  const docId = tab.docId;
  const [wrap, setWrap] = useState(() => useSettings.getState().wordWrap);
  const [gotoText, setGotoText] = useState('');
  const [busy, setBusy] = useState<null | 'pretty' | 'minify' | 'save'>(null);
  const rawGoto = useApp((s) => s.rawGoto);
  const scrollRef = useRef<HTMLDivElement>(null);

  const fetch: FetchRows<string> = useCallback(
    (start, count) => ipc().get_raw_lines(docId, start, count).then((r) => ({ rows: r.lines, total: r.total_lines })),
    [docId],
  );
  const cache = useRowCache(fetch, [docId]);
  const total = cache.total;

  // Unwrapped lines all have one height: a fixed list, which also reaches the
  // end of files longer than a web view's element height allows. Wrapped lines
  // vary: a list anchored on a line, which reaches every line of any file too.
  const fontSize = useSettings((s) => s.fontSize);
  const lineHeight = useSettings((s) => s.lineHeight);
  const fixedHeight = Math.max(RAW_ROW_HEIGHT, fontSize * lineHeight);
  const fixed = useFixedList(scrollRef, wrap ? 0 : cache.shownTotal, fixedHeight, RAW_OVERSCAN);
  const wrapped = useWrappedList(scrollRef, wrap ? cache.shownTotal : 0, fixedHeight, RAW_OVERSCAN);
  const scrollToIndex = (index: number, align: 'start' | 'center') => {
    if (wrap) wrapped.scrollToIndex(index, align);
    else fixed.scrollToIndex(index, align);
  };
  // The line at the top stays at the top when wrapping is switched.
  const carryLine = useRef<number | null>(null);
  const topLine = () => {
    if (wrap) return wrapped.anchor.index;
    const el = scrollRef.current;
    if (!el || cache.shownTotal <= 0) return 0;
    const ratio = scrollRatio(cache.shownTotal, fixedHeight, el.clientHeight);
    return Math.min(cache.shownTotal - 1, Math.floor((el.scrollTop * ratio) / fixedHeight));
  };
  useLayoutEffect(() => {
    const line = carryLine.current;
    carryLine.current = null;
    if (line !== null && line > 0) scrollToIndex(line, 'start');
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [wrap]);
  const first = wrap ? wrapped.first : fixed.rows.length ? fixed.rows[0].index : 0;
  const last = wrap ? wrapped.last : fixed.rows.length ? fixed.rows[fixed.rows.length - 1].index : -1;
  useEnsureRange(cache, first, last, [docId]);

  useEffect(() => {
    if (rawGoto === null || total <= 0) return;
    scrollToIndex(Math.min(rawGoto - 1, total - 1), 'center');
    useApp.getState().clearGoto();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [rawGoto, total]);

  const goTo = () => {
    const index = gotoIndex(gotoText, total);
    if (index !== null && total > 0) scrollToIndex(index, 'start');
  };

  const format = async (action: 'pretty' | 'minify') => {
    setBusy(action);
    try {
      await copyText(await ipc().format_document(docId, action === 'pretty'));
    } catch {
      // refusals (such as the memory limit) leave everything as it was
    } finally {
      setBusy(null);
    }
  };

  // The file is chosen first and the backend formats and writes it: the text
  // of a large document never travels to the page and back.
  const save = async () => {
    setBusy('save');
    try {
      const path = await saveDialog({ defaultPath: 'pretty.json', filters: [{ name: 'JSON', extensions: ['json'] }] });
      if (!path) return;
      try {
        await ipc().format_document_to(docId, true, path);
      } catch (err) {
        // a file was asked for: say why it was not written
        alertBox(`Could not save file\n\n${errorText(err)}`);
      }
    } catch {
      // no dialog: nothing to write
    } finally {
      setBusy(null);
    }
  };

  const errorLine = tab.parseError?.line ?? null;
  const gutter = gutterWidth(total);
  const parsedJson = !tab.parseError && tab.metadata.node_count > 0;

  return (
    <div className="raw-view">
      <div className="viewbar raw-bar">
        <button
          type="button"
          className={wrap ? 'btn primary' : 'btn'}
          title="Toggle word wrap"
          onClick={() => {
            carryLine.current = topLine();
            setWrap((w) => !w);
          }}
        >
          <WrapText size={14} />
          Wrap
        </button>
        <div className="raw-goto">
          <input
            className="search-input raw-goto-input"
            aria-label="Go to line"
            placeholder="Go to line"
            value={gotoText}
            onChange={(e) => setGotoText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') goTo();
            }}
          />
          <button type="button" className="btn" onClick={goTo}>
            Go
          </button>
        </div>
        {tab.parseError && (
          <button
            type="button"
            className="btn raw-error-btn"
            onClick={() => {
              if (total > 0) scrollToIndex(Math.max(0, Math.min(errorLine! - 1, total - 1)), 'center');
            }}
          >
            Jump to error (L{tab.parseError.line})
          </button>
        )}
        {parsedJson && (
          <>
            <div className="spacer" />
            <button type="button" className="btn" title="Copy pretty-printed JSON" disabled={busy !== null} onClick={() => void format('pretty')}>
              {busy === 'pretty' && <LoaderCircle size={12} className="spin" />}
              Copy pretty
            </button>
            <button type="button" className="btn" title="Copy minified JSON" disabled={busy !== null} onClick={() => void format('minify')}>
              {busy === 'minify' && <LoaderCircle size={12} className="spin" />}
              Minify
            </button>
            <button
              type="button"
              className="btn"
              title="Save formatted JSON to a file"
              disabled={busy !== null}
              aria-busy={busy === 'save'}
              onClick={() => void save()}
            >
              {busy === 'save' && <LoaderCircle size={12} className="spin" />}
              {busy === 'save' ? 'Saving…' : 'Save…'}
            </button>
          </>
        )}
      </div>
      <div className="view-area">
        <div ref={scrollRef} className={wrap ? 'scroll raw-wrap-scroll' : 'scroll'} tabIndex={0}>
          {wrap ? (
            <div className="raw-wrap-space" style={{ height: wrapped.spaceHeight }}>
              <div className="raw wrap raw-wrap-window" style={{ height: wrapped.viewport }}>
                <div ref={wrapped.blockRef} className="raw-wrap-block">
                  {lineRange(first, last).map((index) => {
                    const n = index + 1;
                    return (
                      <div
                        key={index}
                        data-index={index}
                        className={n === errorLine ? 'raw-row raw-error-line' : 'raw-row'}
                        style={{ minHeight: fixedHeight }}
                      >
                        <span className="raw-gutter" style={{ width: gutter, flexBasis: gutter }}>
                          {n}
                        </span>
                        <span className="raw-line">{cache.get(index) ?? ''}</span>
                      </div>
                    );
                  })}
                </div>
              </div>
            </div>
          ) : (
            <div className="raw raw-rows" style={{ height: fixed.totalSize }}>
              <div className="list-block" style={{ transform: `translateY(${fixed.blockTop}px)` }}>
                {fixed.rows.map((item) => {
                  const n = item.index + 1;
                  return (
                    <div
                      key={item.index}
                      data-index={item.index}
                      className={n === errorLine ? 'raw-row raw-error-line' : 'raw-row'}
                      style={{ transform: `translateY(${item.start}px)`, height: fixedHeight }}
                    >
                      <span className="raw-gutter" style={{ width: gutter, flexBasis: gutter }}>
                        {n}
                      </span>
                      <span className="raw-line">{cache.get(item.index) ?? ''}</span>
                    </div>
                  );
                })}
              </div>
            </div>
          )}
        </div>
      </div>
    </div>
  );
}
