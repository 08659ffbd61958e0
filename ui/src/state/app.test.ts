import { flush, installFakeIpc, openResult } from '../test/fakeIpc';
import { useApp, type ViewMode } from './app';
import { useSettings } from './settings';

const app = () => useApp.getState();

function openThree() {
  const r = ['/d/a.json', '/d/b.json', '/d/c.json'].map((p) => openResult(p));
  r.forEach((x) => app().openTab(x));
  return r.map((x) => x.id);
}

describe('closeTab', () => {
  test.each([
    // [which tab is active, which is closed, which becomes active]
    ['middle active, closed', 1, 1, 2],
    ['last active, closed', 2, 2, 1],
    ['first active, closed', 0, 0, 1],
    ['inactive closed keeps the active one', 0, 2, 0],
  ])('%s', async (_name, active, closed, expected) => {
    const fake = installFakeIpc();
    const ids = openThree();
    app().setActive(ids[active]);
    app().closeTab(ids[closed]);
    expect(app().tabs.map((t) => t.docId)).toEqual(ids.filter((id) => id !== ids[closed]));
    expect(app().activeId).toBe(ids[expected]);
    await flush();
    expect(fake.of('close_document')).toEqual([{ id: ids[closed] }]);
  });

  test('closing the only tab leaves none active, and a failed close_document is ignored', async () => {
    installFakeIpc({
      close_document: () => {
        throw 'unknown document id';
      },
    });
    const r = openResult('/d/only.json');
    app().openTab(r);
    app().closeTab(r.id);
    await flush();
    expect(app().tabs).toEqual([]);
    expect(app().activeId).toBeNull();
    expect(app().activeTab()).toBeUndefined();
  });
});

test('requestCloseTab asks first for a pasted tab and closes a file tab at once', () => {
  const file = openResult('/d/file.json');
  const pasted = openResult('pasted-1.json');
  app().openTab(file);
  app().openTab(pasted, '{"a":1}');
  app().requestCloseTab(pasted.id);
  expect(app().closingTab).toBe(pasted.id);
  expect(app().tabs).toHaveLength(2);
  app().requestCloseTab(file.id);
  expect(app().tabs.map((t) => t.docId)).toEqual([pasted.id]);
});

describe('openTab', () => {
  test.each<[string, string, boolean, ViewMode, ViewMode]>([
    ['parsed JSON takes the default view', '/d/a.json', false, 'tree', 'tree'],
    ['parsed JSON with raw as default', '/d/a.json', false, 'raw', 'raw'],
    ['a parse error opens raw', '/d/a.json', true, 'tree', 'raw'],
    ['JSON Lines opens records whatever the default', '/d/a.jsonl', false, 'raw', 'records'],
    ['NDJSON opens records', '/d/a.ndjson', false, 'tree', 'records'],
    ['JSON Lines with a parse error opens raw', '/d/a.jsonl', true, 'tree', 'raw'],
  ])('%s', (_name, path, parseError, defaultView, expected) => {
    useSettings.setState({ defaultView });
    app().openTab(openResult(path, {}, parseError));
    expect(app().activeTab()?.viewMode).toBe(expected);
  });

  test('fills a file tab and a pasted tab', () => {
    const file = openResult('/home/u/x.json');
    app().openTab(file);
    expect(app().activeTab()).toMatchObject({
      docId: file.id,
      name: 'x.json',
      path: '/home/u/x.json',
      metadata: file.metadata,
      parseError: null,
      watching: true,
      modifiedOnDisk: false,
      autoReload: false,
      rev: 0,
      scratch: false,
      scratchText: '',
    });
    const pasted = openResult('pasted-3.json', {}, true);
    app().openTab(pasted, '{');
    expect(app().activeTab()).toMatchObject({ watching: false, scratch: true, scratchText: '{', parseError: pasted.parse_error });
  });

  test('a path already shown only activates its tab', () => {
    const first = openResult('/d/a.json');
    const other = openResult('/d/b.json');
    app().openTab(first);
    app().openTab(other);
    app().openTab(openResult('/d/a.json'));
    expect(app().tabs.map((t) => t.docId)).toEqual([first.id, other.id]);
    expect(app().activeId).toBe(first.id);
  });

  test('autoReload is copied at opening and does not follow the setting', () => {
    useSettings.setState({ autoReload: true });
    const r = openResult('/d/a.json');
    app().openTab(r);
    useSettings.setState({ autoReload: false });
    expect(app().activeTab()?.autoReload).toBe(true);
  });
});

