import { anchorAt, clampEnd, drawRange, normalise, scrollSpace, scrollTopOf } from './wrappedList';

// Every tenth line wraps onto three rows of 20 px.
const h = (i: number) => (i % 10 === 9 ? 60 : 20);

test.each([
  ['an offset past its row moves to the next rows', { index: 0, offset: 250 }, { index: 10, offset: 10 }],
  ['a negative offset moves back', { index: 10, offset: -70 }, { index: 8, offset: 10 }],
  ['nothing above the first row', { index: 1, offset: -500 }, { index: 0, offset: 0 }],
  ['the last row keeps its offset', { index: 99, offset: 200 }, { index: 99, offset: 200 }],
  ['an index past the end is the last row', { index: 500, offset: 0 }, { index: 99, offset: 0 }],
])('normalise: %s', (_n, a, expected) => {
  expect(normalise(a, 100, h)).toEqual(expected);
});

test('the end of the list stops at the bottom of the viewport', () => {
  // rows 90..99 are 9 × 20 + 60 = 240 px; a 200 px viewport shows the end from 40 px below row 90's top
  expect(clampEnd({ index: 99, offset: 0 }, 100, 200, h)).toEqual({ anchor: { index: 92, offset: 0 }, atEnd: true });
  expect(clampEnd({ index: 92, offset: 0 }, 100, 200, h).atEnd).toBe(true);
  expect(clampEnd({ index: 91, offset: 10 }, 100, 200, h).atEnd).toBe(false);
  expect(clampEnd({ index: 50, offset: 0 }, 100, 200, h)).toEqual({ anchor: { index: 50, offset: 0 }, atEnd: false });
  // a list shorter than the viewport stays at its top
  expect(clampEnd({ index: 3, offset: 5 }, 4, 500, h)).toEqual({ anchor: { index: 0, offset: 0 }, atEnd: true });
});

test('rows drawn: overscan above, the rows in sight and overscan below', () => {
  expect(drawRange({ index: 50, offset: 10 }, 100, 100, 5, h)).toEqual([45, 60]);
  expect(drawRange({ index: 0, offset: 0 }, 3, 100, 5, h)).toEqual([0, 2]);
  expect(drawRange({ index: 0, offset: 0 }, 0, 100, 5, h)).toEqual([0, -1]);
});

describe('a file of 5.4 million lines', () => {
  const s = { count: 5_400_000, viewport: 600, minHeight: 20 };
  const flat = () => 20;

  test('the scroll space stays below the web view cap and its ends are the list ends', () => {
    const { height, max } = scrollSpace(s);
    expect(height).toBe(15_000_000);
    expect(anchorAt(0, s, flat)).toEqual({ index: 0, offset: 0 });
    expect(anchorAt(max, s, flat)).toEqual({ index: 5_399_999, offset: 0 });
    expect(scrollTopOf({ index: 5_399_970, offset: 0 }, true, s, flat)).toBe(max);
  });

  test.each([1, 694_683, 1_677_581, 5_000_000, 5_399_969])('line index %d maps to a scroll position and back', (index) => {
    const top = scrollTopOf({ index, offset: 0 }, false, s, flat);
    const back = anchorAt(top, s, flat);
    expect(back.index).toBe(index);
    expect(back.offset).toBeLessThan(1);
  });
});

test('a short list scrolls pixel for pixel while its lines are one row high', () => {
  const s = { count: 100, viewport: 200, minHeight: 20 };
  expect(anchorAt(45, s, () => 20)).toEqual({ index: 2, offset: 5 });
  expect(scrollTopOf({ index: 2, offset: 5 }, false, s, () => 20)).toBe(45);
});
