/** Writes text to the system clipboard; a refused write is ignored. */
export async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // nothing to report: the clipboard keeps what it had
  }
}
