import { create } from 'zustand';
import { ipc } from '../ipc/IpcClient';
import type { DocumentMetadata, OpenResult, ParseError, RecentEntry } from '../ipc/types';
import { baseName } from './format';
import { useSettings, type ViewMode } from './settings';

export type { ViewMode };

export interface DocumentTab {
  docId: number;
  name: string;
  path: string;
  metadata: DocumentMetadata;
  parseError: ParseError | null;
  viewMode: ViewMode;
  watching: boolean;
  modifiedOnDisk: boolean;
  autoReload: boolean;
  rev: number;
  scratch: boolean;
  scratchText: string;
}

export interface TreeReveal {
  docId: number;
  nodeId: number;
  nonce: number;
  /** Whether the tree takes the keyboard focus once the node is shown. */
  focusTree: boolean;
}

export const QUERY_HISTORY_MAX = 25;

/**
 * A command that may hold the window for seconds, shown in the status bar
 * while it runs: an open (no document yet) or a command on a document.
 */
export interface Activity {
  id: number;
  /** The document the command works on; null for an open. */
  docId: number | null;
  /** The file's or document's name. */
  name: string;
  /** Size in bytes when known before the command. */
  size: number | null;
  /** "Opening…", "Searching…", … */
  text: string;
}

export interface AppData {
  tabs: DocumentTab[];
  activeId: number | null;
  searchOpen: boolean;
  pasteOpen: boolean;
  pasteEditId: number | null;
  closingTab: number | null;
  quitting: boolean;
  helpOpen: boolean;
  rawGoto: number | null;
  treeReveal: TreeReveal | null;
  queryHistory: Record<number, string[]>;
  recent: RecentEntry[];
  /** Long commands under way, oldest first. */
  activity: Activity[];
  /** Raised each time the active view is to take the keyboard focus. */
  viewFocus: number;
}

export interface AppActions {
  openTab: (result: OpenResult, pastedText?: string) => void;
  closeTab: (docId: number) => void;
  requestCloseTab: (docId: number) => void;
  setClosingTab: (docId: number | null) => void;
  setQuitting: (on: boolean) => void;
  toggleHelp: (on?: boolean) => void;
  setActive: (docId: number | null) => void;
  setViewMode: (docId: number, mode: ViewMode) => void;
  activeTab: () => DocumentTab | undefined;
  toggleSearch: (on?: boolean) => void;
  togglePaste: (on?: boolean, docId?: number | null) => void;
  markScratch: (docId: number, text: string) => void;
  gotoLine: (docId: number, line: number) => void;
  clearGoto: () => void;
  /** focusTree false leaves the focus where it is (the search field steps on with Enter). */
  gotoNode: (docId: number, nodeId: number, focusTree?: boolean) => void;
  clearTreeReveal: () => void;
  pushQuery: (docId: number, expr: string) => void;
  setRecent: (list: RecentEntry[]) => void;
  clearQueryHistory: () => void;
  markChanged: (docId: number) => void;
  dismissChanged: (docId: number) => void;
  applyReload: (result: OpenResult) => void;
  setAutoReload: (docId: number, on: boolean) => void;
  /** The active view takes the keyboard focus once it is drawn. */
  focusView: () => void;
  startActivity: (activity: Activity) => void;
  endActivity: (id: number) => void;
}

export type AppState = AppData & AppActions;

export const INITIAL_APP: Readonly<AppData> = Object.freeze({
  tabs: [],
  activeId: null,
  searchOpen: false,
  pasteOpen: false,
  pasteEditId: null,
  closingTab: null,
  quitting: false,
  helpOpen: false,
  rawGoto: null,
  treeReveal: null,
  queryHistory: {},
  recent: [],
  activity: [],
  viewFocus: 0,
});

export function defaultViewFor(result: OpenResult): ViewMode {
  if (result.parse_error) return 'raw';
  const f = result.metadata.format;
  if (f === 'jsonl' || f === 'ndjson') return 'records';
  return useSettings.getState().defaultView;
}

// Each reveal request gets its own number, so two asked for within one
// millisecond are both carried out.
let revealCount = 0;

