import { openFiles } from '../actions/documents';
import { useApp } from '../state/app';
import { RecentList } from './RecentList';

export function EmptyScreen() {
  const togglePaste = useApp((s) => s.togglePaste);
  return (
    <div className="empty">
      <div className="drop">
        <div className="drop-title">Tessary</div>
        <div className="drop-line">
          Drag a <code>.json</code>, <code>.jsonl</code> or <code>.ndjson</code> file here
        </div>
        <div className="drop-actions">
          <button type="button" className="btn primary" onClick={() => void openFiles()}>
            Open file…
          </button>
          <button type="button" className="btn" onClick={() => togglePaste(true)}>
            Paste JSON…
          </button>
        </div>
        <div className="drop-hint">or press ⌘/Ctrl + O · press ? for shortcuts</div>
      </div>
      <RecentList />
    </div>
  );
}
