// The page's interface to the window program: commands, events, native
// dialogs, the current window and file drag and drop.
//
// The shell injects a small bridge (window.__TESSARY_SHELL__) into every page
// before any page script runs. Outside the shell (a plain browser, unit tests)
// every call fails with a clear text instead of throwing at import time.

interface ShellBridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  registerCallback(fn: (message: { event: string; payload: unknown }) => void): number;
  unregisterCallback(id: number): void;
}

declare global {
  interface Window {
    __TESSARY_SHELL__?: ShellBridge;
  }
}

const NO_SHELL = "the shell's command channel is not available";

function bridge(): ShellBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__TESSARY_SHELL__;
}

/** True when the page runs inside the window program. */
export function isShell(): boolean {
  return bridge() !== undefined;
}

/**
 * Sends a command with an object of arguments. Resolves with the parsed JSON
 * answer; rejects with the failure text (a string) of the backend or shell.
 */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(NO_SHELL);
  return b.invoke(cmd, args) as Promise<T>;
}

// ---------------------------------------------------------------- events

export type UnlistenFn = () => void;

/** Built-in event names the shell emits to the page. */
export const ShellEvent = {
  CloseRequested: "tessary://close-requested",
  DragEnter: "tessary://drag-enter",
  DragOver: "tessary://drag-over",
  DragLeave: "tessary://drag-leave",
  DragDrop: "tessary://drag-drop",
} as const;

/**
 * Listens to a named event (for example "document-changed"). Resolves with a
 * function that stops listening; calling it more than once is harmless.
 */
export async function listen<T = unknown>(
  event: string,
  handler: (payload: T) => void,
): Promise<UnlistenFn> {
  const b = bridge();
  if (!b) throw NO_SHELL;
  const id = b.registerCallback((m) => handler(m.payload as T));
  try {
    await b.invoke("event:listen", { event, handler: id });
  } catch (err) {
    b.unregisterCallback(id);
    throw err;
  }
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    b.unregisterCallback(id);
    b.invoke("event:unlisten", { event, handler: id }).catch(() => undefined);
  };
}

// ---------------------------------------------------------------- dialogs

export interface DialogFilter {
  name: string;
  /** Extensions without the dot; "*" matches every file. */
  extensions: string[];
}

export interface OpenDialogOptions {
  multiple?: boolean;
  filters?: DialogFilter[];
  title?: string;
  defaultPath?: string;
}

/**
 * The native open dialog. Resolves with the chosen paths (an array when
 * `multiple` is set, else one path), or null when cancelled.
 */
export function openDialog(options: OpenDialogOptions & { multiple: true }): Promise<string[] | null>;
export function openDialog(options?: OpenDialogOptions & { multiple?: false }): Promise<string | null>;
export async function openDialog(options: OpenDialogOptions = {}): Promise<string[] | string | null> {
  const paths = await invoke<string[] | null>("dialog:open", {
    multiple: options.multiple ?? false,
    filters: options.filters ?? [],
    title: options.title ?? null,
    defaultPath: options.defaultPath ?? null,
  });
  if (paths === null || paths.length === 0) return null;
  return options.multiple ? paths : paths[0];
}

export interface ChosenFile {
  path: string;
  /** Size in bytes as the dialog found it; null when the file cannot be read. */
  size: number | null;
}

/**
 * The native open dialog, several files allowed, answering each chosen file
 * with its size; null when cancelled.
 */
export async function openFilesDialog(options: Omit<OpenDialogOptions, "multiple"> = {}): Promise<ChosenFile[] | null> {
  const files = await invoke<ChosenFile[] | null>("dialog:open", {
    multiple: true,
    filters: options.filters ?? [],
    title: options.title ?? null,
    defaultPath: options.defaultPath ?? null,
    sizes: true,
  });
  return files === null || files.length === 0 ? null : files;
}

export interface SaveDialogOptions {
  /** Suggested file name (or a full path). */
  defaultPath?: string;
  filters?: DialogFilter[];
  title?: string;
}

/** The native save dialog. Resolves with the chosen path, or null when cancelled. */
export function saveDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  return invoke<string | null>("dialog:save", {
    defaultPath: options.defaultPath ?? null,
    filters: options.filters ?? [],
    title: options.title ?? null,
  });
}

export type MessageKind = "info" | "warning" | "error";

/**
 * Shows a native message box. Resolves as soon as the box is shown: the page
 * does not wait for it to be closed.
 */
export function message(text: string, options: { title?: string; kind?: MessageKind } = {}): Promise<void> {
  return invoke<void>("dialog:message", {
    message: text,
    title: options.title ?? null,
    kind: options.kind ?? "info",
  });
}

// ---------------------------------------------------------------- window

export interface CloseRequestedEvent {
  /** Keeps the window open; the page then calls destroyWindow() itself. */
  preventDefault(): void;
  readonly defaultPrevented: boolean;
}

/**
 * Called when the user asks to close the window. Unless the handler calls
 * preventDefault(), the window is destroyed once the handler (and the
 * promise it returns) has finished.
 */
export function onCloseRequested(
  handler: (event: CloseRequestedEvent) => void | Promise<void>,
): Promise<UnlistenFn> {
  return listen(ShellEvent.CloseRequested, () => {
    let prevented = false;
    const event: CloseRequestedEvent = {
      preventDefault() {
        prevented = true;
      },
      get defaultPrevented() {
        return prevented;
      },
    };
    Promise.resolve()
      .then(() => handler(event))
      .then(
        () => (prevented ? undefined : destroyWindow()),
        (err) => console.error("close handler failed", err),
      );
  });
}

/** Destroys the window at once (no close request). */
export function destroyWindow(): Promise<void> {
  return invoke<void>("window:destroy");
}

// ---------------------------------------------------------------- drag and drop

export interface Position {
  x: number;
  y: number;
}

export type DragDropEvent =
  | { type: "enter"; paths: string[]; position: Position }
  | { type: "over"; paths: string[]; position: Position }
  | { type: "leave" }
  | { type: "drop"; paths: string[]; position: Position };

/**
 * Follows files dragged over the window: enter and over (with the dragged
 * paths and the pointer position in page pixels), leave, and drop (with the
 * dropped paths). Resolves with one function that stops all four.
 */
export async function onDragDropEvent(handler: (event: DragDropEvent) => void): Promise<UnlistenFn> {
  type P = { paths?: string[]; position?: Position };
  const origin = { x: 0, y: 0 };
  const parts: Array<[string, (p: P) => DragDropEvent]> = [
    [ShellEvent.DragEnter, (p) => ({ type: "enter", paths: p?.paths ?? [], position: p?.position ?? origin })],
    [ShellEvent.DragOver, (p) => ({ type: "over", paths: p?.paths ?? [], position: p?.position ?? origin })],
    [ShellEvent.DragLeave, () => ({ type: "leave" })],
    [ShellEvent.DragDrop, (p) => ({ type: "drop", paths: p?.paths ?? [], position: p?.position ?? origin })],
  ];
  const stops: UnlistenFn[] = [];
  try {
    for (const [name, make] of parts) {
      stops.push(await listen<P>(name, (p) => handler(make(p))));
    }
  } catch (err) {
    stops.forEach((s) => s());
    throw err;
  }
  return () => stops.forEach((s) => s());
}