export const useApp = create<AppState>()((set, get) => {
  // Maps the tabs (always a new list), changing only the one with docId.
  const patchTab = (docId: number, patch: Partial<DocumentTab> | ((t: DocumentTab) => Partial<DocumentTab>)) =>
    set((s) => ({
      tabs: s.tabs.map((t) => (t.docId === docId ? { ...t, ...(typeof patch === 'function' ? patch(t) : patch) } : t)),
    }));
  const hasTab = (docId: number) => get().tabs.some((t) => t.docId === docId);

  return {
    ...INITIAL_APP,

    openTab: (result, pastedText) => {
      const path = result.metadata.path;
      const existing = get().tabs.find((t) => t.path === path);
      if (existing) {
        set((s) => ({ activeId: existing.docId, viewFocus: s.viewFocus + 1 }));
        return;
      }
      const pasted = pastedText !== undefined;
      const tab: DocumentTab = {
        docId: result.id,
        name: baseName(path),
        path,
        metadata: result.metadata,
        parseError: result.parse_error ?? null,
        viewMode: defaultViewFor(result),
        watching: !pasted,
        modifiedOnDisk: false,
        autoReload: useSettings.getState().autoReload,
        rev: 0,
        scratch: pasted,
        scratchText: pasted ? pastedText : '',
      };
      set((s) => ({ tabs: [...s.tabs, tab], activeId: tab.docId, viewFocus: s.viewFocus + 1 }));
    },

    closeTab: (docId) => {
      ipc()
        .close_document(docId)
        .catch(() => undefined);
      set((s) => {
        const index = s.tabs.findIndex((t) => t.docId === docId);
        const tabs = s.tabs.filter((t) => t.docId !== docId);
        if (index < 0 || s.activeId !== docId) return { tabs };
        const next = tabs[index] ?? tabs[index - 1] ?? tabs[0];
        return { tabs, activeId: next ? next.docId : null };
      });
    },

    requestCloseTab: (docId) => {
      const tab = get().tabs.find((t) => t.docId === docId);
      if (tab?.scratch) set({ closingTab: docId });
      else get().closeTab(docId);
    },

    setClosingTab: (docId) => set({ closingTab: docId }),
    setQuitting: (on) => set({ quitting: on }),
    toggleHelp: (on) => set((s) => ({ helpOpen: on ?? !s.helpOpen })),
    setActive: (docId) => set({ activeId: docId }),
    setViewMode: (docId, mode) => patchTab(docId, { viewMode: mode }),
    activeTab: () => {
      const { tabs, activeId } = get();
      return activeId === null ? undefined : tabs.find((t) => t.docId === activeId);
    },
    toggleSearch: (on) => set((s) => ({ searchOpen: on ?? !s.searchOpen })),
    togglePaste: (on, docId = null) => set((s) => ({ pasteOpen: on ?? !s.pasteOpen, pasteEditId: docId })),
    markScratch: (docId, text) => patchTab(docId, { scratch: true, scratchText: text }),

    gotoLine: (docId, line) => {
      if (!hasTab(docId)) return;
      patchTab(docId, { viewMode: 'raw' });
      set({ activeId: docId, rawGoto: line });
    },
    clearGoto: () => set({ rawGoto: null }),
    gotoNode: (docId, nodeId, focusTree = true) => {
      if (!hasTab(docId)) return;
      patchTab(docId, { viewMode: 'tree' });
      set({ activeId: docId, treeReveal: { docId, nodeId, nonce: ++revealCount, focusTree } });
    },
    clearTreeReveal: () => set({ treeReveal: null }),

    pushQuery: (docId, expr) =>
      set((s) => {
        const old = s.queryHistory[docId] ?? [];
        const list = [expr, ...old.filter((e) => e !== expr)].slice(0, QUERY_HISTORY_MAX);
        return { queryHistory: { ...s.queryHistory, [docId]: list } };
      }),
    setRecent: (list) => set({ recent: list }),
    clearQueryHistory: () => set({ queryHistory: {} }),
    markChanged: (docId) => patchTab(docId, { modifiedOnDisk: true }),
    dismissChanged: (docId) => patchTab(docId, { modifiedOnDisk: false }),
    applyReload: (result) =>
      patchTab(result.id, (t) => ({
        metadata: result.metadata,
        parseError: result.parse_error ?? null,
        modifiedOnDisk: false,
        rev: t.rev + 1,
      })),
    setAutoReload: (docId, on) => patchTab(docId, { autoReload: on }),
    focusView: () => set((s) => ({ viewFocus: s.viewFocus + 1 })),
    startActivity: (activity) => set((s) => ({ activity: [...s.activity, activity] })),
    endActivity: (id) =>
      set((s) => (s.activity.some((a) => a.id === id) ? { activity: s.activity.filter((a) => a.id !== id) } : {})),
  };
});

/** The active tab, for components: redraws when it changes. */
export function useActiveTab(): DocumentTab | undefined {
  return useApp((s) => (s.activeId === null ? undefined : s.tabs.find((t) => t.docId === s.activeId)));
}
