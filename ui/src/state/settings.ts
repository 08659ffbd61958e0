import { create } from 'zustand';
import { ipc } from '../ipc/IpcClient';
/** The views a document tab can show; the default one is a setting. */
export type ViewMode = 'tree' | 'raw' | 'query' | 'diff' | 'records';

export type Theme = 'system' | 'light' | 'dark';

export interface Settings {
  theme: Theme;
  fontSize: number;
  lineHeight: number;
  indentWidth: number;
  wordWrap: boolean;
  defaultView: ViewMode;
  collapseDepth: number;
  recentLimit: number;
  searchLimit: number;
  queryLimitMb: number;
  autoReload: boolean;
}

// Key order is the order written to settings.json.
export const DEFAULT_SETTINGS: Readonly<Settings> = Object.freeze({
  theme: 'dark',
  fontSize: 13,
  lineHeight: 1.5,
  indentWidth: 14,
  wordWrap: false,
  defaultView: 'tree',
  collapseDepth: 2,
  recentLimit: 30,
  searchLimit: 1000,
  queryLimitMb: 64,
  autoReload: false,
});

export const SETTINGS_KEYS = Object.keys(DEFAULT_SETTINGS) as Array<keyof Settings>;

export interface SettingsState extends Settings {
  set: (partial: Partial<Settings>) => void;
  reset: () => void;
  load: () => Promise<void>;
}

/** Exactly the eleven keys, in their stored order. */
export function pickSettings(s: Settings): Settings {
  const out = {} as Record<keyof Settings, unknown>;
  for (const k of SETTINGS_KEYS) out[k] = s[k];
  return out as Settings;
}

/**
 * The query/diff limit in whole bytes (the backend takes an unsigned integer):
 * 12.3 MB is sent as 12,897,484 bytes, 0 or less as 1 MiB.
 */
export function queryLimitBytes(mb: number): number {
  return Math.floor(Math.max(1, mb) * 1048576);
}

/** A stored value is taken only when it has the type of the key's default. */
export function storedValueFits(key: keyof Settings, value: unknown): boolean {
  const fallback = DEFAULT_SETTINGS[key];
  if (typeof fallback === 'number') return typeof value === 'number' && Number.isFinite(value);
  return typeof value === typeof fallback;
}

function prefersDark(): boolean {
  try {
    return window.matchMedia?.('(prefers-color-scheme: dark)').matches ?? false;
  } catch {
    return false;
  }
}

export function applyAppearance(s: Settings): void {
  const root = document.documentElement;
  const theme = s.theme === 'system' ? (prefersDark() ? 'dark' : 'light') : s.theme;
  root.setAttribute('data-theme', theme);
  root.style.setProperty('--mono-fs', `${s.fontSize}px`);
  root.style.setProperty('--mono-lh', String(s.lineHeight));
}

export function persistSettings(s: Settings): void {
  const client = ipc();
  client.settings_save(pickSettings(s)).catch(() => undefined);
  client.set_query_limit(queryLimitBytes(s.queryLimitMb)).catch(() => undefined);
}

export const useSettings = create<SettingsState>()((set, get) => ({
  ...DEFAULT_SETTINGS,
  set: (partial) => {
    set(partial);
    const s = pickSettings(get());
    applyAppearance(s);
    persistSettings(s);
  },
  reset: () => {
    set({ ...DEFAULT_SETTINGS });
    const s = pickSettings(get());
    applyAppearance(s);
    persistSettings(s);
  },
  load: async () => {
    const client = ipc();
    let stored: unknown = null;
    try {
      stored = await client.settings_load();
    } catch {
      stored = null;
    }
    if (stored !== null && typeof stored === 'object' && !Array.isArray(stored)) {
      const from = stored as Record<string, unknown>;
      const partial: Record<string, unknown> = {};
      // A value of the wrong type (a text where a number belongs) keeps the
      // current one, so the dialog never shows a limit the backend refused.
      for (const k of SETTINGS_KEYS) if (k in from && storedValueFits(k, from[k])) partial[k] = from[k];
      set(partial as Partial<Settings>);
    }
    const s = pickSettings(get());
    applyAppearance(s);
    client.set_query_limit(queryLimitBytes(s.queryLimitMb)).catch(() => undefined);
  },
}));
