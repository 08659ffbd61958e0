import { act, fireEvent, render, screen } from '@testing-library/react';
import { flush, installFakeIpc, openResult } from '../test/fakeIpc';
import { fake } from '../test/fakeHost';
import { useApp } from '../state/app';
import { useSettings } from '../state/settings';
import { RawView } from './RawView';
import { RecordsView, recordCellWidths } from './RecordsView';

beforeAll(() => {
  Object.defineProperty(HTMLElement.prototype, 'clientHeight', { configurable: true, get: () => 400 });
  Object.defineProperty(HTMLElement.prototype, 'clientWidth', { configurable: true, get: () => 800 });
});
afterAll(() => {
  delete (HTMLElement.prototype as unknown as Record<string, unknown>).clientHeight;
  delete (HTMLElement.prototype as unknown as Record<string, unknown>).clientWidth;
});

function tabOf(path: string, extra = {}, parseError = false) {
  useApp.getState().openTab(openResult(path, extra, parseError));
  return useApp.getState().activeTab()!;
}

const lines = (n: number) => ({
  get_raw_lines: (a: Record<string, unknown>) => {
    const start = a.startLine as number;
    const count = Math.max(0, Math.min(a.count as number, n - start));
    return { lines: Array.from({ length: count }, (_, k) => `line ${start + k + 1}`), start_line: start, total_lines: n };
  },
});

describe('RawView', () => {
  test('a parse error offers the jump button, tints its line and no format buttons', async () => {
    installFakeIpc(lines(10));
    const { container } = render(<RawView tab={tabOf('/d/bad.json', { node_count: 0 }, true)} />);
    await act(() => flush());
    expect(screen.getByText('Jump to error (L3)')).toBeTruthy();
    expect(screen.queryByText('Copy pretty')).toBeNull();
    const tinted = container.querySelector('.raw-error-line')!;
    expect(tinted.querySelector('.raw-gutter')!.textContent).toBe('3');
    expect(tinted.querySelector('.raw-line')!.textContent).toBe('line 3');
  });

  test.each([
    ['a JSON Lines tab', '/d/a.jsonl', 0],
    ['an unparsed document', '/d/a.json', 0],
  ])('%s offers no format buttons', async (_n, path, nodes) => {
    installFakeIpc(lines(3));
    render(<RawView tab={tabOf(path, { node_count: nodes })} />);
    await act(() => flush());
    expect(screen.queryByText('Minify')).toBeNull();
  });

  test('"Save…" asks for a path and has the backend format and write it; a refusal is told', async () => {
    let refuse = false;
    let release: () => void = () => undefined;
    const ipc = installFakeIpc({
      ...lines(3),
      format_document: async () => {
        if (refuse) throw 'document is 70 MB; in-memory query/diff is limited to 64 MB (raise it in Settings)';
        await new Promise<void>((r) => (release = r));
        return null;
      },
    });
    const tab = tabOf('/d/a.json');
    render(<RawView tab={tab} />);
    await act(() => flush());
    fake.saveAnswers.push('/d/pretty.json');
    fireEvent.click(screen.getByText('Save…'));
    await act(() => flush());
    expect(fake.saveCalls).toEqual([{ defaultPath: 'pretty.json', filters: [{ name: 'JSON', extensions: ['json'] }] }]);
    // the text is written by the backend, never sent through the page
    expect(ipc.of('format_document')).toEqual([{ id: tab.docId, pretty: true, path: '/d/pretty.json' }]);
    expect(ipc.of('save_text')).toEqual([]);
    // the window shows that the save runs
    const button = screen.getByTitle('Save formatted JSON to a file') as HTMLButtonElement;
    expect(button.textContent).toBe('Saving…');
    expect(button.disabled).toBe(true);
    expect((screen.getByText('Minify') as HTMLButtonElement).disabled).toBe(true);
    await act(async () => {
      release();
      await flush();
    });
    expect(button.textContent).toBe('Save…');
    expect(fake.messages).toEqual([]);
    // cancelled: nothing is formatted
    fireEvent.click(screen.getByText('Save…'));
    await act(() => flush());
    expect(ipc.of('format_document')).toHaveLength(1);
    // refused: the chosen file is not written and the reason is shown
    refuse = true;
    fake.saveAnswers.push('/d/pretty.json');
    fireEvent.click(screen.getByText('Save…'));
    await act(() => flush());
    expect(fake.messages).toEqual(['Could not save file\n\ndocument is 70 MB; in-memory query/diff is limited to 64 MB (raise it in Settings)']);
    expect((screen.getByText('Save…') as HTMLButtonElement).disabled).toBe(false);
  });

  test('the wrap toggle starts from the setting and rawGoto is cleared once lines are known', async () => {
    useSettings.setState({ wordWrap: true });
    installFakeIpc(lines(50));
    const tab = tabOf('/d/a.json');
    useApp.getState().gotoLine(tab.docId, 40);
    const { container } = render(<RawView tab={tab} />);
    useSettings.setState({ wordWrap: false });
    await act(() => flush());
    expect(container.querySelector('.raw.wrap')).not.toBeNull();
    expect(useApp.getState().rawGoto).toBeNull();
  });
});

