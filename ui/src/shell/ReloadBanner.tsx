import { RefreshCw, X } from 'lucide-react';
import { reloadDoc } from '../actions/documents';
import { useApp, type DocumentTab } from '../state/app';

export function ReloadBanner({ tab }: { tab: DocumentTab }) {
  const setAutoReload = useApp((s) => s.setAutoReload);
  const dismissChanged = useApp((s) => s.dismissChanged);
  if (!tab.modifiedOnDisk) return null;
  return (
    <div className="reload-banner" role="status">
      <RefreshCw size={14} />
      <span>This file changed on disk.</span>
      <button type="button" className="btn primary" onClick={() => void reloadDoc(tab.docId)}>
        Reload
      </button>
      <label className="banner-check">
        <input
          type="checkbox"
          checked={tab.autoReload}
          onChange={(e) => setAutoReload(tab.docId, e.target.checked)}
        />
        Auto-reload
      </label>
      <div className="spacer" />
      <button type="button" className="btn icon" aria-label="Dismiss" onClick={() => dismissChanged(tab.docId)}>
        <X size={14} />
      </button>
    </div>
  );
}
