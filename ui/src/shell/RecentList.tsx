import { Pin, PinOff, X } from 'lucide-react';
import { openPath } from '../actions/documents';
import { ipc } from '../ipc/IpcClient';
import type { RecentEntry } from '../ipc/types';
import { useApp } from '../state/app';
import { useSettings } from '../state/settings';

function replaceWith(answer: Promise<RecentEntry[]>) {
  answer.then(
    (list) => useApp.getState().setRecent(list),
    () => undefined,
  );
}

export function RecentList() {
  const recent = useApp((s) => s.recent);
  const limit = useSettings((s) => s.recentLimit);
  if (recent.length === 0) return null;
  return (
    <div className="recent">
      <div className="recent-title">Recent</div>
      {recent.slice(0, Math.max(0, limit)).map((r) => (
        <div className="recent-item" key={r.path}>
          <button type="button" className="recent-open" title={r.path} onClick={() => void openPath(r.path)}>
            <span className="recent-name">{r.name}</span>
            <span className="recent-path">{r.path}</span>
          </button>
          <button
            type="button"
            className="btn icon"
            title={r.pinned ? 'Unpin' : 'Pin'}
            aria-label={r.pinned ? 'Unpin' : 'Pin'}
            onClick={() => replaceWith(ipc().recent_toggle_pin(r.path))}
          >
            {r.pinned ? <PinOff size={13} /> : <Pin size={13} />}
          </button>
          <button
            type="button"
            className="btn icon"
            aria-label="Remove from recent"
            onClick={() => replaceWith(ipc().recent_remove(r.path))}
          >
            <X size={13} />
          </button>
        </div>
      ))}
    </div>
  );
}
