import { act, fireEvent, render, screen } from '@testing-library/react';
import { flush, installFakeIpc, openResult } from '../test/fakeIpc';
import { fake } from '../test/fakeHost';
import { resetPasteCounter } from '../actions/documents';
import { useApp } from '../state/app';
import { DEFAULT_SETTINGS, useSettings } from '../state/settings';
import { CloseTabDialog } from './CloseTabDialog';
import { PasteEditor, clipboardPrefill, largeTextWarning } from './PasteEditor';
import { QuitDialog, quitText } from './QuitDialog';
import { SettingsDialog, clampedNumber } from './SettingsDialog';

const app = () => useApp.getState();

function setClipboard(read: () => Promise<string>) {
  Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { readText: read, writeText: async () => undefined } });
}

beforeEach(() => {
  resetPasteCounter();
  setClipboard(async () => '');
});

describe('SettingsDialog', () => {
  test.each([
    ['30', 10, 22, 22],
    ['3', 10, 22, 10],
    ['', 10, 22, 10],
    ['1.55', 1.1, 2.2, 1.55],
    ['abc', 10, 22, null],
  ])('number text %j in [%d, %d] stores %s', (text, min, max, stored) => {
    expect(clampedNumber(text, min, max)).toBe(stored);
  });

  test('every keystroke is stored and sent; segments and checkboxes set their keys', async () => {
    const ipc = installFakeIpc();
    render(<SettingsDialog onClose={() => undefined} />);
    const font = screen.getByLabelText('Font size (px)') as HTMLInputElement;
    fireEvent.change(font, { target: { value: '30' } });
    expect(useSettings.getState().fontSize).toBe(22);
    expect(font.value).toBe('22');
    fireEvent.change(font, { target: { value: '' } });
    expect(font.value).toBe('10');
    fireEvent.change(screen.getByLabelText('Query / Diff memory (MB)'), { target: { value: '128' } });
    fireEvent.click(screen.getByText('Light'));
    fireEvent.click(screen.getByLabelText('Auto-reload new tabs'));
    await act(() => flush());
    expect(ipc.of('set_query_limit').at(-1)).toEqual({ bytes: 128 * 1048576 });
    expect(useSettings.getState()).toMatchObject({ theme: 'light', autoReload: true, queryLimitMb: 128 });
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    fireEvent.click(screen.getByText('Reset to defaults'));
    expect(useSettings.getState()).toMatchObject(DEFAULT_SETTINGS);
  });

  test('"Clear local history" with a failing recent_clear keeps the list and empties the query histories', async () => {
    installFakeIpc({
      recent_clear: () => {
        throw 'disk full';
      },
    });
    app().setRecent([{ path: '/a', name: 'a', pinned: false, opened_at: 1 }]);
    app().pushQuery(1, '$');
    render(<SettingsDialog onClose={() => undefined} />);
    fireEvent.click(screen.getByText('Clear local history'));
    await act(() => flush());
    expect(app().recent).toHaveLength(1);
    expect(app().queryHistory).toEqual({});
  });

  test('Done, Escape and the overlay close it', () => {
    const onClose = vi.fn();
    render(<SettingsDialog onClose={onClose} />);
    fireEvent.click(screen.getByText('Done'));
    fireEvent.keyDown(window, { key: 'Escape' });
    fireEvent.mouseDown(screen.getByRole('dialog'));
    fireEvent.mouseDown(document.querySelector('.overlay')!);
    expect(onClose).toHaveBeenCalledTimes(3);
  });
});

