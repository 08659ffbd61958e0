import { useEffect, useRef } from 'react';
import { useEscape } from '../hooks/useEscape';
import type { NodeRow } from '../ipc/types';
import { menuPosition } from './treeLogic';

export type MenuItemId =
  | 'value'
  | 'key'
  | 'object'
  | 'raw'
  | 'path'
  | 'pointer'
  | 'expand-subtree'
  | 'collapse-subtree'
  | 'compare-subtree';

const ITEMS: Array<[MenuItemId, string, boolean]> = [
  ['value', 'Copy value', false],
  ['key', 'Copy key', false],
  ['object', 'Copy object', false],
  ['raw', 'Copy raw value', false],
  ['path', 'Copy JSONPath', true],
  ['pointer', 'Copy JSON Pointer', false],
  ['expand-subtree', 'Expand subtree', true],
  ['collapse-subtree', 'Collapse subtree', false],
  ['compare-subtree', 'Compare subtree (Session C)', false],
];

export interface MenuState {
  x: number;
  y: number;
  row: NodeRow;
}

export function NodeMenu({
  menu,
  onAction,
  onClose,
}: {
  menu: MenuState;
  onAction: (id: MenuItemId, row: NodeRow) => void;
  onClose: () => void;
}) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const onDown = (e: MouseEvent) => {
      if (!box.current?.contains(e.target as Node)) onClose();
    };
    window.addEventListener('mousedown', onDown);
    return () => window.removeEventListener('mousedown', onDown);
  }, [onClose]);
  useEscape(onClose);
  const pos = menuPosition(menu.x, menu.y, window.innerWidth, window.innerHeight);
  return (
    <div ref={box} className="menu" role="menu" style={{ left: pos.left, top: pos.top }}>
      {ITEMS.map(([id, label, separated]) => (
        <div key={id}>
          {separated && <div className="sep" />}
          <button
            type="button"
            role="menuitem"
            disabled={id === 'compare-subtree'}
            onClick={() => {
              onClose();
              onAction(id, menu.row);
            }}
          >
            {label}
          </button>
        </div>
      ))}
    </div>
  );
}