describe('RawView wrapped', () => {
  test('go-to and rawGoto reach a line past the element-height cap of a 5.4-million-line file', async () => {
    useSettings.setState({ wordWrap: true });
    installFakeIpc(lines(5_400_000));
    const tab = tabOf('/d/big.jsonl');
    const { container } = render(<RawView tab={tab} />);
    await act(() => flush());
    const drawn = () => [...container.querySelectorAll('.raw-row')].map((r) => Number((r as HTMLElement).dataset.index));
    act(() => useApp.getState().gotoLine(tab.docId, 5_000_001));
    await act(() => flush());
    expect(drawn()).toContain(5_000_000);
    expect(container.querySelector('[data-index="5000000"] .raw-line')!.textContent).toBe('line 5000001');
    // the scroll space never grows past the cap
    expect(parseFloat((container.querySelector('.raw-wrap-space') as HTMLElement).style.height)).toBeLessThanOrEqual(15_000_000);
    fireEvent.change(screen.getByLabelText('Go to line'), { target: { value: '5400000' } });
    fireEvent.click(screen.getByText('Go'));
    await act(() => flush());
    expect(drawn()).toContain(5_399_999);
    useSettings.setState({ wordWrap: false });
  });
});

describe('RawView wrapped, the end of a file whose lines wrap', () => {
  // Rows as the web view lays them out: a line not loaded yet is one row of
  // 20 px, a loaded one wraps onto three; each row sits below the one before.
  const rowHeight = (el: HTMLElement) => (el.querySelector('.raw-line')?.textContent ? 60 : 20);
  beforeAll(() => {
    Object.defineProperty(HTMLElement.prototype, 'offsetHeight', {
      configurable: true,
      get(this: HTMLElement) {
        return this.dataset.index === undefined ? 0 : rowHeight(this);
      },
    });
    Object.defineProperty(HTMLElement.prototype, 'offsetTop', {
      configurable: true,
      get(this: HTMLElement) {
        let top = 0;
        for (let e = this.previousElementSibling as HTMLElement | null; e; e = e.previousElementSibling as HTMLElement | null) top += e.offsetHeight;
        return this.dataset.index === undefined ? 0 : top;
      },
    });
  });
  afterAll(() => {
    delete (HTMLElement.prototype as unknown as Record<string, unknown>).offsetHeight;
    delete (HTMLElement.prototype as unknown as Record<string, unknown>).offsetTop;
  });

  /** Top and bottom of a drawn line in the 400 px view, or null when not drawn. */
  const placeOf = (container: HTMLElement, index: number) => {
    const row = container.querySelector<HTMLElement>(`.raw-row[data-index="${index}"]`);
    if (!row) return null;
    const shift = Number(/translateY\((-?[\d.]+)px\)/.exec((container.querySelector('.raw-wrap-block') as HTMLElement).style.transform)![1]);
    return { top: row.offsetTop + shift, bottom: row.offsetTop + shift + row.offsetHeight, text: row.querySelector('.raw-line')!.textContent };
  };

  test.each([
    ['go to a line past the end', 'goto'],
    ['rawGoto of the last line (centred)', 'rawGoto'],
    ['End', 'end'],
    ['the scroll bar at its bottom', 'bar'],
  ])('%s shows the last line whole at the bottom once the lines near the end have loaded', async (_n, how) => {
    useSettings.setState({ wordWrap: true });
    const n = 20_000;
    installFakeIpc(lines(n));
    const tab = tabOf('/d/wrapped.json');
    const { container } = render(<RawView tab={tab} />);
    await act(() => flush());
    const scroll = container.querySelector('.raw-view .scroll') as HTMLElement;
    if (how === 'goto') {
      fireEvent.change(screen.getByLabelText('Go to line'), { target: { value: String(n + 1) } });
      fireEvent.keyDown(screen.getByLabelText('Go to line'), { key: 'Enter' });
    } else if (how === 'rawGoto') {
      act(() => useApp.getState().gotoLine(tab.docId, n));
    } else if (how === 'end') {
      fireEvent.keyDown(scroll, { key: 'End' });
    } else {
      const space = parseFloat((container.querySelector('.raw-wrap-space') as HTMLElement).style.height);
      act(() => {
        scroll.scrollTop = space - 400;
        scroll.dispatchEvent(new Event('scroll'));
      });
    }
    await act(() => flush(10));
    const last = placeOf(container, n - 1);
    expect(last).toEqual({ top: 340, bottom: 400, text: `line ${n}` });
    // the lines above it follow on without a gap
    expect(placeOf(container, n - 2)).toEqual({ top: 280, bottom: 340, text: `line ${n - 1}` });
    useSettings.setState({ wordWrap: false });
  });

  test('a line gone to near the end stays at the top once the lines below it fill the view', async () => {
    useSettings.setState({ wordWrap: true });
    const n = 20_000;
    installFakeIpc(lines(n));
    const { container } = render(<RawView tab={tabOf('/d/wrapped.json')} />);
    await act(() => flush());
    // 10 lines of 60 px below its top fill the 400 px; as one-row lines they did not
    fireEvent.change(screen.getByLabelText('Go to line'), { target: { value: String(n - 9) } });
    fireEvent.click(screen.getByText('Go'));
    await act(() => flush(10));
    expect(placeOf(container, n - 10)).toEqual({ top: 0, bottom: 60, text: `line ${n - 9}` });
    useSettings.setState({ wordWrap: false });
  });
});

