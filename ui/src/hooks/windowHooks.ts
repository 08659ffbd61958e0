// Window-level hooks installed once by the application shell.
import { openPath, reloadDoc, saveSession } from '../actions/documents';
import { listen, onCloseRequested, onDragDropEvent, type UnlistenFn } from '../platform/host';
import { useApp } from '../state/app';

export const SESSION_SAVE_DELAY_MS = 300;

type Cleanup = () => void;

/** Keeps a pending registration removable: one that completes after removal is undone at once. */
function hold(registration: Promise<UnlistenFn>): Cleanup {
  let removed = false;
  let stop: UnlistenFn | null = null;
  registration.then(
    (fn) => {
      if (removed) fn();
      else stop = fn;
    },
    () => undefined,
  );
  return () => {
    removed = true;
    stop?.();
    stop = null;
  };
}

function safely(register: () => Promise<UnlistenFn>): Cleanup {
  try {
    return hold(register());
  } catch {
    return () => undefined;
  }
}

export function installFileDrop(onDragging: (dragging: boolean) => void): Cleanup {
  return safely(() =>
    onDragDropEvent((ev) => {
      if (ev.type === 'enter' || ev.type === 'over') onDragging(true);
      else if (ev.type === 'leave') onDragging(false);
      else {
        onDragging(false);
        for (const p of ev.paths ?? []) void openPath(p);
      }
    }),
  );
}

export function handleDocumentChanged(docId: number): void {
  const tab = useApp.getState().tabs.find((t) => t.docId === docId);
  if (!tab) return;
  if (tab.autoReload) void reloadDoc(docId);
  else useApp.getState().markChanged(docId);
}

export function installDocumentChangedListener(): Cleanup {
  return safely(() => listen<number>('document-changed', (payload) => handleDocumentChanged(Number(payload))));
}

export function installSessionAutosave(): Cleanup {
  let timer: ReturnType<typeof setTimeout> | null = null;
  const unsubscribe = useApp.subscribe((state, prev) => {
    if (state.tabs === prev.tabs && state.activeId === prev.activeId) return;
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      saveSession();
    }, SESSION_SAVE_DELAY_MS);
  });
  return () => {
    unsubscribe();
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
}

export function installCloseGuard(): Cleanup {
  return safely(() =>
    onCloseRequested((event) => {
      const app = useApp.getState();
      if (app.tabs.some((t) => t.scratch)) {
        event.preventDefault();
        app.setQuitting(true);
      }
    }),
  );
}
