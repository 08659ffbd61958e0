// Not built yet: draws nothing.
export function QuitDialog() {
  return null;
}
