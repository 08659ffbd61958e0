import { act, fireEvent, render, screen } from '@testing-library/react';
import { flush, installFakeIpc, openResult } from '../test/fakeIpc';
import { fake } from '../test/fakeHost';
import type { SearchHit } from '../ipc/types';
import { useApp } from '../state/app';
import { DiffView, defaultSides } from './DiffView';
import { QueryView, summaryText } from './QueryView';
import { NO_TREE, SearchPanel, counterText, stepIndex } from './SearchPanel';

const app = () => useApp.getState();
const open = (path: string, extra = {}, parseError = false) => {
  const r = openResult(path, extra, parseError);
  app().openTab(r);
  return app().tabs.find((t) => t.docId === r.id)!;
};

// The lists draw the rows in sight: every scroll area is 480 px high here.
beforeAll(() => {
  Object.defineProperty(HTMLElement.prototype, 'clientHeight', { configurable: true, get: () => 480 });
});
afterAll(() => {
  delete (HTMLElement.prototype as unknown as Record<string, unknown>).clientHeight;
});

test.each([
  [3, 0, false, 'x', true, '1/3'],
  [12, 2, true, 'x', true, '3/12+'],
  [0, 0, false, 'x', true, '0'],
  [0, 0, false, '', true, ''],
  [0, 0, false, 'x', false, ''],
])('counter with %i hits, selected %i, truncated %s, query %j, searched %s: %j', (n, sel, tr, q, s, text) => {
  expect(counterText(n, sel, tr, q, s)).toBe(text);
});

test('stepping wraps both ways', () => {
  expect(stepIndex(2, 1, 3)).toBe(0);
  expect(stepIndex(0, -1, 3)).toBe(2);
  expect(stepIndex(1, 1, 3)).toBe(2);
});

