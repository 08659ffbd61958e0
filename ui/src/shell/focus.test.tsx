// Where the keyboard focus goes when the shell changes what it shows, and what
// the status bar says before a long command is sent.
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { openFiles, openPath, reloadDoc } from '../actions/documents';
import { FRAME_WAIT_MAX_MS, PAINT_FIRST_MIN_BYTES, utf8Length } from '../actions/longCommands';
import { ipc } from '../ipc/IpcClient';
import { fake } from '../test/fakeHost';
import { WAIT, flush, installFakeIpc, openResult } from '../test/fakeIpc';
import { useApp } from '../state/app';
import { AppShell } from './AppShell';

const app = () => useApp.getState();
const statusText = () => document.querySelector('.statusbar')!.textContent;
const focused = () => document.activeElement as HTMLElement;

async function mount() {
  const utils = render(<AppShell />);
  await act(() => flush());
  return utils;
}

describe('focus', () => {
  test.each([
    ['a JSON file: the tree', '/d/a.json', false, '.scroll.tree'],
    ['a JSON Lines file: the records list', '/d/a.jsonl', false, '.jsonl-scroll'],
    ['a file that does not parse: the raw lines', '/d/bad.json', true, '.view-area .scroll'],
  ])('Ctrl+O opens %s', async (_name, path, parseError, selector) => {
    installFakeIpc({ open_document: () => openResult(path, {}, parseError) });
    await mount();
    fake.openAnswers.push([path]);
    fireEvent.keyDown(window, { key: 'o', ctrlKey: true });
    await waitFor(() => expect(app().tabs).toHaveLength(1));
    await act(() => flush());
    expect(focused()).toBe(document.querySelector(selector));
  });

  test('an open from a toolbar button hands the keys to the new tab, also over an open search panel', async () => {
    installFakeIpc({ open_document: (a) => openResult(a.path as string) });
    app().openTab(openResult('/d/first.json'));
    await mount();
    act(() => app().toggleSearch(true));
    expect(focused().closest('.search-panel')).not.toBeNull();
    fake.openAnswers.push(['/d/second.json']);
    screen.getByTitle('Open file (⌘/Ctrl+O)').focus();
    fireEvent.click(screen.getByTitle('Open file (⌘/Ctrl+O)'));
    await waitFor(() => expect(app().tabs).toHaveLength(2));
    await act(() => flush());
    expect(focused()).toBe(document.querySelector('.scroll.tree'));
  });

  test('Escape closing the search panel gives the keys back to the view', async () => {
    app().openTab(openResult('/d/a.json'));
    await mount();
    act(() => app().toggleSearch(true));
    const input = document.querySelector<HTMLInputElement>('.search-panel input')!;
    expect(focused()).toBe(input);
    fireEvent.keyDown(input, { key: 'Escape' });
    await act(() => flush());
    expect(app().searchOpen).toBe(false);
    expect(focused()).toBe(document.querySelector('.scroll.tree'));
  });

  test.each([
    ['Escape', () => fireEvent.keyDown(window, { key: 'Escape' })],
    ['Done', () => fireEvent.click(screen.getByText('Done'))],
  ])('the help closed with %s gives the keys to the view, not to the button that opened it', async (_n, close) => {
    app().openTab(openResult('/d/a.json'));
    await mount();
    const button = screen.getByLabelText('Keyboard shortcuts');
    button.focus();
    fireEvent.click(button);
    expect(focused().closest('[role=dialog]')).not.toBeNull();
    close();
    await act(() => flush());
    expect(app().helpOpen).toBe(false);
    expect(focused()).toBe(document.querySelector('.scroll.tree'));
  });

  test('the help opened from the tree gives the keys back to the tree; one Escape with the search panel open too', async () => {
    app().openTab(openResult('/d/a.json'));
    await mount();
    const tree = document.querySelector<HTMLElement>('.scroll.tree')!;
    tree.focus();
    act(() => app().toggleHelp(true));
    fireEvent.keyDown(window, { key: 'Escape' });
    await act(() => flush());
    expect(focused()).toBe(tree);
    act(() => app().toggleSearch(true));
    act(() => app().toggleHelp(true));
    fireEvent.keyDown(window, { key: 'Escape' });
    await act(() => flush());
    expect(app().searchOpen || app().helpOpen).toBe(false);
    expect(focused()).toBe(document.querySelector('.scroll.tree'));
  });

  test('Ctrl+Shift+D puts the keys on the diff view\'s first control', async () => {
    app().openTab(openResult('/d/b.json'));
    app().openTab(openResult('/d/a.json'));
    await mount();
    document.querySelector<HTMLElement>('.scroll.tree')!.focus();
    fireEvent.keyDown(window, { key: 'D', ctrlKey: true, shiftKey: true });
    await act(() => flush());
    expect(app().activeTab()?.viewMode).toBe('diff');
    const first = document.querySelector('.diff-bar select');
    expect(first).not.toBeNull();
    expect(focused()).toBe(first);
  });

  test('a view switched by a click keeps the focus on the view bar; one closed under the focus hands it on', async () => {
    app().openTab(openResult('/d/a.json'));
    app().openTab(openResult('/d/b.json'));
    await mount();
    const raw = screen.getByRole('tab', { name: 'Raw' });
    raw.focus();
    fireEvent.click(raw);
    await act(() => flush());
    expect(focused()).toBe(raw);
    // Ctrl+W with the keys in the view: the next tab's view takes them
    document.querySelector<HTMLElement>('.view-area .scroll')!.focus();
    fireEvent.keyDown(window, { key: 'w', ctrlKey: true });
    await act(() => flush());
    expect(app().tabs).toHaveLength(1);
    expect(focused()).toBe(document.querySelector('.scroll.tree'));
  });

  test('closing the last tab, and then closing the help, give the keys to the empty screen\'s first control', async () => {
    installFakeIpc();
    app().openTab(openResult('/d/a.json'));
    await mount();
    document.querySelector<HTMLElement>('.scroll.tree')!.focus();
    fireEvent.keyDown(window, { key: 'w', ctrlKey: true });
    await act(() => flush());
    expect(app().tabs).toHaveLength(0);
    expect(focused()).toBe(screen.getByText('Open file…'));
    fireEvent.click(screen.getByLabelText('Keyboard shortcuts'));
    await act(() => flush());
    expect(focused().closest('.shortcuts-modal')).not.toBeNull();
    fireEvent.keyDown(window, { key: 'Escape' });
    await act(() => flush());
    expect(focused()).toBe(screen.getByText('Open file…'));
  });

  test('an open while a dialog is shown leaves the focus in the dialog', async () => {
    installFakeIpc({ open_document: () => openResult('/d/a.json') });
    await mount();
    fireEvent.click(screen.getByLabelText('Settings'));
    const dialog = screen.getByRole('dialog', { name: 'Settings' });
    expect(dialog.contains(focused())).toBe(true);
    await act(() => openPath('/d/a.json'));
    expect(dialog.contains(focused())).toBe(true);
  });
});

