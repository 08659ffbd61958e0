// Not built yet: draws nothing.
export function SettingsDialog(_props: { onClose: () => void }) {
  return null;
}
