import { useCallback } from 'react';
import { saveAs } from '../actions/documents';
import { useApp } from '../state/app';
import { Modal } from './Modal';

export function CloseTabDialog() {
  const tab = useApp((s) => (s.closingTab === null ? undefined : s.tabs.find((t) => t.docId === s.closingTab)));
  const cancel = useCallback(() => useApp.getState().setClosingTab(null), []);
  if (!tab) return null;

  const discard = () => {
    useApp.getState().closeTab(tab.docId);
    useApp.getState().setClosingTab(null);
  };
  const save = async () => {
    if (await saveAs(tab.scratchText, tab.name, null, false)) discard();
  };

  return (
    <Modal label="Close unsaved document" onCancel={cancel}>
      <div className="modal-title">Close {tab.name}?</div>
      <div className="modal-body">This tab contains pasted JSON that isn't saved to a file. Save it before closing?</div>
      <div className="modal-actions">
        <button type="button" className="btn" onClick={cancel}>
          Cancel
        </button>
        <div className="spacer" />
        <button type="button" className="btn" onClick={discard}>
          Don't save
        </button>
        <button type="button" className="btn primary" onClick={() => void save()}>
          Save…
        </button>
      </div>
    </Modal>
  );
}