describe('SearchPanel', () => {
  const hit = (node_id: number, match_kind: 'key' | 'value'): SearchHit => ({
    node_id,
    path: `$.n${node_id}`,
    pointer: `/n${node_id}`,
    value_type: 'string',
    preview: '"v"',
    line: node_id,
    match_kind,
  });

  test('searches with the options, reveals the first hit, lists K and V of one node and steps', async () => {
    const ipc = installFakeIpc({ run_search: () => ({ results: [hit(5, 'key'), hit(5, 'value'), hit(9, 'value')], truncated: false, duration_ms: 4 }) });
    const tab = open('/d/a.json');
    render(<SearchPanel tab={tab} />);
    const field = screen.getByPlaceholderText('Search keys and values…');
    expect(document.activeElement).toBe(field);
    fireEvent.change(field, { target: { value: 'Name ' } });
    fireEvent.click(screen.getByText('Aa'));
    fireEvent.keyDown(field, { key: 'Enter' });
    await act(() => flush());
    expect(ipc.of('run_search')).toEqual([
      {
        id: tab.docId,
        options: { query: 'Name ', in_keys: true, in_values: true, case_sensitive: true, exact: false, regex: false, subtree_root: null, limit: 1000 },
      },
    ]);
    expect(screen.getByText('1/3')).toBeTruthy();
    expect(app().treeReveal).toMatchObject({ docId: tab.docId, nodeId: 5 });
    expect([...document.querySelectorAll('.hit-kind')].map((b) => b.textContent)).toEqual(['K', 'V', 'V']);
    expect(screen.getByText('4 ms')).toBeTruthy();
    fireEvent.keyDown(field, { key: 'Enter', shiftKey: true });
    expect(screen.getByText('3/3')).toBeTruthy();
    expect(app().treeReveal?.nodeId).toBe(9);
    fireEvent.click(screen.getByLabelText('Next'));
    expect(screen.getByText('1/3')).toBeTruthy();
    expect(ipc.of('run_search')).toHaveLength(1);
    // Reveals from the panel leave the focus in its field, even after a click on a hit.
    expect(app().treeReveal?.focusTree).toBe(false);
    const third = screen.getByTitle('$.n9');
    third.focus();
    fireEvent.click(third);
    expect(screen.getByText('3/3')).toBeTruthy();
    expect(document.activeElement).toBe(field);
  });

  test('20,000 hits put only the rows in sight into the page; the selected hit is drawn and in view after each step', async () => {
    const n = 20_000;
    installFakeIpc({ run_search: () => ({ results: Array.from({ length: n }, (_, i) => hit(i, 'value')), truncated: false, duration_ms: 3 }) });
    const tab = open('/d/a.json');
    render(<SearchPanel tab={tab} />);
    const field = screen.getByPlaceholderText('Search keys and values…');
    fireEvent.change(field, { target: { value: 'v' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    await act(() => flush());
    const list = document.querySelector('.search-results') as HTMLElement;
    const selected = () => document.querySelector('.search-hit.selected') as HTMLElement | null;
    const inView = (index: number) => list.scrollTop <= index * 22 && (index + 1) * 22 <= list.scrollTop + list.clientHeight;
    expect(document.querySelectorAll('.search-hit').length).toBeLessThan(60);
    expect(screen.getByText(`1/${n}`)).toBeTruthy();
    expect(selected()?.title).toBe('$.n0');
    // from the first back round to the last, then on to the first again
    const steps: Array<[boolean, number]> = [[true, n - 1], [true, n - 2], [false, n - 1], [false, 0], [false, 1]];
    for (const [back, index] of steps) {
      fireEvent.keyDown(field, { key: 'Enter', shiftKey: back });
      expect(screen.getByText(`${index + 1}/${n}`)).toBeTruthy();
      expect(selected()?.title).toBe(`$.n${index}`);
      expect(inView(index)).toBe(true);
      expect(app().treeReveal?.nodeId).toBe(index);
      expect(document.querySelectorAll('.search-hit').length).toBeLessThan(60);
    }
    fireEvent.click(screen.getByLabelText('Previous'));
    expect(selected()?.title).toBe('$.n0');
    fireEvent.click(screen.getByTitle('$.n4'));
    expect(screen.getByText(`5/${n}`)).toBeTruthy();
    expect(app().treeReveal?.nodeId).toBe(4);
  });

  test.each([
    ['a JSON Lines tab', '/d/a.jsonl', false],
    ['a tab with a parse error', '/d/a.json', true],
  ])('%s shows the no-tree message and sends nothing', async (_n, path, pe) => {
    const ipc = installFakeIpc();
    render(<SearchPanel tab={open(path, { node_count: 0 }, pe)} />);
    fireEvent.change(screen.getByPlaceholderText('Search keys and values…'), { target: { value: 'x' } });
    fireEvent.click(screen.getByText('Search'));
    await act(() => flush());
    expect(screen.getByText(NO_TREE)).toBeTruthy();
    expect(ipc.of('run_search')).toEqual([]);
  });

  test('a failure shows the text as received and empties the hits', async () => {
    let fail = false;
    installFakeIpc({
      run_search: () => {
        if (fail) throw 'invalid regular expression: missing )';
        return { results: [hit(1, 'key')], truncated: true, duration_ms: 1 };
      },
    });
    render(<SearchPanel tab={open('/d/a.json')} />);
    const field = screen.getByPlaceholderText('Search keys and values…');
    fireEvent.change(field, { target: { value: '(' } });
    fireEvent.click(screen.getByText('Search'));
    await act(() => flush());
    expect(screen.getByText('1/1+')).toBeTruthy();
    fail = true;
    fireEvent.click(screen.getByText('Search'));
    await act(() => flush());
    expect(screen.getByText('invalid regular expression: missing )')).toBeTruthy();
    expect(document.querySelectorAll('.search-hit')).toHaveLength(0);
    expect(screen.queryByText('1 ms')).toBeNull();
  });
});

describe('QueryView', () => {
  test.each([
    [0, false, 3, '0 matches · 3 ms'],
    [1, false, 0, '1 match · 0 ms'],
    [5001, true, 14, '5001 matches (truncated) · 14 ms'],
  ])('summary of %i', (count, tr, ms, text) => {
    expect(summaryText(count, tr, ms)).toBe(text);
  });

  test('runs the text as typed, lists rows, fills history and shows the no-match help', async () => {
    let count = 2;
    const ipc = installFakeIpc({
      run_query: () => ({
        nodes: count ? [{ ...row(), id: 3, value_type: 'number', preview: '1' }] : [],
        count,
        execution_ms: 7,
        truncated: false,
      }),
    });
    const tab = open('/d/a.json');
    render(<QueryView />);
    expect(screen.getByText(/Enter a JSONPath and press Run/)).toBeTruthy();
    const editor = screen.getByLabelText('JSONPath');
    fireEvent.change(editor, { target: { value: ' $..price ' } });
    fireEvent.keyDown(editor, { key: 'Enter', ctrlKey: true });
    await act(() => flush());
    expect(ipc.of('run_query')).toEqual([{ id: tab.docId, expr: ' $..price ', limit: 5000 }]);
    expect(screen.getByText('2 matches · 7 ms')).toBeTruthy();
    expect(screen.getByTitle('Reveal in tree · line 1').textContent).toBe('N1L1');
    expect(app().queryHistory[tab.docId]).toEqual([' $..price ']);
    count = 0;
    fireEvent.change(editor, { target: { value: '$.nothing' } });
    fireEvent.click(screen.getByText('Run'));
    await act(() => flush());
    expect(document.querySelector('.query-empty')!.textContent).toBe('No matches for $.nothing. If the root is an array, try $[*].');
    expect((screen.getByText('Cancel') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(screen.getByLabelText('History'), { target: { value: '1' } });
    expect((editor as HTMLTextAreaElement).value).toBe(' $..price ');
    expect(ipc.of('run_query')).toHaveLength(2);
  });

  test('an export failure shows in the banner; a cancelled dialog writes nothing', async () => {
    let fail = true;
    const ipc = installFakeIpc({
      run_query: () => ({ nodes: [row()], count: 1, execution_ms: 0, truncated: false }),
      export_query: () => {
        if (fail) throw 'document is larger than the query/diff memory limit';
        return '1\n2';
      },
    });
    open('/d/a.json');
    render(<QueryView />);
    fireEvent.click(screen.getByText('Run'));
    await act(() => flush());
    fireEvent.click(screen.getByText('Export JSONL'));
    await act(() => flush());
    expect(screen.getByText('document is larger than the query/diff memory limit')).toBeTruthy();
    fail = false;
    fake.saveAnswers.push(null);
    fireEvent.click(screen.getByText('Export JSONL'));
    await act(() => flush());
    expect(fake.saveCalls.at(-1)).toEqual({ defaultPath: 'query-result.jsonl', filters: [{ name: 'JSONL', extensions: ['jsonl'] }] });
    expect(ipc.of('save_text')).toEqual([]);
  });
});

describe('QueryView with 5,000 rows', () => {
  test('puts only the rows in sight into the page; the keys reach the last row, which reveals its node', async () => {
    const nodes = Array.from({ length: 5000 }, (_, i) => ({ ...row(), id: 100 + i, line: i + 1, preview: `${i}` }));
    installFakeIpc({ run_query: () => ({ nodes, count: 20_000, execution_ms: 9, truncated: true }) });
    const tab = open('/d/a.json');
    render(<QueryView />);
    fireEvent.click(screen.getByText('Run'));
    await act(() => flush());
    expect(screen.getByText('20000 matches (truncated) · 9 ms')).toBeTruthy();
    const rows = () => [...document.querySelectorAll<HTMLElement>('.query-results .search-hit')];
    expect(rows().length).toBeLessThan(80);
    expect(rows()[0].title).toBe('Reveal in tree · line 1');
    rows()[0].focus();
    fireEvent.keyDown(rows()[0], { key: 'End' });
    const last = document.activeElement as HTMLElement;
    expect(last.title).toBe('Reveal in tree · line 5000');
    const list = document.querySelector('.query-results') as HTMLElement;
    expect(list.scrollTop + list.clientHeight).toBe(5000 * 22);
    fireEvent.keyDown(last, { key: 'ArrowUp' });
    expect((document.activeElement as HTMLElement).title).toBe('Reveal in tree · line 4999');
    fireEvent.keyDown(document.activeElement!, { key: 'Home' });
    expect((document.activeElement as HTMLElement).title).toBe('Reveal in tree · line 1');
    expect(list.scrollTop).toBe(0);
    fireEvent.keyDown(document.activeElement!, { key: 'End' });
    fireEvent.click(document.activeElement!);
    expect(app().treeReveal).toMatchObject({ docId: tab.docId, nodeId: 5099 });
    expect(app().activeTab()?.viewMode).toBe('tree');
  });

  test('a focused row scrolled out of the drawn rows leaves the keys on the list, and Down goes on from that row', async () => {
    const nodes = Array.from({ length: 5000 }, (_, i) => ({ ...row(), id: 100 + i, line: i + 1, preview: `${i}` }));
    installFakeIpc({ run_query: () => ({ nodes, count: 5000, execution_ms: 9, truncated: false }) });
    open('/d/a.json');
    render(<QueryView />);
    fireEvent.click(screen.getByText('Run'));
    await act(() => flush());
    const list = document.querySelector('.query-results') as HTMLElement;
    const at = (line: number) => document.querySelector<HTMLElement>(`.query-results .search-hit[title="Reveal in tree · line ${line}"]`);
    at(3)!.focus();
    // the scroll bar dragged far down: row 3 is no longer drawn
    act(() => {
      list.scrollTop = 3000 * 22;
      fireEvent.scroll(list);
    });
    expect(at(3)).toBeNull();
    expect(document.activeElement).toBe(list);
    fireEvent.keyDown(list, { key: 'ArrowDown' });
    expect(document.activeElement).toBe(at(4));
    expect(list.scrollTop).toBe(3 * 22);
  });
});

function row() {
  return {
    id: 1,
    parent_id: 0,
    key: 'a',
    array_index: null,
    value_type: 'string' as const,
    child_count: 0,
    depth: 1,
    byte_start: 0,
    byte_end: 1,
    line: 1,
    column: 1,
    preview: '"x"',
  };
}

describe('DiffView', () => {

  test('a result of 20,000 entries puts only the rows in sight into the page; a chip redraws them', async () => {
    const kinds = ['added', 'removed', 'changed'] as const;
    installFakeIpc({
      run_diff: () => ({
        entries: Array.from({ length: 20_000 }, (_, i) => ({
          kind: kinds[i % 3], path: `$.v[${i}]`, left_pointer: null, right_pointer: null,
          left: `${i}`, right: `${i + 1}`, left_line: i + 1, right_line: i + 1,
        })),
        summary: { added: 6667, removed: 6667, changed: 6666 },
        truncated: true,
      }),
    });
    open('/d/a.json');
    open('/d/b.json');
    const { container } = render(<DiffView />);
    fireEvent.click(screen.getByText('Compare'));
    await act(() => flush());
    const paths = () => [...container.querySelectorAll('.diff-path')].map((p) => p.textContent);
    // 480 px hold 20 rows of 24 px; 20 more are drawn below them
    expect(paths()).toHaveLength(41);
    expect(paths()[0]).toBe('$.v[0]');
    expect((container.querySelector('.diff-rows') as HTMLElement).style.height).toBe(`${20_000 * 24}px`);
    fireEvent.click(screen.getByText('Added 6667'));
    expect(paths().slice(0, 3)).toEqual(['$.v[1]', '$.v[2]', '$.v[4]']);
    expect((container.querySelector('.diff-rows') as HTMLElement).style.height).toBe(`${13_333 * 24}px`);
  });

  test('the list takes the keys after Compare and scrolls by them to both ends; with nothing listed Compare keeps them', async () => {
    const entries = Array.from({ length: 20_000 }, (_, i) => ({
      kind: 'changed' as const, path: `$.v[${i}]`, left_pointer: null, right_pointer: null,
      left: `${i}`, right: `${i + 1}`, left_line: i + 1, right_line: i + 1,
    }));
    installFakeIpc({ run_diff: () => ({ entries, summary: { added: 0, removed: 0, changed: 20_000 }, truncated: true }) });
    open('/d/a.json');
    open('/d/b.json');
    const { container } = render(<DiffView />);
    const compare = screen.getByText('Compare');
    compare.focus();
    fireEvent.click(compare);
    await act(() => flush());
    const list = container.querySelector('.diff-results') as HTMLElement;
    expect(document.activeElement).toBe(list);
    const paths = () => [...container.querySelectorAll('.diff-path')].map((p) => p.textContent);
    const key = (k: string) => act(() => void fireEvent.keyDown(document.activeElement!, { key: k }));
    await key('ArrowDown');
    expect(list.scrollTop).toBe(24);
    await key('End');
    expect(list.scrollTop).toBe(20_000 * 24 - 480);
    expect(paths().at(-1)).toBe('$.v[19999]');
    await key('PageUp');
    expect(list.scrollTop).toBe(20_000 * 24 - 480 - 440);
    await key('Home');
    expect(list.scrollTop).toBe(0);
    expect(paths()[0]).toBe('$.v[0]');
    expect(document.activeElement).toBe(list);
    // "changed" off: nothing listed, and Compare keeps the keys
    fireEvent.click(screen.getByText('Changed 20000'));
    fireEvent.click(screen.getByText('Compare'));
    await act(() => flush());
    expect(screen.getByText('No differences for the current filter.')).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByText('Compare'));
  });

  test('defaults: from a JSON Lines tab A and B; from B with A before it B and A', () => {
    const a = open('/d/a.json');
    const b = open('/d/b.json');
    const l = open('/d/c.jsonl');
    open('/d/bad.json', { node_count: 0 }, true);
    expect(defaultSides(app().tabs, l.docId)).toEqual({ left: a.docId, right: b.docId });
    expect(defaultSides(app().tabs, b.docId)).toEqual({ left: b.docId, right: a.docId });
  });

  test('fewer than two comparable documents show the placeholder', () => {
    open('/d/a.json');
    open('/d/c.jsonl');
    render(<DiffView />);
    expect(screen.getByText(/Open two parseable JSON documents/)).toBeTruthy();
  });

  test('compares by key as typed, filters by chip and jumps to the compared side', async () => {
    const ipc = installFakeIpc({
      run_diff: () => ({
        entries: [
          { kind: 'added', path: '$.x', left_pointer: null, right_pointer: '/x', left: null, right: '1', left_line: null, right_line: 4 },
          { kind: 'changed', path: '$.y', left_pointer: '/y', right_pointer: '/y', left: '2', right: '3', left_line: 2, right_line: 5 },
        ],
        summary: { added: 1, removed: 0, changed: 1 },
        truncated: true,
      }),
    });
    const a = open('/d/a.json');
    const b = open('/d/b.json');
    app().setActive(a.docId);
    render(<DiffView />);
    fireEvent.change(screen.getByLabelText('Array matching'), { target: { value: 'by_key' } });
    fireEvent.change(screen.getByLabelText('key'), { target: { value: ' name' } });
    fireEvent.click(screen.getByText('Compare'));
    await act(() => flush());
    expect(ipc.of('run_diff')).toEqual([{ leftId: a.docId, rightId: b.docId, mode: { mode: 'by_key', key: ' name' } }]);
    expect(screen.getByText('truncated')).toBeTruthy();
    const added = screen.getAllByRole('button', { name: '—' })[0];
    expect(added.getAttribute('title')).toBe('absent');
    expect((added as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByText('Changed 1'));
    expect(document.querySelectorAll('.diff-row')).toHaveLength(1);
    expect(screen.getByText('Changed 1')).toBeTruthy();
    fireEvent.click(screen.getByText('Added 1'));
    expect(screen.getByText('No differences for the current filter.')).toBeTruthy();
    fireEvent.click(screen.getByText('Changed 1'));
    fireEvent.change(screen.getByLabelText('Left document'), { target: { value: String(b.docId) } });
    fireEvent.click(screen.getByTitle('left line 2'));
    expect(app().activeId).toBe(a.docId);
    expect(app().activeTab()?.viewMode).toBe('raw');
    expect(app().rawGoto).toBe(2);
  });

  test('the same document on both sides is refused without a request', async () => {
    const ipc = installFakeIpc();
    const a = open('/d/a.json');
    open('/d/b.json');
    render(<DiffView />);
    fireEvent.change(screen.getByLabelText('Right document'), { target: { value: String(a.docId) } });
    fireEvent.change(screen.getByLabelText('Left document'), { target: { value: String(a.docId) } });
    fireEvent.click(screen.getByText('Compare'));
    await act(() => flush());
    expect(screen.getByText('Pick two different documents.')).toBeTruthy();
    expect(ipc.of('run_diff')).toEqual([]);
  });
});
