// Not built yet: draws nothing.
export function CloseTabDialog() {
  return null;
}