describe('RecordsView', () => {
  const fields = Array.from({ length: 14 }, (_, i) => ({ name: `f${i}`, count: 10 - (i % 3) }));
  function backend() {
    return installFakeIpc({
      jsonl_fields: () => fields,
      jsonl_window: (a) => ({
        rows: [
          { index: 0, line: 1, valid: true, cells: (a.columns as string[]).map((c) => `${c}-0`) },
          { index: 1, line: 2, valid: false, cells: (a.columns as string[]).map(() => null) },
        ],
        total: 2,
        invalid: 1,
      }),
    });
  }

  test('shows the first 12 fields, toggles a 13th at the end and refetches', async () => {
    const ipc = backend();
    const tab = tabOf('/d/a.jsonl');
    const { container } = render(<RecordsView tab={tab} />);
    await act(() => flush());
    const first = ipc.of('jsonl_window')[0];
    expect(first).toEqual({ id: tab.docId, columns: [], offset: 0, limit: 200 });
    const heads = () => [...container.querySelectorAll('.jsonl-th')].map((h) => h.textContent);
    expect(heads()).toEqual(fields.slice(0, 12).map((f) => f.name));
    expect(screen.getByText('f13').getAttribute('title')).toBe('9 records');
    fireEvent.click(screen.getByText('f13'));
    await act(() => flush());
    expect(heads()).toEqual([...fields.slice(0, 12).map((f) => f.name), 'f13']);
    expect(ipc.of('jsonl_window').at(-1)).toMatchObject({ columns: [...fields.slice(0, 12).map((f) => f.name), 'f13'], offset: 0 });
    expect(container.querySelector('.jsonl-bar')!.textContent).toContain('2 records · 1 invalid');
    // pushed to the right end: the record count, then the field toggles
    expect([...container.querySelector('.jsonl-bar')!.children].map((c) => c.className)).toEqual(['spacer', 'jsonl-count', 'jsonl-cols']);
    expect(container.querySelectorAll('.jsonl-row.invalid')).toHaveLength(1);
  });

  test.each([
    ['small files keep the standard widths', 2, 3, { idx: 56, ln: 40 }],
    ['five million records, line 5,000,001', 5_000_001, 5_000_001, { idx: 73, ln: 63 }],
    ['ten-digit line numbers', 10, 4_000_000_000, { idx: 56, ln: 84 }],
  ])('index and line cells fit the largest number: %s', (_n, total, lines, widths) => {
    expect(recordCellWidths(total, lines)).toEqual(widths);
  });

  test('the cells and the header inset take those widths', async () => {
    installFakeIpc({
      jsonl_fields: () => [{ name: 'a', count: 1 }],
      jsonl_window: () => ({ rows: [{ index: 0, line: 1, valid: true, cells: ['x'] }], total: 5_000_001, invalid: 0 }),
    });
    const tab = tabOf('/d/big.jsonl', { line_count: 5_000_001 });
    const { container } = render(<RecordsView tab={tab} />);
    await act(() => flush());
    const root = container.querySelector('.jsonl') as HTMLElement;
    expect(root.style.getPropertyValue('--jsonl-idx')).toBe('73px');
    expect(root.style.getPropertyValue('--jsonl-ln')).toBe('63px');
    expect((container.querySelector('.jsonl-row') as HTMLElement).style.minWidth).toBe(`${73 + 63 + 200}px`);
  });

  test('a click on a record opens its line in the raw view', async () => {
    backend();
    const tab = tabOf('/d/a.jsonl');
    const { container } = render(<RecordsView tab={tab} />);
    await act(() => flush());
    fireEvent.click(container.querySelectorAll('.jsonl-row')[1]);
    expect(useApp.getState().activeTab()?.viewMode).toBe('raw');
    expect(useApp.getState().rawGoto).toBe(2);
  });
});
