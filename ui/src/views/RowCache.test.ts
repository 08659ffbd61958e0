import { RowCache, pageSpan, type RowPage } from './RowCache';

interface Pending {
  start: number;
  count: number;
  resolve: (p: RowPage<number>) => void;
  reject: (e: unknown) => void;
}

function setup() {
  const requests: Pending[] = [];
  let changes = 0;
  const cache = new RowCache<number>(
    (start, count) =>
      new Promise((resolve, reject) => {
        requests.push({ start, count, resolve, reject });
      }),
    () => changes++,
  );
  const answer = async (r: Pending, total: number) => {
    r.resolve({ rows: Array.from({ length: Math.min(r.count, total - r.start) }, (_, k) => r.start + k), total });
    await Promise.resolve();
    await Promise.resolve();
  };
  return { cache, requests, answer, changes: () => changes };
}

test.each([
  [180, 250, 0, 600],
  [450, 520, 400, 400],
  [0, 0, 0, 400],
  [199, 200, 0, 600],
])('ensureRange(%i, %i) fetches start %i, count %i', (first, last, start, count) => {
  expect(pageSpan(first, last)).toEqual({ start, count });
  const { cache, requests } = setup();
  cache.ensureRange(first, last);
  expect(requests.map((r) => [r.start, r.count])).toEqual([[start, count]]);
});

test('stores rows at their index, takes the total of the answer and redraws', async () => {
  const { cache, requests, answer, changes } = setup();
  cache.load(0, 200);
  await answer(requests[0], 1000);
  expect(cache.total).toBe(1000);
  expect(cache.get(0)).toBe(0);
  expect(cache.get(199)).toBe(199);
  expect(cache.get(200)).toBeUndefined();
  expect(changes()).toBe(1);
});

test('sends nothing over loaded rows or while the same start is in flight', async () => {
  const { cache, requests, answer } = setup();
  cache.load(0, 200);
  await answer(requests[0], 10_000);
  cache.ensureRange(10, 150);
  expect(requests).toHaveLength(1);
  cache.ensureRange(450, 520);
  cache.ensureRange(420, 599);
  expect(requests.map((r) => r.start)).toEqual([0, 400]);
});

test('a failure stores nothing and lets the same page be asked again', async () => {
  const { cache, requests } = setup();
  cache.ensureRange(500, 510);
  requests[0].reject('unknown document id');
  await Promise.resolve();
  await Promise.resolve();
  expect(cache.total).toBe(0);
  cache.ensureRange(500, 510);
  expect(requests).toHaveLength(2);
});

test('answers requested before a reset are dropped', async () => {
  const { cache, requests, answer, changes } = setup();
  cache.load(0, 200);
  cache.reset();
  cache.load(0, 200);
  expect(requests).toHaveLength(2);
  await answer(requests[0], 5);
  expect(cache.total).toBe(0);
  expect(cache.get(0)).toBeUndefined();
  expect(changes()).toBe(0);
  await answer(requests[1], 3);
  expect(cache.total).toBe(3);
  expect(changes()).toBe(1);
});

test('while the first page after a reset is pending, the old length is kept for drawing', async () => {
  const { cache, requests, answer } = setup();
  cache.load(0, 200);
  await answer(requests[0], 5000);
  cache.reset();
  expect(cache.total).toBe(0);
  expect(cache.shownTotal).toBe(5000);
  cache.load(0, 200);
  await answer(requests[1], 4000);
  expect(cache.shownTotal).toBe(4000);
});
