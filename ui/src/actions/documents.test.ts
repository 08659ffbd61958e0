import { fake } from '../test/fakeHost';
import { WAIT, flush, installFakeIpc, openResult } from '../test/fakeIpc';
import { useApp } from '../state/app';
import {
  OPEN_FILTERS,
  openFiles,
  openPasted,
  openPath,
  refreshRecent,
  reloadDoc,
  resetPasteCounter,
  restoreSession,
  saveAs,
  saveSession,
} from './documents';

const app = () => useApp.getState();
const recentOf = (path: string) => [{ path, name: path, pinned: false, opened_at: 1 }];

beforeEach(() => {
  resetPasteCounter();
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

describe('openPath', () => {
  test('opens a tab and adds the canonical path to the recent list', async () => {
    const ipc = installFakeIpc({
      open_document: () => openResult('/real/a.json'),
      recent_add: (a) => recentOf(a.path as string),
    });
    await openPath('/link/a.json');
    expect(ipc.of('open_document')).toEqual([{ path: '/link/a.json' }]);
    // once the new view has been drawn
    await vi.waitFor(() => expect(ipc.of('recent_add')).toEqual([{ path: '/real/a.json' }]), WAIT);
    expect(app().activeTab()?.path).toBe('/real/a.json');
    expect(app().recent).toEqual(recentOf('/real/a.json'));
  });

  test('the same canonical path twice keeps one tab, which takes over the new document', async () => {
    const ipc = installFakeIpc({ open_document: (a) => openResult(a.path === './a.json' ? '/real/a.json' : (a.path as string)) });
    await openPath('/real/a.json');
    await openPath('/real/b.json');
    const first = app().tabs[0].docId;
    app().setViewMode(first, 'raw');
    app().markChanged(first);
    app().pushQuery(first, '$.a');
    await openPath('./a.json');
    expect(app().tabs).toHaveLength(2);
    const tab = app().tabs[0];
    expect(tab.docId).not.toBe(first);
    expect(app().activeId).toBe(tab.docId);
    expect(tab).toMatchObject({ path: '/real/a.json', viewMode: 'raw', modifiedOnDisk: false, rev: 0 });
    expect(app().queryHistory[tab.docId]).toEqual(['$.a']);
    expect(app().queryHistory[first]).toBeUndefined();
    await flush();
    expect(ipc.of('close_document')).toEqual([{ id: first }]);
    await vi.waitFor(() => expect(ipc.of('recent_add')).toHaveLength(3), WAIT);
  });

  test('pasted text under a name a tab shows activates that tab and closes the new document', async () => {
    const ipc = installFakeIpc({ open_text: (a) => openResult(a.name as string) });
    await openPasted('{"a":1}', 'same.json');
    const first = app().tabs[0].docId;
    await openPasted('{"b":2}', 'same.json');
    expect(app().tabs.map((t) => [t.docId, t.scratchText])).toEqual([[first, '{"a":1}']]);
    await flush();
    expect(ipc.of('close_document')).toHaveLength(1);
    expect(ipc.of('close_document')[0].id).not.toBe(first);
  });

  test('a failed recent_add is ignored', async () => {
    installFakeIpc({
      open_document: () => openResult('/a.json'),
      recent_add: () => {
        throw 'disk full';
      },
    });
    await openPath('/a.json');
    expect(app().tabs).toHaveLength(1);
    expect(fake.messages).toEqual([]);
  });

  test.each([
    [false, ['Could not open /x/missing.json\n\nNo such file or directory (os error 2)']],
    [true, []],
  ])('a failed open (silent=%s) adds no tab and reports as asked', async (silent, messages) => {
    installFakeIpc({
      open_document: () => {
        throw 'No such file or directory (os error 2)';
      },
    });
    await openPath('/x/missing.json', silent);
    expect(app().tabs).toEqual([]);
    expect(fake.messages).toEqual(messages);
    expect(console.error).toHaveBeenCalledWith('Failed to open /x/missing.json:', 'No such file or directory (os error 2)');
  });
});

test('openFiles opens every chosen path one after another, and a cancel does nothing', async () => {
  const order: string[] = [];
  installFakeIpc({
    open_document: async (a) => {
      const p = a.path as string;
      order.push(`start ${p}`);
      await new Promise((r) => setTimeout(r, p === '/a.json' ? 20 : 0));
      order.push(`end ${p}`);
      return openResult(p);
    },
  });
  fake.openAnswers.push(['/a.json', '/b.json'], null);
  await openFiles();
  expect(fake.openCalls[0]).toEqual({ filters: OPEN_FILTERS });
  expect(order).toEqual(['start /a.json', 'end /a.json', 'start /b.json', 'end /b.json']);
  expect(app().tabs.map((t) => t.path)).toEqual(['/a.json', '/b.json']);
  await openFiles();
  expect(app().tabs).toHaveLength(2);
});

describe('openPasted', () => {
  test('names unnamed pastes by a counter that every attempt advances', async () => {
    let fail = false;
    const ipc = installFakeIpc({
      open_text: (a) => {
        if (fail) throw 'text is empty';
        return openResult(a.name as string);
      },
    });
    await openPasted('{"a":1}');
    await openPasted('[1]', '   ');
    await openPasted('{}', ' named.json ');
    fail = true;
    await openPasted(' ');
    fail = false;
    await openPasted('{}');
    expect(ipc.of('open_text').map((a) => a.name)).toEqual([
      'pasted-1.json',
      'pasted-2.json',
      'named.json',
      'pasted-4.json',
      'pasted-5.json',
    ]);
    expect(app().tabs.map((t) => [t.name, t.scratch, t.scratchText])).toEqual([
      ['pasted-1.json', true, '{"a":1}'],
      ['pasted-2.json', true, '[1]'],
      ['named.json', true, '{}'],
      ['pasted-5.json', true, '{}'],
    ]);
    expect(fake.messages).toEqual(['Could not open pasted JSON\n\ntext is empty']);
    expect(console.error).toHaveBeenCalledWith('Failed to open pasted text:', 'text is empty');
  });
});

describe('saveAs', () => {
  function withPasted() {
    const pasted = openResult('pasted-1.json');
    const file = openResult('/d/other.json');
    app().openTab(pasted, '{"x":1}');
    app().openTab(file);
    return pasted.id;
  }

  test('a saved pasted tab is replaced by the file, opened at the end', async () => {
    const ipc = installFakeIpc({ open_document: (a) => openResult(a.path as string) });
    const id = withPasted();
    fake.saveAnswers.push('/d/saved.json');
    await expect(saveAs('{"x":1}', 'pasted-1.json', id)).resolves.toBe(true);
    expect(fake.saveCalls[0]).toEqual({
      defaultPath: 'pasted-1.json',
      filters: [{ name: 'JSON', extensions: ['json', 'jsonl', 'ndjson'] }],
    });
    expect(ipc.of('save_text')).toEqual([{ path: '/d/saved.json', contents: '{"x":1}' }]);
    expect(ipc.of('close_document')).toEqual([{ id }]);
    expect(app().tabs.map((t) => t.path)).toEqual(['/d/other.json', '/d/saved.json']);
    expect(app().activeTab()?.path).toBe('/d/saved.json');
  });

  test.each([
    ['the dialog is cancelled', null, false],
    ['the write fails', '/ro/x.json', true],
  ])('when %s the pasted tab stays', async (_n, answer, fails) => {
    const ipc = installFakeIpc({
      save_text: () => {
        if (fails) throw 'Permission denied (os error 13)';
        return null;
      },
    });
    const id = withPasted();
    fake.saveAnswers.push(answer);
    await expect(saveAs('{"x":1}', 'pasted-1.json', id)).resolves.toBe(false);
    expect(app().tabs.map((t) => t.path)).toEqual(['pasted-1.json', '/d/other.json']);
    expect(ipc.of('close_document')).toEqual([]);
    expect(fake.messages).toEqual(fails ? ['Could not save file\n\nPermission denied (os error 13)'] : []);
  });

  test('without reopening, nothing is opened', async () => {
    const ipc = installFakeIpc();
    fake.saveAnswers.push('/d/k.json');
    await expect(saveAs('{}', 'k.json', null, false)).resolves.toBe(true);
    expect(ipc.of('open_document')).toEqual([]);
  });
});

describe('session', () => {
  test('saveSession leaves pasted tabs out of paths but names an active pasted tab', async () => {
    const ipc = installFakeIpc();
    app().openTab(openResult('/d/a.json'));
    app().openTab(openResult('pasted-1.json'), '{}');
    app().openTab(openResult('/d/b.json'));
    app().setActive(app().tabs[1].docId);
    saveSession();
    await flush();
    expect(ipc.of('session_save')).toEqual([{ value: { paths: ['/d/a.json', '/d/b.json'], active: 'pasted-1.json' } }]);
    app().setActive(null);
    saveSession();
    await flush();
    expect(ipc.of('session_save')[1]).toEqual({ value: { paths: ['/d/a.json', '/d/b.json'], active: null } });
  });

  test('restoreSession opens each path silently, in order, and activates the stored one', async () => {
    installFakeIpc({
      session_load: () => ({ paths: ['/d/a.json', '/gone.json', '/d/b.json'], active: '/d/a.json' }),
      open_document: (a) => {
        if (a.path === '/gone.json') throw 'No such file';
        return openResult(a.path as string);
      },
    });
    await restoreSession();
    expect(app().tabs.map((t) => t.path)).toEqual(['/d/a.json', '/d/b.json']);
    expect(app().activeTab()?.path).toBe('/d/a.json');
    expect(fake.messages).toEqual([]);
  });

  test.each<[string, () => unknown]>([
    ['null', () => null],
    ['no paths', () => ({ active: '/d/a.json' })],
    ['empty paths', () => ({ paths: [], active: '/d/a.json' })],
    ['a failure', () => { throw 'bad json'; }],
  ])('a stored session with %s opens nothing', async (_n, answer) => {
    const ipc = installFakeIpc({ session_load: answer });
    await restoreSession();
    expect(ipc.of('open_document')).toEqual([]);
    expect(app().activeId).toBeNull();
  });

  test('an active pasted name matches no tab after restore', async () => {
    installFakeIpc({
      session_load: () => ({ paths: ['/d/a.json', '/d/b.json'], active: 'pasted-1.json' }),
      open_document: (a) => openResult(a.path as string),
    });
    await restoreSession();
    expect(app().activeTab()?.path).toBe('/d/b.json');
  });
});

test('reloadDoc applies the answer, and a failure only logs', async () => {
  const r = openResult('/d/a.json');
  let fail = false;
  installFakeIpc({
    reload_document: () => {
      if (fail) throw 'file is empty';
      return { ...r, metadata: { ...r.metadata, size_bytes: 5 } };
    },
  });
  app().openTab(r);
  app().markChanged(r.id);
  await reloadDoc(r.id);
  expect(app().activeTab()).toMatchObject({ rev: 1, modifiedOnDisk: false });
  expect(app().activeTab()?.metadata.size_bytes).toBe(5);
  app().markChanged(r.id);
  fail = true;
  await reloadDoc(r.id);
  expect(app().activeTab()).toMatchObject({ rev: 1, modifiedOnDisk: true });
  expect(console.error).toHaveBeenCalledWith(`Failed to reload ${r.id}:`, 'file is empty');
  expect(fake.messages).toEqual([]);
});

test('refreshRecent replaces the list and ignores a failure', async () => {
  let fail = false;
  installFakeIpc({
    recent_list: () => {
      if (fail) throw 'oops';
      return recentOf('/d/a.json');
    },
  });
  await refreshRecent();
  expect(app().recent).toEqual(recentOf('/d/a.json'));
  fail = true;
  await refreshRecent();
  expect(app().recent).toEqual(recentOf('/d/a.json'));
});
