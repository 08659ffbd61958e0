import { Copy } from 'lucide-react';
import { copyText } from './clipboard';

interface Props {
  path: string;
  /** The start of the node's source text (all of it when not cut). */
  value: string;
  /** Whether the text goes on past value. */
  cut: boolean;
  /** Copies the node's whole text (fetched only then). */
  onCopyValue: () => void;
}

export function NodeDetail({ path, value, cut, onCopyValue }: Props) {
  const shown = cut ? `${value}…` : value;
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
        <span className="nd-value" title={shown}>
          {shown}
        </span>
        <button type="button" className="btn icon nd-copy" title="Copy value" onClick={onCopyValue}>
          <Copy size={12} />
        </button>
      </div>
    </div>
  );
}
