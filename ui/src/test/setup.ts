import { cleanup, configure } from '@testing-library/react';
import { afterEach, beforeEach, vi } from 'vitest';
import { INITIAL_APP, useApp } from '../state/app';
import { DEFAULT_SETTINGS, useSettings } from '../state/settings';
import { fake } from './fakeHost';
import { WAIT, installFakeIpc } from './fakeIpc';

vi.mock('../platform/host', () => import('./fakeHost'));

// waitFor and the findBy queries
configure({ asyncUtilTimeout: WAIT.timeout });

beforeEach(() => {
  fake.reset();
  installFakeIpc();
  useApp.setState({ ...INITIAL_APP });
  useSettings.setState({ ...DEFAULT_SETTINGS });
  document.documentElement.setAttribute('data-theme', 'dark');
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});
