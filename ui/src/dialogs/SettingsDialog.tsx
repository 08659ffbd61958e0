import { ipc } from '../ipc/IpcClient';
import { useApp } from '../state/app';
import { useSettings, type Settings } from '../state/settings';
import { Modal } from './Modal';

type NumKey = 'fontSize' | 'lineHeight' | 'indentWidth' | 'collapseDepth' | 'recentLimit' | 'searchLimit' | 'queryLimitMb';

type Row =
  | { label: string; kind: 'seg'; key: 'theme' | 'defaultView'; options: string[] }
  | { label: string; kind: 'num'; key: NumKey; min: number; max: number; step: number }
  | { label: string; kind: 'check'; key: 'wordWrap' | 'autoReload' };

export const SETTINGS_ROWS: Row[] = [
  { label: 'Theme', kind: 'seg', key: 'theme', options: ['system', 'light', 'dark'] },
  { label: 'Default view (JSON)', kind: 'seg', key: 'defaultView', options: ['tree', 'raw'] },
  { label: 'Font size (px)', kind: 'num', key: 'fontSize', min: 10, max: 22, step: 1 },
  { label: 'Line height', kind: 'num', key: 'lineHeight', min: 1.1, max: 2.2, step: 0.1 },
  { label: 'Indent width (px)', kind: 'num', key: 'indentWidth', min: 8, max: 32, step: 1 },
  { label: 'Word wrap (Raw)', kind: 'check', key: 'wordWrap' },
  { label: 'Expand depth on open', kind: 'num', key: 'collapseDepth', min: 1, max: 12, step: 1 },
  { label: 'Recent files limit', kind: 'num', key: 'recentLimit', min: 5, max: 100, step: 1 },
  { label: 'Search results limit', kind: 'num', key: 'searchLimit', min: 100, max: 20000, step: 100 },
  { label: 'Query / Diff memory (MB)', kind: 'num', key: 'queryLimitMb', min: 8, max: 2048, step: 8 },
  { label: 'Auto-reload new tabs', kind: 'check', key: 'autoReload' },
];

/** A number field's text as stored: clamped into the range; null when not a finite number. */
export function clampedNumber(text: string, min: number, max: number): number | null {
  const n = Number(text);
  if (!Number.isFinite(n)) return null;
  return Math.min(max, Math.max(min, n));
}

const capital = (s: string) => s[0].toUpperCase() + s.slice(1);

export function SettingsDialog({ onClose }: { onClose: () => void }) {
  const settings = useSettings();
  const set = settings.set;

  const clearHistory = async () => {
    try {
      await ipc().recent_clear();
      useApp.getState().setRecent([]);
    } catch {
      // the recent list stays
    }
    useApp.getState().clearQueryHistory();
  };

  return (
    <Modal label="Settings" className="settings-modal" onCancel={onClose}>
      <div className="modal-title">Settings</div>
      <div className="settings-grid">
        {SETTINGS_ROWS.map((row) => (
          <SettingRow key={row.key} row={row} settings={settings} set={set} />
        ))}
      </div>
      <div className="settings-actions">
        <button type="button" className="btn" onClick={() => void clearHistory()}>
          Clear local history
        </button>
        <button type="button" className="btn" onClick={() => settings.reset()}>
          Reset to defaults
        </button>
        <div className="spacer" />
        <button type="button" className="btn primary" onClick={onClose}>
          Done
        </button>
      </div>
    </Modal>
  );
}

function SettingRow({ row, settings, set }: { row: Row; settings: Settings; set: (p: Partial<Settings>) => void }) {
  const id = `setting-${row.key}`;
  let control;
  if (row.kind === 'seg') {
    control = (
      <div className="seg" role="group" aria-labelledby={id}>
        {row.options.map((o) => (
          <button
            key={o}
            type="button"
            className={settings[row.key] === o ? 'active' : undefined}
            onClick={() => set({ [row.key]: o } as Partial<Settings>)}
          >
            {capital(o)}
          </button>
        ))}
      </div>
    );
  } else if (row.kind === 'num') {
    control = (
      <input
        type="number"
        className="settings-num"
        aria-labelledby={id}
        min={row.min}
        max={row.max}
        step={row.step}
        value={settings[row.key]}
        onChange={(e) => {
          const n = clampedNumber(e.target.value, row.min, row.max);
          if (n !== null) set({ [row.key]: n } as Partial<Settings>);
        }}
      />
    );
  } else {
    control = (
      <input
        type="checkbox"
        aria-labelledby={id}
        checked={settings[row.key]}
        onChange={(e) => set({ [row.key]: e.target.checked } as Partial<Settings>)}
      />
    );
  }
  return (
    <>
      <span className="settings-label" id={id}>
        {row.label}
      </span>
      <span className="settings-control">{control}</span>
    </>
  );
}