describe('the state is painted before a long command is sent', () => {
  // Records the animation frames and, at each, what the status bar shows.
  function watchFrames() {
    const log: string[] = [];
    const real = window.requestAnimationFrame.bind(window);
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation((cb) =>
      real((t) => {
        log.push(`frame: ${statusText()}`);
        cb(t);
      }),
    );
    return log;
  }

  // The open went out only after at least two frames had shown its text. A
  // frame asked for by an earlier test's wait (one its time cap ended on a
  // busy machine) may also come in between, so the frames are not counted
  // exactly; each one before the open must show the text.
  function expectPaintedFirst(log: string[], shown: string) {
    const sent = log.findIndex((l) => l.startsWith('open_document'));
    expect(log[sent]).toBe(`open_document: ${shown}`);
    const frames = log.slice(0, sent);
    expect(frames.length).toBeGreaterThanOrEqual(2);
    expect(frames.every((l) => l === `frame: ${shown}`)).toBe(true);
  }

  test('an open shows the name and "Opening…", waits two frames, then sends open_document', async () => {
    await mount();
    const log = watchFrames();
    installFakeIpc({
      open_document: () => {
        log.push(`open_document: ${statusText()}`);
        return openResult('/d/big.json', { size_bytes: 3 * 1024 * 1024 });
      },
    });
    await act(() => openPath('/d/big.json'));
    expectPaintedFirst(log, 'big.jsonOpening…');

  });

  test('after the open the status bar shows the tab again', async () => {
    installFakeIpc({ open_document: () => openResult('/d/big.json', { size_bytes: 1536 }) });
    await mount();
    await act(() => openPath('/d/big.json'));
    expect(statusText()).not.toContain('Opening…');
    expect(statusText()).toContain('1.5 KB');
  });

  test.each([
    ['reload_document', () => reloadDoc(100_000), 'Reloading…'],
    ['run_search', () => ipc().run_search(100_000, { query: 'x', in_keys: true, in_values: true, case_sensitive: false, exact: false, regex: false, subtree_root: null, limit: 10 }), 'Searching…'],
    ['run_query', () => ipc().run_query(100_000, '$', 10), 'Running query…'],
    ['run_diff', () => ipc().run_diff(100_000, 100_001, { mode: 'by_index' }), 'Comparing…'],
    ['format_document', () => ipc().format_document(100_000, true), 'Formatting…'],
    ['export_query', () => ipc().export_query(100_000, '$', 'jsonl'), 'Exporting…'],
  ])('%s on a big document: its text, painted first', async (cmd, run, text) => {
    const tab = { ...openResult('/d/doc.json', { size_bytes: PAINT_FIRST_MIN_BYTES }), id: 100_000 };
    app().openTab(tab);
    await mount();
    const log = watchFrames();
    installFakeIpc({
      [cmd]: () => {
        log.push(`${cmd}: ${document.querySelector('.status-activity')?.textContent}`);
        return cmd === 'reload_document' ? tab : null;
      },
    });
    await act(async () => {
      await run();
    });
    expect(log.slice(-3)).toEqual([expect.stringContaining(text), expect.stringContaining(text), `${cmd}: ${text}`]);
    expect(document.querySelector('.status-activity')).toBeNull();
  });

  test('a diff of two documents that are big together waits too', async () => {
    const half = PAINT_FIRST_MIN_BYTES / 2;
    app().openTab({ ...openResult('/d/l.json', { size_bytes: half }), id: 100_000 });
    app().openTab({ ...openResult('/d/r.json', { size_bytes: half }), id: 100_001 });
    await mount();
    let seen: string | null | undefined;
    installFakeIpc({ run_diff: () => void (seen = document.querySelector('.status-activity')?.textContent) });
    await act(() => ipc().run_diff(100_000, 100_001, { mode: 'by_index' }).then(() => undefined));
    expect(seen).toBe('l.json: Comparing…');
  });

  test('a big pasted open shows its name and size', async () => {
    await mount();
    let seen = '';
    installFakeIpc({
      open_text: (a) => {
        seen = statusText();
        return openResult(a.name as string);
      },
    });
    const text = `["${'é'.repeat(PAINT_FIRST_MIN_BYTES / 2)}"]`;
    await act(() => ipc().open_text('p.json', text).then(() => undefined));
    expect(seen).toBe('p.json4.0 MBOpening…');
  });

  test('other commands, and long ones on small documents, go out at once without a word', async () => {
    app().openTab(openResult('/d/a.json', { size_bytes: PAINT_FIRST_MIN_BYTES - 1 }));
    const id = app().tabs[0].docId;
    await mount();
    const log = watchFrames();
    const calls = installFakeIpc();
    const seen: Array<string | undefined> = [];
    calls.answers.run_search = () => void seen.push(document.querySelector('.status-activity')?.textContent);
    void ipc().get_raw_lines(id, 0, 10);
    void ipc().get_tree_window(id, 0, 10);
    void ipc().set_node_expanded(id, 0, true);
    void ipc().run_query(id, '$', 10);
    void ipc().run_search(id, { query: 'x', in_keys: true, in_values: true, case_sensitive: false, exact: false, regex: false, subtree_root: null, limit: 10 });
    void ipc().open_text('small.json', '[1]');
    expect(calls.calls.map((c) => c[0])).toEqual(['get_raw_lines', 'get_tree_window', 'set_node_expanded', 'run_query', 'run_search', 'open_text']);
    expect(seen).toEqual([undefined]);
    expect(log).toEqual([]);
  });

  test('a page whose frames never come still sends the command', async () => {
    await mount();
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation(() => 0);
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const calls = installFakeIpc({ open_document: () => openResult('/d/a.json') });
    let opening: Promise<void> = Promise.resolve();
    await act(async () => {
      opening = openPath('/d/a.json');
    });
    expect(calls.of('open_document')).toEqual([]);
    expect(statusText()).toContain('Opening…');
    await act(async () => {
      vi.advanceTimersByTime(FRAME_WAIT_MAX_MS);
    });
    vi.useRealTimers();
    await act(() => opening);
    expect(calls.of('open_document')).toEqual([{ path: '/d/a.json' }]);
  });

  test.each([
    ['a small file goes out at once, without a word', PAINT_FIRST_MIN_BYTES - 1, null],
    ['a big one says so first, with its size', PAINT_FIRST_MIN_BYTES, 'big.json4.0 MBOpening…'],
  ])('an open from the dialog, which measured the file: %s', async (_name, size, shown) => {
    await mount();
    const log = watchFrames();
    installFakeIpc({
      open_document: () => {
        log.push(`open_document: ${statusText()}`);
        return openResult('/d/big.json', { size_bytes: size });
      },
    });
    fake.openAnswers.push(['/d/big.json']);
    fake.fileSizes.set('/d/big.json', size);
    await act(() => openFiles());
    if (shown === null) expect(log.filter((l) => l.includes('Opening…'))).toEqual([]);
    else expectPaintedFirst(log, shown);
    expect(app().tabs).toHaveLength(1);
    // the size is for that open only: opening the path again by itself waits as before
    log.length = 0;
    await act(() => openPath('/d/big.json'));
    expect(log.filter((l) => l.startsWith('open_document')).at(-1)).toBe('open_document: big.jsonOpening…');
  });

  test('the recent list is written after the new tree has asked for its rows and been drawn', async () => {
    await mount();
    const ipc = installFakeIpc({
      open_document: () => openResult('/d/a.json'),
      get_tree_window: () => ({ nodes: [], total: 0 }),
    });
    await act(() => openPath('/d/a.json'));
    await act(() => vi.waitFor(() => expect(ipc.of('recent_add')).toHaveLength(1), WAIT));
    const sent = ipc.calls.map((c) => c[0]);
    expect(sent.indexOf('get_tree_window')).toBeGreaterThan(sent.indexOf('open_document'));
    expect(sent.indexOf('get_tree_window')).toBeLessThan(sent.indexOf('recent_add'));
  });

  test('a failed open clears the status bar', async () => {
    installFakeIpc({
      open_document: () => {
        throw 'no such file';
      },
    });
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await mount();
    await act(() => openPath('/d/gone.json'));
    expect(statusText()).toBe('Ready');
  });

  test('utf8Length counts bytes', () => {
    expect([utf8Length(''), utf8Length('a'), utf8Length('é'), utf8Length('€'), utf8Length('😀'), utf8Length('\ud800x')]).toEqual([
      0, 1, 2, 3, 4, 4,
    ]);
  });
});