test('pushQuery moves a repeated expression to the front and keeps 25', () => {
  app().pushQuery(1, '$.a');
  app().pushQuery(1, '$.b');
  app().pushQuery(1, '$.a');
  expect(app().queryHistory[1]).toEqual(['$.a', '$.b']);
  for (let i = 0; i < 25; i++) app().pushQuery(2, `$[${i}]`);
  expect(app().queryHistory[2]).toHaveLength(25);
  app().pushQuery(2, '$.new');
  const h = app().queryHistory[2];
  expect(h).toHaveLength(25);
  expect(h[0]).toBe('$.new');
  expect(h).not.toContain('$[0]');
  expect(app().queryHistory[1]).toEqual(['$.a', '$.b']);
  app().clearQueryHistory();
  expect(app().queryHistory).toEqual({});
});

test('applyReload replaces metadata and parse error, clears the flag and raises rev', () => {
  const r = openResult('/d/a.json');
  app().openTab(r);
  app().setViewMode(r.id, 'raw');
  app().markChanged(r.id);
  expect(app().activeTab()?.modifiedOnDisk).toBe(true);
  const again = { ...openResult('/d/a.json', { size_bytes: 99 }, true), id: r.id };
  app().applyReload(again);
  expect(app().activeTab()).toMatchObject({
    metadata: again.metadata,
    parseError: again.parse_error,
    modifiedOnDisk: false,
    rev: 1,
    viewMode: 'raw',
    name: 'a.json',
  });
});

test('gotoLine and gotoNode activate the tab and switch its view', () => {
  const a = openResult('/d/a.json');
  const b = openResult('/d/b.json');
  app().openTab(a);
  app().openTab(b);
  app().gotoLine(a.id, 42);
  expect(app().activeId).toBe(a.id);
  expect(app().activeTab()?.viewMode).toBe('raw');
  expect(app().rawGoto).toBe(42);
  app().clearGoto();
  expect(app().rawGoto).toBeNull();
  app().gotoNode(b.id, 7);
  expect(app().activeTab()).toMatchObject({ docId: b.id, viewMode: 'tree' });
  expect(app().treeReveal).toMatchObject({ docId: b.id, nodeId: 7 });
  expect(typeof app().treeReveal?.nonce).toBe('number');
  // A second reveal of the same node at once is a new request.
  const first = app().treeReveal?.nonce;
  app().gotoNode(b.id, 7);
  expect(app().treeReveal?.nonce).not.toBe(first);
});

test('actions naming an unknown docId change no tab', () => {
  const a = openResult('/d/a.json');
  app().openTab(a);
  const before = app().tabs;
  app().markChanged(999);
  app().setViewMode(999, 'diff');
  app().setAutoReload(999, true);
  app().applyReload({ ...a, id: 999 });
  app().gotoLine(999, 3);
  app().gotoNode(999, 3);
  expect(app().tabs).toEqual(before);
  expect(app().activeId).toBe(a.id);
  expect(app().rawGoto).toBeNull();
  expect(app().treeReveal).toBeNull();
});

test('the toggles set a value or flip', () => {
  app().toggleHelp();
  expect(app().helpOpen).toBe(true);
  app().toggleHelp(true);
  expect(app().helpOpen).toBe(true);
  app().toggleSearch();
  app().toggleSearch();
  expect(app().searchOpen).toBe(false);
  app().togglePaste(true, 5);
  expect(app()).toMatchObject({ pasteOpen: true, pasteEditId: 5 });
  app().togglePaste(false);
  expect(app()).toMatchObject({ pasteOpen: false, pasteEditId: null });
});
