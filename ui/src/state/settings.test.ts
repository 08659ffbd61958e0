import { flush, installFakeIpc } from '../test/fakeIpc';
import { DEFAULT_SETTINGS, SETTINGS_KEYS, useSettings } from './settings';

const root = document.documentElement;

test('set merges, applies the appearance and stores exactly the eleven keys in order', async () => {
  const fake = installFakeIpc();
  useSettings.getState().set({ theme: 'light', fontSize: 22, lineHeight: 1.8 });
  await flush();
  expect(root.getAttribute('data-theme')).toBe('light');
  expect(root.style.getPropertyValue('--mono-fs')).toBe('22px');
  expect(root.style.getPropertyValue('--mono-lh')).toBe('1.8');
  const saved = fake.of('settings_save')[0].value as Record<string, unknown>;
  expect(Object.keys(saved)).toEqual([
    'theme', 'fontSize', 'lineHeight', 'indentWidth', 'wordWrap', 'defaultView',
    'collapseDepth', 'recentLimit', 'searchLimit', 'queryLimitMb', 'autoReload',
  ]);
  expect(saved).toEqual({ ...DEFAULT_SETTINGS, theme: 'light', fontSize: 22, lineHeight: 1.8 });
  expect(fake.of('set_query_limit')).toEqual([{ bytes: 64 * 1048576 }]);
});

test.each([
  [0, 1048576],
  [-5, 1048576],
  [1, 1048576],
  [8, 8 * 1048576],
  [12.3, 12897484],
  [8.0000001, 8388608],
])('queryLimitMb %d is sent as %d whole bytes', async (mb, bytes) => {
  const fake = installFakeIpc();
  useSettings.getState().set({ queryLimitMb: mb });
  await flush();
  expect(fake.of('set_query_limit')).toEqual([{ bytes }]);
});

test('reset puts every key back and stores it', async () => {
  const fake = installFakeIpc();
  useSettings.setState({ theme: 'light', recentLimit: 5, autoReload: true });
  useSettings.getState().reset();
  await flush();
  const s = useSettings.getState();
  for (const k of SETTINGS_KEYS) expect(s[k]).toEqual(DEFAULT_SETTINGS[k]);
  expect(fake.of('settings_save')[0].value).toEqual(DEFAULT_SETTINGS);
  expect(root.getAttribute('data-theme')).toBe('dark');
});

describe('load', () => {
  test.each<[string, () => unknown, Partial<typeof DEFAULT_SETTINGS>, number]>([
    ['a partial object changes only its keys', () => ({ fontSize: 16, queryLimitMb: 128 }), { fontSize: 16, queryLimitMb: 128 }, 128],
    ['null leaves the defaults', () => null, {}, 64],
    ['an array is not a settings object', () => [1, 2], {}, 64],
    ['a text is not a settings object', () => 'dark', {}, 64],
    ['a failure leaves the defaults', () => { throw 'read failed'; }, {}, 64],
    ['other members are ignored', () => ({ extra: 1, theme: 'light' }), { theme: 'light' }, 64],
    ['a fractional limit is kept and sent in whole bytes', () => ({ queryLimitMb: 12.3 }), { queryLimitMb: 12.3 }, 12897484 / 1048576],
    [
      'values of the wrong type keep the current ones',
      () => ({ queryLimitMb: '12', fontSize: null, wordWrap: 'yes', theme: 3, recentLimit: 7 }),
      { recentLimit: 7 },
      64,
    ],
  ])('%s', async (_name, answer, changed, mb) => {
    const fake = installFakeIpc({ settings_load: answer });
    await useSettings.getState().load();
    const s = useSettings.getState();
    for (const k of SETTINGS_KEYS) expect(s[k]).toEqual(k in changed ? changed[k] : DEFAULT_SETTINGS[k]);
    expect((s as unknown as Record<string, unknown>).extra).toBeUndefined();
    expect(fake.of('set_query_limit')).toEqual([{ bytes: mb * 1048576 }]);
    expect(fake.of('settings_save')).toEqual([]);
  });

  test('applies the stored theme and sizes', async () => {
    installFakeIpc({ settings_load: () => ({ theme: 'light', fontSize: 18 }) });
    await useSettings.getState().load();
    expect(root.getAttribute('data-theme')).toBe('light');
    expect(root.style.getPropertyValue('--mono-fs')).toBe('18px');
  });

  test('a failing set_query_limit is ignored', async () => {
    installFakeIpc({
      settings_load: () => ({ recentLimit: 9 }),
      set_query_limit: () => {
        throw 'nope';
      },
    });
    await expect(useSettings.getState().load()).resolves.toBeUndefined();
    expect(useSettings.getState().recentLimit).toBe(9);
  });
});

test.each([
  [true, 'dark'],
  [false, 'light'],
])('theme "system" follows the host preference at that moment (dark=%s)', (dark, expected) => {
  const original = window.matchMedia;
  window.matchMedia = ((q: string) => ({ matches: dark && q.includes('dark') })) as unknown as typeof window.matchMedia;
  try {
    useSettings.getState().set({ theme: 'system' });
    expect(root.getAttribute('data-theme')).toBe(expected);
  } finally {
    window.matchMedia = original;
  }
});
