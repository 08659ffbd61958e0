import { fireEvent, render, screen } from '@testing-library/react';
import { fake } from '../test/fakeHost';
import { flush, openResult } from '../test/fakeIpc';
import { useApp } from '../state/app';
import { handleContextMenu, handleGeneralKey } from './GeneralShortcuts';

const app = () => useApp.getState();

function press(key: string, init: KeyboardEventInit = {}, target: EventTarget = document.body) {
  const e = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init });
  Object.defineProperty(e, 'target', { value: target });
  handleGeneralKey(e);
  return e;
}

function fields() {
  render(
    <div>
      <input aria-label="field" />
      <textarea aria-label="area" />
      <div contentEditable="true" suppressContentEditableWarning aria-label="editable">
        <span>inner</span>
      </div>
      <button type="button">plain</button>
    </div>,
  );
  return {
    input: screen.getByLabelText('field'),
    area: screen.getByLabelText('area'),
    inner: screen.getByText('inner'),
    button: screen.getByText('plain'),
  };
}

test('"?" opens the help outside text fields only', () => {
  const f = fields();
  for (const t of [f.input, f.area, f.inner]) {
    const e = press('?', { shiftKey: true }, t);
    expect(e.defaultPrevented).toBe(false);
    expect(app().helpOpen).toBe(false);
  }
  const e = press('?', { shiftKey: true }, f.button);
  expect(e.defaultPrevented).toBe(true);
  expect(app().helpOpen).toBe(true);
});

test.each([
  ['Ctrl+O', { ctrlKey: true }],
  ['Cmd+O', { metaKey: true }],
  ['Ctrl+Shift+O', { ctrlKey: true, shiftKey: true }],
])('%s opens the file dialog, also in a text field and with no tab', async (_n, mods: KeyboardEventInit) => {
  const f = fields();
  const e = press(mods.shiftKey ? 'O' : 'o', mods, f.input);
  expect(e.defaultPrevented).toBe(true);
  await flush();
  expect(fake.openCalls).toHaveLength(1);
});

test.each([
  ['Ctrl+F', 'f', { ctrlKey: true }],
  ['Ctrl+W', 'w', { ctrlKey: true }],
  ['Ctrl+Shift+D', 'D', { ctrlKey: true, shiftKey: true }],
])('%s without a tab does nothing and leaves the key alone', (_n, key, mods) => {
  const e = press(key, mods);
  expect(e.defaultPrevented).toBe(false);
  expect(app().searchOpen).toBe(false);
});

test('with a tab: Ctrl+F opens search, Shift+D shows diff, Ctrl+W asks for a pasted tab', () => {
  const r = openResult('pasted-1.json');
  app().openTab(r, '{}');
  expect(press('f', { metaKey: true }).defaultPrevented).toBe(true);
  expect(app().searchOpen).toBe(true);
  press('F', { ctrlKey: true });
  expect(app().searchOpen).toBe(true);
  expect(press('D', { ctrlKey: true, shiftKey: true }).defaultPrevented).toBe(true);
  expect(app().activeTab()?.viewMode).toBe('diff');
  expect(press('w', { ctrlKey: true }).defaultPrevented).toBe(true);
  expect(app().closingTab).toBe(r.id);
  expect(app().tabs).toHaveLength(1);
});

test('Escape closes the search panel without preventing the default', () => {
  app().toggleSearch(true);
  const e = press('Escape');
  expect(e.defaultPrevented).toBe(false);
  expect(app().searchOpen).toBe(false);
});

test('the context menu opens only in text fields', () => {
  const f = fields();
  for (const [t, allowed] of [
    [f.input, true],
    [f.area, true],
    [f.inner, true],
    [f.button, false],
  ] as const) {
    const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    Object.defineProperty(e, 'target', { value: t });
    handleContextMenu(e);
    expect(e.defaultPrevented).toBe(!allowed);
  }
  const e = fireEvent.contextMenu(f.button);
  expect(e).toBe(true); // no listener installed here: only the handler decides
});
