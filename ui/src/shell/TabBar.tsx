import { Eye, X } from 'lucide-react';
import { useApp } from '../state/app';
import { formatBytes } from '../state/format';

export function TabBar() {
  const tabs = useApp((s) => s.tabs);
  const activeId = useApp((s) => s.activeId);
  const setActive = useApp((s) => s.setActive);
  const requestCloseTab = useApp((s) => s.requestCloseTab);

  if (tabs.length === 0) return <div className="tabs" />;
  return (
    <div className="tabs" role="tablist" aria-label="Open documents">
      {tabs.map((t) => {
        const active = t.docId === activeId;
        return (
          <div
            key={t.docId}
            className={active ? 'tab active' : 'tab'}
            role="tab"
            tabIndex={0}
            aria-selected={active}
            title={t.path}
            onClick={() => setActive(t.docId)}
            onKeyDown={(e) => {
              if (e.target !== e.currentTarget) return;
              if (e.key === 'Enter' || e.key === ' ') {
                e.preventDefault();
                setActive(t.docId);
              }
            }}
          >
            {t.modifiedOnDisk && <span className="dot" title="Changed on disk" />}
            {t.watching && <Eye size={11} aria-label="watching" />}
            <span className="tab-name">{t.name}</span>
            <span className="size">{formatBytes(t.metadata.size_bytes)}</span>
            <button
              type="button"
              className="close"
              aria-label={`Close ${t.name}`}
              onClick={(e) => {
                e.stopPropagation();
                requestCloseTab(t.docId);
              }}
            >
              <X size={12} />
            </button>
          </div>
        );
      })}
    </div>
  );
}
