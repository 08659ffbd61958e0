import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, LARGE_PASTE_CHARS, openPasted, saveAs } from '../actions/documents';
import { ipc } from '../ipc/IpcClient';
import { message } from '../platform/host';
import { useApp } from '../state/app';
import { Modal } from './Modal';

/** The warning shown for text above the large-paste threshold, or null. */
export function largeTextWarning(length: number): string | null {
  if (length <= LARGE_PASTE_CHARS) return null;
  return (
    `This is a large amount of text (${(length / 1_000_000).toFixed(1)} M chars). ` +
    'Keeping it in the in-app editor is heavy for the UI — save it to a file and it will reopen memory-mapped, with no editor load.'
  );
}

/** Clipboard text that fills a new paste: JSON-looking text, unchanged. */
export function clipboardPrefill(text: string): string | null {
  const t = text.trim();
  return t !== '' && (t.startsWith('{') || t.startsWith('[')) ? text : null;
}

export function PasteEditor() {
  const editId = useApp((s) => s.pasteEditId);
  const tab = useApp((s) => (s.pasteEditId === null ? undefined : s.tabs.find((t) => t.docId === s.pasteEditId)));
  const editing = editId !== null;
  const [text, setText] = useState(() => tab?.scratchText ?? '');
  const [name, setName] = useState('');
  const area = useRef<HTMLTextAreaElement>(null);

  const close = useCallback(() => useApp.getState().togglePaste(false), []);

  useEffect(() => {
    area.current?.focus();
    if (editing) return;
    let live = true;
    try {
      navigator.clipboard
        .readText()
        .then((clip) => {
          const fill = clipboardPrefill(clip);
          if (live && fill !== null) setText(fill);
        })
        .catch(() => undefined);
    } catch {
      // no clipboard: start empty
    }
    return () => {
      live = false;
    };
    // only once, when the editor opens
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const empty = text.trim() === '';
  const warning = largeTextWarning(text.length);

  const saveToFile = async () => {
    if (empty) return;
    const suggested = name.trim() || tab?.name || 'document.json';
    if (await saveAs(text, suggested, editing ? editId : undefined)) close();
  };

  const primary = async () => {
    if (empty) return;
    if (editing) {
      try {
        const result = await ipc().update_text(editId, text);
        const app = useApp.getState();
        app.applyReload(result);
        app.markScratch(editId, text);
        close();
      } catch (err) {
        message(`Could not update document\n\n${errorText(err)}`).catch(() => undefined);
      }
    } else {
      void openPasted(text, name);
      close();
    }
  };

  return (
    <Modal label={editing ? 'Edit JSON' : 'New tab from JSON'} className="paste-modal" onCancel={close}>
      <div className="modal-title">{editing ? `Edit ${tab?.name ?? 'document'}` : 'New tab — paste JSON'}</div>
      {!editing && (
        <input
          className="search-input paste-name"
          placeholder="Name (optional), e.g. response.json"
          aria-label="Name"
          value={name}
          onChange={(e) => setName(e.target.value)}
        />
      )}
      <textarea
        ref={area}
        className="paste-area"
        spellCheck={false}
        placeholder="Paste or type JSON / JSONL here…"
        aria-label="JSON text"
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            void primary();
          }
        }}
      />
      {warning && <div className="paste-warning">{warning}</div>}
      <div className="modal-actions">
        <button type="button" className="btn" onClick={close}>
          Cancel
        </button>
        <div className="spacer" />
        <button
          type="button"
          className={warning ? 'btn primary' : 'btn'}
          title="Save to a file and open it memory-mapped"
          disabled={empty}
          onClick={() => void saveToFile()}
        >
          Save to file…
        </button>
        <button type="button" className={warning ? 'btn' : 'btn primary'} disabled={empty} onClick={() => void primary()}>
          {editing ? 'Apply' : 'Open in tab'}
        </button>
      </div>
    </Modal>
  );
}
