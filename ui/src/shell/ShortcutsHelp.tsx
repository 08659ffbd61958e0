import { Modal } from '../dialogs/Modal';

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
  return (
    <Modal label="Keyboard shortcuts" className="shortcuts-modal" onCancel={onClose}>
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
    </Modal>
  );
}
