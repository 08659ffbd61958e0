import { useEffect, useLayoutEffect, useRef, type ReactNode } from 'react';
import { useEscape } from '../hooks/useEscape';

// Open modal boxes, oldest first. The newest one holds the keyboard; page
// shortcuts stay quiet while any is open.
const openBoxes: HTMLElement[] = [];

/** True while a modal dialog is shown. */
export function modalOpen(): boolean {
  return openBoxes.length > 0;
}

const FOCUSABLE =
  'button:not([disabled]), [href], input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

/** The elements Tab walks through inside a box, in document order. */
export function focusables(box: HTMLElement): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !el.closest('[inert]'));
}

/** Where the focus goes when a box opens: the default action, else the first control, else the box. */
function initialFocus(box: HTMLElement): HTMLElement {
  return box.querySelector<HTMLElement>('.btn.primary:not([disabled])') ?? focusables(box)[0] ?? box;
}

/**
 * Keeps Tab inside the box: from the last control to the first and back.
 * Returns true when it moved the focus itself.
 */
export function trapTab(box: HTMLElement, e: KeyboardEvent): boolean {
  if (e.key !== 'Tab') return false;
  const list = focusables(box);
  const active = document.activeElement as HTMLElement | null;
  if (list.length === 0) {
    e.preventDefault();
    box.focus();
    return true;
  }
  const first = list[0];
  const last = list[list.length - 1];
  const inside = active !== null && box.contains(active);
  if (e.shiftKey && (!inside || active === first || active === box)) {
    e.preventDefault();
    last.focus();
    return true;
  }
  if (!e.shiftKey && (!inside || active === last)) {
    e.preventDefault();
    first.focus();
    return true;
  }
  return false;
}

/**
 * The shared frame: an overlay over the window and a box; Escape or a press
 * outside cancels. The box takes the focus when it opens, keeps Tab inside and
 * gives the focus back to where it was when it closes.
 */
export function Modal({
  label,
  className,
  onCancel,
  children,
}: {
  label: string;
  className?: string;
  onCancel: () => void;
  children: ReactNode;
}) {
  const box = useRef<HTMLDivElement>(null);
  useEscape(onCancel);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const before = document.activeElement as HTMLElement | null;
    openBoxes.push(el);
    if (!el.contains(document.activeElement)) initialFocus(el).focus();
    return () => {
      const at = openBoxes.indexOf(el);
      if (at >= 0) openBoxes.splice(at, 1);
      // Give the focus back unless another box now holds it.
      const top = openBoxes[openBoxes.length - 1];
      if (top) {
        if (!top.contains(document.activeElement)) initialFocus(top).focus();
      } else if (before && before.isConnected && before !== document.body) {
        before.focus();
      }
    };
  }, []);

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const onKey = (e: KeyboardEvent) => {
      if (openBoxes[openBoxes.length - 1] === el) trapTab(el, e);
    };
    // Focus that lands outside the newest box (a click on the page behind
    // cannot, but a script or the window coming back can) returns to it.
    const onFocusIn = (e: FocusEvent) => {
      if (openBoxes[openBoxes.length - 1] !== el) return;
      const target = e.target as Node | null;
      if (target && !el.contains(target)) initialFocus(el).focus();
    };
    window.addEventListener('keydown', onKey, true);
    document.addEventListener('focusin', onFocusIn);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      document.removeEventListener('focusin', onFocusIn);
    };
  }, []);

  return (
    <div
      className="overlay"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onCancel();
      }}
    >
      <div
        ref={box}
        className={className ? `modal ${className}` : 'modal'}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        tabIndex={-1}
      >
        {children}
      </div>
    </div>
  );
}