describe('PasteEditor', () => {
  test.each([
    [2_000_000, null],
    [2_000_001, '2.0'],
  ])('text of %i characters warns: %s', (n, shown) => {
    const w = largeTextWarning(n);
    if (shown === null) expect(w).toBeNull();
    else expect(w).toContain(`(${shown} M chars)`);
  });

  test.each([
    ['  [1, 2]', '  [1, 2]'],
    ['{"a":1}', '{"a":1}'],
    ['hello {', null],
    ['', null],
    ['   ', null],
  ])('clipboard %j prefills %j', (clip, fill) => {
    expect(clipboardPrefill(clip)).toBe(fill);
  });

  test('a new paste prefills from the clipboard and opens a tab under its counter name', async () => {
    setClipboard(async () => '  [1,2]');
    const ipc = installFakeIpc({ open_text: (a) => openResult(a.name as string) });
    app().togglePaste(true);
    render(<PasteEditor />);
    await act(() => flush());
    const area = screen.getByLabelText('JSON text') as HTMLTextAreaElement;
    expect(area.value).toBe('  [1,2]');
    expect(document.activeElement).toBe(area);
    fireEvent.keyDown(area, { key: 'Enter', ctrlKey: true });
    await act(() => flush());
    expect(ipc.of('open_text')).toEqual([{ name: 'pasted-1.json', text: '  [1,2]' }]);
    expect(app().pasteOpen).toBe(false);
    expect(app().activeTab()).toMatchObject({ scratch: true, scratchText: '  [1,2]' });
  });

  test('blank text disables both buttons and Ctrl+Enter does nothing', async () => {
    const ipc = installFakeIpc();
    app().togglePaste(true);
    render(<PasteEditor />);
    const area = screen.getByLabelText('JSON text');
    fireEvent.change(area, { target: { value: '   ' } });
    expect((screen.getByText('Open in tab') as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByText('Save to file…') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(area, { key: 'Enter', ctrlKey: true });
    await act(() => flush());
    expect(ipc.of('open_text')).toEqual([]);
  });

  test('"Save to file…" in new mode with no name suggests document.json', async () => {
    installFakeIpc();
    app().togglePaste(true);
    render(<PasteEditor />);
    fireEvent.change(screen.getByLabelText('JSON text'), { target: { value: '{}' } });
    fake.saveAnswers.push(null);
    fireEvent.click(screen.getByText('Save to file…'));
    await act(() => flush());
    expect(fake.saveCalls[0]).toMatchObject({ defaultPath: 'document.json' });
    expect(app().pasteOpen).toBe(true);
  });

  test('Apply updates the edited tab; a failure shows its message and keeps the editor', async () => {
    const r = openResult('pasted-1.json');
    let fail = false;
    const ipc = installFakeIpc({
      update_text: () => {
        if (fail) throw 'unknown document id';
        return { ...r, metadata: { ...r.metadata, size_bytes: 9 } };
      },
    });
    app().openTab(r, '{"a":1}');
    app().togglePaste(true, r.id);
    const { unmount } = render(<PasteEditor />);
    expect(screen.getByText('Edit pasted-1.json')).toBeTruthy();
    expect(screen.queryByLabelText('Name')).toBeNull();
    const area = screen.getByLabelText('JSON text') as HTMLTextAreaElement;
    expect(area.value).toBe('{"a":1}');
    fireEvent.change(area, { target: { value: '{"a":2}' } });
    fireEvent.click(screen.getByText('Apply'));
    await act(() => flush());
    expect(ipc.of('update_text')).toEqual([{ id: r.id, text: '{"a":2}' }]);
    expect(app().activeTab()).toMatchObject({ rev: 1, scratchText: '{"a":2}' });
    expect(app().pasteOpen).toBe(false);
    unmount();
    fail = true;
    app().togglePaste(true, r.id);
    render(<PasteEditor />);
    fireEvent.click(screen.getByText('Apply'));
    await act(() => flush());
    expect(fake.messages).toEqual(['Could not update document\n\nunknown document id']);
    expect(app().pasteOpen).toBe(true);
  });
});

describe('CloseTabDialog', () => {
  test('Save… writes without reopening and closes the tab; Cancel keeps it', async () => {
    const ipc = installFakeIpc();
    const r = openResult('pasted-1.json');
    app().openTab(r, '{"k":1}');
    app().requestCloseTab(r.id);
    render(<CloseTabDialog />);
    expect(screen.getByText('Close pasted-1.json?')).toBeTruthy();
    fake.saveAnswers.push('/d/k.json');
    fireEvent.click(screen.getByText('Save…'));
    await act(() => flush());
    expect(ipc.of('save_text')).toEqual([{ path: '/d/k.json', contents: '{"k":1}' }]);
    expect(ipc.of('open_document')).toEqual([]);
    expect(app().tabs).toEqual([]);
    expect(app().closingTab).toBeNull();
  });

  test("Don't save closes; Escape cancels", () => {
    installFakeIpc();
    const a = openResult('pasted-1.json');
    const b = openResult('pasted-2.json');
    app().openTab(a, '1');
    app().openTab(b, '2');
    app().requestCloseTab(a.id);
    render(<CloseTabDialog />);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(app().closingTab).toBeNull();
    expect(app().tabs).toHaveLength(2);
    act(() => app().requestCloseTab(b.id));
    fireEvent.click(screen.getByText("Don't save"));
    expect(app().tabs.map((t) => t.docId)).toEqual([a.id]);
  });
});

describe('QuitDialog', () => {
  test.each([
    [1, "You have 1 pasted tab that isn't saved to a file. Save it before quitting?", 'Save…'],
    [2, "You have 2 pasted tabs that aren't saved to a file. Save them before quitting?", 'Save all…'],
  ])('%i pasted tabs', (n, text, button) => {
    expect(quitText(n)).toBe(text);
    for (let i = 0; i < n; i++) app().openTab(openResult(`pasted-${i}.json`), '{}');
    app().setQuitting(true);
    render(<QuitDialog />);
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.getByText(button)).toBeTruthy();
  });

  test('"Save all…" stops at a cancelled second save: the first is written, the window stays', async () => {
    const ipc = installFakeIpc();
    for (let i = 1; i <= 3; i++) app().openTab(openResult(`pasted-${i}.json`), `{"n":${i}}`);
    app().setQuitting(true);
    render(<QuitDialog />);
    fake.saveAnswers.push('/d/one.json', null);
    fireEvent.click(screen.getByText('Save all…'));
    await act(() => flush());
    expect(ipc.of('save_text')).toEqual([{ path: '/d/one.json', contents: '{"n":1}' }]);
    expect(fake.destroyed).toBe(0);
    expect(app().quitting).toBe(false);
    expect(app().tabs).toHaveLength(3);
  });

  test('"Quit without saving" destroys the window', async () => {
    app().openTab(openResult('pasted-1.json'), '{}');
    app().setQuitting(true);
    render(<QuitDialog />);
    fireEvent.click(screen.getByText('Quit without saving'));
    await act(() => flush());
    expect(fake.destroyed).toBe(1);
  });
});

describe('modal focus', () => {
  const tab = (shift = false) => {
    const e = new KeyboardEvent('keydown', { key: 'Tab', shiftKey: shift, bubbles: true, cancelable: true });
    act(() => {
      (document.activeElement ?? document.body).dispatchEvent(e);
    });
    return e;
  };

  test('a dialog takes the focus, keeps Tab inside and gives the focus back when it closes', () => {
    installFakeIpc();
    const { rerender } = render(
      <>
        <button type="button">behind</button>
      </>,
    );
    const behind = screen.getByText('behind');
    behind.focus();
    const Page = ({ open }: { open: boolean }) => (
      <>
        <button type="button">behind</button>
        {open && <QuitDialog />}
      </>
    );
    act(() => app().openTab(openResult('pasted-1.json'), '{}'));
    act(() => app().setQuitting(true));
    rerender(<Page open />);
    const dialog = screen.getByRole('dialog', { name: 'Quit with unsaved tabs' });
    // the default action holds the focus
    expect(document.activeElement).toBe(screen.getByText('Save…'));
    // from the last control Tab wraps to the first, Shift+Tab back
    expect(tab().defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(screen.getByText('Cancel'));
    expect(tab(true).defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(screen.getByText('Save…'));
    expect(dialog.contains(document.activeElement)).toBe(true);
    // focus given to the page behind comes back into the dialog
    act(() => screen.getAllByText('behind')[0].focus());
    expect(dialog.contains(document.activeElement)).toBe(true);
    act(() => app().setQuitting(false));
    rerender(<Page open={false} />);
    expect(document.activeElement?.textContent).toBe('behind');
  });

  test('page shortcuts do not act behind an open dialog; Escape still closes the search panel', async () => {
    const { handleGeneralKey } = await import('../shell/GeneralShortcuts');
    installFakeIpc();
    act(() => app().openTab(openResult('pasted-1.json'), '{}'));
    act(() => app().toggleSearch(true));
    render(<SettingsDialog onClose={() => undefined} />);
    const press = (key: string, init: KeyboardEventInit = {}) => {
      const e = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init });
      handleGeneralKey(e);
      return e;
    };
    for (const [key, init] of [
      ['w', { ctrlKey: true }],
      ['f', { ctrlKey: true }],
      ['o', { ctrlKey: true }],
      ['D', { ctrlKey: true, shiftKey: true }],
      ['?', {}],
    ] as const) {
      expect(press(key, init).defaultPrevented).toBe(false);
    }
    await flush();
    expect(app().closingTab).toBeNull();
    expect(app().helpOpen).toBe(false);
    expect(app().activeTab()?.viewMode).not.toBe('diff');
    expect(fake.openCalls).toHaveLength(0);
    press('Escape');
    expect(app().searchOpen).toBe(false);
  });
});
