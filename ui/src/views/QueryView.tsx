import type { DocumentTab } from '../state/app';

// Not built yet: draws nothing.
export function QueryView(_props: { tab: DocumentTab }) {
  return null;
}
