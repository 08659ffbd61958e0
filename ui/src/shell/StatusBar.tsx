import type { DocumentTab } from '../state/app';
import { formatBytes } from '../state/format';

const grouped = (n: number) => n.toLocaleString();

export function StatusBar({ tab }: { tab: DocumentTab | undefined }) {
  if (!tab) {
    return (
      <div className="statusbar">
        <span>Ready</span>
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
      <span className="status-path" title={m.path}>
        {m.path}
      </span>
    </div>
  );
}
