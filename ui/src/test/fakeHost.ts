// Stand-in for the window program's script interface in unit tests.
import type { CloseRequestedEvent, DragDropEvent, UnlistenFn } from '../platform/host';

type Handler = (payload: unknown) => void;

export const fake = {
  openAnswers: [] as Array<string[] | null>,
  saveAnswers: [] as Array<string | null>,
  messages: [] as string[],
  openCalls: [] as unknown[],
  fileSizes: new Map<string, number>(),
  saveCalls: [] as unknown[],
  listeners: new Map<string, Set<Handler>>(),
  dragHandlers: new Set<(e: DragDropEvent) => void>(),
  closeHandlers: new Set<(e: CloseRequestedEvent) => void | Promise<void>>(),
  destroyed: 0,
  reset() {
    this.openAnswers = [];
    this.saveAnswers = [];
    this.messages = [];
    this.openCalls = [];
    this.fileSizes.clear();
    this.saveCalls = [];
    this.listeners.clear();
    this.dragHandlers.clear();
    this.closeHandlers.clear();
    this.destroyed = 0;
  },
  emit(event: string, payload: unknown) {
    this.listeners.get(event)?.forEach((h) => h(payload));
  },
  drag(e: DragDropEvent) {
    this.dragHandlers.forEach((h) => h(e));
  },
  /** Asks to close the window; resolves with whether it was destroyed. */
  async requestClose(): Promise<boolean> {
    let prevented = false;
    const ev: CloseRequestedEvent = {
      preventDefault: () => {
        prevented = true;
      },
      get defaultPrevented() {
        return prevented;
      },
    };
    for (const h of this.closeHandlers) await h(ev);
    if (!prevented) this.destroyed++;
    return !prevented;
  },
};

const register = <T>(set: Set<T>, item: T): Promise<UnlistenFn> => {
  set.add(item);
  return Promise.resolve(() => void set.delete(item));
};

export function isShell() {
  return true;
}

export function invoke(): Promise<never> {
  return Promise.reject('no backend in unit tests');
}

export function listen<T>(event: string, handler: (payload: T) => void): Promise<UnlistenFn> {
  if (!fake.listeners.has(event)) fake.listeners.set(event, new Set());
  return register(fake.listeners.get(event)!, handler as Handler);
}

export async function openDialog(options: unknown) {
  fake.openCalls.push(options);
  return fake.openAnswers.shift() ?? null;
}

/** Answers fake.openAnswers like openDialog, each path with its size from fake.fileSizes (else null). */
export async function openFilesDialog(options: unknown) {
  fake.openCalls.push(options);
  const paths = fake.openAnswers.shift() ?? null;
  return paths && paths.map((path) => ({ path, size: fake.fileSizes.get(path) ?? null }));
}

export async function saveDialog(options: unknown) {
  fake.saveCalls.push(options);
  return fake.saveAnswers.shift() ?? null;
}

export async function message(text: string) {
  fake.messages.push(text);
}

export function onCloseRequested(handler: (e: CloseRequestedEvent) => void | Promise<void>) {
  return register(fake.closeHandlers, handler);
}

export async function destroyWindow() {
  fake.destroyed++;
}

export function onDragDropEvent(handler: (e: DragDropEvent) => void) {
  return register(fake.dragHandlers, handler);
}
