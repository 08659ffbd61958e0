// The page side of the shell interface, against a fake bridge.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

type Shell = typeof import('./host');

interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

function installBridge(answer: (c: Call) => unknown) {
  const calls: Call[] = [];
  const callbacks = new Map<number, (m: { event: string; payload: unknown }) => void>();
  let next = 1;
  const bridge = {
    invoke: (cmd: string, args: Record<string, unknown> = {}) => {
      calls.push({ cmd, args });
      try {
        return Promise.resolve(answer({ cmd, args }));
      } catch (err) {
        return Promise.reject(err);
      }
    },
    registerCallback: (fn: (m: { event: string; payload: unknown }) => void) => {
      callbacks.set(next, fn);
      return next++;
    },
    unregisterCallback: (id: number) => callbacks.delete(id),
  };
  window.__TESSARY_SHELL__ = bridge;
  // What the shell does when it emits: every listener of the event.
  const emit = (event: string, payload: unknown) => {
    for (const c of calls)
      if (c.cmd === 'event:listen' && c.args.event === event) callbacks.get(c.args.handler as number)?.({ event, payload });
  };
  return { calls, callbacks, emit };
}

let shell: Shell;
beforeEach(async () => {
  shell = await vi.importActual<Shell>('./host');
});
afterEach(() => {
  delete window.__TESSARY_SHELL__;
});

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('platform shell', () => {
  it('fails with a text outside the shell', async () => {
    expect(shell.isShell()).toBe(false);
    await expect(shell.invoke('recent_list')).rejects.toBe("the shell's command channel is not available");
  });

  it('invoke passes the answer and the failure text through', async () => {
    installBridge(({ cmd }) => {
      if (cmd === 'bad') throw 'Command bad not found';
      return { ok: cmd };
    });
    await expect(shell.invoke('good', { a: 1 })).resolves.toEqual({ ok: 'good' });
    await expect(shell.invoke('bad')).rejects.toBe('Command bad not found');
  });

  it('listen registers once and unlisten is idempotent', async () => {
    const b = installBridge(() => null);
    const seen: unknown[] = [];
    const stop = await shell.listen<number>('document-changed', (p) => seen.push(p));
    b.emit('document-changed', 3);
    expect(seen).toEqual([3]);
    stop();
    stop();
    b.emit('document-changed', 4);
    expect(seen).toEqual([3]);
    expect(b.calls.filter((c) => c.cmd === 'event:unlisten')).toHaveLength(1);
  });

  it('a failed listen leaves no callback behind', async () => {
    const b = installBridge(({ cmd }) => {
      if (cmd === 'event:listen') throw 'refused';
      return null;
    });
    await expect(shell.listen('x', () => undefined)).rejects.toBe('refused');
    expect(b.callbacks.size).toBe(0);
  });

  it('the close request destroys the window unless the handler prevents it', async () => {
    const b = installBridge(() => null);
    let prevent = true;
    await shell.onCloseRequested((e) => {
      if (prevent) e.preventDefault();
    });
    b.emit('tessary://close-requested', null);
    await flush();
    expect(b.calls.some((c) => c.cmd === 'window:destroy')).toBe(false);
    prevent = false;
    b.emit('tessary://close-requested', null);
    await flush();
    expect(b.calls.filter((c) => c.cmd === 'window:destroy')).toHaveLength(1);
  });

  it('an async close handler is awaited before destroying', async () => {
    const b = installBridge(() => null);
    let release!: () => void;
    await shell.onCloseRequested(() => new Promise<void>((r) => (release = r)));
    b.emit('tessary://close-requested', null);
    await flush();
    expect(b.calls.some((c) => c.cmd === 'window:destroy')).toBe(false);
    release();
    await flush();
    expect(b.calls.some((c) => c.cmd === 'window:destroy')).toBe(true);
  });

  it('drag and drop events arrive as one stream', async () => {
    const b = installBridge(() => null);
    const events: unknown[] = [];
    const stop = await shell.onDragDropEvent((e) => events.push(e));
    const position = { x: 5, y: 6 };
    b.emit('tessary://drag-enter', { paths: ['/a.json'], position });
    b.emit('tessary://drag-over', { paths: ['/a.json'], position });
    b.emit('tessary://drag-leave', null);
    b.emit('tessary://drag-drop', { paths: ['/a.json', '/b.json'], position });
    expect(events).toEqual([
      { type: 'enter', paths: ['/a.json'], position },
      { type: 'over', paths: ['/a.json'], position },
      { type: 'leave' },
      { type: 'drop', paths: ['/a.json', '/b.json'], position },
    ]);
    stop();
    expect(b.calls.filter((c) => c.cmd === 'event:unlisten')).toHaveLength(4);
  });

  it('the open dialog answers one path, several, or null', async () => {
    let answer: string[] | null = ['/a.json', '/b.json'];
    const b = installBridge(({ cmd }) => (cmd === 'dialog:open' ? answer : null));
    const filters = [{ name: 'JSON', extensions: ['json'] }];
    await expect(shell.openDialog({ multiple: true, filters })).resolves.toEqual(['/a.json', '/b.json']);
    await expect(shell.openDialog({ filters })).resolves.toBe('/a.json');
    answer = null;
    await expect(shell.openDialog({ multiple: true })).resolves.toBeNull();
    answer = [];
    await expect(shell.openDialog()).resolves.toBeNull();
    expect(b.calls[0].args).toEqual({ multiple: true, filters, title: null, defaultPath: null });
  });

  it('save and message send their options', async () => {
    const b = installBridge(({ cmd }) => (cmd === 'dialog:save' ? '/out.json' : null));
    await expect(shell.saveDialog({ defaultPath: 'pasted-1.json' })).resolves.toBe('/out.json');
    await shell.message('Could not open x\n\nboom', { kind: 'error' });
    expect(b.calls).toEqual([
      { cmd: 'dialog:save', args: { defaultPath: 'pasted-1.json', filters: [], title: null } },
      { cmd: 'dialog:message', args: { message: 'Could not open x\n\nboom', title: null, kind: 'error' } },
    ]);
  });
});
