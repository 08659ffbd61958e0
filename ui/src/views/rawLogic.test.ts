import { toggleColumn } from './RecordsView';
import { gotoIndex, gutterWidth } from './rawLogic';

test.each([
  [9, 48],
  [99999, 69],
  [1_000_000, 87],
])('a document of %i lines has a %i px gutter', (lines, px) => {
  expect(gutterWidth(lines)).toBe(px);
});

test.each<[string, number | null]>([
  ['0', null],
  ['-3', null],
  ['abc', null],
  ['', null],
  ['12abc', 11],
  ['  +12', 11],
  ['1', 0],
  ['500', 99],
])('go to line %j in 100 lines goes to index %s', (text, index) => {
  expect(gotoIndex(text, 100)).toBe(index);
});

test('column toggles remove or append', () => {
  const twelve = Array.from({ length: 12 }, (_, i) => `f${i}`);
  expect(toggleColumn(twelve, 'f12')).toEqual([...twelve, 'f12']);
  expect(toggleColumn(['a', 'b', 'c'], 'b')).toEqual(['a', 'c']);
  expect(toggleColumn(toggleColumn(['a', 'b'], 'a'), 'a')).toEqual(['b', 'a']);
});
