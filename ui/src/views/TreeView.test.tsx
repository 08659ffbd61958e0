import { act, fireEvent, render, screen } from '@testing-library/react';
import { flush, installFakeIpc, openResult } from '../test/fakeIpc';
import type { NodeRow } from '../ipc/types';
import { useApp } from '../state/app';
import { useSettings } from '../state/settings';
import { TreeView } from './TreeView';
import { DETAIL_VALUE_BYTES } from './treeLogic';

// The list virtualiser measures its scroll element; give it a 440 px high window.
beforeAll(() => {
  Object.defineProperty(HTMLElement.prototype, 'clientHeight', { configurable: true, get: () => 440 });
  Object.defineProperty(HTMLElement.prototype, 'clientWidth', { configurable: true, get: () => 800 });
});
afterAll(() => {
  delete (HTMLElement.prototype as unknown as Record<string, unknown>).clientHeight;
  delete (HTMLElement.prototype as unknown as Record<string, unknown>).clientWidth;
});

function row(id: number, depth: number, type: NodeRow['value_type'], extra: Partial<NodeRow> = {}): NodeRow {
  return {
    id,
    parent_id: depth === 0 ? null : 0,
    key: depth === 0 ? null : `k${id}`,
    array_index: null,
    value_type: type,
    child_count: type === 'object' || type === 'array' ? 1 : 0,
    depth,
    byte_start: 0,
    byte_end: 0,
    line: id + 1,
    column: 1,
    preview: type === 'object' ? '{1 key}' : '1',
    ...extra,
  };
}

/** A fake backend tree: root object with members k1 (object holding k2) and k3. */
function backend() {
  const expanded = new Set([0]);
  const all = [row(0, 0, 'object', { child_count: 2 }), row(1, 1, 'object'), row(2, 2, 'number', { parent_id: 1 }), row(3, 1, 'string', { preview: '"iVBORw0KGgoAAA"' })];
  const visible = () => all.filter((n) => n.depth === 0 || (expanded.has(0) && (n.depth === 1 || expanded.has(1))));
  return installFakeIpc({
    get_tree_window: (a) => {
      const v = visible();
      return { nodes: v.slice(a.offset as number, (a.offset as number) + (a.limit as number)), total: v.length };
    },
    set_node_expanded: (a) => {
      if (a.expanded) expanded.add(a.nodeId as number);
      else expanded.delete(a.nodeId as number);
      return null;
    },
    expand_to_depth: () => null,
    reveal_node: (a) => {
      expanded.add(1);
      return visible().findIndex((n) => n.id === a.nodeId);
    },
    get_node_path: (a) => ({ path: `$.n${a.nodeId}`, pointer: `/n${a.nodeId}` }),
    get_node_value: (a) => `value${a.nodeId}`,
  });
}

function openTab() {
  const r = openResult('/d/t.json');
  useApp.getState().openTab(r);
  return useApp.getState().activeTab()!;
}

test('creation fetches the first page, then expands to the configured depth and refetches', async () => {
  const ipc = backend();
  const tab = openTab();
  render(<TreeView tab={tab} />);
  await act(() => flush());
  const sent = ipc.calls.map(([c, a]) => `${c} ${JSON.stringify(a)}`);
  expect(sent[0]).toBe(`get_tree_window {"id":${tab.docId},"offset":0,"limit":200}`);
  expect(sent[1]).toBe(`expand_to_depth {"id":${tab.docId},"depth":2}`);
  expect(ipc.of('get_tree_window').length).toBeGreaterThanOrEqual(2);
  expect(screen.getAllByRole('treeitem')).toHaveLength(3);
  expect(screen.getByRole('tree', { name: 'JSON tree' })).toBeTruthy();
});

test('collapseDepth 1 sends no expand request', async () => {
  useSettings.setState({ collapseDepth: 1 });
  const ipc = backend();
  render(<TreeView tab={openTab()} />);
  await act(() => flush());
  expect(ipc.of('expand_to_depth')).toEqual([]);
});

test('keys move the selection and toggle through the backend', async () => {
  const ipc = backend();
  const tab = openTab();
  render(<TreeView tab={tab} />);
  await act(() => flush());
  const tree = screen.getByRole('tree');
  fireEvent.keyDown(tree, { key: 'ArrowDown' });
  expect(tree.getAttribute('aria-activedescendant')).toBe('tnode-1');
  fireEvent.keyDown(tree, { key: 'ArrowRight' });
  await act(() => flush());
  expect(ipc.of('set_node_expanded')).toEqual([{ id: tab.docId, nodeId: 1, expanded: true }]);
  expect(screen.getAllByRole('treeitem')).toHaveLength(4);
  expect(document.getElementById('tnode-1')!.getAttribute('aria-expanded')).toBe('true');
  fireEvent.keyDown(tree, { key: 'ArrowRight' });
  expect(tree.getAttribute('aria-activedescendant')).toBe('tnode-2');
  fireEvent.keyDown(tree, { key: 'ArrowLeft' });
  expect(tree.getAttribute('aria-activedescendant')).toBe('tnode-1');
  fireEvent.keyDown(tree, { key: 'Enter' });
  await act(() => flush());
  expect(ipc.of('set_node_expanded')[1]).toEqual({ id: tab.docId, nodeId: 1, expanded: false });
  expect(screen.getAllByRole('treeitem')).toHaveLength(3);
});

