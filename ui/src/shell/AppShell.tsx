import { useEffect, useRef, useState } from 'react';
import { refreshRecent, restoreSession } from '../actions/documents';
import { installPaintFirst } from '../actions/longCommands';
import { CloseTabDialog } from '../dialogs/CloseTabDialog';
import { modalOpen } from '../dialogs/Modal';
import { PasteEditor } from '../dialogs/PasteEditor';
import { QuitDialog } from '../dialogs/QuitDialog';
import {
  installCloseGuard,
  installDocumentChangedListener,
  installFileDrop,
  installSessionAutosave,
} from '../hooks/windowHooks';
import { useActiveTab, useApp, type DocumentTab } from '../state/app';
import { SearchPanel } from '../views/SearchPanel';
import { ActiveView, viewFocusTarget } from './ActiveView';
import { EmptyScreen } from './EmptyScreen';
import { installContextMenuRule, installGeneralShortcuts } from './GeneralShortcuts';
import { ReloadBanner } from './ReloadBanner';
import { ShortcutsHelp } from './ShortcutsHelp';
import { StatusBar } from './StatusBar';
import { TabBar } from './TabBar';
import { Toolbar } from './Toolbar';
import { ViewBar } from './ViewBar';
import { ViewErrorGuard } from './ViewErrorGuard';

/** Identity of the mounted view: a new tab, mode or reload starts it afresh. */
function viewKey(tab: DocumentTab): string {
  return `${tab.docId}:${tab.viewMode}:${tab.rev}`;
}

/** True when no element of the page holds the keyboard focus (it fell back to the body). */
function focusLost(): boolean {
  const at = document.activeElement;
  return at === null || at === document.body || !at.isConnected;
}

export function AppShell() {
  const [dragging, setDragging] = useState(false);
  const tab = useActiveTab();
  const searchOpen = useApp((s) => s.searchOpen);
  const pasteOpen = useApp((s) => s.pasteOpen);
  const helpOpen = useApp((s) => s.helpOpen);
  const toggleHelp = useApp((s) => s.toggleHelp);
  const viewFocus = useApp((s) => s.viewFocus);
  const mainRef = useRef<HTMLElement>(null);
  const viewHost = useRef<HTMLDivElement>(null);

  // The active view takes the keys, or with no tab the empty screen's first
  // control, unless a dialog holds them.
  const focusActiveView = () => {
    if (modalOpen()) return;
    const active = useApp.getState().activeTab();
    const target = active
      ? viewHost.current && viewFocusTarget(viewHost.current, active.viewMode)
      : mainRef.current?.querySelector<HTMLElement>('.empty button');
    target?.focus({ preventScroll: true });
  };

  // Asked for: a tab was opened or activated by an open, the diff shortcut.
  // These effects run after the views' own, so a search panel re-created for
  // the new tab does not keep the focus.
  useEffect(() => {
    if (viewFocus > 0) focusActiveView();
  }, [viewFocus]);

  // Closing the search panel or the help gives the keys back to the view when
  // they are no longer in the main area; a view replaced under the focus hands
  // it to the new view.
  const key = tab ? viewKey(tab) : null;
  const before = useRef({ key, searchOpen, helpOpen });
  useEffect(() => {
    const was = before.current;
    before.current = { key, searchOpen, helpOpen };
    const closed = (was.searchOpen && !searchOpen) || (was.helpOpen && !helpOpen);
    const outside = !mainRef.current?.contains(document.activeElement);
    if ((closed && outside) || (was.key !== key && focusLost())) focusActiveView();
  });

  useEffect(() => {
    const cleanups = [
      installPaintFirst(),
      installFileDrop(setDragging),
      installDocumentChangedListener(),
      installSessionAutosave(),
      installCloseGuard(),
    ];
    void refreshRecent();
    void restoreSession();
    cleanups.push(installContextMenuRule(), installGeneralShortcuts());
    // Start-up timing, read by the end-to-end benchmark.
    performance.mark?.('tessary:shell-mounted');
    return () => cleanups.forEach((c) => c());
  }, []);

  return (
    <div className={dragging ? 'app dragover' : 'app'}>
      <Toolbar />
      <TabBar />
      {tab && <ViewBar tab={tab} />}
      <main ref={mainRef} className="main">
        {tab && <ReloadBanner tab={tab} />}
        {tab ? (
          <div ref={viewHost} className="view-host">
            <ViewErrorGuard key={viewKey(tab)}>
              <ActiveView tab={tab} />
            </ViewErrorGuard>
          </div>
        ) : (
          <EmptyScreen />
        )}
        {tab && searchOpen && <SearchPanel key={tab.docId} tab={tab} />}
      </main>
      <StatusBar tab={tab} />
      {pasteOpen && <PasteEditor />}
      <CloseTabDialog />
      <QuitDialog />
      {helpOpen && <ShortcutsHelp onClose={() => toggleHelp(false)} />}
    </div>
  );
}
