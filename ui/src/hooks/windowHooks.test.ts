import { fake } from '../test/fakeHost';
import { flush, installFakeIpc, openResult } from '../test/fakeIpc';
import { useApp } from '../state/app';
import {
  installCloseGuard,
  installDocumentChangedListener,
  installFileDrop,
  installSessionAutosave,
} from './windowHooks';

const app = () => useApp.getState();

test('FileDrop follows the drag and opens every dropped path at once', async () => {
  const started: string[] = [];
  // Each open answers when the test says so.
  const answer = new Map<string, () => void>();
  installFakeIpc({
    open_document: (a) => {
      const path = a.path as string;
      started.push(path);
      return new Promise((r) => answer.set(path, () => r(openResult(path))));
    },
  });
  const flags: boolean[] = [];
  const stop = installFileDrop((d) => flags.push(d));
  await flush();
  fake.drag({ type: 'enter', paths: ['/a.json'], position: { x: 1, y: 1 } });
  fake.drag({ type: 'over', paths: ['/a.json'], position: { x: 2, y: 2 } });
  fake.drag({ type: 'leave' });
  fake.drag({ type: 'drop', paths: ['/a.json', '/b.txt'], position: { x: 2, y: 2 } });
  expect(flags).toEqual([true, true, false, false]);
  expect(started).toEqual(['/a.json', '/b.txt']);
  // tabs appear in the order the opens complete
  answer.get('/b.txt')!();
  await flush();
  expect(app().tabs.map((t) => t.path)).toEqual(['/b.txt']);
  answer.get('/a.json')!();
  await flush();
  expect(app().tabs.map((t) => t.path)).toEqual(['/b.txt', '/a.json']);
  stop();
  expect(fake.dragHandlers.size).toBe(0);
});

test('document-changed reloads an auto-reload tab, marks others and ignores unknown ids', async () => {
  const ipc = installFakeIpc({ reload_document: (a) => ({ ...openResult('/d/b.json'), id: a.id }) });
  const a = openResult('/d/a.json');
  const b = openResult('/d/b.json');
  app().openTab(a);
  app().openTab(b);
  app().setAutoReload(b.id, true);
  const stop = installDocumentChangedListener();
  await flush();
  const before = app().tabs;
  fake.emit('document-changed', 12345);
  expect(app().tabs).toBe(before);
  fake.emit('document-changed', a.id);
  fake.emit('document-changed', b.id);
  await flush();
  expect(app().tabs[0]).toMatchObject({ modifiedOnDisk: true, rev: 0 });
  expect(app().tabs[1]).toMatchObject({ modifiedOnDisk: false, rev: 1 });
  expect(ipc.of('reload_document')).toEqual([{ id: b.id }]);
  stop();
});

test('SessionAutosave writes once after 300 ms of quiet and only for tab or active changes', async () => {
  vi.useFakeTimers();
  const ipc = installFakeIpc();
  const stop = installSessionAutosave();
  app().openTab(openResult('/d/a.json'));
  vi.advanceTimersByTime(200);
  app().openTab(openResult('/d/b.json'));
  vi.advanceTimersByTime(299);
  expect(ipc.of('session_save')).toEqual([]);
  vi.advanceTimersByTime(1);
  expect(ipc.of('session_save')).toEqual([{ value: { paths: ['/d/a.json', '/d/b.json'], active: '/d/b.json' } }]);
  app().toggleHelp(true);
  app().setRecent([]);
  vi.advanceTimersByTime(1000);
  expect(ipc.of('session_save')).toHaveLength(1);
  // a mapping action replaces the list even when no tab changes
  app().markChanged(9999);
  vi.advanceTimersByTime(300);
  expect(ipc.of('session_save')).toHaveLength(2);
  app().setActive(null);
  stop();
  vi.advanceTimersByTime(1000);
  expect(ipc.of('session_save')).toHaveLength(2);
});

describe('CloseGuard', () => {
  test('closes at once without pasted tabs', async () => {
    app().openTab(openResult('/d/a.json'));
    installCloseGuard();
    await flush();
    await expect(fake.requestClose()).resolves.toBe(true);
    expect(app().quitting).toBe(false);
  });

  test('stops the close and asks when a pasted tab exists', async () => {
    app().openTab(openResult('/d/a.json'));
    app().openTab(openResult('pasted-1.json'), '{}');
    installCloseGuard();
    await flush();
    await expect(fake.requestClose()).resolves.toBe(false);
    expect(app().quitting).toBe(true);
  });

  test('a guard removed before its registration completes is unregistered', async () => {
    const stop = installCloseGuard();
    stop();
    await flush();
    expect(fake.closeHandlers.size).toBe(0);
  });
});
