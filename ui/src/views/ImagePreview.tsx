import { X } from 'lucide-react';
import { useEscape } from '../hooks/useEscape';
import { useEffect, useState } from 'react';
import { ipc } from '../ipc/IpcClient';
import { imageAddress } from './treeLogic';

type Shown = { state: 'loading' } | { state: 'image'; src: string } | { state: 'error'; text: string };

const asText = (err: unknown) => (typeof err === 'string' ? err : err instanceof Error ? err.message : String(err));

export function ImagePreview({
  docId,
  nodeId,
  label,
  onClose,
}: {
  docId: number;
  nodeId: number;
  label: string;
  onClose: () => void;
}) {
  const [shown, setShown] = useState<Shown>({ state: 'loading' });

  useEffect(() => {
    let live = true;
    ipc()
      .get_node_value(docId, nodeId)
      .then((source) => {
        const address = imageAddress(JSON.parse(source));
        if (live) setShown('src' in address ? { state: 'image', src: address.src } : { state: 'error', text: address.error });
      })
      .catch((err) => {
        if (live) setShown({ state: 'error', text: asText(err) });
      });
    return () => {
      live = false;
    };
  }, [docId, nodeId]);

  useEscape(onClose);

  return (
    <div
      className="image-modal"
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div className="image-stage" role="dialog" aria-label={label}>
        <div className="image-head">
          <span className="image-label" title={label}>
            {label}
          </span>
          <button type="button" className="btn icon" aria-label="Close" onClick={onClose}>
            <X size={14} />
          </button>
        </div>
        {shown.state === 'loading' && <div className="image-loading">Loading…</div>}
        {shown.state === 'image' && <img className="image-img" src={shown.src} alt={label} />}
        {shown.state === 'error' && <div className="image-error">{shown.text}</div>}
      </div>
    </div>
  );
}
