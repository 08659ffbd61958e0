import { useEffect } from 'react';

export const SHORTCUTS: ReadonlyArray<readonly [group: string, keys: string, description: string]> = [
  ['General', '⌘/Ctrl + O', 'Open file'],
  ['General', '⌘/Ctrl + F', 'Search'],
  ['General', '⌘/Ctrl + W', 'Close active tab'],
  ['General', '⌘/Ctrl + Shift + D', 'Diff view'],
  ['General', 'Esc', 'Close menu / panel / dialog'],
  ['General', '?', 'Show this help'],
  ['Tree', '↑ / ↓', 'Move selection'],
  ['Tree', '→', 'Expand, or go to first child'],
  ['Tree', '←', 'Collapse, or go to parent'],
  ['Tree', 'Enter / Space', 'Toggle expand'],
  ['Tree', 'Home / End', 'First / last node'],
  ['Query', '⌘/Ctrl + Enter', 'Run query'],
];

const GROUPS = [...new Set(SHORTCUTS.map((s) => s[0]))];

export function ShortcutsHelp({ onClose }: { onClose: () => void }) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);

  return (
    <div
      className="overlay"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div className="modal shortcuts-modal" role="dialog" aria-modal="true" aria-label="Keyboard shortcuts">
        <div className="modal-title">Keyboard shortcuts</div>
        {GROUPS.map((group) => (
          <div className="shortcuts-group" key={group}>
            <div className="shortcuts-heading">{group}</div>
            {SHORTCUTS.filter((s) => s[0] === group).map(([, keys, description]) => (
              <div className="shortcuts-row" key={keys}>
                <span className="kbd">{keys}</span>
                <span>{description}</span>
              </div>
            ))}
          </div>
        ))}
        <div className="modal-actions">
          <button type="button" className="btn primary" onClick={onClose}>
            Done
          </button>
        </div>
      </div>
    </div>
  );
}
