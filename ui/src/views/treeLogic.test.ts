import type { NodeRow } from '../ipc/types';
import {
  copyKeyText,
  drawnExpanded,
  imageAddress,
  looksLikeImage,
  menuPosition,
  nodeLabel,
  treeKeyAction,
  type RowSource,
} from './treeLogic';

let nextId = 0;
function node(depth: number, type: NodeRow['value_type'], children = 0, extra: Partial<NodeRow> = {}): NodeRow {
  return {
    id: nextId++,
    parent_id: depth === 0 ? null : 0,
    key: depth === 0 ? null : `k${nextId}`,
    array_index: null,
    value_type: type,
    child_count: children,
    depth,
    byte_start: 0,
    byte_end: 0,
    line: 1,
    column: 1,
    preview: '',
    ...extra,
  };
}

// {"a": {"x": 1}, "b": {}, "c": [2]}   with "a" expanded, "c" collapsed
nextId = 0;
const ROWS = [node(0, 'object', 3), node(1, 'object', 1), node(2, 'number'), node(1, 'object', 0), node(1, 'array', 1)];
const source = (rows: Array<NodeRow | undefined>): RowSource => ({ total: rows.length, get: (i) => rows[i] });
const all = source(ROWS);
const mirror = new Set([0]);

describe('tree keys', () => {
  test.each<[string, number, string, number | null, boolean]>([
    // key, selected, expected kind, index, prevent
    ['ArrowDown', 0, 'select', 1, true],
    ['ArrowDown', 4, 'select', 4, true],
    ['ArrowUp', 0, 'select', 0, true],
    ['ArrowUp', 3, 'select', 2, true],
    ['Home', 3, 'select', 0, true],
    ['End', 1, 'select', 4, true],
    ['ArrowRight', 1, 'select', 2, true], // expanded: go to its first child
    ['ArrowRight', 4, 'toggle', 4, true], // collapsed: expand
    ['ArrowRight', 3, 'none', null, false], // empty object
    ['ArrowRight', 2, 'none', null, false], // scalar
    ['ArrowLeft', 1, 'toggle', 1, true], // expanded: collapse
    ['ArrowLeft', 2, 'select', 1, true], // scalar: its parent
    ['ArrowLeft', 4, 'select', 0, true], // collapsed member: its parent
    ['ArrowLeft', 3, 'select', 0, true],
    ['Enter', 4, 'toggle', 4, true],
    [' ', 1, 'toggle', 1, true],
    ['Enter', 3, 'none', null, false],
    [' ', 2, 'none', null, false],
    ['a', 1, 'none', null, false],
  ])('%j on row %i', (key, selected, kind, index, prevent) => {
    const a = treeKeyAction(key, selected, all, mirror);
    expect(a.kind).toBe(kind);
    if (index !== null) expect(a).toMatchObject({ index });
    expect(a.prevent).toBe(prevent);
  });

  test('Left on the root changes nothing', () => {
    expect(treeKeyAction('ArrowLeft', 0, source([node(0, 'number')]), mirror)).toMatchObject({ kind: 'none' });
  });

  test('the walk up stops at a row not loaded', () => {
    const rows = [ROWS[0], undefined, ROWS[2]];
    expect(treeKeyAction('ArrowLeft', 2, source(rows), mirror)).toMatchObject({ kind: 'none', prevent: true });
  });

  test('no rows at all selects 0', () => {
    expect(treeKeyAction('End', 0, source([]), mirror)).toMatchObject({ kind: 'select', index: 0 });
  });

  test('a row whose next row is not loaded is drawn by the mirror', () => {
    const rows = source([ROWS[0]]);
    expect(drawnExpanded({ total: 10, get: rows.get }, 0, new Set([0]))).toBe(true);
    expect(drawnExpanded({ total: 10, get: rows.get }, 0, new Set())).toBe(false);
    expect(treeKeyAction('ArrowRight', 0, { total: 10, get: rows.get }, new Set())).toMatchObject({ kind: 'toggle' });
  });
});

test.each([
  [100, 100, 100, 100],
  [1270, 830, 1060, 560],
  [1280, 100, 1060, 100],
])('a menu opened at %i,%i in a 1280x840 window sits at %i,%i', (x, y, left, top) => {
  expect(menuPosition(x, y, 1280, 840)).toEqual({ left, top });
});

describe('images', () => {
  const str = (preview: string) => node(1, 'string', 0, { preview });
  test.each([
    ['"iVBORw0KGgoAAAANSUhEUgAA"', 'image/png'],
    ['"/9j/4AAQSkZJRg"', 'image/jpeg'],
    ['"R0lGODlhAQABAIAAAP"', 'image/gif'],
    ['"UklGRiQAAABXRUJQ"', 'image/webp'],
    ['"PHN2ZyB4bWxucz0i"', 'image/svg+xml'],
    ['"PD94bWwgdmVyc2lvbj0i"', 'image/svg+xml'],
  ])('%s is %s', (preview, type) => {
    expect(looksLikeImage(str(preview))).toBe(true);
    const value = JSON.parse(preview) as string;
    expect(imageAddress(value)).toEqual({ src: `data:${type};base64,${value}` });
  });

  test('a data: image address is used unchanged', () => {
    expect(looksLikeImage(str('"data:image/png;base64,AAAA"'))).toBe(true);
    expect(imageAddress('data:image/png;base64,AAAA')).toEqual({ src: 'data:image/png;base64,AAAA' });
  });

  test('other strings and other types are not images', () => {
    expect(looksLikeImage(str('"hello"'))).toBe(false);
    expect(looksLikeImage(node(1, 'number', 0, { preview: 'iVBORw0KGgo' }))).toBe(false);
    expect(imageAddress('hello')).toEqual({ error: 'Error: not a recognizable image' });
    expect(imageAddress(42)).toEqual({ error: 'Error: node is not a string' });
  });
});

test('labels and copied keys', () => {
  const root = node(0, 'object', 1);
  const member = node(1, 'string', 0, { key: 'name' });
  const element = node(1, 'number', 0, { key: null, array_index: 7 });
  expect([nodeLabel(root), nodeLabel(member), nodeLabel(element)]).toEqual(['[0]', 'name', '[7]']);
  expect([copyKeyText(root), copyKeyText(member), copyKeyText(element)]).toEqual(['', 'name', '7']);
});
