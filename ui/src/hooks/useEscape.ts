import { useEffect, useRef } from 'react';

/**
 * Calls onEscape for every Escape pressed anywhere in the window while the
 * component is mounted. The window listener is installed once: one that is
 * removed and added again while a key press is being dispatched (a redraw
 * caused by another layer closing on the same press) would miss that press.
 */
export function useEscape(onEscape: () => void): void {
  const latest = useRef(onEscape);
  latest.current = onEscape;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') latest.current();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
}
