import { ChevronDown, ChevronRight, Image as ImageIcon } from 'lucide-react';
import type { CSSProperties, MouseEvent } from 'react';
import type { NodeRow } from '../ipc/types';
import { isExpandable, looksLikeImage } from './treeLogic';

interface Props {
  row: NodeRow;
  indent: number;
  expanded: boolean;
  selected: boolean;
  style: CSSProperties;
  onSelect: () => void;
  onToggle: () => void;
  onMenu: (x: number, y: number) => void;
  onImage: () => void;
}

export function TreeRow({ row, indent, expanded, selected, style, onSelect, onToggle, onMenu, onImage }: Props) {
  const expandable = isExpandable(row);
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
}