test('the detail strip shows the selected node once both answers are in', async () => {
  backend();
  render(<TreeView tab={openTab()} />);
  await act(() => flush());
  fireEvent.keyDown(screen.getByRole('tree'), { key: 'ArrowDown' });
  await act(() => flush());
  expect(screen.getByTitle('$.n1')).toBeTruthy();
  expect(screen.getByTitle('value1')).toBeTruthy();
});

test.each([
  ['takes the focus', true],
  ['leaves the focus in the search field', false],
])('a reveal request selects the answered row, is cleared and %s', async (_name, focusTree) => {
  const ipc = backend();
  const tab = openTab();
  const field = document.body.appendChild(document.createElement('input'));
  field.focus();
  useApp.getState().gotoNode(tab.docId, 2, focusTree);
  render(<TreeView tab={useApp.getState().activeTab()!} />);
  await act(async () => {
    await flush();
    await new Promise((r) => requestAnimationFrame(() => r(null)));
    await flush();
  });
  const order = ipc.calls.map((c) => c[0]).filter((c) => c === 'expand_to_depth' || c === 'reveal_node');
  expect(order).toEqual(['expand_to_depth', 'reveal_node']);
  expect(useApp.getState().treeReveal).toBeNull();
  expect(screen.getByRole('tree').getAttribute('aria-activedescendant')).toBe('tnode-2');
  expect(document.activeElement).toBe(focusTree ? screen.getByRole('tree') : field);
  field.remove();
});

test('the detail strip fetches and shows only the start of a big node; Copy value fetches it whole', async () => {
  const writes: string[] = [];
  Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (t: string) => void writes.push(t) } });
  const whole = '[' + '1,'.repeat(1_000_000) + '1]';
  const ipc = backend();
  const big = row(1, 1, 'array', { child_count: 1_000_001, byte_start: 6, byte_end: 6 + whole.length });
  ipc.answers.get_tree_window = () => ({ nodes: [row(0, 0, 'object'), big], total: 2 });
  ipc.answers.get_node_value = (a) => (a.maxBytes === undefined ? whole : whole.slice(0, a.maxBytes as number));
  render(<TreeView tab={openTab()} />);
  await act(() => flush());
  fireEvent.keyDown(screen.getByRole('tree'), { key: 'ArrowDown' });
  await act(() => flush());
  expect(ipc.of('get_node_value')).toEqual([{ id: expect.any(Number), nodeId: 1, maxBytes: DETAIL_VALUE_BYTES }]);
  const shown = whole.slice(0, DETAIL_VALUE_BYTES) + '…';
  expect(screen.getByTitle(shown).textContent).toBe(shown);
  fireEvent.click(screen.getByTitle('Copy value'));
  await act(() => flush());
  expect(ipc.of('get_node_value').at(-1)).toEqual({ id: expect.any(Number), nodeId: 1 });
  expect(writes).toEqual([whole]);
});

test('the context menu copies a value and the compare item stays disabled', async () => {
  const writes: string[] = [];
  Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (t: string) => void writes.push(t) } });
  backend();
  render(<TreeView tab={openTab()} />);
  await act(() => flush());
  fireEvent.contextMenu(document.getElementById('tnode-3')!, { clientX: 10, clientY: 10 });
  expect((screen.getByText('Compare subtree (Session C)') as HTMLButtonElement).disabled).toBe(true);
  fireEvent.click(screen.getByText('Copy value'));
  await act(() => flush());
  expect(writes).toEqual(['value3']);
  expect(screen.queryByRole('menu')).toBeNull();
});

test('a string holding PNG data shows the image button', async () => {
  backend();
  render(<TreeView tab={openTab()} />);
  await act(() => flush());
  expect(screen.getAllByTitle('Preview image')).toHaveLength(1);
});

test('a document that failed to parse shows only the notice', () => {
  const r = openResult('/d/bad.json', {}, true);
  useApp.getState().openTab(r);
  const { container } = render(<TreeView tab={useApp.getState().activeTab()!} />);
  expect(container.textContent).toBe(
    'This document could not be parsed as a single JSON value.Open the Raw view to inspect it (error at line 3, column 7).',
  );
});
