export const RAW_ROW_HEIGHT = 20;
export const RAW_OVERSCAN = 30;

/** Gutter width for a document of `lines` lines: room for every digit. */
export function gutterWidth(lines: number): number {
  const digits = String(Math.max(0, Math.floor(lines))).length;
  return Math.max(48, digits * 9 + 24);
}

/**
 * The row index "Go to line" scrolls to, or null when the text names no line.
 * The text is read as a base-10 integer: leading spaces, an optional sign, then
 * digits up to the first other character.
 */
export function gotoIndex(text: string, total: number): number | null {
  const n = parseInt(text, 10);
  if (!Number.isFinite(n) || n < 1) return null;
  return Math.max(0, Math.min(n - 1, total - 1));
}
