import { createRoot } from 'react-dom/client';
import { AppShell } from './shell/AppShell';
import { applyAppearance, pickSettings, useSettings } from './state/settings';
import './styles/app.css';

export function mountApp(): void {
  const settings = useSettings.getState();
  applyAppearance(pickSettings(settings));
  void settings.load();
  const root = document.getElementById('root');
  if (root) createRoot(root).render(<AppShell />);
}

mountApp();
