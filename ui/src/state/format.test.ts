import { baseName, formatBytes } from './format';

test.each([
  [0, '0 B'],
  [1023, '1023 B'],
  [1024, '1.0 KB'],
  [1536, '1.5 KB'],
  [10240, '10 KB'],
  [1048575, '1024 KB'],
  [1048576, '1.0 MB'],
  [5 * 1024 ** 3, '5.0 GB'],
  [2048 * 1024 ** 4, '2048 TB'],
])('formatBytes(%i) is %s', (n, text) => {
  expect(formatBytes(n)).toBe(text);
});

test.each([
  ['/home/u/data/a.json', 'a.json'],
  ['C:\\Users\\u\\b.jsonl', 'b.jsonl'],
  ['mixed/dir\\c.json', 'c.json'],
  ['pasted-1.json', 'pasted-1.json'],
  ['/home/u/dir/', '/home/u/dir/'],
  ['', ''],
])('baseName(%j) is %j', (path, name) => {
  expect(baseName(path)).toBe(name);
});
