import { ChevronDown, ChevronRight, Image as ImageIcon } from 'lucide-react';
import { memo, type MouseEvent } from 'react';
import type { NodeRow } from '../ipc/types';
import { isExpandable, looksLikeImage } from './treeLogic';

export interface RowHandlers {
  select: (index: number) => void;
  toggle: (index: number) => void;
  menu: (row: NodeRow, x: number, y: number) => void;
  image: (row: NodeRow) => void;
}

interface Props {
  row: NodeRow;
  index: number;
  top: number;
  indent: number;
  expanded: boolean;
  selected: boolean;
  on: RowHandlers;
}

/** One row; redrawn only when its own props change (the handlers are stable). */
export const TreeRow = memo(function TreeRow({ row, index, top, indent, expanded, selected, on }: Props) {
  const expandable = isExpandable(row);
  const style = { transform: `translateY(${top}px)` };
  const onSelect = () => on.select(index);
  const onToggle = () => on.toggle(index);
  const onMenu = (x: number, y: number) => on.menu(row, x, y);
  const onImage = () => on.image(row);
  return (
    <div
      id={`tnode-${row.id}`}
      role="treeitem"
      aria-level={row.depth + 1}
      aria-expanded={expandable ? expanded : undefined}
      aria-selected={selected}
      className={selected ? 'tree-row selected' : 'tree-row'}
      style={{ ...style, paddingLeft: row.depth * indent + 4 }}
      onClick={onSelect}
      onDoubleClick={() => expandable && onToggle()}
      onContextMenu={(e: MouseEvent) => {
        e.preventDefault();
        onSelect();
        onMenu(e.clientX, e.clientY);
      }}
    >
      <span
        className="twisty"
        onClick={(e) => {
          e.stopPropagation();
          if (expandable) onToggle();
        }}
        onDoubleClick={(e) => e.stopPropagation()}
      >
        {expandable && (expanded ? <ChevronDown size={13} /> : <ChevronRight size={13} />)}
      </span>
      {row.key !== null ? (
        <>
          <span className="tree-key">{row.key}</span>
          <span className="tree-colon">:</span>
        </>
      ) : row.array_index !== null ? (
        <>
          <span className="tree-index">{row.array_index}</span>
          <span className="tree-colon">:</span>
        </>
      ) : null}
      <span className={`tree-val ${row.value_type}`}>{row.preview}</span>
      {looksLikeImage(row) && (
        <button
          type="button"
          className="tree-img-btn"
          title="Preview image"
          onClick={(e) => {
            e.stopPropagation();
            onImage();
          }}
        >
          <ImageIcon size={12} />
        </button>
      )}
      <span className="tree-loc">L{row.line}</span>
    </div>
  );
});
