// Commands that may hold the window for seconds on a big document. The
// backend runs every command on the window's own thread, so while one runs the
// window shows the last frame it painted. Before such a command is sent, the
// status bar says what is about to happen and the page waits until that has
// been painted: the frozen window then tells the truth. Every other command
// (tree windows, raw lines, …) goes out at once.
import { setCommandGate, type CommandGate } from '../ipc/IpcClient';
import { useApp, type Activity } from '../state/app';
import { baseName } from '../state/format';

export const LONG_COMMAND_TEXT: Readonly<Record<string, string>> = {
  open_document: 'Opening…',
  open_text: 'Opening…',
  reload_document: 'Reloading…',
  run_search: 'Searching…',
  run_query: 'Running query…',
  run_diff: 'Comparing…',
  format_document: 'Formatting…',
  export_query: 'Exporting…',
};

/** The longest wait for a frame: a window the engine stops painting must not hold commands back. */
export const FRAME_WAIT_MAX_MS = 500;

/**
 * Resolves once what the page shows now has reached the screen: the second
 * animation frame callback comes after the frame that followed the first.
 * A hidden page paints nothing and does not wait.
 */
export function paintedFrame(): Promise<void> {
  if (typeof requestAnimationFrame !== 'function' || document.visibilityState === 'hidden') return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, FRAME_WAIT_MAX_MS);
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        clearTimeout(timer);
        resolve();
      }),
    );
  });
}

/** UTF-8 length of a text, without copying it. */
export function utf8Length(text: string): number {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      n += 4;
      i++;
    } else n += 3;
  }
  return n;
}

let activityCount = 0;

/** What the status bar shows for a long command, or null for any other command. */
export function activityFor(cmd: string, args: Record<string, unknown>): Activity | null {
  const text = LONG_COMMAND_TEXT[cmd];
  if (text === undefined) return null;
  const id = ++activityCount;
  if (cmd === 'open_document') return { id, docId: null, name: baseName(String(args.path ?? '')), size: null, text };
  if (cmd === 'open_text') {
    const body = typeof args.text === 'string' ? args.text : '';
    return { id, docId: null, name: String(args.name ?? ''), size: utf8Length(body), text };
  }
  const docId = typeof args.id === 'number' ? args.id : typeof args.leftId === 'number' ? args.leftId : null;
  const tab = useApp.getState().tabs.find((t) => t.docId === docId);
  return { id, docId, name: tab?.name ?? '', size: tab?.metadata.size_bytes ?? null, text };
}

export const paintFirstGate: CommandGate = async (cmd, args, send) => {
  const activity = activityFor(cmd, args);
  if (!activity) return send();
  const app = useApp.getState();
  app.startActivity(activity);
  try {
    await paintedFrame();
    return await send();
  } finally {
    useApp.getState().endActivity(activity.id);
  }
};

/** Installs the gate for every command client; the returned function removes it. */
export function installPaintFirst(): () => void {
  setCommandGate(paintFirstGate);
  return () => setCommandGate(null);
}
