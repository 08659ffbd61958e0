import { Copy } from 'lucide-react';
import { copyText } from './clipboard';

export function NodeDetail({ path, value }: { path: string; value: string }) {
  return (
    <div className="node-detail">
      <div className="nd-row">
        <span className="nd-label">Path</span>
        <span className="nd-path" title={path}>
          {path}
        </span>
        <button type="button" className="btn icon nd-copy" title="Copy path" onClick={() => void copyText(path)}>
          <Copy size={12} />
        </button>
      </div>
      <div className="nd-row">
        <span className="nd-label">Value</span>
        <span className="nd-value" title={value}>
          {value}
        </span>
        <button type="button" className="btn icon nd-copy" title="Copy value" onClick={() => void copyText(value)}>
          <Copy size={12} />
        </button>
      </div>
    </div>
  );
}
