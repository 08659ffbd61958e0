import { useEffect, useState } from 'react';
import { refreshRecent, restoreSession } from '../actions/documents';
import { CloseTabDialog } from '../dialogs/CloseTabDialog';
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
import { ActiveView } from './ActiveView';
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
export function viewKey(tab: DocumentTab): string {
  return `${tab.docId}:${tab.viewMode}:${tab.rev}`;
}

export function AppShell() {
  const [dragging, setDragging] = useState(false);
  const tab = useActiveTab();
  const searchOpen = useApp((s) => s.searchOpen);
  const pasteOpen = useApp((s) => s.pasteOpen);
  const helpOpen = useApp((s) => s.helpOpen);
  const toggleHelp = useApp((s) => s.toggleHelp);

  useEffect(() => {
    const cleanups = [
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
      <main className="main">
        {tab && <ReloadBanner tab={tab} />}
        {tab ? (
          <ViewErrorGuard key={viewKey(tab)}>
            <ActiveView tab={tab} />
          </ViewErrorGuard>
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
