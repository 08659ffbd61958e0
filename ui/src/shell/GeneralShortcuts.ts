import { openFiles } from '../actions/documents';
import { modalOpen } from '../dialogs/Modal';
import { useApp } from '../state/app';

/** Inputs, text areas and content-editable elements keep their own keys and menu. */
export function isTextTarget(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  if (target.closest('input, textarea, [contenteditable="true"]')) return true;
  return target instanceof HTMLElement && target.isContentEditable;
}

/** Window-wide keys; the first rule that matches acts. */
export function handleGeneralKey(e: KeyboardEvent): void {
  const app = useApp.getState();
  const mod = e.ctrlKey || e.metaKey;
  const key = e.key.toLowerCase();
  const tab = app.activeTab();

  // Behind an open dialog only Escape acts: it closes every layer at once.
  if (modalOpen()) {
    if (e.key === 'Escape' && app.searchOpen) app.toggleSearch(false);
    return;
  }
  if (e.key === '?' && !isTextTarget(e.target)) {
    e.preventDefault();
    app.toggleHelp(true);
  } else if (mod && key === 'o') {
    e.preventDefault();
    void openFiles();
  } else if (mod && key === 'f' && tab) {
    e.preventDefault();
    app.toggleSearch(true);
  } else if (mod && key === 'w' && tab) {
    e.preventDefault();
    app.requestCloseTab(tab.docId);
  } else if (mod && e.shiftKey && key === 'd' && tab) {
    e.preventDefault();
    app.setViewMode(tab.docId, 'diff');
    app.focusView();
  } else if (e.key === 'Escape' && app.searchOpen) {
    app.toggleSearch(false);
  }
}

export function installGeneralShortcuts(): () => void {
  window.addEventListener('keydown', handleGeneralKey);
  return () => window.removeEventListener('keydown', handleGeneralKey);
}

/** The web view's own context menu only where text is edited. */
export function handleContextMenu(e: MouseEvent): void {
  if (!isTextTarget(e.target)) e.preventDefault();
}

export function installContextMenuRule(): () => void {
  window.addEventListener('contextmenu', handleContextMenu);
  return () => window.removeEventListener('contextmenu', handleContextMenu);
}
