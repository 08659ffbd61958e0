const UNITS = ['KB', 'MB', 'GB', 'TB'];

/** A byte count for people: "1023 B", "1.5 KB", "10 KB", "1.0 MB". */
export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  let v = n / 1024;
  let unit = 0;
  while (v >= 1024 && unit < UNITS.length - 1) {
    v /= 1024;
    unit++;
  }
  return `${v < 10 ? v.toFixed(1) : Math.round(v).toString()} ${UNITS[unit]}`;
}

/** The part after the last "/" or "\"; the whole text when that part is empty. */
export function baseName(path: string): string {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  const tail = path.slice(cut + 1);
  return tail === '' ? path : tail;
}
