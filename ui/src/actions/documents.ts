// Document flows: opening files and pasted text, saving, the session, reloads
// and the recent list.
import { ipc } from '../ipc/IpcClient';
import { message, openFilesDialog, saveDialog } from '../platform/host';
import { noteFileSize } from './longCommands';
import type { OpenResult } from '../ipc/types';
import { useApp } from '../state/app';

export const LARGE_PASTE_CHARS = 2_000_000;

export const OPEN_FILTERS = [
  { name: 'JSON', extensions: ['json', 'jsonl', 'ndjson'] },
  { name: 'All files', extensions: ['*'] },
];
export const SAVE_FILTERS = [{ name: 'JSON', extensions: ['json', 'jsonl', 'ndjson'] }];

let pasteCounter = 0;

export function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

export function alertBox(text: string): void {
  message(text).catch(() => undefined);
}

export async function openFiles(): Promise<void> {
  let chosen;
  try {
    chosen = await openFilesDialog({ filters: OPEN_FILTERS });
  } catch (err) {
    console.error('Open dialog failed:', err);
    return;
  }
  if (!chosen) return;
  // the sizes tell which opens may hold the window long enough to say so first
  for (const { path, size } of chosen) if (size !== null) noteFileSize(path, size);
  for (const { path } of chosen) await openPath(path);
}

export async function openPath(path: string, silent = false): Promise<void> {
  const client = ipc();
  let result;
  try {
    result = await client.open_document(path);
  } catch (err) {
    console.error(`Failed to open ${path}:`, err);
    if (!silent) alertBox(`Could not open ${path}\n\n${errorText(err)}`);
    return;
  }
  const app = useApp.getState();
  const shown = app.tabs.find((t) => t.path === result.metadata.path);
  if (shown && shown.docId !== result.id) adoptReopened(shown.docId, result);
  else app.openTab(result);
  // The store's change is drawn in a microtask queued before this one: the
  // new view asks for its first rows before the recent list (a write of its
  // file) holds the backend, which answers in order.
  await Promise.resolve();
  try {
    app.setRecent(await client.recent_add(result.metadata.path));
  } catch {
    // the recent list is a convenience; the open itself succeeded
  }
}

/**
 * A path that a tab already shows was opened again: the backend now reports
 * that file's changes under the new document, so the tab takes the new
 * document over (fresh metadata, its view drawn anew) and the old one is
 * closed. The tab keeps its place, name, view mode and history.
 */
function adoptReopened(oldId: number, result: OpenResult): void {
  useApp.setState((s) => {
    const history = s.queryHistory[oldId];
    const queryHistory = { ...s.queryHistory };
    delete queryHistory[oldId];
    if (history) queryHistory[result.id] = history;
    return {
      tabs: s.tabs.map((t) =>
        t.docId === oldId
          ? { ...t, docId: result.id, metadata: result.metadata, parseError: result.parse_error ?? null, modifiedOnDisk: false }
          : t,
      ),
      activeId: result.id,
      queryHistory,
      viewFocus: s.viewFocus + 1,
    };
  });
  ipc()
    .close_document(oldId)
    .catch(() => undefined);
}

export async function openPasted(text: string, name?: string): Promise<void> {
  pasteCounter += 1;
  const n = pasteCounter;
  const trimmed = (name ?? '').trim();
  const docName = trimmed === '' ? `pasted-${n}.json` : trimmed;
  try {
    const result = await ipc().open_text(docName, text);
    const app = useApp.getState();
    const shown = app.tabs.find((t) => t.path === result.metadata.path);
    app.openTab(result, text);
    // a tab already shows that name: it is only activated, so the new document is not needed
    if (shown && shown.docId !== result.id) ipc().close_document(result.id).catch(() => undefined);
  } catch (err) {
    console.error('Failed to open pasted text:', err);
    alertBox(`Could not open pasted JSON\n\n${errorText(err)}`);
  }
}

export async function saveAs(
  contents: string,
  defaultName: string,
  closeDocId?: number | null,
  reopen = true,
): Promise<boolean> {
  let path: string | null;
  try {
    path = await saveDialog({ defaultPath: defaultName, filters: SAVE_FILTERS });
  } catch (err) {
    console.error('Save dialog failed:', err);
    return false;
  }
  if (!path) return false;
  try {
    await ipc().save_text(path, contents);
  } catch (err) {
    alertBox(`Could not save file\n\n${errorText(err)}`);
    return false;
  }
  if (closeDocId !== undefined && closeDocId !== null) useApp.getState().closeTab(closeDocId);
  if (reopen) await openPath(path);
  return true;
}

interface StoredSession {
  paths?: unknown;
  active?: unknown;
}

export async function restoreSession(): Promise<void> {
  try {
    const stored = (await ipc().session_load()) as StoredSession | null;
    if (!stored || typeof stored !== 'object' || !Array.isArray(stored.paths) || stored.paths.length === 0) return;
    for (const p of stored.paths) if (typeof p === 'string') await openPath(p, true);
    if (typeof stored.active === 'string') {
      const app = useApp.getState();
      const tab = app.tabs.find((t) => t.path === stored.active);
      if (tab) app.setActive(tab.docId);
    }
  } catch {
    // a session that cannot be restored starts the page empty
  }
}

export function buildSession(): { paths: string[]; active: string | null } {
  const { tabs, activeTab } = useApp.getState();
  return {
    paths: tabs.filter((t) => !t.scratch).map((t) => t.path),
    active: activeTab()?.path ?? null,
  };
}

export function saveSession(): void {
  ipc()
    .session_save(buildSession())
    .catch(() => undefined);
}

export async function reloadDoc(docId: number): Promise<void> {
  try {
    useApp.getState().applyReload(await ipc().reload_document(docId));
  } catch (err) {
    console.error(`Failed to reload ${docId}:`, err);
  }
}

export async function refreshRecent(): Promise<void> {
  try {
    useApp.getState().setRecent(await ipc().recent_list());
  } catch {
    // keep the list as it is
  }
}

/** For tests: the counter starts again at 0. */
export function resetPasteCounter(): void {
  pasteCounter = 0;
}
