// Pure rules of the tree view: expansion as drawn, keys, menu placement, images.
import type { NodeRow } from '../ipc/types';

export const TREE_ROW_HEIGHT = 22;
export const TREE_OVERSCAN = 24;
/** How much of the selected node's text the detail strip fetches and shows. */
export const DETAIL_VALUE_BYTES = 1024;
export const EXPAND_ALL_DEPTH = 2_000_000_000;
export const MENU_WIDTH = 220;
export const MENU_HEIGHT = 280;

export function isExpandable(row: NodeRow): boolean {
  return (row.value_type === 'object' || row.value_type === 'array') && row.child_count > 0;
}

export interface RowSource {
  total: number;
  get(index: number): NodeRow | undefined;
}

/** Drawn expanded: the next row is deeper, or (not loaded) the mirror holds the node. */
export function drawnExpanded(rows: RowSource, index: number, mirror: ReadonlySet<number>): boolean {
  const row = rows.get(index);
  if (!row || !isExpandable(row)) return false;
  const next = rows.get(index + 1);
  return next ? next.depth > row.depth : mirror.has(row.id);
}

export type TreeKeyAction =
  | { kind: 'select'; index: number }
  | { kind: 'toggle'; index: number }
  | { kind: 'none'; prevent: boolean };

const clampIndex = (i: number, total: number) => (total <= 0 ? 0 : Math.min(Math.max(i, 0), total - 1));

/** What a key does on the focused tree; `prevent` tells whether the browser's handling is suppressed. */
export function treeKeyAction(
  key: string,
  selected: number,
  rows: RowSource,
  mirror: ReadonlySet<number>,
): TreeKeyAction & { prevent: boolean } {
  const total = rows.total;
  switch (key) {
    case 'ArrowDown':
      return { kind: 'select', index: clampIndex(selected + 1, total), prevent: true };
    case 'ArrowUp':
      return { kind: 'select', index: clampIndex(selected - 1, total), prevent: true };
    case 'Home':
      return { kind: 'select', index: clampIndex(0, total), prevent: true };
    case 'End':
      return { kind: 'select', index: clampIndex(total - 1, total), prevent: true };
  }
  const row = rows.get(selected);
  if (!row) return { kind: 'none', prevent: false };
  const expandable = isExpandable(row);
  switch (key) {
    case 'ArrowRight':
      if (!expandable) return { kind: 'none', prevent: false };
      return drawnExpanded(rows, selected, mirror)
        ? { kind: 'select', index: clampIndex(selected + 1, total), prevent: true }
        : { kind: 'toggle', index: selected, prevent: true };
    case 'ArrowLeft': {
      if (expandable && drawnExpanded(rows, selected, mirror)) return { kind: 'toggle', index: selected, prevent: true };
      if (row.parent_id === null) return { kind: 'none', prevent: true };
      for (let i = selected - 1; i >= 0; i--) {
        const above = rows.get(i);
        if (!above) break;
        if (above.depth === row.depth - 1) return { kind: 'select', index: i, prevent: true };
      }
      return { kind: 'none', prevent: true };
    }
    case 'Enter':
    case ' ':
      return expandable ? { kind: 'toggle', index: selected, prevent: true } : { kind: 'none', prevent: false };
  }
  return { kind: 'none', prevent: false };
}

/** The menu box stays inside the window. */
export function menuPosition(x: number, y: number, width: number, height: number): { left: number; top: number } {
  return { left: Math.min(x, width - MENU_WIDTH), top: Math.min(y, height - MENU_HEIGHT) };
}

const IMAGE_PREFIXES: Array<[string, string]> = [
  ['iVBORw0KGgo', 'image/png'],
  ['/9j/', 'image/jpeg'],
  ['R0lGOD', 'image/gif'],
  ['UklGR', 'image/webp'],
  ['PHN2Zy', 'image/svg+xml'],
  ['PD94bWw', 'image/svg+xml'],
];

function unquote(s: string): string {
  let t = s;
  if (t.startsWith('"')) t = t.slice(1);
  if (t.endsWith('"')) t = t.slice(0, -1);
  return t;
}

/** The image type of base64 text by its first characters, or null. */
export function base64ImageType(text: string): string | null {
  const head = text.slice(0, 16);
  for (const [prefix, type] of IMAGE_PREFIXES) if (head.startsWith(prefix)) return type;
  return null;
}

/** Whether a string row's preview looks like an image (its button is shown). */
export function looksLikeImage(row: NodeRow): boolean {
  if (row.value_type !== 'string') return false;
  const t = unquote(row.preview);
  return t.startsWith('data:image/') || base64ImageType(t) !== null;
}

/** The address to show for a decoded string value, or an error text. */
export function imageAddress(value: unknown): { src: string } | { error: string } {
  if (typeof value !== 'string') return { error: 'Error: node is not a string' };
  if (value.startsWith('data:image/')) return { src: value };
  const type = base64ImageType(value);
  if (!type) return { error: 'Error: not a recognizable image' };
  return { src: `data:${type};base64,${value}` };
}

/** The label of a node in the image preview and the menu's "Copy key". */
export function nodeLabel(row: NodeRow): string {
  if (row.key !== null) return row.key;
  return `[${row.array_index ?? 0}]`;
}

export function copyKeyText(row: NodeRow): string {
  if (row.key !== null) return row.key;
  if (row.array_index !== null) return String(row.array_index);
  return '';
}
