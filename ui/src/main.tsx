import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { AppShell } from './shell/AppShell';
import { applyAppearance, pickSettings, useSettings } from './state/settings';
import './styles/app.css';

export function mountApp(): void {
  performance.mark?.('tessary:script-run');
  const settings = useSettings.getState();
  applyAppearance(pickSettings(settings));
  void settings.load();
  const root = document.getElementById('root');
  if (!root) return;
  // The first frame is drawn with the script, without waiting for the scheduler.
  const app = createRoot(root);
  flushSync(() => app.render(<AppShell />));
}

mountApp();
