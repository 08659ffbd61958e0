import { Eye, X } from 'lucide-react';
import { useEffect, useRef } from 'react';
import { useApp } from '../state/app';
import { formatBytes } from '../state/format';
import { wheelPixels } from '../views/wheel';

export function TabBar() {
  const tabs = useApp((s) => s.tabs);
  const activeId = useApp((s) => s.activeId);
  const setActive = useApp((s) => s.setActive);
  const requestCloseTab = useApp((s) => s.requestCloseTab);
  const strip = useRef<HTMLDivElement>(null);

  // The active tab (a new one among them) is scrolled into sight.
  useEffect(() => {
    const active = strip.current?.querySelector<HTMLElement>('.tab.active');
    active?.scrollIntoView?.({ block: 'nearest', inline: 'nearest' });
  }, [activeId, tabs.length]);

  // An upright wheel scrolls the strip sideways.
  useEffect(() => {
    const el = strip.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      if (el.scrollWidth <= el.clientWidth || Math.abs(e.deltaX) >= Math.abs(e.deltaY)) return;
      e.preventDefault();
      el.scrollLeft += wheelPixels(e, el.clientWidth);
    };
    el.addEventListener('wheel', onWheel, { passive: false });
    return () => el.removeEventListener('wheel', onWheel);
  }, [tabs.length === 0]);

  if (tabs.length === 0) return <div className="tabs" />;
  return (
    <div ref={strip} className="tabs" role="tablist" aria-label="Open documents">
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
