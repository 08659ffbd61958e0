import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { fake } from '../test/fakeHost';
import { flush, installFakeIpc, openResult } from '../test/fakeIpc';
import { useApp } from '../state/app';
import { useSettings } from '../state/settings';
import { AppShell } from './AppShell';
import { RecentList } from './RecentList';
import { ViewErrorGuard } from './ViewErrorGuard';

const app = () => useApp.getState();

async function mount() {
  const utils = render(<AppShell />);
  await act(() => flush());
  return utils;
}

test('with no tabs: empty strip, no view bar, empty screen, "Ready", Search disabled', async () => {
  const { container } = await mount();
  const tabs = container.querySelector('.tabs')!;
  expect(tabs.children).toHaveLength(0);
  expect(tabs.getAttribute('role')).toBeNull();
  expect(container.querySelector('.viewbar')).toBeNull();
  expect(container.querySelector('main.main .empty')).not.toBeNull();
  expect(container.querySelector('.statusbar')!.textContent).toBe('Ready');
  expect(screen.getByTitle('Search (⌘/Ctrl+F)')).toHaveProperty('disabled', true);
  expect(screen.getByText('Tessary', { selector: '.drop-title' })).toBeTruthy();
  expect(container.querySelector('.drop-line')!.textContent).toBe('Drag a .json, .jsonl or .ndjson file here');
  expect(container.querySelector('.drop-hint')!.textContent).toBe('or press ⌘/Ctrl + O · press ? for shortcuts');
});

test('start-up asks for the recent list and the session', async () => {
  const ipc = installFakeIpc({ recent_list: () => [] });
  await mount();
  expect(ipc.calls.map((c) => c[0]).slice(0, 2)).toEqual(['recent_list', 'session_load']);
});

test('a tab shows its entry, view bar and status fields', async () => {
  const r = openResult('/home/u/big.json', { size_bytes: 1536, line_count: 1234567, node_count: 7654321 });
  app().openTab(r);
  const { container } = await mount();
  const tab = screen.getByRole('tab', { name: /big\.json/ });
  expect(tab.getAttribute('aria-selected')).toBe('true');
  expect(tab.getAttribute('title')).toBe('/home/u/big.json');
  expect(within(tab).getByLabelText('watching')).toBeTruthy();
  expect(within(tab).getByText('1.5 KB')).toBeTruthy();
  const views = within(screen.getByRole('tablist', { name: 'View mode' })).getAllByRole('tab');
  expect(views.map((v) => v.textContent)).toEqual(['Tree', 'Raw', 'Query', 'Diff']);
  const fields = [...container.querySelectorAll('.statusbar > span')].map((s) => s.textContent);
  expect(fields).toEqual([
    'JSON',
    '1.5 KB',
    'UTF-8',
    `${(1234567).toLocaleString()} lines`,
    `${(7654321).toLocaleString()} nodes`,
    '/home/u/big.json',
  ]);
});

test.each([
  ['JSON Lines offers Records, Raw, Diff', '/d/a.jsonl', false, ['Records', 'Raw', 'Diff']],
  ['JSON with a parse error still offers four views', '/d/a.json', true, ['Tree', 'Raw', 'Query', 'Diff']],
])('%s', async (_n, path, parseError, labels) => {
  app().openTab(openResult(path, {}, parseError));
  await mount();
  const views = within(screen.getByRole('tablist', { name: 'View mode' })).getAllByRole('tab');
  expect(views.map((v) => v.textContent)).toEqual(labels);
});

test('the status bar drops the nodes field without nodes and shows the parse error', async () => {
  app().openTab(openResult('/d/bad.json', { line_count: 1, node_count: 0 }, true));
  const { container } = await mount();
  const bar = container.querySelector('.statusbar')!;
  expect(bar.textContent).toContain('1 lines');
  expect(bar.textContent).not.toContain('nodes');
  expect(bar.querySelector('.err')!.textContent).toBe('Parse error at line 3:7');
});

