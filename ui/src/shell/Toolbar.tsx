import { CircleHelp, FilePlus, FolderOpen, Moon, Search, Settings as Gear, Sun } from 'lucide-react';
import { useState } from 'react';
import { openFiles } from '../actions/documents';
import { SettingsDialog } from '../dialogs/SettingsDialog';
import { useApp } from '../state/app';
import { useSettings } from '../state/settings';
import { AppLogo } from './AppLogo';

export function Toolbar() {
  const [settingsOpen, setSettingsOpen] = useState(false);
  const theme = useSettings((s) => s.theme);
  const setSettings = useSettings((s) => s.set);
  const hasTab = useApp((s) => s.activeId !== null && s.tabs.some((t) => t.docId === s.activeId));
  const togglePaste = useApp((s) => s.togglePaste);
  const toggleSearch = useApp((s) => s.toggleSearch);
  const toggleHelp = useApp((s) => s.toggleHelp);

  return (
    <div className="toolbar">
      <div className="logo">
        <AppLogo size={18} />
        <span>
          Orvane <b>Tessary</b>
        </span>
      </div>
      <button type="button" className="btn" title="Open file (⌘/Ctrl+O)" onClick={() => void openFiles()}>
        <FolderOpen size={14} />
        Open
      </button>
      <button type="button" className="btn" title="New tab — paste/type JSON" onClick={() => togglePaste(true)}>
        <FilePlus size={14} />
        New tab
      </button>
      <button
        type="button"
        className="btn"
        title="Search (⌘/Ctrl+F)"
        disabled={!hasTab}
        onClick={() => toggleSearch(true)}
      >
        <Search size={14} />
        Search
      </button>
      <div className="spacer" />
      <button
        type="button"
        className="btn icon"
        title="Toggle theme"
        aria-label="Toggle theme"
        onClick={() => setSettings({ theme: theme === 'dark' ? 'light' : 'dark' })}
      >
        {theme === 'dark' ? <Sun size={15} /> : <Moon size={15} />}
      </button>
      <button
        type="button"
        className="btn icon"
        title="Keyboard shortcuts (?)"
        aria-label="Keyboard shortcuts"
        onClick={() => toggleHelp(true)}
      >
        <CircleHelp size={15} />
      </button>
      <button
        type="button"
        className="btn icon"
        title="Settings"
        aria-label="Settings"
        onClick={() => setSettingsOpen(true)}
      >
        <Gear size={15} />
      </button>
      {settingsOpen && <SettingsDialog onClose={() => setSettingsOpen(false)} />}
    </div>
  );
}
