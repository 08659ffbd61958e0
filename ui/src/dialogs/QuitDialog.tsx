import { useCallback } from 'react';
import { saveAs } from '../actions/documents';
import { destroyWindow } from '../platform/host';
import { useApp } from '../state/app';
import { Modal } from './Modal';

export function quitText(n: number): string {
  const one = n === 1;
  return `You have ${n} pasted ${one ? 'tab' : 'tabs'} that ${one ? "isn't" : "aren't"} saved to a file. Save ${one ? 'it' : 'them'} before quitting?`;
}

export function QuitDialog() {
  const quitting = useApp((s) => s.quitting);
  const pasted = useApp((s) => s.tabs.filter((t) => t.scratch).length);
  const cancel = useCallback(() => useApp.getState().setQuitting(false), []);
  if (!quitting) return null;

  const quit = () => {
    destroyWindow().catch(() => undefined);
  };
  const saveAll = async () => {
    const tabs = useApp.getState().tabs.filter((t) => t.scratch);
    for (const t of tabs) {
      if (!(await saveAs(t.scratchText, t.name, null, false))) {
        useApp.getState().setQuitting(false);
        return;
      }
    }
    try {
      await destroyWindow();
    } catch {
      // the window stays
    }
  };

  return (
    <Modal label="Quit with unsaved tabs" onCancel={cancel}>
      <div className="modal-title">Quit Tessary?</div>
      <div className="modal-body">{quitText(pasted)}</div>
      <div className="modal-actions">
        <button type="button" className="btn" onClick={cancel}>
          Cancel
        </button>
        <div className="spacer" />
        <button type="button" className="btn" onClick={quit}>
          Quit without saving
        </button>
        <button type="button" className="btn primary" onClick={() => void saveAll()}>
          {pasted === 1 ? 'Save…' : 'Save all…'}
        </button>
      </div>
    </Modal>
  );
}
