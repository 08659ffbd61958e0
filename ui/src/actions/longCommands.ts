// Commands that may hold the window for seconds on a big document. The
// backend runs every command on the window's own thread, so while one runs the
// window shows the last frame it put on the screen. Before such a command is
// sent, the status bar says what is about to happen and the page waits until
// that is on the screen: the frozen window then tells the truth. Every other
// command (tree windows, raw lines, …), and these on a small document, go out
// at once.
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

/**
 * Documents below this size answer these commands within a few frames: the
 * command goes out at once and the status bar does not flicker. An open
 * waits unless the file's size was just told (the open dialog measures the
 * files chosen in it).
 */
export const PAINT_FIRST_MIN_BYTES = 4 * 1024 * 1024;

// Sizes of files about to be opened, by path; each is used by the next open of its path.
const fileSizes = new Map<string, number>();

/** The size in bytes of a file that is about to be opened. */
export function noteFileSize(path: string, size: number): void {
  fileSizes.set(path, size);
}

/** The longest wait for the frames: a window the engine stops painting must not hold commands back. */
export const FRAME_WAIT_MAX_MS = 500;

/**
 * Time the painted frame needs after its animation frame to reach the window:
 * the web process composites it and hands it to the window's thread, which
 * draws it on its next cycle. A command sent from within the frame, or right
 * after it, takes that thread first and the window keeps the old picture (seen
 * under Xvfb: after two animation frames alone the frozen window still showed
 * the old status bar; 20 ms more was enough on a loaded machine).
 */
export const FRAME_SETTLE_MS = 50;

/**
 * Resolves once what the page shows now has reached the screen: two animation
 * frames (the first paints the new state), then time for the frame to be
 * composited and drawn. A hidden page paints nothing and does not wait.
 */
export function paintedFrame(): Promise<void> {
  if (typeof requestAnimationFrame !== 'function' || document.visibilityState === 'hidden') return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, FRAME_WAIT_MAX_MS);
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        clearTimeout(timer);
        setTimeout(resolve, FRAME_SETTLE_MS);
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

/**
 * What the status bar shows before a long command, or null when the command
 * goes out at once: any other command, or one on documents of less than
 * PAINT_FIRST_MIN_BYTES together.
 */
export function activityFor(cmd: string, args: Record<string, unknown>): Activity | null {
  const text = LONG_COMMAND_TEXT[cmd];
  if (text === undefined) return null;
  if (cmd === 'open_document') {
    const path = String(args.path ?? '');
    const size = fileSizes.get(path);
    fileSizes.delete(path);
    if (size !== undefined && size < PAINT_FIRST_MIN_BYTES) return null;
    return { id: ++activityCount, docId: null, name: baseName(path), size: size ?? null, text };
  }
  if (cmd === 'open_text') {
    const body = typeof args.text === 'string' ? args.text : '';
    // a UTF-16 unit is at most three bytes: most pastes are measured by their length alone
    if (body.length * 3 < PAINT_FIRST_MIN_BYTES) return null;
    const size = utf8Length(body);
    if (size < PAINT_FIRST_MIN_BYTES) return null;
    return { id: ++activityCount, docId: null, name: String(args.name ?? ''), size, text };
  }
  const { tabs } = useApp.getState();
  const sizeOf = (id: unknown) => tabs.find((t) => t.docId === id)?.metadata.size_bytes ?? 0;
  const docId = typeof args.id === 'number' ? args.id : typeof args.leftId === 'number' ? args.leftId : null;
  const size = cmd === 'run_diff' ? sizeOf(args.leftId) + sizeOf(args.rightId) : sizeOf(docId);
  if (size < PAINT_FIRST_MIN_BYTES) return null;
  const tab = tabs.find((t) => t.docId === docId);
  return { id: ++activityCount, docId, name: tab?.name ?? '', size: tab?.metadata.size_bytes ?? null, text };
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