test('tab clicks activate; the close button closes without activating', async () => {
  const a = openResult('/d/a.json');
  const b = openResult('/d/b.json');
  const ipc = installFakeIpc();
  app().openTab(a);
  app().openTab(b);
  await mount();
  fireEvent.click(screen.getByRole('tab', { name: /a\.json/ }));
  expect(app().activeId).toBe(a.id);
  fireEvent.keyDown(screen.getByRole('tab', { name: /b\.json/ }), { key: 'Enter' });
  expect(app().activeId).toBe(b.id);
  fireEvent.click(screen.getByLabelText('Close a.json'));
  expect(app().tabs.map((t) => t.docId)).toEqual([b.id]);
  expect(app().activeId).toBe(b.id);
  await act(() => flush());
  expect(ipc.of('close_document')).toEqual([{ id: a.id }]);
});

test('a changed tab shows the dot and the banner; Auto-reload keeps it up until Dismiss', async () => {
  const r = openResult('/d/a.json');
  app().openTab(r);
  await mount();
  act(() => app().markChanged(r.id));
  expect(screen.getByTitle('Changed on disk')).toBeTruthy();
  expect(screen.getByText('This file changed on disk.')).toBeTruthy();
  fireEvent.click(screen.getByLabelText('Auto-reload'));
  expect(app().activeTab()?.autoReload).toBe(true);
  expect(screen.getByText('This file changed on disk.')).toBeTruthy();
  fireEvent.click(screen.getByLabelText('Dismiss'));
  expect(screen.queryByText('This file changed on disk.')).toBeNull();
});

test('Reload in the banner reloads the tab', async () => {
  const r = openResult('/d/a.json');
  const ipc = installFakeIpc({ reload_document: () => r });
  app().openTab(r);
  app().markChanged(r.id);
  await mount();
  fireEvent.click(screen.getByText('Reload'));
  await waitFor(() => expect(ipc.of('reload_document')).toEqual([{ id: r.id }]));
  await act(() => flush());
  expect(app().activeTab()?.rev).toBe(1);
  expect(screen.queryByText('This file changed on disk.')).toBeNull();
});

test.each([
  ['dark', 'light'],
  ['light', 'dark'],
  ['system', 'dark'],
] as const)('the theme button with %s stores %s', async (from, to) => {
  useSettings.setState({ theme: from });
  const ipc = installFakeIpc();
  await mount();
  const button = screen.getByLabelText('Toggle theme');
  expect(button.querySelector('svg')!.getAttribute('class')).toContain(from === 'dark' ? 'sun' : 'moon');
  fireEvent.click(button);
  expect(useSettings.getState().theme).toBe(to);
  await act(() => flush());
  expect((ipc.of('settings_save')[0].value as { theme: string }).theme).toBe(to);
});

test('the help lists twelve rows and closes on Done, Escape and the overlay', async () => {
  await mount();
  fireEvent.click(screen.getByLabelText('Keyboard shortcuts'));
  const dialog = screen.getByRole('dialog', { name: 'Keyboard shortcuts' });
  expect(dialog.querySelectorAll('.shortcuts-row')).toHaveLength(12);
  expect([...dialog.querySelectorAll('.shortcuts-heading')].map((h) => h.textContent)).toEqual(['General', 'Tree', 'Query']);
  fireEvent.mouseDown(dialog);
  expect(app().helpOpen).toBe(true);
  fireEvent.click(screen.getByText('Done'));
  expect(app().helpOpen).toBe(false);
  act(() => app().toggleHelp(true));
  fireEvent.mouseDown(document.querySelector('.overlay')!);
  expect(app().helpOpen).toBe(false);
});

test('one Escape closes both the search panel and the help', async () => {
  app().openTab(openResult('/d/a.json'));
  await mount();
  act(() => {
    app().toggleSearch(true);
    app().toggleHelp(true);
  });
  fireEvent.keyDown(window, { key: 'Escape' });
  expect(app().searchOpen).toBe(false);
  expect(app().helpOpen).toBe(false);
  expect(screen.queryByRole('dialog')).toBeNull();
});

