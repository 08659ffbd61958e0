import { saveAs } from '../actions/documents';
import { useApp, type DocumentTab, type ViewMode } from '../state/app';

const JSON_VIEWS: Array<[ViewMode, string]> = [
  ['tree', 'Tree'],
  ['raw', 'Raw'],
  ['query', 'Query'],
  ['diff', 'Diff'],
];
const LINES_VIEWS: Array<[ViewMode, string]> = [
  ['records', 'Records'],
  ['raw', 'Raw'],
  ['diff', 'Diff'],
];

export function viewsFor(format: string): Array<[ViewMode, string]> {
  return format === 'json' ? JSON_VIEWS : LINES_VIEWS;
}

export function ViewBar({ tab }: { tab: DocumentTab }) {
  const setViewMode = useApp((s) => s.setViewMode);
  const togglePaste = useApp((s) => s.togglePaste);
  return (
    <div className="viewbar">
      <div className="seg" role="tablist" aria-label="View mode">
        {viewsFor(tab.metadata.format).map(([id, label]) => (
          <button
            key={id}
            type="button"
            role="tab"
            aria-selected={tab.viewMode === id}
            className={tab.viewMode === id ? 'active' : undefined}
            title={label}
            onClick={() => setViewMode(tab.docId, id)}
          >
            {label}
          </button>
        ))}
      </div>
      {tab.scratch && (
        <>
          <div className="spacer" />
          <div className="viewbar-actions">
            <button
              type="button"
              className="btn"
              title="Edit this pasted document"
              onClick={() => togglePaste(true, tab.docId)}
            >
              Edit content
            </button>
            <button
              type="button"
              className="btn"
              title="Save this document to a file"
              onClick={() => void saveAs(tab.scratchText, tab.name, tab.docId)}
            >
              Save as…
            </button>
          </div>
        </>
      )}
    </div>
  );
}
