// Not built yet: draws nothing.
export function PasteEditor() {
  return null;
}