test('the recent list shows recentLimit entries, pins and removes', async () => {
  const entries = Array.from({ length: 30 }, (_, i) => ({ path: `/d/f${i}.json`, name: `f${i}.json`, pinned: i === 0, opened_at: i }));
  const ipc = installFakeIpc({
    recent_toggle_pin: (a) => entries.map((e) => (e.path === a.path ? { ...e, pinned: !e.pinned } : e)),
    recent_remove: () => {
      throw 'locked';
    },
  });
  useSettings.setState({ recentLimit: 5 });
  app().setRecent(entries);
  render(<RecentList />);
  expect(screen.getAllByRole('button', { name: /^f\d+\.json/ })).toHaveLength(5);
  expect(screen.getByLabelText('Unpin')).toBeTruthy();
  fireEvent.click(screen.getAllByLabelText('Pin')[0]);
  await act(() => flush());
  expect(ipc.of('recent_toggle_pin')).toEqual([{ path: '/d/f1.json' }]);
  expect(app().recent[1].pinned).toBe(true);
  fireEvent.click(screen.getAllByLabelText('Remove from recent')[0]);
  await act(() => flush());
  expect(ipc.of('recent_remove')).toEqual([{ path: '/d/f0.json' }]);
  expect(app().recent).toHaveLength(30);
});

test('an empty recent list shows no heading', async () => {
  const { container } = render(<RecentList />);
  expect(container.textContent).toBe('');
});

test('opening from the recent list reports a failure', async () => {
  installFakeIpc({
    open_document: () => {
      throw 'gone';
    },
  });
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  app().setRecent([{ path: '/d/x.json', name: 'x.json', pinned: false, opened_at: 1 }]);
  render(<RecentList />);
  fireEvent.click(screen.getByTitle('/d/x.json'));
  await act(() => flush());
  expect(fake.messages).toEqual(['Could not open /d/x.json\n\ngone']);
});

test('a reload starts the view afresh: the tree asks for its first rows again', async () => {
  const r = openResult('/d/a.json');
  const ipc = installFakeIpc();
  app().openTab(r);
  await mount();
  await waitFor(() => expect(ipc.of('get_tree_window').length).toBeGreaterThan(0));
  const before = ipc.of('get_tree_window').length;
  act(() => app().applyReload(r));
  await waitFor(() => expect(ipc.of('get_tree_window').length).toBeGreaterThan(before));
  expect(ipc.of('get_tree_window').at(-1)).toMatchObject({ id: r.id, offset: 0 });
});

describe('ViewErrorGuard', () => {
  let fail = true;
  function Boom() {
    if (fail) throw new Error('bad row');
    return <div>drawn</div>;
  }

  test('shows the notice, logs it, and Try again draws the view anew', () => {
    fail = true;
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    render(
      <ViewErrorGuard>
        <Boom />
      </ViewErrorGuard>,
    );
    expect(screen.getByText('This view hit an error.')).toBeTruthy();
    expect(screen.getByText('bad row')).toBeTruthy();
    expect(log.mock.calls.some((c) => c[0] === 'View error:')).toBe(true);
    fail = false;
    fireEvent.click(screen.getByText('Try again'));
    expect(screen.getByText('drawn')).toBeTruthy();
  });
});

test('the tab strip brings the active tab into sight and scrolls sideways on the wheel', async () => {
  const seen: string[] = [];
  const original = Element.prototype.scrollIntoView;
  Element.prototype.scrollIntoView = function (this: Element) {
    seen.push(this.querySelector('.tab-name')?.textContent ?? '');
  };
  try {
    await mount();
    for (let i = 1; i <= 12; i++) act(() => app().openTab(openResult(`/d/t${i}.json`)));
    expect(seen.at(-1)).toBe('t12.json');
    const strip = document.querySelector('.tabs') as HTMLElement;
    Object.defineProperty(strip, 'scrollWidth', { configurable: true, value: 2000 });
    Object.defineProperty(strip, 'clientWidth', { configurable: true, value: 500 });
    const wheel = new WheelEvent('wheel', { deltaY: 120, bubbles: true, cancelable: true });
    strip.dispatchEvent(wheel);
    expect(wheel.defaultPrevented).toBe(true);
    expect(strip.scrollLeft).toBe(120);
    const lines = new WheelEvent('wheel', { deltaY: -3, deltaMode: 1, bubbles: true, cancelable: true });
    strip.dispatchEvent(lines);
    expect(strip.scrollLeft).toBe(72);
  } finally {
    Element.prototype.scrollIntoView = original;
  }
});
