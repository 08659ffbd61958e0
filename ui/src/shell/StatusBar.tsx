import { useApp, type Activity, type DocumentTab } from '../state/app';
import { formatBytes } from '../state/format';

const grouped = (n: number) => n.toLocaleString();

/** A long command on a document: its text, with the document's name when that is not the active tab. */
function ActivityField({ activity, tab }: { activity: Activity; tab: DocumentTab | undefined }) {
  const other = activity.docId !== tab?.docId && activity.name !== '';
  return <span className="status-activity">{other ? `${activity.name}: ${activity.text}` : activity.text}</span>;
}

export function StatusBar({ tab }: { tab: DocumentTab | undefined }) {
  // The oldest long command is the one the window is waiting for.
  const activity = useApp((s) => s.activity[0]);
  if (activity && activity.docId === null) {
    // An open: what is being opened, not the tab that happens to be active.
    return (
      <div className="statusbar">
        <span className="status-name">{activity.name}</span>
        {activity.size !== null && <span>{formatBytes(activity.size)}</span>}
        <span className="status-activity">{activity.text}</span>
      </div>
    );
  }
  if (!tab) {
    return (
      <div className="statusbar">
        <span>Ready</span>
        {activity && <ActivityField activity={activity} tab={tab} />}
      </div>
    );
  }
  const m = tab.metadata;
  return (
    <div className="statusbar">
      <span>{m.format.toUpperCase()}</span>
      <span>{formatBytes(m.size_bytes)}</span>
      <span>{m.encoding}</span>
      <span>{grouped(m.line_count)} lines</span>
      {m.node_count > 0 && <span>{grouped(m.node_count)} nodes</span>}
      {tab.parseError && (
        <span className="err">
          Parse error at line {tab.parseError.line}:{tab.parseError.column}
        </span>
      )}
      {activity && <ActivityField activity={activity} tab={tab} />}
      <span className="status-path" title={m.path}>
        {m.path}
      </span>
    </div>
  );
}
