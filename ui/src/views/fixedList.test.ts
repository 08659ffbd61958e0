import { MAX_SCROLL_PX, contentHeight, drawnRows, keyOffset, maxOffset, offsetFor, scrollRatio, scrollTopFor } from './fixedList';

const H = 22;

test('a list that fits is drawn one to one', () => {
  const g = { count: 1000, rowHeight: H, viewport: 440, scrollTop: 2200, overscan: 2 };
  expect(contentHeight(1000, H)).toBe(22000);
  expect(scrollRatio(1000, H, 440)).toBe(1);
  const { rows, blockTop } = drawnRows(g);
  expect(blockTop).toBe(0);
  expect(rows[0]).toEqual({ index: 98, start: 98 * H });
  expect(rows.at(-1)).toEqual({ index: 122, start: 122 * H });
  const far = drawnRows({ ...g, scrollTop: 600 * H });
  expect(far.blockTop).toBe(512 * H);
  expect(far.rows[0]).toEqual({ index: 598, start: 86 * H });
});

test('ten million rows are compressed and both ends are reachable', () => {
  const count = 10_000_000;
  const viewport = 440;
  expect(contentHeight(count, H)).toBe(MAX_SCROLL_PX);
  const top = drawnRows({ count, rowHeight: H, viewport, scrollTop: 0, overscan: 0 }).rows;
  expect(top[0]).toEqual({ index: 0, start: 0 });
  const end = drawnRows({ count, rowHeight: H, viewport, scrollTop: MAX_SCROLL_PX - viewport, overscan: 0 });
  const bottom = end.rows;
  expect(bottom.at(-1)!.index).toBe(count - 1);
  // the last row ends at the bottom of the content
  expect(end.blockTop + bottom.at(-1)!.start + H).toBeCloseTo(MAX_SCROLL_PX, 3);
  // drawn rows are contiguous
  for (let i = 1; i < bottom.length; i++) expect(bottom[i].start - bottom[i - 1].start).toBeCloseTo(H, 6);
});

test.each([
  ['start', 5000, 5000 * H],
  ['center', 5000, 5000 * H - (440 - H) / 2],
])('scrolling row 5000 of 100 to the %s', (align, index, offset) => {
  const g = { count: 100_000, rowHeight: H, viewport: 440, scrollTop: 0 };
  expect(scrollTopFor(index, align as 'start' | 'center', g)).toBeCloseTo(offset, 6);
});

test('auto moves as little as needed and not at all for a visible row', () => {
  const g = { count: 1000, rowHeight: H, viewport: 440, scrollTop: 2200 };
  expect(scrollTopFor(105, 'auto', g)).toBe(2200);
  expect(scrollTopFor(99, 'auto', g)).toBe(99 * H);
  expect(scrollTopFor(130, 'auto', g)).toBe(131 * H - 440);
});

test('scrolling to a row of a compressed list puts it where asked', () => {
  const count = 10_000_000;
  const g = { count, rowHeight: H, viewport: 440, scrollTop: 0 };
  const st = scrollTopFor(7_654_321, 'center', g);
  const { rows, blockTop } = drawnRows({ ...g, scrollTop: st, overscan: 0 });
  const row = rows.find((r) => r.index === 7_654_321)!;
  expect(Math.abs(blockTop + row.start - st + H / 2 - 220)).toBeLessThan(1);
});

test('a compressed list drawn from its own offset puts the rows at that offset', () => {
  const count = 70_000_000;
  const viewport = 616;
  const offset = (count - 100) * H + 7; // 7 px into row count - 100
  const scrollTop = offset / scrollRatio(count, H, viewport) + 0.4; // the element rounds its position
  const { rows, blockTop } = drawnRows({ count, rowHeight: H, viewport, scrollTop, offset, overscan: 0 });
  expect(rows[0].index).toBe(count - 100);
  // on screen, the first row starts 7 px above the viewport's top
  expect(blockTop + rows[0].start - scrollTop).toBeCloseTo(-7, 6);
  expect(maxOffset(count, H, viewport)).toBe(count * H - viewport);
});

test.each([
  ['PageDown', false, 1000 + 616 - 40],
  ['PageUp', false, 1000 - (616 - 40)],
  [' ', false, 1000 + 616 - 40],
  [' ', true, 1000 - (616 - 40)],
  ['ArrowDown', false, 1040],
  ['ArrowUp', false, 960],
  ['Home', false, 0],
  ['a', false, null],
])('key %j (shift %s) moves a compressed list by rows, not by scroll pixels', (key, shift, want) => {
  expect(keyOffset(key, shift, 1000, 616, H)).toBe(want);
});

test('centring and least movement work in the rows\' own pixels', () => {
  const g = { count: 70_000_000, rowHeight: H, viewport: 616, offset: 1_000_000 * H };
  expect(offsetFor(1_000_010, 'auto', g)).toBe(g.offset);
  expect(offsetFor(1_000_040, 'auto', g)).toBe(1_000_041 * H - 616);
  expect(offsetFor(1_000_040, 'center', g)).toBe(1_000_040 * H - (616 - H) / 2);
  expect(offsetFor(69_999_999, 'center', g)).toBe(maxOffset(70_000_000, H, 616));
});
